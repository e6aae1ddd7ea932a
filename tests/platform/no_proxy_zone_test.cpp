// no_proxy against IPv6 hosts with a zone ("fe80::1%eth0"): the zone names an interface of this
// machine, not part of the address, so a zone the machine does not know leaves the host an
// address all the same, matched as a whole or by a prefix and never by the suffix rule for names.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "linkwell/net/Network.h"

namespace linkwell {
namespace {

TEST(NoProxyZoneTest, AZoneNeverTurnsAnAddressIntoAName) {
    struct TCase {
        const char* Host;
        const char* NoProxy;
        bool Direct;
    };
    // No interface of any machine is called "nosuch"; "lo" is on every one.
    const TCase Cases[] = {
        {"::ffff:1.2.3.4%nosuch", "3.4%nosuch", false},
        {"::ffff:1.2.3.4%nosuch", ".2.3.4%nosuch", false},
        {"[::ffff:1.2.3.4%nosuch]", "4%nosuch", false},
        {"fe80::1%nosuch", "fe80::1", true},
        {"[fe80::1%nosuch]", "fe80::/10", true},
        {"fe80::1", "fe80::1%nosuch", true},
        {"fe80::1%lo", "fe80::1%nosuch", true},
        {"fe80::2%nosuch", "fe80::1", false},
        {"fe80::1%nosuch", "fe80::2%nosuch", false},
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
