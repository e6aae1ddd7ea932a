// no_proxy against hosts given as addresses: an address entry matches only the whole address (in
// any spelling), a CIDR entry the addresses of its prefix; the domain-suffix rule is for names
// only, so no fragment of an address sends it direct.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "linkwell/net/Network.h"

namespace linkwell {
namespace {

TEST(NoProxyTest, AddressesMatchOnlyWholeAddressesOrTheirPrefix) {
    struct TCase {
        const char* Host;
        const char* NoProxy;
        bool Direct;
    };
    const TCase Cases[] = {
        // Fragments of an address are not suffixes of it.
        {"192.168.7.1", "1", false},
        {"192.168.7.1", ".1", false},
        {"10.1.2.3", "2.3", false},
        {"10.1.2.3", "1.2.3", false},
        {"10.1.2.3", ".2.3", false},
        {"10.1.2.3", "0.1.2.3", false},
        {"10.1.2.3", "10.1.2.30", false},
        {"127.1", "1", false},
        // The whole address, with a port, or spelled another way.
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "example.org, 10.1.2.3:8080", true},
        {"127.1", "127.0.0.1", true},
        // CIDR prefixes, IPv4.
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"10.1.2.3", "10.1.2.0/24", true},
        {"10.1.3.3", "10.1.2.0/24", false},
        {"10.1.2.3", "10.1.2.3/32", true},
        {"10.1.2.4", "10.1.2.3/32", false},
        {"10.1.2.3", "0.0.0.0/0", true},
        {"10.1.2.3", "10.1.2.3/33", false}, // not a prefix: matches nothing
        {"10.1.2.3", "10.1.2.3/", false},
        {"10.1.2.3", "10.1.2.3/x", false},
        // IPv6 literals, with and without brackets on either side.
        {"::1", "1", false},
        {"::1", ":1", false},
        {"2001:db8::5", "::5", false},
        {"2001:db8::5", "db8::5", false},
        {"fe80::1", "1", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"::1", "[::1]", true},
        {"[::1]", "[::1]:8080", true},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"2001:DB8::5", "2001:db8:0::5", true},
        // CIDR prefixes, IPv6.
        {"2001:db8::5", "2001:db8::/32", true},
        {"[2001:db8::5]", "[2001:db8::]/32", true},
        {"2001:db9::5", "2001:db8::/32", false},
        {"2001:db8::5", "2001:db8::5/128", true},
        {"2001:db8::5", "::/0", true},
        {"2001:db8::5", "2001:db8::/129", false},
        // One family never matches the other.
        {"10.1.2.3", "::/0", false},
        {"::1", "0.0.0.0/0", false},
        {"::ffff:10.1.2.3", "10.1.2.3", false},
        // A name is never matched by an address entry, an address never by a name entry.
        {"chat.10.1.2.3", "10.1.2.3", false},
        {"10.1.2.3", "example.org", false},
        // Names keep the domain rule, and "*" sends every host direct.
        {"chat.example.org", "example.org", true},
        {"chat.example.org", ".example.org", true},
        {"badexample.org", "example.org", false},
        {"10.1.2.3", "*", true},
        {"::1", "*", true},
    };
    for (const TCase& Case : Cases) {
        std::string Error;
        const std::optional<TProxySettings> Proxy =
            ChooseProxy(Case.Host, "http://proxy.test:3128", "", Case.NoProxy, &Error);
        EXPECT_EQ(Case.Direct, !Proxy) << Case.Host << " with no_proxy=" << Case.NoProxy;
        EXPECT_EQ(Error, "") << Case.Host << " with no_proxy=" << Case.NoProxy;
    }
}

} // namespace
} // namespace linkwell
