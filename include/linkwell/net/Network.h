#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// How a connection reaches its server: which address families it tries, how it staggers the
/// attempts over the addresses of a name, and an optional proxy (HTTP CONNECT or SOCKS5) that
/// carries the connection. The defaults connect the way the library always has: every address
/// the system's resolver returns, one at a time in its order, no proxy.

namespace linkwell {

/// The address families a connection may use.
enum class TAddressFamily : uint8_t { Any = 0, IPv4Only = 1, IPv6Only = 2 };

/// The kind of proxy a connection goes through; None for a direct connection.
enum class TProxyKind : uint8_t { None = 0, HTTP = 1, SOCKS5 = 2 };

/// A proxy that carries the connection to the server.
struct TProxySettings {
    TProxyKind Kind = TProxyKind::None; ///< None: no proxy
    std::string Host;                   ///< the proxy's name or address
    uint16_t Port = 0;                  ///< the proxy's port
    /// Credentials: basic authentication for HTTP, user/password for SOCKS5. An empty user name
    /// sends none. The password is a secret: no message, log line or error text carries it.
    /// @{
    std::string UserName;
    std::string Password;
    /// @}
};

/// Numeric addresses ("::1", "127.0.0.1") for a host name; replaces the system's resolver (tests
/// use it to give a name the addresses they need). Called on the connecting thread; an empty
/// list counts as a failed resolution.
using TResolveFunction = std::function<std::vector<std::string>(const std::string& Host)>;

/// How a connection reaches its server (see the file's description); the defaults connect
/// directly, trying every address in turn.
struct TNetworkSettings {
    TAddressFamily Family = TAddressFamily::Any; ///< the families tried
    /// 0: the addresses one at a time, in the resolver's order, the next after the previous has
    /// failed. Above 0: staggered parallel attempts, IPv6 first with the families interleaved,
    /// the next attempt started after this many milliseconds (or as soon as one fails), the first
    /// connection made wins and the others are closed. 250 is the usual value.
    uint32_t AttemptDelayMs = 0;
    TProxySettings Proxy; ///< the proxy, if any
    /// With Proxy.Kind None: take the proxy from the environment (https_proxy, then all_proxy,
    /// upper case forms too; no_proxy lists hosts that go direct). Never read unless set.
    bool ProxyFromEnvironment = false;
    /// Empty: the system's resolver.
    TResolveFunction Resolver;
};

/// "http://[user:pass@]host:port" or "socks5://[user:pass@]host:port" (also "socks5h://"); the
/// host may be an IPv6 literal in brackets, user and password may be percent-encoded. The port
/// defaults to 8080 (HTTP) and 1080 (SOCKS5). Nothing when the text is not such a URL; Error
/// (when given) then says why, without the password.
std::optional<TProxySettings> ParseProxyUrl(std::string_view Url, std::string* Error = nullptr);
/// "http://user@host:port" without the password, for messages and logs.
std::string ProxyDisplayText(const TProxySettings& Proxy);
/// The proxy for Host from the values of https_proxy, all_proxy and no_proxy (empty: unset):
/// no_proxy holds names, suffixes (".example.org" or "example.org" matches its subdomains too),
/// addresses, CIDR prefixes ("10.0.0.0/8", "2001:db8::/32") and "*" for every host; ports in its
/// entries are ignored. The suffix rule is for names only: a Host that is an address (IPv4, or
/// IPv6 with or without brackets) goes direct only for an entry that is the same address, in
/// any spelling ("::1" and "0:0:0:0:0:0:0:1"), or a prefix holding it, of the same family (an
/// IPv4-mapped IPv6 address is IPv6 here; an IPv6 zone such as "%eth0" is not looked at); "1" or
/// "2.3" never match 10.1.2.3. Nothing when the
/// host goes direct or no proxy is set; Error is set when a proxy value is not a URL we can use.
std::optional<TProxySettings> ChooseProxy(const std::string& Host, std::string_view HttpsProxy,
                                          std::string_view AllProxy, std::string_view NoProxy,
                                          std::string* Error = nullptr);

} // namespace linkwell

LINKWELL_PUBLIC_END
