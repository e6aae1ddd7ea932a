#pragma once

// Tells the service manager how the server is doing: ready once it listens (and, with --redis,
// is linked), reloading and ready again around a reload, stopping at the end. The messages go
// through sd_notify to the socket the manager names in NOTIFY_SOCKET; without that variable, or
// in a build without libsystemd, nothing is sent. Used on the server's thread only.

#include <string>

namespace linkwell::server {

// Whether this build can notify (it was built with libsystemd).
bool ServiceNotifySupported();
// Sends State, one "NAME=value" assignment a line; false when nothing was sent.
bool NotifyService(const std::string& State);
// "RELOADING=1" with the time of the monotonic clock (MONOTONIC_USEC), as managers that follow a
// reload by its start time want it; older ones ignore the extra field.
std::string ReloadingState();

} // namespace linkwell::server
