/*
 * Decides which proxy, if any, a connection to a host goes through, and turns proxy URLs into
 * settings and settings into display text. ChooseProxy normalises the host, walks the no-proxy
 * list, and hands the chosen URL to ParseProxyUrl only when no entry covers the host. Numeric
 * addresses are compared as bytes through NumericAddress and SamePrefix, names as text at dot
 * boundaries, and a name entry never covers an address. No state is kept between calls.
 */
#include "linkwell/net/Network.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "net/NativeSocket.h"

namespace linkwell {

namespace {

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char may hold for bytes above 0x7F.
std::string Lower(std::string_view Text) {
    std::string Result(Text);
    std::transform(Result.begin(), Result.end(), Result.begin(),
                   [](unsigned char Character) { return static_cast<char>(std::tolower(Character)); });
    return Result;
}

int HexValue(char Character) {
    if (Character >= '0' && Character <= '9')
        return Character - '0';
    if (Character >= 'a' && Character <= 'f')
        return Character - 'a' + 10;
    if (Character >= 'A' && Character <= 'F')
        return Character - 'A' + 10;
    return -1;
}

// %XX sequences decoded; false for a broken one.
bool PercentDecode(std::string_view Text, std::string& Out) {
    // Out is filled as the text is read, so after a false return it holds the part before the
    // broken sequence and must not be used.
    Out.clear();
    for (std::size_t At = 0; At < Text.size(); ++At) {
        if (Text[At] != '%') {
            Out += Text[At];
            continue;
        }
        // Both digits must lie inside the text: in "a%4" the '%' is at 1 and 1 + 2 reaches the
        // size 3, so it is refused.
        if (At + 2 >= Text.size())
            return false;
        const int High = HexValue(Text[At + 1]);
        const int Low = HexValue(Text[At + 2]);
        if (High < 0 || Low < 0)
            return false;
        Out += static_cast<char>(High * 16 + Low);
        // Skips the two digits; the loop's own step skips the '%'. "%41" thus adds the one
        // character 'A' (4 * 16 + 1 = 65).
        At += 2;
    }
    return true;
}

// Lets a parser report and leave in one return statement; Error may be null when the caller does
// not want the reason.
std::optional<TProxySettings> Refuse(std::string* Error, std::string Why) {
    if (Error)
        *Error = std::move(Why);
    return std::nullopt;
}

bool IsIPv6Literal(const std::string& Host) {
    in6_addr Address{};
    return inet_pton(AF_INET6, Host.c_str(), &Address) == 1;
}

// A numeric address: its family and its bytes (4 for IPv4, 16 for IPv6).
struct TNumericAddress {
    int Family = 0;
    // An IPv4 address fills the first 4 bytes and leaves the others zero, so comparisons must stop
    // at Bits().
    std::array<unsigned char, 16> Bytes{};
    unsigned Bits() const { return Family == AF_INET ? 32 : 128; }
};

// Text read the way a connect reads a numeric host (so "127.1" is 127.0.0.1 and "::1" is
// "0:0:0:0:0:0:0:1"); nothing for a name. The zone of an IPv6 address ("fe80::1%eth0") names an
// interface, not part of the address, and is left out: one this machine does not know must not
// turn the address into a name.
std::optional<TNumericAddress> NumericAddress(std::string Text) {
    // The colon before the '%' marks an IPv6 address; a '%' in any other text stays and is left
    // for the resolver to judge.
    if (const std::size_t Zone = Text.find('%'); Zone != std::string::npos && Text.find(':') < Zone)
        Text.erase(Zone);
    if (Text.empty())
        return std::nullopt;
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    // AI_NUMERICHOST keeps getaddrinfo from looking names up, so testing a host or a list entry
    // sends no DNS query.
    Hints.ai_flags = AI_NUMERICHOST;
    addrinfo* Found = nullptr;
    detail::StartNetworking();
    if (::getaddrinfo(Text.c_str(), nullptr, &Hints, &Found) != 0 || !Found)
        return std::nullopt;
    // The bytes are copied out because the list behind Found is freed before the return.
    std::optional<TNumericAddress> Address;
    if (Found->ai_family == AF_INET) {
        Address.emplace();
        Address->Family = AF_INET;
        std::memcpy(Address->Bytes.data(), &reinterpret_cast<const sockaddr_in*>(Found->ai_addr)->sin_addr, 4);
    } else if (Found->ai_family == AF_INET6) {
        Address.emplace();
        Address->Family = AF_INET6;
        std::memcpy(Address->Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(Found->ai_addr)->sin6_addr, 16);
    }
    ::freeaddrinfo(Found);
    return Address;
}

// Whether the first Bits bits of two addresses of one family agree.
bool SamePrefix(const TNumericAddress& One, const TNumericAddress& Other, unsigned Bits) {
    if (One.Family != Other.Family || Bits > One.Bits())
        return false;
    const unsigned Whole = Bits / 8;
    if (!std::equal(One.Bytes.begin(), One.Bytes.begin() + Whole, Other.Bytes.begin()))
        return false;
    // Returning here also keeps a full-length IPv6 comparison (128 bits, Whole = 16) from reading
    // past the array's last byte.
    if (Bits % 8 == 0)
        return true;
    // For 12 bits Whole is 1 and the mask is 0xFF << 4 cut to a byte, 0xF0: the first byte must
    // agree fully, the second in its upper half.
    const auto Mask = static_cast<unsigned char>(0xFF << (8 - Bits % 8));
    return (One.Bytes[Whole] & Mask) == (Other.Bytes[Whole] & Mask);
}

} // namespace

// Cuts the URL from the outside in: scheme, trailing slash, credentials, then host and port. Each
// step narrows Rest, so their order matters. The first problem ends the parse through Refuse, and
// no partly filled settings are returned.
std::optional<TProxySettings> ParseProxyUrl(std::string_view Url, std::string* Error) {
    TProxySettings Proxy;
    const std::size_t SchemeEnd = Url.find("://");
    if (SchemeEnd == std::string_view::npos)
        return Refuse(Error, "a proxy URL starts with http:// or socks5://");
    const std::string Scheme = Lower(Url.substr(0, SchemeEnd));
    if (Scheme == "http") {
        Proxy.Kind = TProxyKind::HTTP;
        Proxy.Port = 8080;
    } else if (Scheme == "socks5" || Scheme == "socks5h") {
        Proxy.Kind = TProxyKind::SOCKS5;
        // The scheme's default port, kept unless the URL names one. "socks5h" gives the same
        // settings as "socks5".
        Proxy.Port = 1080;
    } else {
        return Refuse(Error, "the proxy scheme \"" + Scheme + "\" is not supported (http, socks5)");
    }
    std::string_view Rest = Url.substr(SchemeEnd + 3);
    // A trailing slash (and nothing after it) is allowed: "http://proxy:3128/".
    if (const std::size_t Slash = Rest.find('/'); Slash != std::string_view::npos) {
        // The slash is looked for before the credentials are split off, so a '/' in a password
        // must be written as %2F or the URL is refused here.
        if (Slash + 1 != Rest.size())
            return Refuse(Error, "a proxy URL has no path");
        Rest = Rest.substr(0, Slash);
    }
    // The credentials end at the last '@' (a password may hold one unencoded).
    if (const std::size_t At = Rest.rfind('@'); At != std::string_view::npos) {
        const std::string_view Credentials = Rest.substr(0, At);
        Rest = Rest.substr(At + 1);
        // The first colon ends the user name: "me:a:b" gives "me" and "a:b". The split comes
        // before decoding, so a user name can hold a colon as %3A.
        const std::size_t Colon = Credentials.find(':');
        if (!PercentDecode(Credentials.substr(0, Colon), Proxy.UserName) ||
            (Colon != std::string_view::npos && !PercentDecode(Credentials.substr(Colon + 1), Proxy.Password)))
            return Refuse(Error, "the proxy URL's credentials hold a broken percent sequence");
        // An empty UserName stands for "no credentials" in FormatHttpConnect and ProxyDisplayText,
        // so a password alone would be dropped without notice.
        if (Proxy.UserName.empty())
            return Refuse(Error, "the proxy URL names credentials without a user name");
    }
    std::string_view PortText;
    if (!Rest.empty() && Rest.front() == '[') {
        const std::size_t Close = Rest.find(']');
        if (Close == std::string_view::npos)
            return Refuse(Error, "the proxy URL's IPv6 address lacks its ']'");
        Proxy.Host = std::string(Rest.substr(1, Close - 1));
        if (!IsIPv6Literal(Proxy.Host))
            return Refuse(Error, "the proxy URL's bracketed host is not an IPv6 address");
        const std::string_view After = Rest.substr(Close + 1);
        if (!After.empty()) {
            if (After.front() != ':')
                return Refuse(Error, "the proxy URL has text after its host");
            PortText = After.substr(1);
        }
    } else {
        // An IPv6 address without brackets is cut at its first colon and then refused: "fe80::1"
        // leaves ":1" as the port, and "::1" leaves no host.
        const std::size_t Colon = Rest.find(':');
        Proxy.Host = std::string(Rest.substr(0, Colon));
        if (Colon != std::string_view::npos)
            PortText = Rest.substr(Colon + 1);
        if (Colon != std::string_view::npos && PortText.empty())
            return Refuse(Error, "the proxy URL's port is empty");
    }
    if (Proxy.Host.empty())
        return Refuse(Error, "the proxy URL names no host");
    // The second test catches "[::1]:", where PortText is empty though a colon was written;
    // from_chars then fails on the empty text and the URL is refused.
    if (!PortText.empty() || (Rest.size() > 0 && Rest.back() == ':')) {
        unsigned Port = 0;
        const auto [End, Code] = std::from_chars(PortText.data(), PortText.data() + PortText.size(), Port);
        // End must be the end of the text, or "80x" would pass as 80. The upper limit also makes
        // the cast to 16 bits below lossless.
        if (Code != std::errc() || End != PortText.data() + PortText.size() || Port == 0 || Port > 65535)
            return Refuse(Error, "the proxy URL's port \"" + std::string(PortText) + "\" is not 1 to 65535");
        Proxy.Port = static_cast<uint16_t>(Port);
    }
    return Proxy;
}

std::string ProxyDisplayText(const TProxySettings& Proxy) {
    std::string Text = Proxy.Kind == TProxyKind::SOCKS5 ? "socks5://" : "http://";
    if (!Proxy.UserName.empty())
        Text += Proxy.UserName + "@";
    Text += Proxy.Host.find(':') != std::string::npos ? "[" + Proxy.Host + "]" : Proxy.Host;
    return Text + ":" + std::to_string(Proxy.Port);
}

std::optional<TProxySettings> ChooseProxy(const std::string& Host, std::string_view HttpsProxy,
                                          std::string_view AllProxy, std::string_view NoProxy, std::string* Error) {
    // HttpsProxy wins whenever it is set; if it turns out unusable, AllProxy is not tried in its
    // place.
    const std::string_view Chosen = !HttpsProxy.empty() ? HttpsProxy : AllProxy;
    if (Chosen.empty())
        return std::nullopt;
    std::string Name = Lower(Host);
    if (Name.size() > 2 && Name.front() == '[' && Name.back() == ']')
        Name = Name.substr(1, Name.size() - 2);
    // An address is matched only as a whole, never by the domain rule: "2.3" is no suffix of
    // 10.1.2.3 the way "example.org" is one of chat.example.org.
    const std::optional<TNumericAddress> Address = NumericAddress(Name);
    // A name written with its root dot is the same host, so "example.org." is compared as
    // "example.org".
    while (!Address && !Name.empty() && Name.back() == '.')
        Name.pop_back();
    // Entries are separated by commas or blanks.
    std::size_t At = 0;
    while (At < NoProxy.size()) {
        const std::size_t End = NoProxy.find_first_of(", \t", At);
        std::string Entry = Lower(NoProxy.substr(At, End == std::string_view::npos ? std::string_view::npos : End - At));
        // At moves past the separator before any continue, so every entry, even the empty one
        // between ',' and ' ', advances the loop.
        At = End == std::string_view::npos ? NoProxy.size() : End + 1;
        if (Entry.empty())
            continue;
        if (Entry == "*")
            return std::nullopt;
        // "10.0.0.0/8", "2001:db8::/32", "[2001:db8::]/32": an address prefix.
        std::optional<std::string> PrefixText;
        // The prefix length is cut off first, so that the bracket and port handling below sees
        // "[2001:db8::]" and not "[2001:db8::]/32".
        if (const std::size_t Slash = Entry.find('/'); Slash != std::string::npos) {
            PrefixText = Entry.substr(Slash + 1);
            Entry.erase(Slash);
        }
        // "[::1]:8080", "[::1]", "host:8080": the port is not looked at.
        if (!Entry.empty() && Entry.front() == '[') {
            // For "[::1]:8080" the ']' is at 4, so 3 characters from index 1 give "::1". Without a
            // ']' the whole rest is taken.
            Entry = Entry.substr(1, Entry.find(']') == std::string::npos ? std::string::npos : Entry.find(']') - 1);
        } else if (std::count(Entry.begin(), Entry.end(), ':') == 1) {
            Entry = Entry.substr(0, Entry.find(':'));
        }
        if (PrefixText) {
            // A prefix whose address or length cannot be read matches nothing.
            const std::optional<TNumericAddress> Network = NumericAddress(Entry);
            unsigned Bits = 0;
            const auto [Stop, Code] =
                std::from_chars(PrefixText->data(), PrefixText->data() + PrefixText->size(), Bits);
            if (Address && Network && !PrefixText->empty() && Code == std::errc() &&
                Stop == PrefixText->data() + PrefixText->size() && SamePrefix(*Address, *Network, Bits))
                return std::nullopt;
            continue;
        }
        // Both sides are compared as parsed addresses over their full length, so different
        // spellings of one address match.
        if (const std::optional<TNumericAddress> Listed = NumericAddress(Entry)) {
            if (Address && SamePrefix(*Address, *Listed, Address->Bits()))
                return std::nullopt;
            continue;
        }
        if (Address)
            continue; // a name entry never matches an address
        if (!Entry.empty() && Entry.front() == '.')
            Entry.erase(0, 1);
        while (!Entry.empty() && Entry.back() == '.')
            Entry.pop_back();
        // With its dots removed, an entry such as ".10.1.2.3" turns out to be an address and must
        // not serve as a domain suffix.
        if (Entry.empty() || NumericAddress(Entry))
            continue;
        // The character before the suffix must be a dot. For "chat.example.org" (16) and
        // "example.org" (11) index 4 is '.', a match; "badexample.org" has 'd' at index 2 and is
        // none.
        if (Name == Entry ||
            (Name.size() > Entry.size() && Name.ends_with(Entry) && Name[Name.size() - Entry.size() - 1] == '.'))
            return std::nullopt;
    }
    // The URL is read only now, so a malformed one does not disturb hosts that bypass the proxy.
    // Both a bypass and a bad URL return nothing; only the text in Error tells them apart.
    std::string Why;
    std::optional<TProxySettings> Proxy = ParseProxyUrl(Chosen, &Why);
    if (!Proxy && Error)
        *Error = "the proxy from the environment is not usable: " + Why;
    return Proxy;
}

} // namespace linkwell
