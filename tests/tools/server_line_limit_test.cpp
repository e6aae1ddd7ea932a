// No line the server writes is longer than clients accept (MaxLineLength bytes before the LF, CR
// included): what would grow past the limit on its way through the server (a chat line with its
// sender's name, repaired text, an offer with its server-made ID, a long answer to "who") is
// refused with an answer or split, never sent too long and never dropped without a word.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ServerTestPeer.h"

namespace linkwell::test {
namespace {

constexpr const char* Password = "s3cret pw";

std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& User) {
    auto Peer = std::make_unique<TRawPeer>(Server.Port());
    EXPECT_EQ(Peer->Login("login", TRawPeer::Digest(Password), User), "200 OK") << User.substr(0, 20);
    return Peer;
}

std::optional<std::string> NextLine(TRawPeer& Peer) {
    return Peer.NextLineSkipping([](const std::string& Line) { return Line == "PING"; });
}

// The longest line content a client accepts: the CR counts.
constexpr std::size_t Room = server::MaxLineLength - 1;

TEST(ServerLineLimit, WhatWouldGrowPastTheLimitIsRefusedWithAnAnswer) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "Alice");
    auto Bob = Join(Server, "Bob");
    const std::string Prefix = "0 111 Alice: ";

    // A chat line that fits exactly with the sender's name is relayed whole.
    std::string Fits(Room - Prefix.size(), 'f');
    Alice->SendLine("0 111 " + Fits);
    auto Relayed = NextLine(*Bob);
    ASSERT_TRUE(Relayed);
    EXPECT_EQ(Relayed->size(), Room);
    EXPECT_EQ(*Relayed, Prefix + Fits);

    struct TCase {
        std::string Request;
        std::string AnswerStart; // the start of the sender's answer
    };
    const std::string Bad(6000, '\xFF'); // 6000 bytes that become 18000 as U+FFFD
    std::string LongName(Room - std::string("-1 800 7 1 \"\" 0").size(), 'n');
    const TCase Cases[] = {
        {"0 111 " + Fits + "g", "0 700 error chat line not relayed"},
        {"0 111 " + Bad, "0 700 error chat line not relayed"},
        {"1 700 echo " + Bad, "1 700 error echo answer"},
        {"2 700 " + std::string(Room - 6, 'z'), "2 700 error unknown command: zzz"},
        {protocol::FormatOffer(-1, 7, 1, LongName, "0"), "-1 809"},
        {protocol::FormatOffer(-2, 7, 1, "f", Bad), "-2 809"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.AnswerStart);
        ASSERT_LE(Case.Request.size(), Room) << "the request itself fits";
        Alice->SendLine(Case.Request);
        auto Answer = NextLine(*Alice);
        ASSERT_TRUE(Answer);
        EXPECT_EQ(Answer->substr(0, Case.AnswerStart.size()), Case.AnswerStart);
        EXPECT_LE(Answer->size(), Room);
    }
    // Nothing reached Bob: the first line he sees answers his own command.
    Bob->SendLine("3 700 echo nothing else");
    EXPECT_EQ(NextLine(*Bob), "3 700 echo nothing else");
}

TEST(ServerLineLimit, WhoAnswersInSeveralLinesWithWholeNames) {
    TServerUnderTest Server;
    std::vector<std::unique_ptr<TRawPeer>> Peers;
    std::set<std::string> Expected;
    for (int I = 0; I < 80; ++I) {
        std::string User = std::to_string(I) + std::string(250, 'w');
        Peers.push_back(Join(Server, User));
        Expected.insert(User);
    }
    ASSERT_TRUE(Server.WaitLoggedIn(Peers.size()));
    TRawPeer& Asker = *Peers.front();
    Asker.SendLine("9 700 who");
    Asker.SendLine("10 700 echo end");
    std::set<std::string> Seen;
    int Lines = 0;
    for (;;) {
        auto Line = NextLine(Asker);
        ASSERT_TRUE(Line);
        if (*Line == "10 700 echo end") {
            break;
        }
        ASSERT_EQ(Line->rfind("9 700 who ", 0), 0U) << Line->substr(0, 40);
        EXPECT_LE(Line->size(), Room);
        ++Lines;
        std::string Names = Line->substr(10);
        for (std::size_t Start = 0; Start <= Names.size();) {
            std::size_t End = std::min(Names.find(", ", Start), Names.size());
            EXPECT_TRUE(Seen.insert(Names.substr(Start, End - Start)).second) << "a name twice";
            Start = End + 2;
        }
    }
    EXPECT_GE(Lines, 2);
    EXPECT_EQ(Seen, Expected);
}

} // namespace
} // namespace linkwell::test
