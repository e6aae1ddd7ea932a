#pragma once

// Tests of what the server does when the process has no descriptor left: the soft limit on
// descriptors lowered so that none is free below it, for as long as the object lives.

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace linkwell::test {

// The undefined-behaviour checker (built with the address sanitizer here) makes a pipe to check
// each virtual call: with no descriptor free it reports every one as a fault. Tests whose code
// makes virtual calls while descriptors are out are skipped in such a build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool VirtualCallsNeedDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool VirtualCallsNeedDescriptors = true;
#else
constexpr bool VirtualCallsNeedDescriptors = false;
#endif
#else
constexpr bool VirtualCallsNeedDescriptors = false;
#endif

// Lowers the soft limit on descriptors so that none is free below it, and gives it back when it
// goes away (so a failing check cannot leave the process without descriptors).
class TNoFreeDescriptor {
public:
    TNoFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &FSaved);
        int Lowest = ::dup(0);
        ::close(Lowest);
        rlimit Low = FSaved;
        Low.rlim_cur = static_cast<rlim_t>(Lowest) + 4;
        FLowered = ::setrlimit(RLIMIT_NOFILE, &Low) == 0;
        for (int I = 0; I < 64; ++I) {
            int Fd = ::dup(0);
            if (Fd < 0) {
                break;
            }
            FFiller.push_back(Fd);
        }
    }
    ~TNoFreeDescriptor() {
        for (int Fd : FFiller) {
            ::close(Fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &FSaved);
    }
    bool Lowered() const { return FLowered; }

private:
    rlimit FSaved{};
    bool FLowered = false;
    std::vector<int> FFiller;
};

} // namespace linkwell::test
