/*
 * Passes state strings to the service manager in systemd builds and sends nothing in others;
 * ReloadingState only builds text, which reaches the manager through NotifyService.
 */
#include "server/ServiceNotify.h"

#include <ctime>

#ifdef LINKWELL_SERVER_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace linkwell::server {

bool ServiceNotifySupported() {
#ifdef LINKWELL_SERVER_SYSTEMD
    return true;
#else
    return false;
#endif
}

// An unset socket (0) and an error (negative) both give false.
bool NotifyService(const std::string& State) {
#ifdef LINKWELL_SERVER_SYSTEMD
    // 0: the variable stays, so that every later state reaches the manager too.
    return sd_notify(0, State.c_str()) > 0;
#else
    (void)State;
    return false;
#endif
}

std::string ReloadingState() {
    timespec Now{};
    ::clock_gettime(CLOCK_MONOTONIC, &Now);
    // Widened before multiplying, so a 32-bit time_t cannot overflow; 12 s and 345678 ns give
    // 12000345.
    auto Micros = static_cast<unsigned long long>(Now.tv_sec) * 1000000ULL +
                  static_cast<unsigned long long>(Now.tv_nsec) / 1000ULL;
    return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(Micros);
}

} // namespace linkwell::server
