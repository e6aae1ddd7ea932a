#!/usr/bin/env bash
# The Windows zip as a user gets it: a shared cross-build (MinGW-w64) of this source tree in
# WORK/build, its zip made with cpack, unpacked into a fresh folder, then
#  - the zip's files: the DLL and its import library, the static library, the CMake package, the
#    headers (each compiling on its own from the unpacked tree), linkwell-cli.exe when the build
#    has it; the DLL and the programs need no DLL but the system's;
#  - a consumer (tests/packages/consumer_windows) built with MinGW-w64 against the unpacked files
#    only, through the CMake package, with the DLL and with the static library, and run under Wine
#    with the unpacked bin/ as its only source of the DLL; with the network floor also the
#    program the Debian packages are tested with, logging in to the Linux linkwell-server
#    (LINKWELL_NATIVE_SERVER of the windows build) on loopback, and the unpacked linkwell-cli.exe.
#   windows_package_test.sh SOURCE_DIR WORK_DIR WINDOWS_BUILD_DIR
# WINDOWS_BUILD_DIR is the windows preset's build (its Wine prefix and its settings are used).
set -euo pipefail
source_dir=$(realpath "$1")
work=$(realpath -m "$2")
windows_build=$(realpath "$3")
build=$work/build
root=$work/root
consumer_build=$work/consumer
toolchain=$source_dir/cmake/toolchain-mingw-w64.cmake
objdump=x86_64-w64-mingw32-objdump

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

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$windows_build/CMakeCache.txt"
}

rm -rf "$root" "$consumer_build" "$work"/*.zip
mkdir -p "$work"

# The same choice of parts as the windows preset's build.
network=$(cache_value LINKWELL_WIN32_NETWORK)
tools=$(cache_value LINKWELL_TOOLS)
echo "== shared build in $build (network floor: ${network:-OFF}, tools: ${tools:-OFF})"
cmake -S "$source_dir" -B "$build" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLINKWELL_SHARED=ON -DLINKWELL_TESTS=OFF -DLINKWELL_BENCH=OFF -DLINKWELL_FUZZ=OFF -DLINKWELL_TUTORIAL=OFF \
  -DLINKWELL_QT=OFF -DLINKWELL_EXAMPLES=OFF -DLINKWELL_TOOLS="${tools:-OFF}" \
  -DLINKWELL_WIN32_NETWORK="${network:-OFF}" >"$work/configure.log" \
  || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" -j2 >"$work/build.log" || { tail -50 "$work/build.log"; fail "build"; }

echo "== zip"
(cd "$build" && cpack -G ZIP -B "$work") >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack"; }
zips=("$work"/linkwell-*-windows-x64.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "expected one linkwell-*-windows-x64.zip in $work: ${zips[*]}"
mkdir -p "$root"
(cd "$root" && cmake -E tar xf "${zips[0]}") || fail "unpacking ${zips[0]}"

required=("$root/bin/liblinkwell.dll" "$root/lib/liblinkwell.dll.a" "$root/lib/liblinkwell.a"
          "$root/lib/cmake/Linkwell/LinkwellConfig.cmake" "$root/lib/cmake/Linkwell/LinkwellTargets.cmake"
          "$root/include/linkwell/platform/Stream.h")
programs=("$root/bin/liblinkwell.dll")
if [ -f "$build/tools/cli/linkwell-cli.exe" ]; then
  required+=("$root/bin/linkwell-cli.exe")
  programs+=("$root/bin/linkwell-cli.exe")
fi
for file in "${required[@]}"; do
  [ -e "$file" ] || fail "missing after unpacking: $file"
done

# Nothing needs a DLL of the compiler (libstdc++, libgcc, winpthreads) nor OpenSSL's: only the
# system's, which every Windows has, and the library's own, which the zip has beside them.
for program in "${programs[@]}"; do
  needed=$("$objdump" -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  [ -n "$needed" ] || fail "$program: no import table read"
  while read -r dll; do
    case "$dll" in
      kernel32.dll | msvcrt.dll | bcrypt.dll | ws2_32.dll | secur32.dll | crypt32.dll | ncrypt.dll | advapi32.dll \
        | user32.dll | shell32.dll | ole32.dll | iphlpapi.dll | api-ms-win-*) ;;
      liblinkwell.dll) [ "$(basename "$program")" != liblinkwell.dll ] ||
        fail "liblinkwell.dll imports itself" ;;
      *) fail "$(basename "$program") needs $dll, which Windows does not have: $(tr '\n' ' ' <<<"$needed")" ;;
    esac
  done <<<"$needed"
done

# The DLL exports the public interface.
exports=$("$objdump" -p "$root/bin/liblinkwell.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,$p')
for symbol in _ZN8linkwell10HashMD5HexERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE \
              _ZN8linkwell11TFileStreamC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS_13TFileOpenModeE; do
  grep -q " $symbol\$" <<<"$exports" || fail "liblinkwell.dll does not export $symbol"
done
if [ "$network" = ON ]; then
  grep -q ' _ZN8linkwell15TLinkwellClient7ConnectEv$' <<<"$exports" || fail "liblinkwell.dll does not export TLinkwellClient::Connect"
fi

# The unpacked headers are the source tree's include/linkwell (without the Qt adapter's, which
# goes with the adapter, not built for Windows), and each compiles on its own from there.
installed_headers=$(cd "$root/include" && find linkwell -type f | sort)
source_headers=$(cd "$source_dir/include" && find linkwell -type f -not -path 'linkwell/qt/*' | sort)
[ "$installed_headers" = "$source_headers" ] \
  || fail "unpacked headers differ from include/linkwell: $(diff <(echo "$source_headers") <(echo "$installed_headers") | grep '^[<>]' | head -5)"
for header in $installed_headers; do
  x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -I"$root/include" -x c++ - <<<"#include \"$header\"" \
    2>"$work/header.log" || fail "unpacked $header does not compile on its own: $(head -3 "$work/header.log")"
done

echo "== consumer through the CMake package"
cmake -S "$source_dir/tests/packages/consumer_windows" -B "$consumer_build" -G Ninja --toolchain "$toolchain" \
  -DCMAKE_PREFIX_PATH="$root" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DLINKWELL_CONSUMER_NETWORK="${network:-OFF}" >"$work/consumer.log" \
  || { cat "$work/consumer.log"; fail "consumer configure"; }
linkwell_dir=$(sed -n 's/^Linkwell_DIR:PATH=//p' "$consumer_build/CMakeCache.txt")
[ "$linkwell_dir" = "$root/lib/cmake/Linkwell" ] || fail "find_package(Linkwell) took $linkwell_dir"
cmake --build "$consumer_build" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer build"; }
# The shared consumer loads the DLL, the static one does not.
grep -qi 'DLL Name: liblinkwell.dll' <<<"$("$objdump" -p "$consumer_build/offline_shared.exe")" \
  || fail "offline_shared.exe does not load liblinkwell.dll"
if grep -qi 'DLL Name: liblinkwell' <<<"$("$objdump" -p "$consumer_build/offline_static.exe")"; then
  fail "offline_static.exe loads liblinkwell.dll"
fi

echo "== consumer through pkg-config (static library)"
# The .pc file finds its prefix from where it lies, so the unpacked tree needs no rewriting.
export PKG_CONFIG_PATH=$root/lib/pkgconfig PKG_CONFIG_LIBDIR=$root/lib/pkgconfig
cflags=$(pkg-config --cflags linkwell) || fail "pkg-config --cflags linkwell"
static_libs=$(pkg-config --static --libs linkwell) || fail "pkg-config --static --libs linkwell"
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
include_flag=$(tr ' ' '\n' <<<"$cflags" | sed -n 's/^-I//p' | head -n 1)
[ -n "$include_flag" ] && [ "$(realpath -m "$include_flag")" = "$root/include" ] \
  || fail "pkg-config --cflags linkwell gives '$cflags', not the unpacked include/"
[[ "$static_libs" != *ssl* && "$static_libs" != *crypto* ]] || fail "pkg-config asks for OpenSSL on Windows: $static_libs"
# shellcheck disable=SC2086
x86_64-w64-mingw32-g++-posix -std=c++20 $cflags "$source_dir/tests/packages/consumer_windows/offline.cpp" \
  -o "$consumer_build/offline_pc.exe" -static $static_libs 2>"$work/consumer-pc.log" \
  || fail "consumer build with pkg-config ($static_libs): $(head -5 "$work/consumer-pc.log")"

echo "== consumers under Wine"
# The windows build's Wine prefix; the DLL found only through the unpacked bin/ (WINEPATH).
export LINKWELL_WINEPREFIX=$windows_build/wine-prefix
export WINEPATH="Z:${root//\//\\}\\bin"
for kind in shared static pc; do
  scratch=$work/scratch-$kind
  rm -rf "$scratch" && mkdir -p "$scratch"
  output=$("$source_dir/scripts/wine-run" "$consumer_build/offline_$kind.exe" "Z:${scratch//\//\\}" 2>&1) \
    || fail "offline_$kind.exe failed: $output"
  echo "$output"
  [ "$(grep -c ': ok (' <<<"$output")" -eq 7 ] || fail "offline_$kind.exe did not pass its 7 checks: $output"
  # The file it made carries its name for Linux too: the UTF-8 name came through the wide API.
  [ -f "$scratch/$(printf '\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.bin')" ] \
    || fail "offline_$kind.exe did not make its file under the expected name: $(ls "$scratch")"
done
# Without the DLL on the path, the shared consumer cannot start: the DLL it ran with came from
# the zip, not from anywhere else.
if WINEPATH= "$source_dir/scripts/wine-run" "$consumer_build/offline_shared.exe" "Z:\\tmp" >/dev/null 2>&1; then
  fail "offline_shared.exe ran without the unpacked bin/ on its path"
fi
if [ "$network" = ON ]; then
  echo "== consumers against the Linux linkwell-server"
  server=$(cache_value LINKWELL_NATIVE_SERVER)
  [ -n "$server" ] && [ -x "$server" ] \
    || fail "no Linux linkwell-server at '$server' (LINKWELL_NATIVE_SERVER; the default preset builds it)"
  export LINKWELL_PASSWORD="windows package test $$"
  coproc SERVER { exec timeout -k 10 900 "$server" --listen 127.0.0.1 --port 0 2>"$work/server.log"; }
  server_pid=$SERVER_PID
  read -r -t 30 first <&"${SERVER[0]}" || fail "linkwell-server printed nothing: $(cat "$work/server.log")"
  [[ "$first" == "listening 127.0.0.1 "* ]] || fail "linkwell-server said '$first'"
  port=${first##* }
  for kind in shared static; do
    # The C run-time's text mode ends lines with CR LF.
    output=$(timeout 120 "$source_dir/scripts/wine-run" "$consumer_build/consumer_$kind.exe" 127.0.0.1 "$port" | tr -d '\r') \
      || fail "consumer_$kind.exe: $output"
    [ "$output" = "logged in: yes; answer: echo installed" ] || fail "consumer_$kind.exe said '$output'"
    echo "consumer_$kind.exe: $output"
  done
fi
if [ -f "$root/bin/linkwell-cli.exe" ]; then
  echo "== the unpacked linkwell-cli.exe"
  output=$(timeout 120 "$source_dir/scripts/wine-run" "$root/bin/linkwell-cli.exe" --help 2>&1 | tr -d '\r') \
    || fail "linkwell-cli.exe --help: $output"
  grep -q -- '--port' <<<"$output" || fail "linkwell-cli.exe --help does not describe --port: $output"
fi
echo "windows package: ok"
