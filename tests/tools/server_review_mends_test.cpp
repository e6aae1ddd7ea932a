// What the server keeps bounded against careless and hostile clients: names that cannot break or
// reorder the lines they head, offers and transfers that release what they hold, intervals that
// do not follow the wall clock, and client-list documents shared between their recipients.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ServerTestPeer.h"
#include "server/Names.h"

namespace linkwell::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* Password = "s3cret pw";

std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& Login, const std::string& User,
                               int ReceiveBuffer = 0) {
    auto Peer = std::make_unique<TRawPeer>(Server.Port(), false, ReceiveBuffer);
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), User), "200 OK") << User;
    return Peer;
}

std::optional<std::string> NextLine(TRawPeer& Peer, int TimeoutMs = TRawPeer::DefaultTimeoutMs) {
    return Peer.NextLineSkipping([](const std::string& Line) { return Line == "PING"; }, TimeoutMs);
}

// Waits until the server has handled everything Peer sent before: the echo comes back after it.
void InStep(TRawPeer& Peer, const std::string& Tag) {
    Peer.SendLine("99 700 echo " + Tag);
    EXPECT_EQ(NextLine(Peer), "99 700 echo " + Tag);
}

// ---- names -----------------------------------------------------------------------------------

TEST(ServerNames, SeparatorsAndInvisibleFormatCharactersAreRefusedInNames) {
    struct TCase {
        const char* What;
        std::string Name;
        bool Refused;
    };
    const TCase Cases[] = {
        {"line separator",
         "Ann\xE2\x80\xA8"
         "Bob",
         true},
        {"paragraph separator", "Ann\xE2\x80\xA9", true},
        {"right-to-left override",
         "\xE2\x80\xAE"
         "Ann",
         true},
        {"left-to-right isolate", "Ann\xE2\x81\xA6", true},
        {"zero-width space", "An\xE2\x80\x8Bn", true},
        {"zero-width joiner", "An\xE2\x80\x8Dn", true},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "Ann",
         true},
        {"soft hyphen", "An\xC2\xADn", true},
        {"tag character", "Ann\xF3\xA0\x80\x81", true},
        {"accented letters", "Zo\xC3\xAB Caf\xC3\xA9", false},
        {"ideographs", "\xE6\x9D\x8E\xE5\x9B\x9B", false},
        {"emoji outside the basic plane", "Ann \xF0\x9F\x98\x80", false},
        {"right-to-left script", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", false},
    };
    TServerUnderTest Server;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        EXPECT_EQ(server::UserNameProblem(Case.Name).empty(), !Case.Refused);
        EXPECT_EQ(server::NameProblem(Case.Name).empty(), !Case.Refused) << "the login name check";
        TRawPeer Peer(Server.Port());
        EXPECT_EQ(Peer.Login("fine", TRawPeer::Digest(Password), Case.Name),
                  Case.Refused ? "501 User name rejected" : "200 OK");
    }
}

// ---- offers -----------------------------------------------------------------------------------

constexpr int32_t DataType = 7;

// An offer of Size bytes named Name from Uploader; the verdict line is returned ("<ID> 200 801"
// accepted, "<ID> 809" refused). When accepted, the payload is sent.
std::string OfferAndSend(TRawPeer& Uploader, int32_t ID, std::size_t Size, const std::string& Name) {
    Uploader.SendLine(protocol::FormatOffer(ID, DataType, static_cast<int64_t>(Size), Name, "0"));
    std::string Verdict = NextLine(Uploader).value_or("");
    if (Verdict == std::to_string(ID) + " 200 801") {
        Uploader.SendBlocks(ID, DataType, std::string(Size, 'p'), Name);
    }
    return Verdict;
}

TEST(ServerOffers, FileNamesAndArgumentsCountAgainstTheCapsOnHeldBytes) {
    server::TServerOptions Options;
    Options.MaxHeldBytesPerLogin = 1000;
    Options.MaxHeldBytes = 1000;
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    struct TCase {
        std::size_t Size;
        std::size_t NameBytes;
        bool Held;
    };
    const TCase Cases[] = {
        {0, 2000, false}, // an empty payload with a name larger than the caps
        {600, 500, false},
        {0, 10, true},
        {900, 50, true},
    };
    int32_t ID = 10;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Size) + " bytes named with " + std::to_string(Case.NameBytes));
        ++ID;
        std::string Verdict = OfferAndSend(*Alice, ID, Case.Size, std::string(Case.NameBytes, 'n'));
        EXPECT_EQ(Verdict, std::to_string(ID) + (Case.Held ? " 200 801" : " 809"));
        if (Case.Held) {
            // Bob refuses it, so the next case starts with nothing held.
            auto Offer = NextLine(*Bob);
            ASSERT_TRUE(Offer);
            Bob->SendLine(Offer->substr(0, Offer->find(' ')) + " 809");
        }
        InStep(*Bob, "after " + std::to_string(ID));
    }
}

TEST(ServerOffers, AClientThatNeverAnswersHoldsABoundedNumberOfOffers) {
    TServerUnderTest Server;
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    const std::size_t Uploads = server::MaxUnansweredOffers + 6;
    for (std::size_t I = 1; I <= Uploads; ++I) {
        ASSERT_EQ(OfferAndSend(*Alice, static_cast<int32_t>(I), 0, "f"), std::to_string(I) + " 200 801");
    }
    InStep(*Alice, "all sent");
    std::vector<std::string> Offers;
    Bob->SendLine("99 700 echo counted");
    auto Last = Bob->NextLineSkipping([&](const std::string& Line) {
        if (Line.find(" 800 ") != std::string::npos) {
            Offers.push_back(Line);
            return true;
        }
        return Line == "PING";
    });
    EXPECT_EQ(Last, "99 700 echo counted");
    EXPECT_EQ(Offers.size(), server::MaxUnansweredOffers);

    // Once Bob answers one, the next upload reaches him again.
    Bob->SendLine(Offers.front().substr(0, Offers.front().find(' ')) + " 809");
    InStep(*Bob, "refused one");
    ASSERT_EQ(OfferAndSend(*Alice, 500, 0, "g"), "500 200 801");
    auto Offer = NextLine(*Bob);
    ASSERT_TRUE(Offer);
    EXPECT_NE(Offer->find(" 800 7 0 0 \"g\" 0"), std::string::npos) << *Offer;
}

// ---- transfers that stall --------------------------------------------------------------------

// Waits (bounded) until the server's log holds a line containing Text.
bool WaitForLog(TServerUnderTest& Server, const std::string& Text, int TimeoutMs = 20000) {
    auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
    while (TSteady::now() < Deadline) {
        for (const std::string& Line : Server.Log()) {
            if (Line.find(Text) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ServerTransfers, AnAcceptedTransferThatMovesNoByteIsCancelledAndReleasesItsShare) {
    constexpr std::size_t Size = 8 * 1024 * 1024; // far more than the socket buffers take
    server::TServerOptions Options;
    Options.MaxHeldBytesPerLogin = Size + Size / 2;
    Options.TransferTimeout = 1s;
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob", 4096);
    ASSERT_EQ(OfferAndSend(*Alice, 1, Size, "big"), "1 200 801");
    auto Offer = NextLine(*Bob);
    ASSERT_TRUE(Offer && Offer->find(" 800 7 ") != std::string::npos) << Offer.value_or("nothing");
    const std::string BobID = Offer->substr(0, Offer->find(' '));
    Bob->SendLine(BobID + " 200 801"); // accepts, then reads nothing more

    // The payload is held for Bob: a second one of the same size passes the cap.
    ASSERT_EQ(OfferAndSend(*Alice, 2, Size, "big"), "2 809");
    ASSERT_TRUE(WaitForLog(Server, "transfer " + BobID + " cancelled: no byte moved"));
    EXPECT_EQ(OfferAndSend(*Alice, 3, Size, "big"), "3 200 801") << "the stalled share was released";
}

// ---- intervals ---------------------------------------------------------------------------------

// Sets the process's time zone for the test and restores it after.
class TTimeZone {
public:
    explicit TTimeZone(const char* Zone) {
        if (const char* Old = std::getenv("TZ")) {
            FOld = Old;
        }
        Set(Zone);
    }
    ~TTimeZone() {
        if (FOld) {
            Set(FOld->c_str());
        } else {
            ::unsetenv("TZ");
            ::tzset();
        }
    }
    TTimeZone(const TTimeZone&) = delete;
    TTimeZone& operator=(const TTimeZone&) = delete;
    static void Set(const char* Zone) {
        ::setenv("TZ", Zone, 1);
        ::tzset();
    }

private:
    std::optional<std::string> FOld;
};

TEST(ServerIntervals, AChangeOfTheLocalUtcOffsetDoesNotExpireAnUpload) {
    TTimeZone Zone("UTC0");
    server::TServerOptions Options;
    Options.PingInterval = 200ms; // the server checks for stale uploads at least this often
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    // The first byte of two: the upload waits for its next block.
    Alice->Send(protocol::FormatFirstBlockHeader(5, DataType, 2, "f", "0") + "\r\n1\r\na");
    InStep(*Alice, "first block");

    // The clock of the local time moves three hours on, as at a change of daylight saving.
    TTimeZone::Set("EAST-3");
    const std::size_t Pings = Alice->PingsSeen;
    ASSERT_TRUE(Alice->PumpUntil([&] { return Alice->PingsSeen >= Pings + 3; }));
    InStep(*Alice, "after the change"); // a cancel of upload 5 would come first

    Alice->Send(protocol::FormatShortBlockHeader(5) + "\r\n1\r\nb");
    InStep(*Alice, "second block");
    EXPECT_TRUE(WaitForLog(Server, "upload 5 \"f\" (2 bytes) complete"));
}

// ---- client lists ------------------------------------------------------------------------------

// Waits (bounded) until Ready() holds.
template <class TReady> bool WaitUntil(TReady Ready, int TimeoutMs = 20000) {
    auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Ready()) {
        if (TSteady::now() > Deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ServerClientLists, ClientsThatDoNotReadShareOneSnapshotOfTheList) {
    constexpr std::size_t Stuck = 6;
    server::TServerOptions Options;
    Options.ClientListInterval = 10ms;
    TServerUnderTest Server(Options);
    auto Reader = Join(Server, "reader", "Reader");
    std::vector<std::unique_ptr<TRawPeer>> Others;
    for (std::size_t I = 0; I < Stuck; ++I) {
        const std::string User = "Stuck" + std::to_string(I) + std::string(200, 's');
        Others.push_back(Join(Server, "stuck" + std::to_string(I), User, 4096));
        // Answers it never reads fill its socket buffers and more: nothing of a later document
        // can be queued for it. The chat line after them tells when the server has read them.
        const std::string Echo = "99 700 echo " + std::string(16000, 'x') + "\r\n";
        std::string Flood;
        for (int Line = 0; Line < 440; ++Line) {
            Flood += Echo;
        }
        Others.back()->Send(Flood);
        Others.back()->SendLine(protocol::FormatChat("done"));
        auto Done =
            Reader->NextLineSkipping([](const std::string& Line) { return Line.find(": done") == std::string::npos; });
        ASSERT_TRUE(Done) << User;
    }
    // One more login: every client that does not read now has a newer list waiting for it.
    auto Last = Join(Server, "last", "Last");
    ASSERT_TRUE(WaitUntil([&] { return Server.Server().ClientListsInFlight() == Stuck; }))
        << Server.Server().ClientListsInFlight() << " documents on their way";
    std::optional<TReceived> List;
    do {
        List = Reader->NextDownload(server::ClientListDataType);
    } while (List && List->Bytes.find("USERNAME=Last,") == std::string::npos);
    ASSERT_TRUE(List) << "the reader's list with everyone";
    // One full list is the reader's document and its own line: far less than twice the document.
    EXPECT_LE(Server.Server().ClientListBytesHeld(), 2 * List->Bytes.size());
    EXPECT_GT(Server.Server().ClientListBytesHeld(), 0U);
}

// The lines of a client-list document, without its byte-order mark.
std::vector<std::string> ListLines(const std::string& Document) {
    std::vector<std::string> Lines;
    for (std::size_t At = 3; At < Document.size();) {
        std::size_t End = Document.find("\r\n", At);
        if (End == std::string::npos) {
            break;
        }
        Lines.push_back(Document.substr(At, End + 2 - At));
        At = End + 2;
    }
    return Lines;
}

TEST(ServerClientLists, EachDocumentOfASharedListLeavesOutExactlyItsRecipient) {
    // Long names make a document of several blocks, so the left-out line falls at the start,
    // inside and across block boundaries for one recipient or another.
    constexpr std::size_t Count = 60;
    server::TServerOptions Options;
    Options.ClientListInterval = 10ms;
    TServerUnderTest Server(Options);
    std::vector<std::unique_ptr<TRawPeer>> Peers;
    for (std::size_t I = 0; I < Count; ++I) {
        Peers.push_back(Join(Server, "login" + std::to_string(I), "User " + std::to_string(I) + std::string(230, 'u')));
    }
    std::vector<std::vector<std::string>> Views;
    for (auto& Peer : Peers) {
        std::optional<TReceived> List;
        do {
            List = Peer->NextDownload(server::ClientListDataType);
        } while (List && ListLines(List->Bytes).size() != Count - 1);
        ASSERT_TRUE(List);
        ASSERT_EQ(List->Bytes.substr(0, 3), "\xEF\xBB\xBF");
        Views.push_back(ListLines(List->Bytes));
    }
    ASSERT_GT(Count * Views[0][0].size(), 16384u) << "documents of several blocks";
    // Everyone, in order of login: the first client's line is the first of the last one's view.
    std::vector<std::string> All = Views[0];
    All.insert(All.begin(), Views[Count - 1][0]);
    for (std::size_t I = 0; I < Count; ++I) {
        std::vector<std::string> Expected = All;
        Expected.erase(Expected.begin() + static_cast<std::ptrdiff_t>(I));
        EXPECT_EQ(Views[I], Expected) << "the view of client " << I;
    }
}

} // namespace
} // namespace linkwell::test
