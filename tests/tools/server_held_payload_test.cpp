// The payload bytes the server holds for finished and open uploads are capped per login name and
// in all: an upload beyond a cap is refused with a cancel, offered or unannounced, and accepted
// again once held payloads are dropped. Payloads over the spool threshold wait in a private,
// unlinked temporary file in the spool directory, are sent on from there byte for byte, and the
// file is closed when the last recipient is done.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ServerTestPeer.h"

namespace linkwell::test {
namespace {

constexpr const char* Password = "s3cret pw";
constexpr int32_t DataType = 7;

std::unique_ptr<TRawPeer> Join(TServerUnderTest& Server, const std::string& Login, const std::string& User) {
    auto Peer = std::make_unique<TRawPeer>(Server.Port());
    EXPECT_EQ(Peer->Login(Login, TRawPeer::Digest(Password), User), "200 OK") << User;
    return Peer;
}

std::optional<std::string> NextLine(TRawPeer& Peer) {
    return Peer.NextLineSkipping([](const std::string& Line) { return Line == "PING"; });
}

// Waits until the server has handled everything Peer sent before: the echo comes back after it.
void InStep(TRawPeer& Peer, const std::string& Tag) {
    Peer.SendLine("99 700 echo " + Tag);
    EXPECT_EQ(NextLine(Peer), "99 700 echo " + Tag);
}

// Uploads Size bytes as ID from Uploader, offered first or unannounced, and checks the verdict:
// when Held, each of Others gets an offer of it (their IDs for it are returned); otherwise the
// uploader gets "<ID> 809" and the others no offer.
using TOffers = std::map<TRawPeer*, int32_t>;
TOffers Upload(TRawPeer& Uploader, const std::vector<TRawPeer*>& Others, int32_t ID, std::size_t Size, bool Offered,
               bool Held) {
    const std::string Payload(Size, 'p');
    const std::string Cancel = std::to_string(ID) + " 809";
    if (Offered) {
        Uploader.SendLine(protocol::FormatOffer(ID, DataType, static_cast<int64_t>(Size), "f", "0"));
        EXPECT_EQ(NextLine(Uploader), Held ? std::to_string(ID) + " 200 801" : Cancel);
        if (Held) {
            Uploader.SendBlocks(ID, DataType, Payload, "f");
        }
    } else {
        Uploader.SendBlocks(ID, DataType, Payload, "f");
        if (!Held) {
            EXPECT_EQ(NextLine(Uploader), Cancel);
        }
    }
    InStep(Uploader, "after " + std::to_string(ID));
    TOffers Offers;
    const std::regex OfferLine("(\\d+) 800 7 " + std::to_string(Size) + " 0 \"f\" 0");
    for (TRawPeer* Other : Others) {
        if (!Held) {
            InStep(*Other, "no offer of " + std::to_string(ID));
            continue;
        }
        auto Offer = NextLine(*Other);
        std::smatch Match;
        if (!Offer || !std::regex_match(*Offer, Match, OfferLine)) {
            ADD_FAILURE() << "expected an offer of " << Size << " bytes, got " << Offer.value_or("nothing");
            continue;
        }
        Offers[Other] = std::stoi(Match[1]);
    }
    return Offers;
}

struct TCapCase {
    const char* Name;
    bool Offered;
    bool InAll; // the cap in all is reached by two logins, each within its own cap
};

class ServerHeldPayloads : public ::testing::TestWithParam<TCapCase> {};

// Nobody answers the offers, so every finished upload stays held until all its recipients
// refuse it.
TEST_P(ServerHeldPayloads, UploadsBeyondACapAreRefusedUntilHeldPayloadsAreDropped) {
    const TCapCase Case = GetParam();
    // Each upload is counted at its size plus its file name "f" and arguments "0".
    constexpr int64_t Names = 2;
    server::TServerOptions Options;
    Options.MaxHeldBytesPerLogin = 3000 + 2 * Names;
    Options.MaxHeldBytes = 4000 + 3 * Names;
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    auto Dave = Join(Server, "dave", "Dave");
    // A second connection of Alice's login shares her cap.
    auto AliceToo = Join(Server, "alice", "Alice too");
    ASSERT_TRUE(Server.WaitLoggedIn(4));
    const auto Others = [&](TRawPeer* Uploader) {
        std::vector<TRawPeer*> Peers;
        for (TRawPeer* Peer : {Alice.get(), Bob.get(), Dave.get(), AliceToo.get()}) {
            if (Peer != Uploader) {
                Peers.push_back(Peer);
            }
        }
        return Peers;
    };
    TOffers First = Upload(*Alice, Others(Alice.get()), -1, 2000, Case.Offered, true);
    ASSERT_EQ(First.size(), 3u);
    ASSERT_EQ(Upload(*AliceToo, Others(AliceToo.get()), -2, 1000, Case.Offered, true).size(), 3u);
    // 3000 (and names) held for alice: her cap is full; 3000 in all: 1000 left.
    TRawPeer* Refused = Case.InAll ? Dave.get() : AliceToo.get();
    const std::size_t TooMuch = Case.InAll ? 1001 : 1;
    Upload(*Refused, Others(Refused), -3, TooMuch, Case.Offered, false);
    if (Case.InAll) {
        // Within both caps exactly, then one byte over the cap in all.
        ASSERT_EQ(Upload(*Dave, Others(Dave.get()), -4, 1000, Case.Offered, true).size(), 3u);
        Upload(*Dave, Others(Dave.get()), -5, 1, Case.Offered, false);
    }
    // One recipient's refusal keeps the payload held for the others.
    auto [FirstPeer, FirstID] = *First.begin();
    FirstPeer->SendLine(std::to_string(FirstID) + " 809");
    InStep(*FirstPeer, "refused");
    Upload(*Refused, Others(Refused), -6, TooMuch, Case.Offered, false);
    // Once every recipient has refused it, its 2000 bytes are dropped and the upload fits.
    for (auto [Peer, ID] : First) {
        Peer->SendLine(std::to_string(ID) + " 809");
        InStep(*Peer, "refused");
    }
    EXPECT_EQ(Upload(*Refused, Others(Refused), -7, TooMuch, Case.Offered, true).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Caps, ServerHeldPayloads,
                         ::testing::Values(TCapCase{"OfferedPerLogin", true, false},
                                           TCapCase{"UnannouncedPerLogin", false, false},
                                           TCapCase{"OfferedInAll", true, true},
                                           TCapCase{"UnannouncedInAll", false, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A private directory for spool files, removed with the object.
struct TSpoolDirectory {
    TSpoolDirectory() {
        std::string Template = (std::filesystem::temp_directory_path() / "linkwell-spool-test-XXXXXX").string();
        Path = ::mkdtemp(Template.data()) != nullptr ? Template : "";
    }
    ~TSpoolDirectory() {
        if (!Path.empty()) {
            std::error_code Ignored;
            std::filesystem::remove_all(Path, Ignored);
        }
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> Names;
        for (const auto& Entry : std::filesystem::directory_iterator(Path)) {
            Names.push_back(Entry.path().filename().string());
        }
        return Names;
    }
    // The files of this process open in the directory (the server runs in it), with their modes.
    std::vector<std::pair<std::string, mode_t>> OpenFiles() const {
        std::vector<std::pair<std::string, mode_t>> Found;
        for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code Error;
            std::string Target = std::filesystem::read_symlink(Entry.path(), Error).string();
            struct stat Status {};
            if (!Error && Target.rfind(Path + "/", 0) == 0 && ::stat(Entry.path().c_str(), &Status) == 0) {
                Found.emplace_back(Target, Status.st_mode);
            }
        }
        return Found;
    }
    std::string Path;
};

TEST(ServerSpool, LargePayloadIsRelayedFromAPrivateUnlinkedFileThatCloses) {
    TSpoolDirectory Spool;
    ASSERT_FALSE(Spool.Path.empty());
    server::TServerOptions Options;
    Options.SpoolThreshold = 4096;
    Options.SpoolDirectory = Spool.Path;
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    auto Carol = Join(Server, "carol", "Carol");
    ASSERT_TRUE(Server.WaitLoggedIn(3));

    std::mt19937 Generator(11);
    std::string Payload(300000, '\0');
    for (char& Byte : Payload) {
        Byte = static_cast<char>(Generator() & 0xFF);
    }
    const std::string ClientName = "chosen-by-client.bin";
    Alice->SendBlocks(-1, DataType, Payload, ClientName);
    std::vector<int32_t> IDs;
    for (TRawPeer* Peer : {Bob.get(), Carol.get()}) {
        auto Offer = NextLine(*Peer);
        ASSERT_TRUE(Offer);
        IDs.push_back(std::stoi(*Offer));
    }
    // Held for both: one open file, private, under no client's name and with no name left.
    auto Open = Spool.OpenFiles();
    ASSERT_EQ(Open.size(), 1u);
    EXPECT_EQ(Open[0].second & 07777, 0600u) << Open[0].first;
    EXPECT_EQ(Open[0].first.find(ClientName), std::string::npos) << Open[0].first;
    EXPECT_NE(Open[0].first.find("(deleted)"), std::string::npos) << Open[0].first;
    EXPECT_TRUE(Spool.Entries().empty());

    for (std::size_t Index = 0; Index < IDs.size(); ++Index) {
        TRawPeer& Peer = Index == 0 ? *Bob : *Carol;
        Peer.SendLine(std::to_string(IDs[Index]) + " 200 801");
        auto Received = Peer.NextDownload(DataType);
        ASSERT_TRUE(Received);
        EXPECT_EQ(Received->ID, IDs[Index]);
        EXPECT_EQ(Received->FileName, ClientName);
        EXPECT_TRUE(Received->Bytes == Payload) << "relayed bytes differ for recipient " << Index;
        // Bob done, Carol not yet: the file stays open for her.
        if (Index == 0) {
            InStep(Peer, "bob done");
            EXPECT_EQ(Spool.OpenFiles().size(), 1u);
        }
    }
    // The last recipient is done: the file is closed, the directory empty.
    InStep(*Carol, "carol done");
    EXPECT_TRUE(Spool.OpenFiles().empty());
    EXPECT_TRUE(Spool.Entries().empty());
    // A payload at the threshold stays in memory: no file.
    Alice->SendBlocks(-2, DataType, std::string(4096, 's'), "small");
    ASSERT_TRUE(NextLine(*Bob));
    EXPECT_TRUE(Spool.OpenFiles().empty());
}

TEST(ServerSpool, UnusableSpoolDirectoryRefusesLargeUploadsOnly) {
    server::TServerOptions Options;
    Options.SpoolThreshold = 100;
    Options.SpoolDirectory = "/no/such/linkwell/spool";
    TServerUnderTest Server(Options);
    auto Alice = Join(Server, "alice", "Alice");
    auto Bob = Join(Server, "bob", "Bob");
    ASSERT_TRUE(Server.WaitLoggedIn(2));
    Upload(*Alice, {Bob.get()}, -1, 101, true, false);
    Upload(*Alice, {Bob.get()}, -2, 101, false, false);
    EXPECT_EQ(Upload(*Alice, {Bob.get()}, -3, 100, true, true).size(), 1u);
}

} // namespace
} // namespace linkwell::test
