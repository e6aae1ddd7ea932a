#!/usr/bin/env bash
# The Debian packages as a user gets them: a shared build of this source tree (prefix /usr) in
# WORK/build, its four packages made with cpack, unpacked by dpkg into a fresh root with a
# dpkg database of its own (never into the machine's /usr), then
#  - a consumer program built against the files under that root only, through the CMake package
#    (shared and static library) and through pkg-config, and run against the packaged
#    linkwell-server on loopback with the packaged library; and a Qt one through the package's
#    qt component (the Qt adapter), run the same way;
#  - the packaged manual pages, the pkg-config file's private requirements for static linking;
#  - lintian on the packages: no errors.
#   package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$(realpath "$1")
work=$(realpath -m "$2")
build=$work/build
debs=$work/debs
root=$work/root
consumer=$source_dir/tests/packages/consumer
server_pid=

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

rm -rf "$debs" "$root" "$work/consumer-cmake" "$work/consumer-pc" "$work/consumer-qt"
mkdir -p "$work"

echo "== shared build in $build"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_INSTALL_PREFIX=/usr -DLINKWELL_SHARED=ON -DLINKWELL_TESTS=OFF -DLINKWELL_BENCH=OFF \
  -DLINKWELL_FUZZ=OFF -DLINKWELL_TOOLS=ON -DLINKWELL_TUTORIAL=ON >"$work/configure.log" \
  || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" -j2 >"$work/build.log" || { tail -50 "$work/build.log"; fail "build"; }

echo "== packages"
(cd "$build" && cpack -G DEB -B "$debs") >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack"; }
soversion=$(sed -n 's/^set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "liblinkwell\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$soversion" ] || fail "no run-time package name in CPackConfig.cmake"
for package in "liblinkwell$soversion" liblinkwell-dev linkwell-tools linkwell-tutorial; do
  ls "$debs/${package}_"*.deb >/dev/null 2>&1 || fail "no package $package in $debs"
done

echo "== unpacking into $root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --unpack "$debs"/*.deb >"$work/dpkg.log" || { cat "$work/dpkg.log"; fail "dpkg --unpack"; }
dpkg --root="$root" -l | grep -q "liblinkwell-dev" || fail "dpkg in $root does not list liblinkwell-dev"
multiarch=$(gcc -print-multiarch)
libdir=$root/usr/lib/$multiarch
for file in "$libdir/liblinkwell.so.$soversion" "$libdir/liblinkwell.so" "$libdir/liblinkwell.a" \
            "$libdir/pkgconfig/linkwell.pc" "$libdir/cmake/Linkwell/LinkwellConfig.cmake" \
            "$root/usr/include/linkwell/component/Linkwell.h" "$root/usr/bin/linkwell-server" \
            "$root/usr/bin/linkwell-cli" "$root/usr/bin/linkwell-tutorial" \
            "$root/usr/include/linkwell/qt/LinkwellQt.h" "$libdir/liblinkwell_qt.a" \
            "$libdir/cmake/Linkwell/LinkwellQtTargets.cmake"; do
  [ -e "$file" ] || fail "missing after unpacking: $file"
done
soname=$(readelf -d "$libdir/liblinkwell.so.$soversion" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "liblinkwell.so.$soversion" ] || fail "SONAME is '$soname', expected liblinkwell.so.$soversion"
# The public interface is exported, the library's inner helpers (src/) are not.
exported=$(nm -D --defined-only -C "$libdir/liblinkwell.so.$soversion")
grep -q 'linkwell::TLinkwellClient::Connect()' <<<"$exported" || fail "TLinkwellClient::Connect is not exported"
grep -q 'linkwell::HashMD5Hex' <<<"$exported" || fail "HashMD5Hex is not exported"
inner='ErrnoText\|NewNoSignalSocketBio\|linkwell::ConnectTransport\|linkwell::TWakeSignal::\|linkwell::FormatHttpConnect'
if grep -q "$inner" <<<"$exported"; then
  fail "inner helpers are exported: $(grep "$inner" <<<"$exported" | head -3)"
fi

# The installed headers are the source tree's include/linkwell, no more (an internal header of src/
# never lands there), and each compiles on its own from the installed tree alone, so none includes
# a header that is not installed. The Qt adapter's header is compiled by the Qt consumer below.
installed_headers=$(cd "$root/usr/include" && find linkwell -type f | sort)
source_headers=$(cd "$source_dir/include" && find linkwell -type f | sort)
[ "$installed_headers" = "$source_headers" ] \
  || fail "installed headers differ from include/linkwell: $(diff <(echo "$source_headers") <(echo "$installed_headers") | grep '^[<>]' | head -5)"
for header in $installed_headers; do
  [[ "$header" == linkwell/qt/* ]] && continue
  g++ -std=c++20 -fsyntax-only -I"$root/usr/include" -x c++ - <<<"#include \"$header\"" 2>"$work/header.log" \
    || fail "installed $header does not compile on its own: $(head -3 "$work/header.log")"
done

# The binary interface of the built shared library (with its debug information; the packaged one
# may be stripped) against the baseline in abi/, over the installed public headers.
echo "== binary interface"
# The build folder is kept from run to run, so it may still hold the library of an earlier
# version (liblinkwell.so.1.0.0 beside liblinkwell.so.1.1.0): the one checked is the file the
# link liblinkwell.so points to, the library this build made.
built_library=$(readlink -f "$build/src/liblinkwell.so" || true)
[[ "$built_library" == */liblinkwell.so.*.*.* && -f "$built_library" ]] \
  || fail "liblinkwell.so in $build/src does not lead to a versioned library (it leads to '$built_library')"
"$source_dir/scripts/abi-check" "$built_library" "$root/usr/include" || fail "the binary interface changed"

for program in linkwell-server linkwell-cli; do
  page=$root/usr/share/man/man1/$program.1.gz
  [ -e "$page" ] || fail "no manual page $page"
  zcat "$page" | grep -q -- '-\\-port' || fail "$page does not describe --port"
done

echo "== consumer through the CMake package"
cmake -S "$consumer" -B "$work/consumer-cmake" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/consumer-cmake.log" \
  || { cat "$work/consumer-cmake.log"; fail "consumer configure"; }
linkwell_dir=$(sed -n 's/^Linkwell_DIR:PATH=//p' "$work/consumer-cmake/CMakeCache.txt")
[ "$linkwell_dir" = "$libdir/cmake/Linkwell" ] || fail "find_package(Linkwell) took $linkwell_dir"
cmake --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" || { cat "$work/consumer-cmake.log"; fail "consumer build"; }

echo "== Qt consumer through the CMake package's qt component"
cmake -S "$source_dir/tests/packages/consumer_qt" -B "$work/consumer-qt" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/consumer-qt.log" \
  || { cat "$work/consumer-qt.log"; fail "Qt consumer configure"; }
cmake --build "$work/consumer-qt" >>"$work/consumer-qt.log" || { cat "$work/consumer-qt.log"; fail "Qt consumer build"; }

echo "== consumer through pkg-config"
mkdir -p "$work/consumer-pc"
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
[ "$(pkg-config --modversion linkwell)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/linkwell.pc")" ] \
  || fail "pkg-config --modversion linkwell"
static_libs=$(pkg-config --static --libs linkwell)
for flag in -llinkwell -lssl -lcrypto -pthread; do
  [[ " $static_libs " == *" $flag "* ]] || fail "pkg-config --static --libs linkwell lacks $flag: $static_libs"
done
# shellcheck disable=SC2046
g++ -std=c++20 $(pkg-config --cflags linkwell) -MD -MF "$work/consumer-pc/consumer.d" "$consumer/consumer.cpp" \
  -o "$work/consumer-pc/consumer_pc" $(pkg-config --libs linkwell) || fail "consumer build with pkg-config"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
grep -o '[^ ]*linkwell/component/Linkwell\.h' "$work/consumer-pc/consumer.d" | grep -qv "^$root/" \
  && fail "the pkg-config consumer read headers from outside $root"
grep -q "^ *$root/usr/include/linkwell/component/Linkwell\.h" "$work/consumer-pc/consumer.d" \
  || fail "the pkg-config consumer did not read $root/usr/include"

echo "== running against the packaged server"
export LD_LIBRARY_PATH=$libdir
for program in "$root/usr/bin/linkwell-server" "$work/consumer-cmake/consumer_shared" "$work/consumer-pc/consumer_pc" \
               "$work/consumer-qt/consumer_qt"; do
  resolved=$(ldd "$program" | sed -n 's/.*liblinkwell\.so[^ ]* => \([^ ]*\).*/\1/p')
  [ "$resolved" = "$libdir/liblinkwell.so.$soversion" ] || fail "$program loads liblinkwell from '$resolved'"
done
ldd "$work/consumer-cmake/consumer_static" | grep -q liblinkwell && fail "consumer_static loads liblinkwell.so"
export LINKWELL_PASSWORD="package test $$"
coproc SERVER { exec "$root/usr/bin/linkwell-server" --listen 127.0.0.1 --port 0 2>"$work/server.log"; }
server_pid=$SERVER_PID
read -r -t 30 first <&"${SERVER[0]}" || fail "linkwell-server printed nothing: $(cat "$work/server.log")"
[[ "$first" == "listening 127.0.0.1 "* ]] || fail "linkwell-server said '$first'"
port=${first##* }
for program in consumer-cmake/consumer_shared consumer-cmake/consumer_static consumer-pc/consumer_pc; do
  output=$(timeout 60 "$work/$program" 127.0.0.1 "$port") || fail "$program: $output"
  [ "$output" = "logged in: yes; answer: echo installed" ] || fail "$program said '$output'"
  echo "$program: $output"
done
output=$(timeout 60 "$work/consumer-qt/consumer_qt" 127.0.0.1 "$port") || fail "consumer_qt: $output"
[ "$output" = "logged in through Qt: yes" ] || fail "consumer_qt said '$output'"
echo "consumer-qt/consumer_qt: $output"

echo "== lintian"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps installs it)"
# lintian exits non-zero when it finds an error or cannot check a package.
status=0
lintian --tag-display-limit 0 "$debs"/*.deb >"$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
[ "$status" -eq 0 ] || fail "lintian exited with status $status"
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"
echo "package test: passed"
