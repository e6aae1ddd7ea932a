#pragma once

// What linkwell-cli was asked to do, as its command line gives it (main.cpp parses it; the
// session follows it), and the statuses the program exits with.

#include <cstdint>
#include <string>
#include <vector>

#include "linkwell/component/Linkwell.h"

namespace linkwell::cli {

// The exit statuses; the opening comment of main.cpp says when each is given.
enum : int { ExitOK = 0, ExitUsage = 1, ExitNoConnection = 2, ExitLoginRejected = 3, ExitServerClosed = 4 };

struct TCliOptions {
    std::string Host = "127.0.0.1";
    uint32_t Port = 2013;
    std::string LoginName = "zelvar";
    std::string UserName = "zelvar";
    std::string Hash = "md5";
    // --tls and what it trusts (--ca, --pin, --pin-only, --cert, --key, --server-name), in the
    // library's own group, handed to the component whole.
    TTLSSettings TLS;
    bool Log = false;
    bool Json = false;
    bool AcceptMemory = false;
    std::string SaveDir;
    double ReplyTimeoutSeconds = 5;
    bool Reconnect = false;
    // With Reconnect: transfers a break cut carry on after the reconnect (ResumeTransfers).
    bool Resume = false;
    double ReconnectMinSeconds = TLinkwellClient::DefaultReconnectMinDelay / 1000.0;
    double ReconnectMaxSeconds = TLinkwellClient::DefaultReconnectMaxDelay / 1000.0;
    double ConnectTimeoutSeconds = 0;
    double IdleTimeoutSeconds = 0;
    double CommandTimeoutSeconds = 0;
    double StatsSeconds = 0; // --stats: 0 for none
    // The route to the server: a proxy URL (its password is never printed) and a family.
    std::string ProxyUrl;
    TProxySettings Proxy; // read from ProxyUrl
    bool IPv4Only = false;
    bool IPv6Only = false;
    std::string HistoryFile;
    bool NoColor = false;
    // --limit-rate: payload bytes per second for all uploads and, as asked of the server, for all
    // downloads; 0 for no limit.
    int64_t LimitRate = 0;
};

} // namespace linkwell::cli
