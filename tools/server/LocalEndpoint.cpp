/*
 * Accepts one waiting connection; running out of descriptors or memory starts the pause, while
 * other failures, such as EAGAIN, do not.
 */
#include "server/LocalEndpoint.h"

#include <cerrno>

#include "PosixCalls.h"

namespace linkwell::server {

int TAcceptGate::Accept(int Listener) {
    const int Fd = posix::AcceptSocket(Listener, nullptr, nullptr, true);
    if (Fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
        FPaused = true;
        FPausedUntil = TClock::now() + Pause;
    }
    return Fd;
}

} // namespace linkwell::server
