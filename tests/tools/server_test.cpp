// The reference server driven in-process over loopback by raw clients: login, names, presence
// documents, chat, commands, transfers, limits, hostile input, keep-alive and TLS.

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "PosixCalls.h"
#include "ServerTestPeer.h"
#include "linkwell/net/TCPClient.h"
#include "support/TestCerts.h"

namespace linkwell::test {
namespace {

using server::TAccounts;
using server::TServerOptions;

// Each test starts its own server on loopback, drives it with raw protocol peers and compares the
// exact lines, headers and documents they read back. Join and NextClientList carry the common
// steps: log a peer in, then read presence documents until the awaited one comes. Clients number
// their own uploads with negative IDs, while the server numbers its offers and documents with
// positive ones. Several tests send an echo command as a marker: once its reply is read, the lines
// sent before it on that connection have been handled, so the absence of other output can be
// checked without sleeping.
constexpr const char* Password = "s3cret pw";
// The UTF-8 byte order mark, three bytes. The client-list documents checked below begin with it,
// so a list with nobody in it is 3 bytes long rather than empty, and offsets into a document start
// at 3.
const std::string BOM = "\xEF\xBB\xBF";

// A logged-in raw client (MD5 answer).
std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& Login, const std::string& User) {
    // The peer is returned even when the login fails, because the check is an EXPECT: a fatal
    // ASSERT cannot be used in a function that returns a value. The login name in the failure
    // message tells which of several joins went wrong.
    auto Peer = std::make_unique<TRawPeer>(Server.Port());
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), User), "200 OK") << Login;
    return Peer;
}

// The client-list documents a peer receives, read until one satisfies Ready.
template <class TReady>
std::optional<TReceived> NextClientList(TRawPeer& Peer, TReady Ready, int TimeoutMs = TRawPeer::DefaultTimeoutMs) {
    // Presence documents follow one another as clients come and go, so an older state may be read
    // before the awaited one; documents that do not satisfy Ready are consumed and lost. The
    // timeout applies to each document and not to the whole loop. An empty result means that no
    // further document came in time.
    for (;;) {
        auto Document = Peer.NextDownload(server::ClientListDataType, TimeoutMs);
        if (!Document || Ready(Document->Bytes)) {
            return Document;
        }
    }
}

// The standard fixes the output of mt19937, so the same Seed gives the same bytes on every
// platform and a failure can be repeated. The bytes take all values, line ends and zeros included,
// so a payload comes through whole only if blocks are read by their count and not by lines.
std::string RandomBytes(std::size_t Count, unsigned Seed) {
    std::mt19937 Generator(Seed);
    std::string Bytes(Count, '\0');
    for (char& Byte : Bytes) {
        Byte = static_cast<char>(Generator() & 0xFF);
    }
    return Bytes;
}

// A file in a private temporary folder, removed with the object.
struct TTempFile {
    explicit TTempFile(const std::string& Content, mode_t Mode) {
        // mkstemp overwrites the six X characters in place, so the template must be a writable
        // array, and Path can be taken only after the call.
        char Template[] = "/tmp/linkwell-accounts-XXXXXX";
        int Fd = ::mkstemp(Template);
        Path = Template;
        // The content goes through the descriptor that mkstemp opened, and the mode is set
        // afterwards with fchmod. Unlike a mode given when a file is created, that one is not
        // reduced by the umask, so 0644 or 0602 arrives exactly as the test asks.
        EXPECT_EQ(::write(Fd, Content.data(), Content.size()), static_cast<ssize_t>(Content.size()));
        ::fchmod(Fd, Mode);
        ::close(Fd);
    }
    // The object owns the file through its path. A copy would delete the file when the first of
    // the two goes out of scope, so keep it as a local that outlives the loading.
    ~TTempFile() { ::unlink(Path.c_str()); }
    std::string Path;
};

// ---------------------------------------------------------------------------------------------

TEST(ServerAccounts, FileMustBeOwnerOnlyAndWellFormed) {
    {
        // The content is valid, so the mode 0644 is the only ground for refusal. It also packs the
        // parsing cases used further down: a password with a space, a comment, a blank line, a
        // password with colons and a CRLF line end.
        TTempFile File("alice:wonder land\n# comment\n\nbob:b:u:i:l:d\r\n", 0644);
        try {
            TAccounts::LoadFile(File.Path);
            FAIL() << "a group-readable accounts file was read";
        } catch (const server::EAccountsError& Error) {
            EXPECT_NE(std::string(Error.what()).find("group or others"), std::string::npos) << Error.what();
            EXPECT_EQ(std::string(Error.what()).find("wonder"), std::string::npos) << "the message leaks a password";
        }
        ::chmod(File.Path.c_str(), 0600);
        // The same file loads once its mode is 0600. The line for bob is split at its first colon
        // only, giving the login bob and the password b:u:i:l:d with the carriage return dropped.
        // The comment and the blank line are not accounts, hence a count of 2.
        TAccounts Accounts = TAccounts::LoadFile(File.Path);
        ASSERT_NE(Accounts.PasswordFor("alice"), nullptr);
        EXPECT_EQ(*Accounts.PasswordFor("alice"), "wonder land");
        ASSERT_NE(Accounts.PasswordFor("bob"), nullptr);
        EXPECT_EQ(*Accounts.PasswordFor("bob"), "b:u:i:l:d");
        EXPECT_EQ(Accounts.PasswordFor("carol"), nullptr);
        EXPECT_EQ(Accounts.Count(), 2u);
    }
    // In order: no colon, no login name, no password, the same login twice, and a file that holds
    // no account at all. The mode is 0600 here, so the content alone must cause the refusal.
    for (const char* Bad : {"alice\n", ":pw\n", "alice:\n", "a:1\na:2\n", "# only a comment\n"}) {
        TTempFile File(Bad, 0600);
        EXPECT_THROW(TAccounts::LoadFile(File.Path), server::EAccountsError) << Bad;
    }
    // Mode 0602 gives others write permission without read permission and gives the group nothing.
    // Being able to change the accounts must be refused just as being able to read them is.
    TTempFile OthersWritable("a:1\n", 0602);
    EXPECT_THROW(TAccounts::LoadFile(OthersWritable.Path), server::EAccountsError);
    EXPECT_THROW(TAccounts::LoadFile("/nonexistent/accounts"), server::EAccountsError);
    EXPECT_THROW(TAccounts::SinglePassword(""), server::EAccountsError);
}

// Each case gets a connection of its own, since a rejected one is closed. Challenges and answers
// are gathered along the way and checked together after the loop, once the log covers all the
// attempts.
TEST(ServerLogin, AnswerIsCheckedAgainstMD5AndSHA512) {
    TTempFile File("alice:wonder\nbob:builder\n", 0600);
    TServerUnderTest Server({}, TAccounts::LoadFile(File.Path));
    // Wraps an answer function so that its hex digits come out in lower case. Answer is captured
    // by value because the parameter is gone by the time the returned function runs, and the cast
    // to unsigned char is needed because tolower is undefined for negative values.
    auto Lower = [](TRawPeer::TAnswer Answer) {
        return [Answer](std::string_view Challenge) {
            std::string Text = Answer(Challenge);
            for (char& C : Text) {
                C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
            }
            return Text;
        };
    };
    struct TCase {
        const char* Name;
        std::string Login;
        TRawPeer::TAnswer Answer;
        bool Accepted;
    };
    // The last case hashes the password without the challenge. Such an answer would be the same on
    // every connection and could be replayed, so it must fail although the password is right. The
    // lower-case case pins down that the comparison is exact: the right digest in the wrong case
    // is refused.
    const TCase Cases[] = {
        {"md5", "alice", TRawPeer::Digest("wonder", THash::MD5), true},
        {"sha512", "bob", TRawPeer::Digest("builder", THash::SHA512), true},
        {"other account's password", "alice", TRawPeer::Digest("builder"), false},
        {"unknown login", "carol", TRawPeer::Digest("wonder"), false},
        {"lower-case hex", "alice", Lower(TRawPeer::Digest("wonder")), false},
        {"empty answer", "alice", [](std::string_view) { return std::string(); }, false},
        {"password alone", "alice", [](std::string_view) { return HashMD5Hex("wonder"); }, false},
    };
    std::vector<std::string> Challenges;
    std::vector<std::string> Answers;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRawPeer Peer(Server.Port());
        std::string Verdict = Peer.Login(Case.Login, Case.Answer);
        Challenges.push_back(Peer.LastChallenge);
        Answers.push_back(Peer.LastAnswer);
        EXPECT_EQ(Peer.LastChallenge.size(), 48u);
        if (Case.Accepted) {
            EXPECT_EQ(Verdict, "200 OK");
            // The user name is asked for only after the password is accepted. Login was called
            // without a user name here, so the question is still unread and is the next line.
            EXPECT_EQ(Peer.NextLine(), "100 User name?");
        } else {
            EXPECT_EQ(Verdict, "530 Login rejected");
            EXPECT_TRUE(Peer.WaitClosed()) << "a rejected connection stays open";
        }
    }
    // std::unique only compares neighbours, so the list must be sorted before it can reveal a
    // repeated challenge.
    std::sort(Challenges.begin(), Challenges.end());
    EXPECT_EQ(std::unique(Challenges.begin(), Challenges.end()), Challenges.end()) << "a challenge was reused";
    for (const std::string& Line : Server.Log()) {
        for (const char* Secret : {"wonder", "builder"}) {
            EXPECT_EQ(Line.find(Secret), std::string::npos) << "password in the log: " << Line;
        }
        for (const std::string& Answer : Answers) {
            // An empty string is found in every line, so the case that answers with nothing has to
            // be left out or it would report a leak on the first log line.
            if (!Answer.empty()) {
                EXPECT_EQ(Line.find(Answer), std::string::npos) << "answer in the log: " << Line;
            }
        }
    }
}

// Names end up in comma-separated client-list lines, where a name that contains a field marker
// such as ,IPADDRESS= could pass for another field. A bad login name is refused with 530 and a bad
// user name with 501.
TEST(ServerLogin, NamesThatWouldBreakTheClientListAreRejected) {
    TServerUnderTest Server;
    struct TCase {
        std::string Login;
        std::string User;
        const char* Expected; // the line after the answer (bad login) or after the user name
    };
    // Both accounts of refusal are covered, with a last case that must pass: a comma followed by
    // ordinary text and well-formed non-ASCII letters are allowed. The literal with C2 85, the
    // control character U+0085, is written in two pieces because the c of control is a hex digit
    // and would otherwise be read as part of the escape.
    const TCase Cases[] = {
        {"ctl\x01name", "u", "530 Login rejected"},
        {"x,USERNAME=y", "u", "530 Login rejected"},
        {"x,IPADDRESS=y", "u", "530 Login rejected"},
        {"", "u", "530 Login rejected"},
        {std::string(300, 'n'), "u", "530 Login rejected"},
        {"fine", "tab\there", "501 User name rejected"},
        {"fine", "u,IPADDRESS=1.2.3.4", "501 User name rejected"},
        {"fine",
         "c1\xC2\x85"
         "control",
         "501 User name rejected"},
        {"fine", "bad\xFFutf8", "501 User name rejected"},
        {"fine", "Zo\xC3\xAB Caf\xC3\xA9, ok", "200 OK"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Login + " / " + Case.User);
        TRawPeer Peer(Server.Port());
        EXPECT_EQ(Peer.Login(Case.Login, TRawPeer::Digest(Password), Case.User), Case.Expected);
        if (std::string_view(Case.Expected) != "200 OK") {
            EXPECT_TRUE(Peer.WaitClosed());
        }
    }
}

TEST(ServerPresence, ClientListDocumentsListTheOthers) {
    TServerOptions Options;
    Options.ClientListInterval = std::chrono::milliseconds(50);
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto First = Alice->NextDownload(server::ClientListDataType);
    ASSERT_TRUE(First);
    // The header matched below announces a size of 3 for this document, which is the byte order
    // mark alone.
    EXPECT_EQ(First->Bytes, BOM) << "alone: an empty list";
    std::smatch Match;
    ASSERT_TRUE(std::regex_match(First->Header, Match, std::regex(R"((\d+) 802 1000 3 "clients.txt" 0)")))
        << First->Header;
    EXPECT_GT(std::stoi(Match[1]), 0) << "server-made IDs are positive";

    auto Bob = Join(Server, "bob", "Bob the Builder");
    // Alice may still be sent a list without Bob, so she reads on until one is not empty. Bob
    // joined when Alice was already in, so his very first document must name her.
    auto ForAlice = NextClientList(*Alice, [](const std::string& B) { return B != BOM; });
    auto ForBob = Bob->NextDownload(server::ClientListDataType);
    ASSERT_TRUE(ForAlice && ForBob);
    const std::regex Line(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
    // The size adds up as 3 bytes of mark, 38 for the ID (32 hex digits, 4 hyphens, 2 braces) and
    // the rest of the line. Checking it first keeps the substr calls below within the document.
    ASSERT_EQ(ForAlice->Bytes.size(),
              3 + 38 + std::string(",LOGINNAME=bob,USERNAME=Bob the Builder,IPADDRESS=127.0.0.1\r\n").size());
    std::string BobID = ForAlice->Bytes.substr(3, 38);
    std::string AliceID = ForBob->Bytes.substr(3, 38);
    EXPECT_TRUE(std::regex_match(BobID, Line)) << BobID;
    EXPECT_NE(AliceID, BobID);
    EXPECT_EQ(ForAlice->Bytes, BOM + BobID + ",LOGINNAME=bob,USERNAME=Bob the Builder,IPADDRESS=127.0.0.1\r\n");
    EXPECT_EQ(ForBob->Bytes, BOM + AliceID + ",LOGINNAME=alice,USERNAME=Alice,IPADDRESS=127.0.0.1\r\n");
    // The client reads the login name from the 50th character of the line on.
    EXPECT_EQ(ForAlice->Bytes.substr(3 + 49, 3), "bob");
    // The size in the header counts the whole document, byte order mark included.
    EXPECT_EQ(ForAlice->Header.substr(ForAlice->Header.find(" 802 1000 ")),
              " 802 1000 " + std::to_string(ForAlice->Bytes.size()) + " \"clients.txt\" 0");

    auto Carol = Join(Server, "carol", "Carol");
    auto ForCarol = Carol->NextDownload(server::ClientListDataType);
    ASSERT_TRUE(ForCarol);
    // The others appear in the order in which they logged in, Alice before Bob, and Carol herself
    // is not listed.
    EXPECT_EQ(ForCarol->Bytes, BOM + AliceID + ",LOGINNAME=alice,USERNAME=Alice,IPADDRESS=127.0.0.1\r\n" + BobID +
                                   ",LOGINNAME=bob,USERNAME=Bob the Builder,IPADDRESS=127.0.0.1\r\n");
    auto WithCarol = NextClientList(*Alice, [](const std::string& B) { return B.find("carol") != std::string::npos; });
    ASSERT_TRUE(WithCarol);
    // A line starts 49 characters before its login name: 38 for the ID and 11 for ,LOGINNAME= with
    // its comma. Carol's line is the last one, so taking everything from there to the end yields
    // just her line. The search finds the login name because the user name is spelled with a
    // capital C.
    std::string CarolLine = WithCarol->Bytes.substr(WithCarol->Bytes.find("carol") - 49);

    Bob->Close();
    auto AfterLeave = NextClientList(*Alice, [](const std::string& B) { return B.find("bob") == std::string::npos; });
    ASSERT_TRUE(AfterLeave);
    EXPECT_EQ(AfterLeave->Bytes, BOM + CarolLine);
    // Carol may have unread lists that still name Bob, so she too reads until he is gone.
    auto CarolView = NextClientList(*Carol, [](const std::string& B) { return B.find("bob") == std::string::npos; });
    ASSERT_TRUE(CarolView);
    EXPECT_EQ(CarolView->Bytes, BOM + AliceID + ",LOGINNAME=alice,USERNAME=Alice,IPADDRESS=127.0.0.1\r\n");
}

TEST(ServerChat, ChatIsRelayedToEveryOtherClientWithTheSenderName) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    auto Carol = Join(Server, "carol", "Carol");
    // The text holds quotes and a second 111 to show that only the leading items are parsed and
    // the remainder is passed on unchanged.
    Alice->SendLine("0 111 hello \"world\" 111 and more");
    for (TRawPeer* Other : {Bob.get(), Carol.get()}) {
        EXPECT_EQ(Other->NextLine(), "0 111 Alice: hello \"world\" 111 and more");
    }
    // A chat line without text is still relayed, as the sender's name, a colon and a space.
    Bob->SendLine("0 111");
    EXPECT_EQ(Carol->NextLine(), "0 111 Bob: ");
    // The sender gets no copy: the next line it sees answers its own later command.
    Alice->SendLine("1 700 echo done");
    // Carol has already read Bob's line, so the server handled it before Alice sent her echo; that
    // fixes the order of the two lines Alice reads. A copy of her own chat would have come ahead
    // of both.
    EXPECT_EQ(Alice->NextLine(), "0 111 Bob: ");
    EXPECT_EQ(Alice->NextLine(), "1 700 echo done");
}

TEST(ServerCommands, RepliesCarryTheRequestID) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob B");
    struct TCase {
        std::string Request;
        std::string Expected; // a regular expression
    };
    // The cases cover a command name in upper case, double spaces kept by echo, the largest 32-bit
    // ID, an ID that is not a number (answered under 0) and a missing command. Expected is matched
    // as a regular expression against the whole line, so special characters in a new case must be
    // escaped.
    const TCase Cases[] = {
        {"17 700 echo hello  world", "17 700 echo hello  world"},
        {"-3 700 who", "-3 700 who Alice, Bob B"},
        {"5 700 TIME", R"(5 700 time \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"},
        {"9 700 frobnicate x", "9 700 error unknown command: frobnicate"},
        {"2147483647 700 echo", "2147483647 700 echo "},
        {"x 700 echo id", "0 700 echo id"},
        {"8 700", "8 700 error missing command name"},
    };
    for (const TCase& Case : Cases) {
        Alice->SendLine(Case.Request);
        auto Reply = Alice->NextLine();
        ASSERT_TRUE(Reply) << Case.Request;
        EXPECT_TRUE(std::regex_match(*Reply, std::regex(Case.Expected))) << Case.Request << " -> " << *Reply;
    }
}

// An upload from Alice reaches Bob, who accepts, and Carol, who does not answer.
class ServerTransfer : public ::testing::TestWithParam<bool /* with agreement */> {};

TEST_P(ServerTransfer, CompletedUploadIsOfferedAndSentToWhoAccepts) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    auto Carol = Join(Server, "carol", "Carol");
    const std::string Payload = RandomBytes(100000, 7);
    // With the agreement, the uploader first offers and waits for the 200 801 that lets it start.
    // Without it, the first block header alone announces the upload. Everything after this point
    // must be the same in both runs.
    if (GetParam()) {
        Alice->SendLine(protocol::FormatOffer(-5, 7, static_cast<int64_t>(Payload.size()), "pic ture.bin", "0"));
        ASSERT_EQ(Alice->NextLine(), "-5 200 801");
    }
    Alice->SendBlocks(-5, 7, Payload, "pic ture.bin");

    // Offer IDs are made per recipient.
    std::map<TRawPeer*, int32_t> OfferIDs;
    const std::regex OfferLine(R"((\d+) 800 7 100000 0 "pic ture.bin" 0)");
    for (TRawPeer* Peer : {Bob.get(), Carol.get()}) {
        auto Offer = Peer->NextLine();
        ASSERT_TRUE(Offer);
        std::smatch Match;
        ASSERT_TRUE(std::regex_match(*Offer, Match, OfferLine)) << *Offer;
        OfferIDs[Peer] = std::stoi(Match[1]);
        EXPECT_GT(OfferIDs[Peer], 0);
    }
    int32_t ID = OfferIDs[Bob.get()];
    Bob->SendLine(std::to_string(ID) + " 200 801");
    auto Received = Bob->NextDownload(7);
    ASSERT_TRUE(Received);
    EXPECT_EQ(Received->ID, ID);
    // The header of the first block leaves out the start position that the offer carries: 800 7
    // 100000 0 with the name in the offer, 802 7 100000 with the name here.
    EXPECT_EQ(Received->Header, std::to_string(ID) + " 802 7 100000 \"pic ture.bin\" 0");
    EXPECT_EQ(Received->Bytes.size(), Payload.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 binary bytes, as
    // EXPECT_EQ would try to.
    EXPECT_TRUE(Received->Bytes == Payload) << "relayed bytes differ";
    // Carol never answered: she got no data; the server still serves her.
    Carol->SendLine("4 700 echo still here");
    EXPECT_EQ(Carol->NextLine(), "4 700 echo still here");
    EXPECT_FALSE(Carol->HasDownload(OfferIDs[Carol.get()]));
    // The uploader gets no offer of its own upload.
    Alice->SendLine("2 700 echo x");
    EXPECT_EQ(Alice->NextLine(), "2 700 echo x");
}

INSTANTIATE_TEST_SUITE_P(Agreement, ServerTransfer, ::testing::Values(true, false),
                         [](const auto& Info) { return Info.param ? "Offered" : "Unannounced"; });

// Covers both sides of the size limit: 1001 bytes are refused with 809 and exactly 1000 are
// accepted. A negative size is refused as well. The connection survives each of these, as the echo
// near the end shows.
TEST(ServerTransferLimits, OversizedOrOverrunningTransfersAreCancelled) {
    TServerOptions Options;
    Options.MaxTransferBytes = 1000;
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");

    Alice->SendLine(protocol::FormatOffer(-1, 0, 1001, "big", "0"));
    EXPECT_EQ(Alice->NextLine(), "-1 809");
    Alice->SendLine(protocol::FormatOffer(-2, 0, 1000, "fits", "0"));
    EXPECT_EQ(Alice->NextLine(), "-2 200 801");
    Alice->SendLine("-9 800 0 -4 \"negative\" 0");
    EXPECT_EQ(Alice->NextLine(), "-9 809");

    // An unannounced upload over the limit: cancelled, and its block's bytes are skipped.
    Alice->Send(protocol::FormatFirstBlockHeader(-3, 0, 5000, "big", "0") + "\r\n100\r\n" + std::string(100, '7'));
    EXPECT_EQ(Alice->NextLine(), "-3 809");
    // A block that runs past the announced size cancels the upload.
    Alice->Send(protocol::FormatShortBlockHeader(-2) + "\r\n600\r\n" + std::string(600, 'a'));
    // The first block leaves 400 of the 1000 announced bytes, so this second one of 600 would
    // bring the total to 1200. Only the upload is cancelled, and the block's bytes are still
    // consumed by count so that the next header is found.
    Alice->Send(protocol::FormatShortBlockHeader(-2) + "\r\n600\r\n" + std::string(600, 'b'));
    EXPECT_EQ(Alice->NextLine(), "-2 809");
    // Later short blocks of cancelled transfers are skipped too; the stream stays in step.
    Alice->Send(protocol::FormatShortBlockHeader(-3) + "\r\n10\r\n" + std::string(10, '\n'));
    Alice->SendLine("6 700 echo in step");
    EXPECT_EQ(Alice->NextLine(), "6 700 echo in step");
    // Bob was offered the upload that fitted when it started, and is told when it broke off.
    auto Offer = Bob->NextLine();
    // This being Bob's first line also shows that the refused uploads -1, -9 and -3 were not
    // offered to him.
    ASSERT_TRUE(Offer);
    EXPECT_NE(Offer->find(" 800 0 1000 0 \"fits\" 0"), std::string::npos) << *Offer;
    // The cancel carries the ID under which Bob was offered the upload, not the -2 that Alice
    // uses.
    EXPECT_EQ(Bob->NextLine(), protocol::SplitItems(*Offer)[0] + " 809");
    Bob->SendLine("7 700 echo nothing more offered");
    EXPECT_EQ(Bob->NextLine(), "7 700 echo nothing more offered");
}

TEST(ServerTransferCancel, EitherSideMayCancel) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice", "Alice");
    // Bob's small receive buffer keeps most of a large transfer on the server's side.
    auto Bob = std::make_unique<TRawPeer>(Server.Port(), false, 8192);
    ASSERT_EQ(Bob->Login("bob", TRawPeer::Digest(Password), "Bob"), "200 OK");

    // The uploader cancels after its first block: the recipient, offered it at its start, is
    // told it ends.
    const std::string Small = RandomBytes(40000, 3);
    Alice->SendLine(protocol::FormatOffer(-1, 0, static_cast<int64_t>(Small.size()), "a", "0"));
    ASSERT_EQ(Alice->NextLine(), "-1 200 801");
    // 32768 of 40000 bytes are sent, so 7232 are missing and the upload is still open when the
    // cancel follows.
    Alice->Send(protocol::FormatFirstBlockHeader(-1, 0, static_cast<int64_t>(Small.size()), "a", "0") +
                "\r\n32768\r\n" + Small.substr(0, 32768));
    Alice->SendLine("-1 809");
    auto Started = Bob->NextLine();
    ASSERT_TRUE(Started);
    EXPECT_NE(Started->find(" 800 0 40000 0 \"a\" 0"), std::string::npos) << *Started;
    EXPECT_EQ(Bob->NextLine(), protocol::SplitItems(*Started)[0] + " 809");

    // A recipient cancels an accepted transfer while it is being sent: the rest is not sent.
    const std::string Big = RandomBytes(8 * 1024 * 1024, 4);
    Alice->SendBlocks(-2, 3, Big, "big");
    auto Offer = Bob->NextLine();
    ASSERT_TRUE(Offer);
    EXPECT_NE(Offer->find(" 800 3 8388608 0 \"big\" 0"), std::string::npos)
        << *Offer << " (a cancelled upload was offered?)";
    int32_t ID = protocol::ReadInt32(protocol::SplitItems(*Offer)[0], 0);
    Bob->SendLine(std::to_string(ID) + " 200 801");
    // Waiting for the first 32768 bytes makes sure that the transfer is under way, so that the
    // cancel does not merely decline an offer. 8 MiB is far more than Bob's small receive buffer
    // holds, which leaves plenty unsent.
    ASSERT_TRUE(Bob->PumpUntil([&] { return Bob->PartialBytes(ID) >= 32768; }));
    Bob->SendLine(std::to_string(ID) + " 809");
    Bob->SendLine("3 700 echo after cancel");
    EXPECT_EQ(Bob->NextLine(), "3 700 echo after cancel");
    // Blocks already on their way still arrive, but the transfer never completes.
    EXPECT_FALSE(Bob->PumpUntil([&] { return Bob->HasDownload(ID); }, 2000));
    EXPECT_LT(Bob->PartialBytes(ID), Big.size());
    bool Logged = false;
    for (const std::string& Line : Server.Log()) {
        Logged = Logged || Line.find("cancelled transfer " + std::to_string(ID)) != std::string::npos;
    }
    EXPECT_TRUE(Logged);
}

TEST(ServerRobustness, HostileInputDoesNotDisturbOtherClients) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");

    // A line over the limit is skipped; the sender stays connected and in step.
    Bob->Send(std::string(20000, 'x') + "\r\n");
    Bob->Send(std::string(16384, 'y') + "\n"); // exactly at the limit: read, unknown, ignored
    Bob->SendLine("1 700 echo after long lines");
    EXPECT_EQ(Bob->NextLine(), "1 700 echo after long lines");

    // Garbage before and after login, and broken framing inside a block.
    TRawPeer Garbage(Server.Port());
    // This peer never logs in, so the server reads the noise in place of a login name, while Junk
    // below sends its noise as a logged-in client.
    Garbage.Send(RandomBytes(100000, 11));
    auto Junk = Join(Server, "junk", "Junk");
    Junk->Send(RandomBytes(50000, 12) + "\n1\n\"\n 802\n");

    // The size line tells how many bytes to skip before the next header. With one that is
    // negative, not a number, blank, too large for 64 bits or far beyond the 10 bytes announced,
    // the server drops the whole client, unlike the overrun of a plausible size, which costs only
    // the upload.
    for (const char* SizeLine : {"-5", "abc", "", "99999999999999999999", "67108865"}) {
        auto Peer = Join(Server, "bad", "Bad");
        Peer->Send(protocol::FormatFirstBlockHeader(-7, 0, 10, "x", "0") + "\r\n" + SizeLine + "\r\n");
        EXPECT_TRUE(Peer->WaitClosed()) << "size line \"" << SizeLine << "\" did not drop the client";
    }

    // The bad uploads were offered to the others when they started, and cancelled when their
    // senders were dropped.
    const auto Transfer = [](const std::string& Line) {
        return Line.find(" 800 ") != std::string::npos || Line.find(" 809") != std::string::npos;
    };
    Alice->SendLine("0 111 still talking");
    // The bad uploads leave an unpredictable mix of offers and cancels in Bob's input, so these
    // are skipped and only the chat line counts.
    EXPECT_EQ(Bob->NextLineSkipping(Transfer), "0 111 Alice: still talking");
    Alice->SendLine("2 700 echo fine");
    auto Reply = Alice->NextLineSkipping(
        [&](const std::string& Line) { return Line.find(" 111 ") != std::string::npos || Transfer(Line); });
    EXPECT_EQ(Reply, "2 700 echo fine");
}

TEST(ServerRobustness, ClientThatStopsReadingIsDroppedNotWaitedFor) {
    TServerOptions Options;
    Options.MaxQueuedOutput = 256 * 1024;
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    auto Stalled = std::make_unique<TRawPeer>(Server.Port(), false, 4096);
    ASSERT_EQ(Stalled->Login("stalled", TRawPeer::Digest(Password), "Stalled"), "200 OK");
    // The loop below runs while exactly three clients are logged in. Without this wait it could
    // find fewer at its start and end before anything was sent.
    ASSERT_TRUE(Server.WaitLoggedIn(3));

    // A relayed line takes about 16015 bytes with its prefix and line end, so once the network
    // buffers of the stalled connection are full, 17 lines exceed the 262144 bytes allowed (16
    // lines make 256240). The bound of 4000 lines ends the loop if the client is never dropped.
    const std::string Text(16000, 'c');
    int Sent = 0;
    // Bob keeps reading while the stalled client's queue grows past the limit.
    while (Server.Server().LoggedInCount() == 3 && Sent < 4000) {
        Alice->SendLine("0 111 " + Text);
        ++Sent;
        // Reading a line per round keeps Bob's own queue short, so he cannot be dropped for the
        // same reason. It also shows that the server does not block on the stalled client.
        ASSERT_TRUE(Bob->NextLine()) << "the reading client was held up";
    }
    EXPECT_TRUE(Server.WaitLoggedIn(2)) << "the client that stopped reading was not dropped";
    bool Logged = false;
    for (const std::string& Line : Server.Log()) {
        Logged = Logged || Line.find("output queue over") != std::string::npos;
    }
    EXPECT_TRUE(Logged);
}

TEST(ServerKeepAlive, ClientThatDoesNotAnswerIsDropped) {
    TServerOptions Options;
    Options.PingInterval = std::chrono::milliseconds(400);
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Silent = Join(Server, "silent", "Silent");
    Silent->AutoPong = false;
    // Both are read in turns, so that Alice answers every probe in time.
    auto Deadline = TSteady::now() + std::chrono::seconds(10);
    while (!Silent->Closed() && TSteady::now() < Deadline) {
        // The condition is never true, so each call just reads for about 10 ms. Reading one peer
        // for long would leave the other's probes unread, and Alice would then be dropped as well.
        Alice->PumpUntil([] { return false; }, 10);
        Silent->PumpUntil([] { return false; }, 10);
    }
    ASSERT_TRUE(Silent->Closed()) << "no answer to PING, yet still connected";
    EXPECT_GE(Silent->PingsSeen, 1u);
    // Alice stays; she sees Silent leave and keeps being probed.
    auto Document = NextClientList(*Alice, [](const std::string& B) { return B == BOM; });
    ASSERT_TRUE(Document);
    std::size_t Pings = Alice->PingsSeen;
    // Two more probes show that she answered at least the earlier one, since a client that does
    // not answer is disconnected.
    ASSERT_TRUE(Alice->PumpUntil([&] { return Alice->PingsSeen >= Pings + 2; }));
    Alice->SendLine("1 700 echo alive");
    EXPECT_EQ(Alice->NextLine(), "1 700 echo alive");
}

TEST(ServerKeepAlive, ConnectionThatDoesNotLogInIsDropped) {
    TServerOptions Options;
    Options.LoginTimeout = std::chrono::milliseconds(100);
    Options.PingInterval = std::chrono::milliseconds(100);
    TServerUnderTest Server(Options);
    // The peer connects and sends nothing, not even a login name, so the server itself must end
    // the connection.
    TRawPeer Idle(Server.Port());
    EXPECT_TRUE(Idle.WaitClosed());
}

TEST(ServerTLS, LoginChatAndTransferOverTLS) {
    const TTestCerts& Certs = TestCerts();
    TServerOptions Options;
    Options.TLSCertFile = Certs.ServerCert;
    Options.TLSKeyFile = Certs.ServerKey;
    TServerUnderTest Server(Options);

    // A plain client on the TLS port fails alone.
    TRawPeer Plain(Server.Port());
    // A line of plain text is not a TLS handshake, so this connection is closed. The two TLS
    // logins that follow show that the server goes on accepting others.
    Plain.SendLine("alice");
    EXPECT_TRUE(Plain.WaitClosed());

    TRawPeer Alice(Server.Port(), true);
    ASSERT_EQ(Alice.Login("alice", TRawPeer::Digest(Password, THash::SHA512), "Alice"), "200 OK");
    TRawPeer Bob(Server.Port(), true);
    ASSERT_EQ(Bob.Login("bob", TRawPeer::Digest(Password), "Bob"), "200 OK");
    Alice.SendLine("0 111 over TLS");
    EXPECT_EQ(Bob.NextLine(), "0 111 Alice: over TLS");
    const std::string Payload = RandomBytes(200000, 5);
    Alice.SendBlocks(-1, 2, Payload, "t.bin");
    auto Offer = Bob.NextLine();
    ASSERT_TRUE(Offer);
    int32_t ID = protocol::ReadInt32(protocol::SplitItems(*Offer)[0], 0);
    Bob.SendLine(std::to_string(ID) + " 200 801");
    auto Received = Bob.NextDownload(2);
    ASSERT_TRUE(Received);
    EXPECT_TRUE(Received->Bytes == Payload);
}

TEST(ServerScale, AThousandClientsLogInAndHearOneAnother) {
    // Each client needs two descriptors here, one per end, which makes 2000 plus 100 to spare.
    // Where the limit cannot be raised that far the test is skipped, not failed.
    constexpr std::size_t Count = 1000;
    // Both ends of every connection live in this process.
    if (server::RaiseOpenFileLimit() < 2 * Count + 100) {
        GTEST_SKIP() << "the open-file limit is too low for " << Count << " clients";
    }
    // The logins take minutes on a loaded machine under a sanitizer, while a client is read only
    // every ten logins: keep-alive probes are not what this test is about.
    TServerOptions Options;
    Options.PingInterval = std::chrono::hours(1);
    // Each client gets one client-list document, the one right after its login: reading the
    // ever-newer documents of a growing crowd would otherwise be most of this test's work under
    // a sanitizer, and the more so the slower the machine.
    Options.ClientListInterval = std::chrono::hours(1);
    TServerUnderTest Server(Options);
    std::vector<std::unique_ptr<TRawPeer>> Peers;
    for (std::size_t I = 0; I < Count; ++I) {
        Peers.push_back(std::make_unique<TRawPeer>(Server.Port()));
        ASSERT_EQ(Peers.back()->Login("user" + std::to_string(I), TRawPeer::Digest(Password), "U" + std::to_string(I),
                                      60000),
                  "200 OK")
            << I;
        // Clients read what the server pushes, as real ones do.
        if (I % 10 == 9) {
            // Draining all peers after every tenth login means 10 + 20 + ... + 1000 = 50500 calls;
            // doing it after every login would take 500500.
            for (auto& Peer : Peers) {
                Peer->Drain();
            }
        }
    }
    // The streamed function runs only when the check fails, so the log is not searched on a
    // successful run.
    ASSERT_TRUE(Server.WaitLoggedIn(Count, 120000)) << [&] {
        std::string Drops; // why clients left, from the server's log
        for (const std::string& Line : Server.Log())
            if (Line.find("disconnected") != std::string::npos)
                Drops += Line + "\n";
        return Drops;
    }();
    Peers[0]->SendLine("0 111 hello all");
    for (std::size_t I = 1; I < Count; ++I) {
        ASSERT_EQ(Peers[I]->NextLine(60000), "0 111 U0: hello all") << I;
    }
    // The last client's document names the 999 others.
    auto Full = NextClientList(
        *Peers[Count - 1],
        [](const std::string& Bytes) {
            // Each listed client takes one line and the byte order mark none, so 999 line ends
            // mean that all the others are named.
            return std::count(Bytes.begin(), Bytes.end(), '\n') == static_cast<std::ptrdiff_t>(Count - 1);
        },
        30000);
    ASSERT_TRUE(Full);
    // Destroying the peers closes their connections, and the server must then count every one of
    // them out.
    Peers.clear();
    EXPECT_TRUE(Server.WaitLoggedIn(0));
}

TEST(ServerOpen, RefusesBadSettings) {
    TServerOptions Options;
    Options.ListenAddress = "not-an-address";
    Options.Port = 0;
    // The constructor stands outside the EXPECT_THROW on purpose: bad settings are reported by
    // Open, and an exception from the constructor would fail the test.
    server::TLinkwellServer BadAddress(Options, TAccounts::SinglePassword("x"));
    EXPECT_THROW(BadAddress.Open(), ESocketError);

    TServerOptions TLSOptions;
    TLSOptions.Port = 0;
    TLSOptions.TLSCertFile = TestCerts().ServerCert;
    TLSOptions.TLSKeyFile = TestCerts().WrongHostKey; // does not match the certificate
    server::TLinkwellServer BadKey(TLSOptions, TAccounts::SinglePassword("x"));
    EXPECT_THROW(BadKey.Open(), ESocketError);
}

// "::" takes clients of both families (IPv6-only switched off), "::1" and "[::1]" IPv6 ones;
// each client gets the greeting.
TEST(ServerOpen, ListensOnIPv6AndBothFamilies) {
    const int Probe = posix::OpenSocket(AF_INET6, SOCK_STREAM, 0, false);
    sockaddr_in6 Loopback{};
    Loopback.sin6_family = AF_INET6;
    Loopback.sin6_addr = in6addr_loopback;
    // The address has port 0, so the system picks a free one and the probe cannot clash with a
    // port in use. If the socket could not be created, bind is not tried.
    const bool Usable = Probe >= 0 && ::bind(Probe, reinterpret_cast<sockaddr*>(&Loopback), sizeof Loopback) == 0;
    ::close(Probe);
    if (!Usable)
        GTEST_SKIP() << "::1 cannot be bound on this machine (no IPv6 loopback)";
    struct TCase {
        const char* Listen;
        std::vector<std::string> Clients;
    };
    // A new server is started for each listen address. The bracketed form must behave like the
    // bare one, and only :: is also tried with an IPv4 client.
    for (const TCase& Case : {TCase{"::", {"127.0.0.1", "::1"}}, TCase{"::1", {"::1"}}, TCase{"[::1]", {"::1"}}}) {
        TServerOptions Options;
        Options.ListenAddress = Case.Listen;
        TServerUnderTest Server(Options);
        for (const std::string& Host : Case.Clients) {
            TTCPClient Client;
            Client.Host = Host;
            Client.Port = Server.Port();
            Client.Connect();
            // The client must see the address it asked for as its peer, which shows that the
            // connection really used the intended family.
            EXPECT_EQ(Host, Client.PeerAddress()) << Case.Listen;
            EXPECT_FALSE(Client.ReadLnWait(10000).empty()) << "no greeting over " << Host << " from " << Case.Listen;
        }
    }
}

} // namespace
} // namespace linkwell::test
