#pragma once

// The login exchange of one connection, run on the connection thread as the TCP client's
// connection-opened notification, inside Connect: greeting, login name, challenge answer,
// verdict, user name; and its outcome, which the owner reads.

#include <atomic>
#include <cstdint>

#include "TCPClientThreadImpl.h"

namespace linkwell {

class TTCPClientThread::TImpl::TLogin {
public:
    TLogin(TImpl& Connection, const TTCPClientParameters& TCPClientParameters);

    /// The exchange; raises (the connect-error road) when it cannot go on.
    void Run();

    /// TMessageConnected (true) has been posted; from then on the application is always told the
    /// end (TMessageConnected false, TMessageTerminated), even when the connect step fails later.
    /// Written by the connection thread; the owner reads it through LoginAccepted().
    std::atomic<bool> Accepted{false};
    /// Written by the connection thread; the owner reads it through SessionReady().
    std::atomic<bool> SessionReady{false};
    /// Written by the connection thread; the owner reads it through NameRefused().
    std::atomic<bool> NameRefused{false};

private:
    TImpl& FConnection;
    const TLinkwellHashingMode FHashingMode;
    const uint32_t FTimeoutMs;
    /// Announce the connection only once the user name is taken (a reconnect attempt).
    const bool FAnnounceAfterUserName;
};

} // namespace linkwell
