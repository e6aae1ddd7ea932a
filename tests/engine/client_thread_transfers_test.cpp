// Transfers through a real connection thread: uploads block by block (exact bytes on the wire),
// downloads on offer and unannounced, cancels from either side, the purge, and the refused cases.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "ClientThreadFixture.h"
#include "linkwell/platform/Random.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

std::unique_ptr<TMessageBinaryMemory> MemoryUpload(int32_t ID, const std::string& Bytes, TRequireAgreement Agreement,
                                                   TTransferType Type = ttAsynchronous) {
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    Upload->Data->Write(Bytes.data(), Bytes.size());
    Upload->ID = ID;
    Upload->DataType = 3;
    Upload->FileName = "data file.bin";
    Upload->RequireAgreement = Agreement;
    Upload->TransferType = Type;
    return Upload;
}

std::unique_ptr<TMessageChat> Chat(const std::string& Text) {
    auto Message = std::make_unique<TMessageChat>();
    Message->Text = Text;
    return Message;
}

class TransferTest : public ClientThreadTest {
protected:
    // Reads the blocks of one upload from the peer and checks every header, size line and byte.
    // With ID 0 the ID is taken from the first header (it must be negative). Returns the ID.
    int32_t ExpectBlocks(int32_t ID, int32_t DataType, const std::string& FileName, const std::string& Arguments,
                         const std::string& Bytes, std::size_t PacketSize) {
        std::size_t Sent = 0;
        bool First = true;
        do {
            const std::size_t Block = std::min(PacketSize, Bytes.size() - Sent);
            if (First && ID == 0) {
                const auto Header = Peer->ReadLine();
                EXPECT_TRUE(Header) << Peer->LastError();
                if (!Header)
                    return 0;
                ID = protocol::ReadInt32(Header->substr(0, Header->find(' ')), 0);
                EXPECT_LT(ID, 0) << *Header;
                EXPECT_EQ(*Header, protocol::FormatFirstBlockHeader(ID, DataType, static_cast<int64_t>(Bytes.size()),
                                                                    FileName, Arguments));
            } else {
                const std::string Header =
                    First ? protocol::FormatFirstBlockHeader(ID, DataType, static_cast<int64_t>(Bytes.size()), FileName,
                                                             Arguments)
                          : protocol::FormatShortBlockHeader(ID);
                EXPECT_TRUE(Peer->ExpectLine(Header));
            }
            EXPECT_TRUE(Peer->ExpectLine(std::to_string(Block)));
            const auto Raw = Peer->ReadRaw(Block);
            EXPECT_TRUE(Raw) << Peer->LastError();
            if (!Raw)
                return ID;
            EXPECT_TRUE(*Raw == Bytes.substr(Sent, Block)) << "block at " << Sent << " differs";
            Sent += Block;
            First = false;
        } while (Sent < Bytes.size());
        return ID;
    }

    // Everything the peer receives until it ends with Suffix (bounded).
    std::string ReceiveUntil(const std::string& Suffix) {
        std::string Stream;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        while (!(Stream.size() >= Suffix.size() &&
                 Stream.compare(Stream.size() - Suffix.size(), Suffix.size(), Suffix) == 0)) {
            if (std::chrono::steady_clock::now() > Deadline) {
                ADD_FAILURE() << "\"" << Suffix << "\" never came";
                break;
            }
            Stream += Peer->TakeReceived();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Stream;
    }

    // Parses whole blocks of one upload (32768-byte packets) from the start of Stream, checking
    // headers and bytes; returns the payload bytes found and leaves the rest of Stream in Rest.
    std::size_t ParseBlocks(const std::string& Stream, int32_t ID, const std::string& Bytes, std::string& Rest) {
        std::size_t At = 0, Received = 0;
        const std::string FirstHeader =
            protocol::FormatFirstBlockHeader(ID, 3, static_cast<int64_t>(Bytes.size()), "data file.bin", "0") + "\r\n";
        const std::string ShortHeader = protocol::FormatShortBlockHeader(ID) + "\r\n";
        for (;;) {
            const std::string& Header = Received == 0 ? FirstHeader : ShortHeader;
            if (Stream.compare(At, Header.size(), Header) != 0)
                break;
            At += Header.size();
            EXPECT_EQ(Stream.compare(At, 7, "32768\r\n"), 0) << "size line at " << At;
            At += 7;
            EXPECT_TRUE(Stream.compare(At, 32768, Bytes, Received, 32768) == 0) << "block at " << Received;
            At += 32768;
            Received += 32768;
        }
        Rest = Stream.substr(At);
        return Received;
    }

    // The messages of one finished upload.
    static std::vector<std::string> UploadMessages(int32_t ID, const std::string& FileName) {
        const std::string Name = std::to_string(ID) + " " + FileName;
        return {"progress: " + std::to_string(ID) + " 0", "log: Upload started: " + Name,
                "progress: " + std::to_string(ID) + " 100", "log: Successfully sent binary: " + Name};
    }

    std::size_t SendListCount(TSendList& List) {
        std::lock_guard Guard(List);
        return static_cast<std::size_t>(List.Count());
    }
};

struct UploadCase {
    std::size_t Size;
    TRequireAgreement Agreement;
    TTransferType Type;
};

class UploadTable : public TransferTest, public ::testing::WithParamInterface<UploadCase> {};

// 1, 65536 and 65537 bytes in blocks of 32768, with and without agreement, both list kinds.
TEST_P(UploadTable, BlocksOnTheWire) {
    const UploadCase& C = GetParam();
    Params.SetDataTransferPacketSize(32768);
    StartAndLogIn();
    const std::string Bytes = Pattern(C.Size);
    Queue(MemoryUpload(0, Bytes, C.Agreement, C.Type)); // the thread makes the ID
    int32_t ID = 0;
    if (C.Agreement == raTrue) {
        auto Offer = Peer->ReadLine();
        ASSERT_TRUE(Offer);
        ID = protocol::ReadInt32(Offer->substr(0, Offer->find(' ')), 0);
        ASSERT_LT(ID, 0);
        // Empty Arguments are offered as "0".
        EXPECT_EQ(*Offer, protocol::FormatOffer(ID, 3, static_cast<int64_t>(C.Size), "data file.bin", "0"));
        Peer->SendLine(protocol::FormatAcceptance(ID));
    }
    ID = ExpectBlocks(ID, 3, "data file.bin", "0", Bytes, 32768);
    EXPECT_EQ(Collect("log: Successfully sent binary: " + std::to_string(ID) + " data file.bin"),
              UploadMessages(ID, "data file.bin"));
    EXPECT_EQ(SendListCount(*Thread->SendList) + SendListCount(*Thread->SendListSynchronous), 0u);
    EndByOwner();
}

INSTANTIATE_TEST_SUITE_P(
    ClientThread, UploadTable,
    ::testing::Values(UploadCase{1, raTrue, ttAsynchronous}, UploadCase{65536, raTrue, ttAsynchronous},
                      UploadCase{65537, raTrue, ttAsynchronous}, UploadCase{65537, raTrue, ttSynchronous},
                      UploadCase{1, raFalse, ttSynchronous}, UploadCase{65536, raFalse, ttAsynchronous},
                      UploadCase{65537, raFalse, ttAsynchronous}));

// Without agreement the blocks after the first carry short headers: checked on the whole stream.
TEST_F(TransferTest, UploadWithoutAgreementHasOneFullHeader) {
    StartAndLogIn();
    const std::string Bytes = Pattern(65537);
    auto Upload = MemoryUpload(-40, Bytes, raFalse);
    Upload->Arguments = "some args";
    Queue(std::move(Upload));
    ExpectBlocks(-40, 3, "data file.bin", "some args", Bytes, 32768);
    EXPECT_EQ(Collect("log: Successfully sent binary: -40 data file.bin"), UploadMessages(-40, "data file.bin"));
    EndByOwner();
}

// The packet size is read at every block: the hook changes it between two blocks (three lines
// arrive in one piece, so each of the last two turns reads a line and then pumps one block).
TEST_F(TransferTest, PacketSizeChangeAppliesToTheNextBlock) {
    Params.SetDataTransferPacketSize(1000);
    Parameters.OnCommandReceive = [this](TObject*, TTCPClient*, const std::string& Line, TTextEncoding, bool&) {
        if (Line == "6 999 bigger")
            Params.SetDataTransferPacketSize(2000);
    };
    StartAndLogIn();
    const std::string Bytes = Pattern(3500);
    Queue(MemoryUpload(-41, Bytes, raTrue));
    ASSERT_TRUE(Peer->ExpectLine(protocol::FormatOffer(-41, 3, 3500, "data file.bin", "0")));
    Peer->SendRaw("-41 200 801\r\n5 999 same\r\n6 999 bigger\r\n");
    ASSERT_TRUE(Peer->ExpectLine(protocol::FormatFirstBlockHeader(-41, 3, 3500, "data file.bin", "0")));
    ASSERT_TRUE(Peer->ExpectLine("1000"));
    ASSERT_TRUE(Peer->ReadRaw(1000));
    for (const char* Size : {"2000", "500"}) {
        ASSERT_TRUE(Peer->ExpectLine("-41 802"));
        ASSERT_TRUE(Peer->ExpectLine(Size));
        ASSERT_TRUE(Peer->ReadRaw(std::stoul(Size)));
    }
    EXPECT_EQ(Collect("log: Successfully sent binary: -41 data file.bin"), UploadMessages(-41, "data file.bin"));
    EndByOwner();
}

// Synchronous uploads go one after the other; asynchronous ones side by side, one block each
// per pass (the upload that finishes lets the next one wait for the next pass).
TEST_F(TransferTest, SynchronousAfterSynchronousAndAsynchronousSideBySide) {
    Params.SetDataTransferPacketSize(100);
    StartAndLogIn();
    const std::string A = Pattern(250), B = Pattern(300).substr(50);
    {
        std::lock_guard Guard(Actions); // both actions are there before the thread takes one
        Queue(MemoryUpload(-1, A, raFalse, ttSynchronous));
        Queue(MemoryUpload(-2, B, raFalse, ttSynchronous));
    }
    ExpectBlocks(-1, 3, "data file.bin", "0", A, 100);
    ExpectBlocks(-2, 3, "data file.bin", "0", B, 100);
    EXPECT_EQ(Collect("log: Successfully sent binary: -2 data file.bin").size(), 8u);

    {
        std::lock_guard Guard(Actions);
        Queue(MemoryUpload(-3, A, raFalse));
        Queue(MemoryUpload(-4, B, raFalse));
    }
    // Pass 1: -3 #1. Pass 2: -3 #2, -4 #1. Pass 3: -3 #3 (finished; -4 waits). Then -4 #2, -4 #3.
    const std::vector<std::pair<int32_t, std::size_t>> Order = {{-3, 0},   {-3, 100}, {-4, 0},
                                                                {-3, 200}, {-4, 100}, {-4, 200}};
    for (const auto& [ID, Offset] : Order) {
        const std::string& Bytes = ID == -3 ? A : B;
        const std::size_t Block = std::min<std::size_t>(100, Bytes.size() - Offset);
        ASSERT_TRUE(Peer->ExpectLine(Offset == 0 ? protocol::FormatFirstBlockHeader(ID, 3, 250, "data file.bin", "0")
                                                 : protocol::FormatShortBlockHeader(ID)));
        ASSERT_TRUE(Peer->ExpectLine(std::to_string(Block)));
        const auto Raw = Peer->ReadRaw(Block);
        ASSERT_TRUE(Raw && *Raw == Bytes.substr(Offset, Block));
    }
    EXPECT_EQ(Collect("log: Successfully sent binary: -4 data file.bin"),
              (std::vector<std::string>{"progress: -3 0", "log: Upload started: -3 data file.bin", "progress: -4 0",
                                        "log: Upload started: -4 data file.bin", "progress: -3 100",
                                        "log: Successfully sent binary: -3 data file.bin", "progress: -4 100",
                                        "log: Successfully sent binary: -4 data file.bin"}));
    EndByOwner();
}

// An upload of a file: the list's copy reads the file itself.
TEST_F(TransferTest, FileUpload) {
    TTempDir Dir;
    const std::string Bytes = Pattern(40000);
    const std::string Path = Dir.WriteFile("up.bin", Bytes);
    StartAndLogIn();
    auto Upload = std::make_unique<TMessageBinaryFile>(Path, false);
    Upload->ID = -9;
    Upload->FileName = "up.bin";
    Upload->RequireAgreement = raFalse;
    Queue(std::move(Upload));
    ExpectBlocks(-9, 0, "up.bin", "0", Bytes, 32768);
    EXPECT_EQ(Collect("log: Successfully sent binary: -9 up.bin"), UploadMessages(-9, "up.bin"));
    EndByOwner();
}

// Empty data, an unknown transfer type, and a start position beyond the data send nothing; each
// ends as failed, once, and the server (which never heard of them) is sent no cancel.
TEST_F(TransferTest, RefusedUploadsSendNothing) {
    StartAndLogIn();
    Queue(MemoryUpload(-5, "", raFalse));
    auto Odd = MemoryUpload(-6, "abc", raFalse);
    Odd->TransferType = static_cast<TTransferType>(9);
    Queue(std::move(Odd));
    auto Beyond = MemoryUpload(-7, "0123456789", raFalse);
    Beyond->StartPosition = 20;
    Queue(std::move(Beyond));
    Queue(Chat("after"));
    EXPECT_TRUE(Peer->ExpectLine("0 111 after"));
    const std::vector<std::string> Want = {
        "log: Upload failed: -5 data file.bin: it has no data to send",
        "failed: upload -5: it has no data to send",
        "log: Upload failed: -6 data file.bin: its transfer type 9 is unknown",
        "failed: upload -6: its transfer type 9 is unknown",
        "log: Upload failed: -7 data file.bin: the start position 20 lies beyond the data size 10",
        "failed: upload -7: the start position 20 lies beyond the data size 10"};
    EXPECT_EQ(Collect(Want.back()), Want);
    Queue(Chat("last"));
    EXPECT_TRUE(Peer->ExpectLine("0 111 last")); // no cancel line came before it
    EXPECT_EQ(SendListCount(*Thread->SendList), 0u);
    EndByOwner();
}

// A start position equal to the data's size, cleared at once: one empty block, then completion.
TEST_F(TransferTest, UploadAtItsEndSendsOneEmptyBlock) {
    StartAndLogIn();
    auto Upload = MemoryUpload(-8, "0123456789", raFalse);
    Upload->StartPosition = 10;
    Queue(std::move(Upload));
    ASSERT_TRUE(Peer->ExpectLine(protocol::FormatFirstBlockHeader(-8, 3, 10, "data file.bin", "0")));
    ASSERT_TRUE(Peer->ExpectLine("0"));
    EXPECT_EQ(Collect("log: Successfully sent binary: -8 data file.bin"), UploadMessages(-8, "data file.bin"));
    Queue(Chat("after"));
    EXPECT_TRUE(Peer->ExpectLine("0 111 after"));
    EndByOwner();
}

// The client cancels an upload in progress: the cancel line goes out between two blocks, and no
// block of it follows.
TEST_F(TransferTest, ClientCancelsAnUploadInProgress) {
    StartAndLogIn();
    const std::string Bytes = Pattern(1024 * 1024);
    Queue(MemoryUpload(-50, Bytes, raTrue));
    ASSERT_TRUE(
        Peer->ExpectLine(protocol::FormatOffer(-50, 3, static_cast<int64_t>(Bytes.size()), "data file.bin", "0")));
    Peer->StopReading(); // the client cannot finish before the peer reads again
    Peer->SendLine("-50 200 801");
    EXPECT_EQ(Collect("log: Upload started: -50 data file.bin").size(), 2u);
    auto Cancel = std::make_unique<TMessageTransferCancel>();
    Cancel->ID = -50;
    Queue(std::move(Cancel));
    Queue(Chat("after"));
    Peer->ResumeReading();

    std::string Rest;
    const std::size_t Received = ParseBlocks(ReceiveUntil("0 111 after\r\n"), -50, Bytes, Rest);
    EXPECT_GT(Received, 0u);
    EXPECT_LT(Received, Bytes.size());
    EXPECT_EQ(Rest, "-50 809\r\n0 111 after\r\n"); // between two blocks, and no block after it
    EXPECT_EQ(SendListCount(*Thread->SendList), 0u);
    EndByOwner();
}

// The server cancels an upload in progress: the application receives the upload itself.
TEST_F(TransferTest, ServerCancelsAnUploadInProgress) {
    StartAndLogIn();
    const std::string Bytes = Pattern(1024 * 1024);
    Peer->StopReading();
    Queue(MemoryUpload(-51, Bytes, raFalse, ttSynchronous));
    EXPECT_EQ(Collect("log: Upload started: -51 data file.bin").size(), 2u);
    Peer->SendLine("-51 809");
    Peer->ResumeReading();
    const auto Seen = Collect("log: Binary transfer canceled: -51 data file.bin");
    ASSERT_EQ(Seen.size(), 2u);
    const std::string Size = std::to_string(Bytes.size());
    EXPECT_EQ(Seen[0].substr(0, Seen[0].rfind(" at ")), "binary: -51 3 " + Size + " [data file.bin] [0] size " + Size);
    auto* Cancelled = KeptAs<TMessageBinary>(0);
    ASSERT_NE(Cancelled, nullptr);
    EXPECT_EQ(SendListCount(*Thread->SendListSynchronous), 0u);
    // The stream holds whole blocks up to where the upload stood, then nothing more of it.
    Queue(Chat("after"));
    std::string Rest;
    const std::size_t Received = ParseBlocks(ReceiveUntil("0 111 after\r\n"), -51, Bytes, Rest);
    EXPECT_EQ(static_cast<int64_t>(Received), Cancelled->Data->Position());
    EXPECT_LT(Received, Bytes.size());
    EXPECT_EQ(Rest, "0 111 after\r\n");
    EndByOwner();
}

// A generated ID is never one that a list already holds: the generator is replayed so that its
// first draw is an ID held by the download list (transfers) or the command list (commands).
TEST_F(TransferTest, GeneratedIDsSkipIDsInUse) {
    StartAndLogIn();
    constexpr uint64_t Seed = 20240611;
    RandomSeed(Seed);
    const auto Taken = static_cast<int32_t>(-RandomBelow(2147483647));
    ASSERT_NE(Taken, 0);
    const std::string Name = std::to_string(Taken);

    // A download that stays open (1 of 100 bytes) holds the ID.
    Peer->SendLine(Name + " 802 1 100 \"held\" 0");
    Peer->SendLine("1");
    Peer->SendRaw("x");
    EXPECT_EQ(Collect("log: Download started: " + Name + " held").size(), 2u);
    RandomSeed(Seed);
    Queue(MemoryUpload(0, "abc", raTrue));
    auto Offer = Peer->ReadLine();
    ASSERT_TRUE(Offer);
    const int32_t TransferID = protocol::ReadInt32(Offer->substr(0, Offer->find(' ')), 0);
    EXPECT_LT(TransferID, 0);
    EXPECT_NE(TransferID, Taken);

    // A command with that ID given by the application holds it in the command list.
    auto Given = std::make_unique<TMessageCommand>();
    Given->ID = Taken;
    Given->Command = "given";
    Queue(std::move(Given));
    ASSERT_TRUE(Peer->ExpectLine(Name + " 700 given "));
    ASSERT_TRUE(WaitActionsTaken());
    Queue(Chat("sync")); // the command is listed once the next action is taken
    ASSERT_TRUE(Peer->ExpectLine("0 111 sync"));
    RandomSeed(Seed);
    auto Generated = std::make_unique<TMessageCommand>();
    Generated->Command = "generated";
    Queue(std::move(Generated));
    auto Line = Peer->ReadLine();
    ASSERT_TRUE(Line);
    const int32_t CommandID = protocol::ReadInt32(Line->substr(0, Line->find(' ')), 0);
    EXPECT_LT(CommandID, 0);
    EXPECT_NE(CommandID, Taken);
    RandomizeFromClock();
    // The offered upload is still waiting for its acceptance, and the download is open: both
    // end as failed with the connection.
    Thread->Terminate();
    const std::string Reason = "the connection ended before the transfer was complete";
    std::vector<std::string> Want = {"log: Upload failed: " + std::to_string(TransferID) + " data file.bin: " + Reason,
                                     "failed: upload " + std::to_string(TransferID) + ": " + Reason,
                                     "log: Download failed: " + Name + " held: " + Reason,
                                     "failed: download " + Name + ": " + Reason};
    for (const auto& Text : OwnerEnd())
        Want.push_back(Text);
    EXPECT_EQ(Collect(Want.back()), Want);
    Finish();
}

// A cancel for an ID that no list holds still sends the line.
TEST_F(TransferTest, CancelForAnUnknownID) {
    StartAndLogIn();
    auto Cancel = std::make_unique<TMessageTransferCancel>();
    Cancel->ID = 1234;
    Queue(std::move(Cancel));
    EXPECT_TRUE(Peer->ExpectLine("1234 809"));
    EndByOwner();
}

struct OfferCase {
    const char* Name;
    bool SaveToFile;
};

class OfferTable : public TransferTest, public ::testing::WithParamInterface<OfferCase> {};

// An offer answered by the application, received into memory or into a file, blocks with short
// headers.
TEST_P(OfferTable, AcceptedOfferIsReceived) {
    TTempDir Dir;
    StartAndLogIn();
    const std::string Bytes = Pattern(70000);
    Peer->SendLine("33 800 5 70000 0 \"f.txt\" my args");
    EXPECT_EQ(Collect("offer: 33 5 70000 0 [f.txt] [my args]").size(), 1u);
    std::unique_ptr<TObject> Owned = std::move(Kept.back());
    Kept.pop_back();
    auto* Request = dynamic_cast<TMessageTransferRequest*>(Owned.get());
    ASSERT_NE(Request, nullptr);
    Request->Accept = true;
    Request->SaveToFile = GetParam().SaveToFile;
    Request->SaveToFileName = Dir.File("saved.bin");
    Queue(std::move(Owned));
    ASSERT_TRUE(Peer->ExpectLine("33 200 801"));
    Peer->SendLine("33 802");
    Peer->SendLine("60000");
    Peer->SendRaw(Bytes.substr(0, 60000));
    Peer->SendLine("33 802 ignored fields");
    Peer->SendLine(" 10000 ");
    Peer->SendRaw(Bytes.substr(60000));
    const std::vector<std::string> Want = {"progress: 33 0", "log: Download started: 33 f.txt", "progress: 33 100",
                                           "log: Download completed: 33 f.txt",
                                           "binary: 33 5 70000 [f.txt] [my args] size 70000 at 0"};
    EXPECT_EQ(Collect(Want.back()), Want);
    auto* Download = KeptAs<TMessageBinary>(0);
    ASSERT_NE(Download, nullptr);
    EXPECT_EQ(dynamic_cast<TMessageBinaryFile*>(Download) != nullptr, GetParam().SaveToFile);
    EXPECT_TRUE(StreamBytes(*Download->Data) == Bytes);
    Kept.clear(); // closes the file
    if (GetParam().SaveToFile) {
        EXPECT_TRUE(TTempDir::ReadFile(Dir.File("saved.bin")) == Bytes);
    }
    EndByOwner();
}

INSTANTIATE_TEST_SUITE_P(ClientThread, OfferTable,
                         ::testing::Values(OfferCase{"IntoMemory", false}, OfferCase{"IntoAFile", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TransferTest, DeclinedOfferSendsNothing) {
    StartAndLogIn();
    auto Request = std::make_unique<TMessageTransferRequest>();
    Request->ID = 12;
    Request->Accept = false;
    Queue(std::move(Request));
    Queue(Chat("after"));
    EXPECT_TRUE(Peer->ExpectLine("0 111 after"));
    EndByOwner();
}

// An offer accepted into a file that cannot be created ends the connection with the file error.
TEST_F(TransferTest, AcceptIntoAnImpossibleFileEndsTheConnection) {
    StartAndLogIn();
    auto Request = std::make_unique<TMessageTransferRequest>();
    Request->ID = 12;
    Request->Accept = true;
    Request->SaveToFile = true;
    const std::string Impossible = "/nonexistent-dir-for-linkwell-tests/x.bin";
    Request->SaveToFileName = Impossible;
    Queue(std::move(Request));
    const auto Seen = Collect("log: Client connection thread terminated.");
    ASSERT_EQ(Seen.size(), 5u);
    // The error names the file as the download expands it (the same text on POSIX systems, with
    // the drive and backslashes on Windows).
    EXPECT_NE(Seen[0].find(ExpandFileName(Impossible)), std::string::npos) << Seen[0];
    EXPECT_EQ(std::vector<std::string>(Seen.begin() + 1, Seen.end()), OwnerEnd());
    EXPECT_EQ(Peer->TakeReceived(), ""); // no acceptance went out
}

// An unannounced download (the client-list road), in two blocks; then a new transfer whose header
// has only two items, whose bytes are dropped; then a three-item header (total size 0).
TEST_F(TransferTest, UnannouncedDownloads) {
    StartAndLogIn();
    const std::string Bytes = Pattern(20);
    Peer->SendLine("-5 802 1000 20 \"clients\" x y");
    Peer->SendLine("12");
    Peer->SendRaw(Bytes.substr(0, 12));
    Peer->SendLine("-5 802");
    Peer->SendLine("8");
    Peer->SendRaw(Bytes.substr(12));
    Peer->SendLine("-6 802");
    Peer->SendLine("5");
    Peer->SendRaw("\r\n0 1");
    Peer->SendLine("-7 802 4");
    Peer->SendLine("0");
    Peer->SendLine("0 111 next");
    const std::vector<std::string> Want = {"progress: -5 0",
                                           "log: Download started: -5 clients",
                                           "progress: -5 100",
                                           "log: Download completed: -5 clients",
                                           "binary: -5 1000 20 [clients] [x y] size 20 at 0",
                                           "progress: -7 0",
                                           "log: Download started: -7 ",
                                           "progress: -7 100",
                                           "log: Download completed: -7 ",
                                           "binary: -7 4 0 [] [7 802 4] size 0 at 0",
                                           "chat: next"};
    EXPECT_EQ(Collect("chat: next"), Want);
    auto* Download = KeptAs<TMessageBinary>(0);
    ASSERT_NE(Download, nullptr);
    EXPECT_TRUE(StreamBytes(*Download->Data) == Bytes);
    EndByOwner();
}

// A cancel from the server for a download hands over the unfinished download.
TEST_F(TransferTest, ServerCancelsADownload) {
    StartAndLogIn();
    Peer->SendLine("-5 802 1 100 \"n\" 0");
    Peer->SendLine("3");
    Peer->SendRaw("abc");
    Peer->SendLine("-5 809");
    Peer->SendLine("-5 809"); // nothing left to cancel
    Peer->SendLine("0 111 next");
    const std::vector<std::string> Want = {"progress: -5 0", "log: Download started: -5 n",
                                           "binary: -5 1 100 [n] [0] size 3 at 3", "log: Binary transfer canceled: -5",
                                           "chat: next"};
    EXPECT_EQ(Collect("chat: next"), Want);
    EndByOwner();
}

// A size line that is not a whole number, or negative, cannot be skipped: logged, and the
// connection is dropped (reported twice, as for any disconnect of the thread's own).
TEST_F(TransferTest, BadSizeLinesDropTheConnection) {
    for (const char* SizeLine : {"abc", "-5", "12 34"}) {
        SCOPED_TRACE(SizeLine);
        Peer.emplace();
        Parameters.Host = Peer->Host();
        Parameters.Port = Peer->Port();
        StartAndLogIn();
        Peer->SendLine("-5 802 1 100 \"n\" 0");
        Peer->SendLine(SizeLine);
        Peer->SendLine("0 111 never read");
        const auto Seen = Collect("log: Client connection thread terminated.");
        ASSERT_EQ(Seen.size(), 7u);
        EXPECT_EQ(Seen[0].rfind("log: Exception: '", 0), 0u) << Seen[0];
        EXPECT_NE(Seen[0].find(SizeLine), std::string::npos) << Seen[0];
        EXPECT_EQ(std::vector<std::string>(Seen.begin() + 1, Seen.end()),
                  (std::vector<std::string>{"connected: false", "log: Disconnected from server.", "connected: false",
                                            "log: Disconnected from server.", "terminated",
                                            "log: Client connection thread terminated."}));
        EXPECT_TRUE(Peer->WaitClientClosed());
        Finish();
    }
}

// An upload never accepted is dropped by the purge: the application is told it failed, the
// server is sent a cancel for its offer, and the late acceptance then finds nothing.
TEST_F(TransferTest, PurgeDropsAnUploadNeverAccepted) {
    Params.SetTransferDataPurgeInterval(5);
    Params.SetTransferDataInvalidInterval(30);
    StartAndLogIn();
    Queue(MemoryUpload(-60, "payload", raTrue));
    ASSERT_TRUE(Peer->ExpectLine(protocol::FormatOffer(-60, 3, 7, "data file.bin", "0")));
    // The upload enters the list just after its offer went out, and leaves it with the purge.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    const auto WaitCount = [&](std::size_t Count) {
        while (SendListCount(*Thread->SendList) != Count && std::chrono::steady_clock::now() < Deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return SendListCount(*Thread->SendList) == Count;
    };
    ASSERT_TRUE(WaitCount(1));
    ASSERT_TRUE(WaitCount(0));
    EXPECT_TRUE(Peer->ExpectLine("-60 809"));
    EXPECT_EQ(Collect("failed: upload -60: no activity for more than 30 ms"),
              (std::vector<std::string>{"log: Upload failed: -60 data file.bin: no activity for more than 30 ms",
                                        "failed: upload -60: no activity for more than 30 ms"}));
    Peer->SendLine("-60 200 801");
    Queue(Chat("after"));
    EXPECT_TRUE(Peer->ExpectLine("0 111 after")); // no block went out
    EXPECT_EQ(Drain(), std::vector<std::string>{});
    EndByOwner();
}

// An upload waiting for acceptance is left alone while it is younger than the interval.
TEST_F(TransferTest, PurgeKeepsFreshUploads) {
    Params.SetTransferDataPurgeInterval(0);
    StartAndLogIn();
    Queue(MemoryUpload(-61, "payload", raTrue));
    ASSERT_TRUE(Peer->ExpectLine(protocol::FormatOffer(-61, 3, 7, "data file.bin", "0")));
    Peer->SendLine("-61 200 801");
    ExpectBlocks(-61, 3, "data file.bin", "0", "payload", 32768);
    EXPECT_EQ(Collect("log: Successfully sent binary: -61 data file.bin"), UploadMessages(-61, "data file.bin"));
    EndByOwner();
}

// ---------------------------------------------------------------------------------------------
// Transfers that end without completing: each ends with exactly one result the application sees.

#ifndef _WIN32
// Sets the process's time zone for one test and restores it afterwards.
class TTimeZone {
public:
    explicit TTimeZone(const char* Zone) {
        if (const char* Old = std::getenv("TZ"))
            FOld = Old;
        Set(Zone);
    }
    ~TTimeZone() {
        if (FOld)
            Set(FOld->c_str());
        else {
            ::unsetenv("TZ");
            ::tzset();
        }
    }
    static void Set(const char* Zone) {
        ::setenv("TZ", Zone, 1);
        ::tzset();
    }

private:
    std::optional<std::string> FOld;
};
#endif

enum class WriteFault { PeerResets, OwnerTerminates };

class BlockWriteFailure : public TransferTest, public ::testing::WithParamInterface<WriteFault> {};

// A single-block upload whose write the peer does not take, then cannot take (it resets), or the
// owner ends: the upload ends as failed, once, and is never reported as sent.
TEST_P(BlockWriteFailure, FailsTheUpload) {
    const std::size_t Size = 16u << 20; // far more than both socket buffers hold
    Params.SetDataTransferPacketSize(static_cast<int32_t>(Size));
    StartAndLogIn();
    Peer->StopReading();
    Queue(MemoryUpload(-70, Pattern(Size), raFalse));
    EXPECT_EQ(Collect("log: Upload started: -70 data file.bin").back(), "log: Upload started: -70 data file.bin");
    if (GetParam() == WriteFault::PeerResets)
        Peer->Reset();
    else
        Thread->Terminate();
    const auto Seen = Collect("log: Client connection thread terminated.");
    int Failures = 0;
    for (const auto& Text : Seen) {
        EXPECT_NE(Text, "progress: -70 100");
        EXPECT_NE(Text, "log: Successfully sent binary: -70 data file.bin");
        // The owner's request may land just before the block's write starts; the upload then
        // fails as unfinished rather than as unwritten. Either way it fails exactly once.
        if (Text.rfind("failed: upload -70: the block could not be written: ", 0) == 0 ||
            Text == "failed: upload -70: the connection ended before the transfer was complete")
            ++Failures;
    }
    EXPECT_EQ(Failures, 1) << ::testing::PrintToString(Seen);
    EXPECT_EQ(std::vector<std::string>(Seen.end() - 4, Seen.end()), OwnerEnd());
    Finish();
}

INSTANTIATE_TEST_SUITE_P(ClientThread, BlockWriteFailure,
                         ::testing::Values(WriteFault::PeerResets, WriteFault::OwnerTerminates),
                         [](const auto& Info) {
                             return std::string(Info.param == WriteFault::PeerResets ? "PeerResets" : "OwnerTerminates");
                         });

// An upload whose file shrank after its offer went out cannot deliver what the offer announced:
// once the server accepts, the pump refuses it with a cancel on the wire, so the server does not
// wait for blocks that never come, and the application is told it failed.
TEST_F(TransferTest, AcceptedUploadThePumpRefusesIsCancelled) {
    TTempDir Dir;
    const std::string Path = Dir.WriteFile("up.bin", "0123456789");
    StartAndLogIn();
    auto Upload = std::make_unique<TMessageBinaryFile>(Path, false);
    Upload->ID = -71;
    Upload->FileName = "up.bin";
    Queue(std::move(Upload));
    ASSERT_TRUE(Peer->ExpectLine(protocol::FormatOffer(-71, 0, 10, "up.bin", "0")));
    std::filesystem::resize_file(Path, 4);
    Peer->SendLine("-71 200 801");
    EXPECT_TRUE(Peer->ExpectLine("-71 809"));
    EXPECT_EQ(Collect("failed: upload -71: the data shrank from 10 to 4 bytes"),
              (std::vector<std::string>{"log: Upload failed: -71 up.bin: the data shrank from 10 to 4 bytes",
                                        "failed: upload -71: the data shrank from 10 to 4 bytes"}));
    EndByOwner();
}

// Staleness is measured on the monotonic clock: an upload offered a moment ago survives a change
// of the local UTC offset (as at a daylight-saving change), and is sent once accepted.
TEST_F(TransferTest, AChangeOfTheUTCOffsetPurgesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "untried on Windows: the local offset comes from the system's time zone settings there, which "
                    "TZ does not change and a test should not";
#else
    TTimeZone Zone("UTC0");
    Params.SetTransferDataPurgeInterval(0);
    Params.SetTransferDataInvalidInterval(60000);
    StartAndLogIn();
    Queue(MemoryUpload(-72, "payload", raTrue));
    ASSERT_TRUE(Peer->ExpectLine(protocol::FormatOffer(-72, 3, 7, "data file.bin", "0")));
    TTimeZone::Set("UTC-2"); // the local clock jumps two hours ahead
    Queue(Chat("after the change"));
    ASSERT_TRUE(Peer->ExpectLine("0 111 after the change"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the purge runs at every turn
    Peer->SendLine("-72 200 801");
    ExpectBlocks(-72, 3, "data file.bin", "0", "payload", 32768);
    EXPECT_EQ(Collect("log: Successfully sent binary: -72 data file.bin"), UploadMessages(-72, "data file.bin"));
    EndByOwner();
#endif
}

// A synchronous upload accepted while the one before it is still being sent waits its turn: a
// first upload that takes longer than the invalid interval does not get the second one purged.
TEST_F(TransferTest, SynchronousUploadWaitingBehindALongOneIsNotPurged) {
    const std::size_t Size = 16u << 20;
    Params.SetDataTransferPacketSize(static_cast<int32_t>(Size)); // one block the peer holds up
    Params.SetTransferDataPurgeInterval(0);
    Params.SetTransferDataInvalidInterval(1000);
    StartAndLogIn();
    const std::string Head = Pattern(Size);
    Queue(MemoryUpload(-73, Head, raTrue, ttSynchronous));
    Queue(MemoryUpload(-74, "the second one", raTrue, ttSynchronous));
    ASSERT_TRUE(Peer->ExpectLine(protocol::FormatOffer(-73, 3, static_cast<int64_t>(Size), "data file.bin", "0")));
    ASSERT_TRUE(Peer->ExpectLine(protocol::FormatOffer(-74, 3, 14, "data file.bin", "0")));
    // The first block's write blocks while the peer does not read, for three times the interval.
    Peer->StopReading();
    Peer->SendLine("-73 200 801");
    Peer->SendLine("-74 200 801");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    Peer->ResumeReading();
    ExpectBlocks(-73, 3, "data file.bin", "0", Head, Size);
    ExpectBlocks(-74, 3, "data file.bin", "0", "the second one", Size);
    const auto Seen = Collect("log: Successfully sent binary: -74 data file.bin");
    for (const auto& Text : Seen)
        EXPECT_EQ(Text.find("failed"), std::string::npos) << Text;
    EndByOwner();
}

// A download the application cancelled stays cancelled: its first block, already on its way with
// a full header, is dropped instead of opening a new download that would be handed on.
TEST_F(TransferTest, CancelledDownloadIsNotReopenedByItsLateBlock) {
    StartAndLogIn();
    auto Request = std::make_unique<TMessageTransferRequest>();
    Request->ID = 40;
    Request->DataType = 2;
    Request->TotalSize = 10;
    Request->Accept = true;
    Queue(std::move(Request));
    ASSERT_TRUE(Peer->ExpectLine("40 200 801"));
    auto Cancel = std::make_unique<TMessageTransferCancel>();
    Cancel->ID = 40;
    Queue(std::move(Cancel));
    ASSERT_TRUE(Peer->ExpectLine("40 809"));
    Peer->SendLine("40 802 2 10 \"late.bin\" 0");
    Peer->SendLine("10");
    Peer->SendRaw("0123456789");
    Peer->SendLine("0 111 after");
    EXPECT_EQ(Collect("chat: after"), std::vector<std::string>{"chat: after"});
    EndByOwner();
}

// Accepting an offer into a file that exists, without Resume: the file is open for reading only,
// so the offer is declined on the wire and the download fails at once; the file keeps its bytes
// and nothing passes for a completed download, even when the file has the offered size.
TEST_F(TransferTest, AcceptIntoAnExistingFileWithoutResumeFails) {
    TTempDir Dir;
    const std::string Path = Dir.WriteFile("there.bin", "old bytes!");
    StartAndLogIn();
    auto Request = std::make_unique<TMessageTransferRequest>();
    Request->ID = 41;
    Request->DataType = 2;
    Request->TotalSize = 10;
    Request->Accept = true;
    Request->SaveToFile = true;
    Request->SaveToFileName = Path;
    Queue(std::move(Request));
    ASSERT_TRUE(Peer->ExpectLine("41 809"));
    Peer->SendLine("41 802 2 10 \"new.bin\" 0");
    Peer->SendLine("10");
    Peer->SendRaw("new bytes!");
    Peer->SendLine("0 111 after");
    const auto Seen = Collect("chat: after");
    ASSERT_EQ(Seen.size(), 3u) << ::testing::PrintToString(Seen);
    EXPECT_EQ(Seen[1].rfind("failed: download 41: the file \"" + Path + "\" exists", 0), 0u) << Seen[1];
    EXPECT_EQ(Seen[2], "chat: after");
    Kept.clear();
    EXPECT_EQ(TTempDir::ReadFile(Path), "old bytes!");
    EndByOwner();
}

// What a download into memory sets aside grows with what arrives, not with what the peer
// announces: a 2 GiB total (beyond what is reserved whole) with 3 bytes received holds little
// room.
TEST_F(TransferTest, AnnouncedTotalReservesNoMemory) {
    StartAndLogIn();
    Peer->SendLine("-5 802 1 2147483647 \"n\" 0");
    Peer->SendLine("3");
    Peer->SendRaw("abc");
    Peer->SendLine("-5 809");
    EXPECT_EQ(Collect("log: Binary transfer canceled: -5").size(), 4u);
    auto* Download = KeptAs<TMessageBinaryMemory>(0);
    ASSERT_NE(Download, nullptr);
    EXPECT_EQ(StreamBytes(*Download->Data), "abc");
    EXPECT_LE(Download->Memory().Bytes().capacity(), 1u << 20);
    EndByOwner();
}

} // namespace
} // namespace linkwell::test
