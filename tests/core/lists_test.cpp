/*
 * Checks who owns the messages held by the core lists and what a list copies when a message is
 * queued. Command and download lists take a unique_ptr and free what they still hold, while the
 * send list takes a reference and stores its own copy, chosen by the message's class. The tests of
 * the connected client then combine these lists: what goes with the client, what outlives it, and
 * how new IDs steer clear of those already listed. Freed commands are counted through one static
 * counter, and the ID tests reseed the global random generator, so both must be put into a known
 * state before use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <typeinfo>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Random.h"
#include "support/TempDir.h"

using namespace linkwell;
using linkwell::test::TTempDir;

namespace {

// A command that counts live instances, so a test sees exactly what a list freed.
class TCountedCommand : public TMessageCommand {
public:
    // Shared by every test in the program and not atomic: set it to 0 before counting, and create
    // or free these commands on one thread only.
    static inline int Alive = 0;
    explicit TCountedCommand(int32_t AID) {
        ID = AID;
        ++Alive;
    }
    ~TCountedCommand() override { --Alive; }
};

// Reads the whole stream from offset 0 and then puts the position back, so a position check made
// after this call still sees what the list left there.
std::string Contents(TStream& Stream) {
    const int64_t Position = Stream.Position();
    Stream.Seek(0);
    std::string Bytes(static_cast<std::size_t>(Stream.Size()), '\0');
    Stream.ReadBuffer(Bytes.data(), Bytes.size());
    Stream.Seek(Position);
    return Bytes;
}

// TearDown runs after the locals of the test body are gone, so its check on the counter also
// covers lists and returned items that were still alive at the body's last line.
class ListsTest : public ::testing::Test {
protected:
    void SetUp() override { TCountedCommand::Alive = 0; }
    void TearDown() override { EXPECT_EQ(TCountedCommand::Alive, 0); }
};

} // namespace

TEST_F(ListsTest, FindReturnsTheFirstMatch) {
    TCommandList List;
    EXPECT_EQ(List.Find(5), -1);
    // The ID 5 is stored twice, at indexes 1 and 2, so a search from the back would return 2
    // instead of the expected 1.
    List.Add(std::make_unique<TCountedCommand>(4));
    List.Add(std::make_unique<TCountedCommand>(5));
    List.Add(std::make_unique<TCountedCommand>(5));
    EXPECT_EQ(List.Find(5), 1);
    EXPECT_EQ(List.Find(4), 0);
    EXPECT_EQ(List.Find(6), -1);
}

TEST_F(ListsTest, DeleteHandsTheItemBackAndBadIndexesChangeNothing) {
    TCommandList List;
    for (int32_t ID : {1, 2, 3})
        List.Add(std::make_unique<TCountedCommand>(ID));

    // The two indexes just outside the valid range 0..2 of a list of three.
    for (int32_t Bad : {-1, 3}) {
        EXPECT_THROW(List.Delete(Bad), EArgumentOutOfRangeException) << Bad;
        EXPECT_THROW(List.Items(Bad), EArgumentOutOfRangeException) << Bad;
    }
    EXPECT_EQ(List.Count(), 3);

    // Ownership moves to First, which lives until the end of the test. That is why the counter
    // still shows 3 below while the list holds 2, with the later items moved down by one index.
    std::unique_ptr<TMessageCommand> First = List.Delete(0);
    EXPECT_EQ(First->ID, 1);
    EXPECT_EQ(TCountedCommand::Alive, 3); // removed, not freed
    ASSERT_EQ(List.Count(), 2);
    EXPECT_EQ(List.Items(0)->ID, 2);
    EXPECT_EQ(List.Items(1)->ID, 3);
}

TEST_F(ListsTest, ClearAndDestructionFreeEveryItem) {
    TDownloadList Downloads;
    EXPECT_EQ(Downloads.Add(std::make_unique<TMessageBinaryMemory>()), 0);
    EXPECT_EQ(Downloads.Add(std::make_unique<TMessageBinaryMemory>()), 1);
    EXPECT_EQ(Downloads.Add(std::make_unique<TMessageBinaryMemory>()), 2);
    EXPECT_EQ(Downloads.Add(std::make_unique<TMessageBinaryMemory>()), 3);

    TCommandList Commands;
    Commands.Add(std::make_unique<TCountedCommand>(1));
    Commands.Add(std::make_unique<TCountedCommand>(2));
    Commands.Clear();
    EXPECT_EQ(Commands.Count(), 0);
    EXPECT_EQ(TCountedCommand::Alive, 0);
    {
        // The inner scope ends with the item still listed, so only the list's destructor can bring
        // the counter back to 0.
        TCommandList Doomed;
        Doomed.Add(std::make_unique<TCountedCommand>(1));
    }
    EXPECT_EQ(TCountedCommand::Alive, 0);
}

TEST(SendList, CopiesAChatWithoutItsID) {
    struct TDerivedChat : TMessageChat {}; // class tests accept derived classes
    TDerivedChat Chat;
    Chat.ID = 7;
    Chat.UserName = "ann";
    Chat.Text = "hello";

    TSendList List;
    List.Add(Chat);
    ASSERT_EQ(List.Count(), 1);
    auto* Copy = List.Items(0);
    EXPECT_NE(Copy, &Chat);
    // typeid on the dereferenced pointer gives the dynamic type: the copy is a plain TMessageChat,
    // not the derived class that was passed in.
    EXPECT_EQ(typeid(*Copy), typeid(TMessageChat));
    EXPECT_EQ(Copy->ID, 0);
    EXPECT_EQ(static_cast<TMessageChat*>(Copy)->UserName, "ann");
    EXPECT_EQ(static_cast<TMessageChat*>(Copy)->Text, "hello");
}

TEST(SendList, CopiesACommandWithSharedReferences) {
    // Both objects live on the stack and are declared before the list, so they outlive it. The
    // copy holds only their addresses; a list that freed them would delete stack objects.
    TObject Context, Data;
    TMessageCommand Command;
    Command.ID = -12;
    Command.Command = "ping";
    Command.Arguments = "a b";
    Command.Context = &Context;
    Command.Data = &Data;

    TSendList List;
    List.Add(Command);
    ASSERT_EQ(List.Count(), 1);
    auto& Copy = dynamic_cast<TMessageCommand&>(*List.Items(0));
    EXPECT_EQ(Copy.ID, -12);
    EXPECT_EQ(Copy.Command, "ping");
    EXPECT_EQ(Copy.Arguments, "a b");
    EXPECT_EQ(Copy.Context, &Context);
    EXPECT_EQ(Copy.Data, &Data);
    EXPECT_EQ(Copy.Client, nullptr);
}

TEST(SendList, IgnoresClassesItDoesNotCopy) {
    TSendList List;
    List.Add(TMessageTransferCancel{});
    List.Add(TMessageBinary{});
    List.Add(TMessageTransferRequest{});
    List.Add(TMessageProgress{});
    EXPECT_EQ(List.Count(), 0);
}

// Add copies the bytes; AddTakingData (for a caller that frees the upload right after) moves the
// stream instead. Either way the entry is the same.
TEST(SendList, MemoryUploadEntryIsPositionedAtStartPosition) {
    for (const bool Taking : {false, true}) {
        SCOPED_TRACE(Taking ? "AddTakingData" : "Add");
        TObject User, Context;
        TMessageBinaryMemory Upload;
        Upload.Data->Write("0123456789", 10);
        // The position 4 differs from the StartPosition 3 set next, so the check on the copy's
        // position shows which of the two was used.
        Upload.Data->Seek(4);
        Upload.StartPosition = 3;
        Upload.FileName = "name.txt";
        Upload.DataType = 2;
        Upload.ID = -5;
        Upload.Arguments = "args";
        // Deliberately wrong for a stream of 10 bytes: the copy must report 10, taken from its
        // data and not from this field.
        Upload.TotalSize = 999;
        Upload.Resume = true;
        Upload.DownloadStartTime = 1;
        Upload.DownloadProgress = 50;
        Upload.DownloadProgressMax = 10;
        Upload.DownloadLastReport = 1;
        Upload.LastTouchTime = 1;
        Upload.RequestSent = true;
        Upload.DoTransfer = true;
        Upload.TransferType = ttSynchronous;
        Upload.RequireAgreement = raFalse;
        Upload.User = &User;
        Upload.Context = &Context;

        TSendList List;
        // Must be read before the add, because AddTakingData leaves another stream object in
        // Upload.Data.
        const TStream* Original = Upload.Data.get();
        // Before and After bracket the add, so the copy's LastTouchTime must be the moment of
        // queuing and not the 1 set above.
        const TDateTime Before = Now();
        if (Taking)
            List.AddTakingData(Upload);
        else
            List.Add(Upload);
        const TDateTime After = Now();
        ASSERT_EQ(List.Count(), 1);
        auto& Copy = dynamic_cast<TMessageBinaryMemory&>(*List.Items(0));
        if (Taking) {
            EXPECT_EQ(Copy.Data.get(), Original);
            // The upload gets an empty stream in place of the one it gave away, so the caller can
            // still use Data without a null check.
            ASSERT_NE(Upload.Data, nullptr);
            EXPECT_EQ(Upload.Data->Size(), 0);
        } else {
            EXPECT_NE(Copy.Data.get(), Original);
            // Copying reads the source to its end: the position goes from 4 to 10 and is not
            // restored.
            EXPECT_EQ(Upload.Data->Position(), 10);
        }
        EXPECT_EQ(Contents(*Copy.Data), "0123456789");
        EXPECT_EQ(Copy.Data->Position(), 3);
        EXPECT_EQ(Copy.TotalSize, 10);
        // The offset is already applied as the stream's position, 3, so the field is back at 0.
        EXPECT_EQ(Copy.StartPosition, 0);
        EXPECT_GE(Copy.LastTouchTime, Before);
        EXPECT_LE(Copy.LastTouchTime, After);
        // Carried over:
        EXPECT_EQ(Copy.FileName, "name.txt");
        EXPECT_EQ(Copy.DataType, 2);
        EXPECT_EQ(Copy.ID, -5);
        EXPECT_EQ(Copy.Arguments, "args");
        EXPECT_TRUE(Copy.RequestSent);
        EXPECT_TRUE(Copy.DoTransfer);
        EXPECT_EQ(Copy.TransferType, ttSynchronous);
        EXPECT_EQ(Copy.RequireAgreement, raFalse);
        EXPECT_EQ(Copy.User, &User);
        // Left at the zero of a new object:
        EXPECT_FALSE(Copy.Resume);
        EXPECT_EQ(Copy.DownloadStartTime, 0);
        EXPECT_EQ(Copy.DownloadProgress, 0);
        EXPECT_EQ(Copy.DownloadProgressMax, 0);
        EXPECT_EQ(Copy.DownloadLastReport, 0);
        EXPECT_EQ(Copy.Context, nullptr);
    }
}

TEST(SendList, FileUploadCopyReopensTheFile) {
    TTempDir Dir;
    const std::string Path = Dir.WriteFile("upload.bin", "abcdefgh");
    TMessageBinaryFile Upload(Path, false);
    Upload.StartPosition = 5;
    Upload.ID = -3;
    Upload.FileName = "shown.bin";
    Upload.DoTransfer = true;

    TSendList List;
    List.Add(Upload);
    ASSERT_EQ(List.Count(), 1);
    auto& Copy = dynamic_cast<TMessageBinaryFile&>(*List.Items(0));
    EXPECT_NE(Copy.Data.get(), Upload.Data.get());
    EXPECT_EQ(Copy.LocalFileName, Path);
    EXPECT_FALSE(Copy.Resume);
    // Offset 5 of "abcdefgh" is 'f', the byte read further down. That read moves the stream on, so
    // the position has to be checked first.
    EXPECT_EQ(Copy.Data->Position(), 5);
    EXPECT_EQ(Upload.Data->Position(), 0); // the original stream is not touched
    EXPECT_EQ(Copy.TotalSize, 8);
    EXPECT_EQ(Copy.StartPosition, 0);
    EXPECT_EQ(Copy.ID, -3);
    EXPECT_EQ(Copy.FileName, "shown.bin");
    EXPECT_TRUE(Copy.DoTransfer);
    char Byte;
    Copy.Data->ReadBuffer(&Byte, 1);
    EXPECT_EQ(Byte, 'f');

    // The file has vanished since: the copy makes it anew, empty. (Moved away rather than
    // deleted: on Windows a deleted file keeps its name while streams still hold it open.)
    std::filesystem::rename(test::Utf8Path(Path), test::Utf8Path(Path + ".gone"));
    // StartPosition is still 5 here, beyond the end of the new empty file, and the add must still
    // succeed. The earlier entry stays, hence a count of 2.
    List.Add(Upload);
    ASSERT_EQ(List.Count(), 2);
    EXPECT_EQ(dynamic_cast<TMessageBinaryFile&>(*List.Items(1)).TotalSize, 0);
    EXPECT_TRUE(FileExists(Path));
}

TEST(SendList, FileThatCannotBeReopenedAddsNothing) {
    // Declared before the upload so that it is destroyed after it: the file is closed by the time
    // the folder is removed.
    TTempDir Dir;
    // Created new, so it is held against other writers; a resuming copy needs write access.
    TMessageBinaryFile Upload(Dir.File("held.bin"), true);
    TSendList List;
    EXPECT_THROW(List.Add(Upload), EFOpenError);
    EXPECT_EQ(List.Count(), 0);
}

TEST(ConnectedClient, StartsWithEmptyListsAndItsOwnID) {
    TConnectedClient First, Second;
    ASSERT_NE(First.SendList, nullptr);
    ASSERT_NE(First.SendListSynchronous, nullptr);
    ASSERT_NE(First.DownloadList, nullptr);
    ASSERT_NE(First.CommandList, nullptr);
    EXPECT_EQ(First.SendList->Count() + First.SendListSynchronous->Count() + First.DownloadList->Count() +
                  First.CommandList->Count(),
              0);
    EXPECT_FALSE(First.ID.IsEmpty());
    EXPECT_NE(First.ID, Second.ID);
    EXPECT_EQ(First.Context, nullptr);
    EXPECT_EQ(First.Data, nullptr);
}

TEST(ConnectedClient, FreesListItemsAndDataButNotContext) {
    // Holds a reference to the flag and writes it on destruction, so the flag must outlive the
    // object.
    struct TFlagged : TObject {
        bool& Freed;
        explicit TFlagged(bool& F) : Freed(F) {}
        ~TFlagged() override { Freed = true; }
    };
    bool DataFreed = false, ContextFreed = false;
    // This test does not use the ListsTest fixture, so it resets the counter itself.
    TCountedCommand::Alive = 0;
    // Lives outside the client's scope and is destroyed only after the checks, so ContextFreed can
    // be true there only if the client freed it.
    TFlagged Context(ContextFreed);
    {
        TConnectedClient Client;
        Client.Context = &Context;
        Client.Data = std::make_unique<TFlagged>(DataFreed);
        Client.CommandList->Add(std::make_unique<TCountedCommand>(1));
        Client.DownloadList->Add(std::make_unique<TMessageBinaryMemory>());
        TMessageChat Chat;
        Client.SendList->Add(Chat);
        Client.SendListSynchronous->Add(Chat);
    }
    EXPECT_TRUE(DataFreed);
    EXPECT_FALSE(ContextFreed);
    EXPECT_EQ(TCountedCommand::Alive, 0);
}

// With a fixed seed the first draw is known: put it into one list and the generator must skip it
// and return the second draw.
TEST(ConnectedClient, GeneratedIDsAvoidEveryListsIDs) {
    constexpr uint64_t Seed = 20130;
    RandomSeed(Seed);
    // The draws must use the same bound as the generator under test, or the predicted values would
    // not match. The result stays below 2147483647, so the cast to int32_t loses nothing.
    const auto FirstDraw = static_cast<int32_t>(RandomBelow(2147483647));
    const auto SecondDraw = static_cast<int32_t>(RandomBelow(2147483647));
    ASSERT_NE(FirstDraw, 0);
    // With two equal draws, skipping the first could not be told from returning it.
    ASSERT_NE(FirstDraw, SecondDraw);

    // 0 puts the taken ID into DownloadList, 1 into SendList and 2 into SendListSynchronous, with
    // a fresh client each time so that only one list holds it.
    for (int Which = 0; Which < 3; ++Which) {
        TConnectedClient Client;
        if (Which == 0) {
            auto Item = std::make_unique<TMessageBinaryMemory>();
            Item->ID = FirstDraw;
            Client.DownloadList->Add(std::move(Item));
        } else {
            TMessageCommand Taken; // copied by class, keeping its ID
            Taken.ID = FirstDraw;
            (Which == 1 ? Client.SendList : Client.SendListSynchronous)->Add(Taken);
        }
        Client.LockTransferLists();
        Client.SendListSynchronous->Lock();
        // Reseeded right before the call, so that nothing done while setting up the client can use
        // up a draw.
        RandomSeed(Seed);
        EXPECT_EQ(Client.GenerateUniqueTransferID(), SecondDraw) << "list " << Which;
        Client.SendListSynchronous->UnLock();
        Client.UnLockTransferLists();
    }

    // Command IDs are checked against CommandList and returned as decimal text. The temporary
    // client further down has an empty list, so it gets the first draw.
    TConnectedClient Client;
    Client.CommandList->Add(std::make_unique<TCountedCommand>(FirstDraw));
    RandomSeed(Seed);
    EXPECT_EQ(Client.GenerateUniqueCommandID(), std::to_string(SecondDraw));
    RandomSeed(Seed);
    EXPECT_EQ(TConnectedClient().GenerateUniqueCommandID(), std::to_string(FirstDraw)); // nothing in the way
    RandomizeFromClock();

    // The IDs are not added to any list, so the loop checks only their range, 1 to 2147483646, and
    // not that they differ from each other.
    for (int I = 0; I < 1000; ++I) {
        const int32_t ID = Client.GenerateUniqueTransferID();
        ASSERT_GT(ID, 0);
        ASSERT_LT(ID, 2147483647);
    }
}
