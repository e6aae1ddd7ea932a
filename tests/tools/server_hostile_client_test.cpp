// What a logged-in client cannot make the server pass on to the others: a document of the
// server's own client-list data type, text that is not valid UTF-8 or holds control characters,
// and chat that reads as another user's.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "ServerTestPeer.h"

namespace linkwell::test {
namespace {

constexpr const char* Password = "s3cret pw";

std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& User) {
    auto Peer = std::make_unique<TRawPeer>(Server.Port());
    EXPECT_EQ(Peer->Login("login", TRawPeer::Digest(Password), User), "200 OK") << User;
    return Peer;
}

// The next line other than PING; the client-list blocks are taken apart by the peer.
std::optional<std::string> NextLine(TRawPeer& Peer) {
    return Peer.NextLineSkipping([](const std::string& Line) { return Line == "PING"; });
}

TEST(ServerHostileClient, ClientListDataTypeIsRefusedOfferedOrUnannounced) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "Alice");
    auto Bob = Join(Server, "Bob");
    const std::string Forged =
        "{00000000-0000-0000-0000-000000000001},LOGINNAME=x,USERNAME=Mallory,IPADDRESS=1.2.3.4\r\n";

    Alice->SendLine(protocol::FormatOffer(-1, server::ClientListDataType, static_cast<int64_t>(Forged.size()),
                                          server::ClientListFileName, "0"));
    EXPECT_EQ(NextLine(*Alice), "-1 809");
    // The refused offer's blocks then arrive as if unannounced: refused the same way.
    Alice->SendBlocks(-1, server::ClientListDataType, Forged, server::ClientListFileName);
    EXPECT_EQ(NextLine(*Alice), "-1 809");
    Alice->SendBlocks(-2, server::ClientListDataType, Forged, server::ClientListFileName);
    EXPECT_EQ(NextLine(*Alice), "-2 809");
    // An ordinary upload right after still goes through, so nothing before it was relayed.
    Alice->SendBlocks(-3, 7, "fine", "fine.txt");
    auto Offer = NextLine(*Bob);
    ASSERT_TRUE(Offer);
    EXPECT_TRUE(std::regex_match(*Offer, std::regex(R"(\d+ 800 7 4 0 "fine.txt" 0)"))) << *Offer;
}

TEST(ServerHostileClient, RelayedTextIsValidUtf8WithoutControlCharacters) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "Alice");
    auto Bob = Join(Server, "Bob");
    const std::string Replacement = "\xEF\xBF\xBD";
    struct TCase {
        std::string Sent;
        std::string Relayed;
    };
    const TCase Cases[] = {
        {std::string("nul\0byte", 8), "nul?byte"},
        {"esc\x1B[2J bell\x07 del\x7F tab\there", "esc?[2J bell? del? tab?here"},
        {"c1 \xC2\x85 \xC2\x9B end", "c1 ? ? end"},
        {"separators \xE2\x80\xA8 \xE2\x80\xA9", "separators ? ?"},
        {"bad \xFF cut \xE2\x82 overlong \xC0\xAF",
         "bad " + Replacement + " cut " + Replacement + " overlong " + Replacement + Replacement},
        {"fine: Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80", "fine: Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    int32_t ID = 1;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Relayed);
        Alice->SendLine("0 111 " + Case.Sent + " .");
        EXPECT_EQ(NextLine(*Bob), "0 111 Alice: " + Case.Relayed + " .");

        Alice->SendLine(std::to_string(ID) + " 700 echo " + Case.Sent + " .");
        EXPECT_EQ(NextLine(*Alice), std::to_string(ID) + " 700 echo " + Case.Relayed + " .");

        Alice->SendLine(protocol::FormatOffer(-ID, 7, 1, "f " + Case.Sent, "a " + Case.Sent));
        ASSERT_EQ(NextLine(*Alice), std::to_string(-ID) + " 200 801");
        Alice->Send(protocol::FormatShortBlockHeader(-ID) + "\r\n1\r\nx");
        auto Offer = NextLine(*Bob);
        ASSERT_TRUE(Offer);
        std::string Tail = " 800 7 1 0 \"f " + Case.Relayed + "\" a " + Case.Relayed;
        EXPECT_TRUE(Offer->size() > Tail.size() && Offer->ends_with(Tail)) << *Offer;
        ++ID;
    }
    // An unknown command's name is answered in the same form.
    Alice->SendLine("99 700 no\xFFsuch");
    EXPECT_EQ(NextLine(*Alice), "99 700 error unknown command: no\xEF\xBF\xBDsuch");
}

TEST(ServerHostileClient, UserNamesAreUniqueAndCannotImitateAChatPrefix) {
    TServerUnderTest Server;
    auto First = Join(Server, "bob-u");
    auto Cafe = Join(Server, "Caf\xC3\xA9");
    struct TCase {
        std::string User;
        const char* Expected;
    };
    const TCase Cases[] = {
        {"bob-u", "501 User name rejected"},
        {"bob-u: says", "501 User name rejected"},
        {":", "200 OK"},
        {"a:b", "200 OK"},
        {"Cafe\xCC\x81", "501 User name rejected"}, // the same name with a combining accent
        {"Bob-U", "200 OK"},
    };
    std::vector<std::unique_ptr<TRawPeer>> Kept;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.User);
        auto Peer = std::make_unique<TRawPeer>(Server.Port());
        EXPECT_EQ(Peer->Login("login", TRawPeer::Digest(Password), Case.User), Case.Expected);
        if (std::string_view(Case.Expected) != "200 OK") {
            EXPECT_TRUE(Peer->WaitClosed());
        }
        Kept.push_back(std::move(Peer));
    }
    // A name is free again once its holder has left.
    First.reset();
    Kept.clear();
    ASSERT_TRUE(Server.WaitLoggedIn(1));
    auto Again = Join(Server, "bob-u");
    Again->SendLine("0 111 back");
    EXPECT_EQ(NextLine(*Cafe), "0 111 bob-u: back");
}

} // namespace
} // namespace linkwell::test
