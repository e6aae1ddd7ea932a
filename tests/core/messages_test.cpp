/*
 * Checks the message classes on their own: the values they start with, how a payload is built from
 * text, strings, a stream or a file, and what a message frees when it goes. The memory payload
 * tests build a message, compare its bytes through Contents and then look at the stream position,
 * so that helper must leave the position alone. The file payload is run through a table of
 * existing or missing files with and without Resume. The last test fixes the rounding, sign and
 * overflow of MilliSecondsSpan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/platform/Errors.h"
#include "support/TempDir.h"

using namespace linkwell;
using linkwell::test::TTempDir;

namespace {

// Restores the position after reading. Otherwise the tests that expect a new payload to stand at 0
// would see the end of the stream instead.
std::string Contents(TStream& Stream) {
    const int64_t Position = Stream.Position();
    Stream.Seek(0);
    std::string Bytes(static_cast<std::size_t>(Stream.Size()), '\0');
    Stream.ReadBuffer(Bytes.data(), Bytes.size());
    Stream.Seek(Position);
    return Bytes;
}

// Counts its destruction into a flag owned by the test.
class TTracked : public TObject {
public:
    explicit TTracked(bool& Freed) : FFreed(Freed) {}
    ~TTracked() override { FFreed = true; }

private:
    // A reference, so the flag can still be read after the object is gone; it must be declared
    // before the object.
    bool& FFreed;
};

// Does the same for a stream, because a binary's Data member owns a stream and not just any
// TObject.
class TTrackedStream : public TMemoryStream {
public:
    explicit TTrackedStream(bool& Freed) : FFreed(Freed) {}
    ~TTrackedStream() override { FFreed = true; }

private:
    bool& FFreed;
};

} // namespace

TEST(Messages, StartZeroedWithTheDeclaredWidthsAndOrdinals) {
    // Checked at compile time, so a changed width or order stops the build. Note that raFalse is
    // 1: the enumerator must not be read as a bool.
    static_assert(sizeof(TTransferType) == 1 && sizeof(TRequireAgreement) == 1 && sizeof(TLinkwellHashingMode) == 1);
    static_assert(ttSynchronous == 1 && raFalse == 1 && hmMD5 == 1);

    const TMessageBinary Binary;
    EXPECT_EQ(Binary.ID, 0);
    EXPECT_EQ(Binary.Data, nullptr);
    EXPECT_EQ(Binary.User, nullptr);
    EXPECT_EQ(Binary.Context, nullptr);
    EXPECT_TRUE(Binary.FileName.empty());
    EXPECT_EQ(Binary.TotalSize, 0);
    EXPECT_FALSE(Binary.DoTransfer);
    EXPECT_EQ(Binary.RequireAgreement, raTrue);
    EXPECT_EQ(Binary.TransferType, ttAsynchronous);

    const TMessageCommand Command;
    EXPECT_EQ(Command.ID, 0);
    EXPECT_EQ(Command.Client, nullptr);
    EXPECT_EQ(Command.Data, nullptr);

    const TTCPClientParams Params;
    EXPECT_EQ(Params.TransferDataInvalidInterval(), 300000);
    EXPECT_EQ(Params.DataTransferPacketSize(), 32768);
    EXPECT_EQ(Params.TransferDataPurgeInterval(), 60000);
}

TEST(Messages, MemoryFromTextHoldsUtf16LittleEndianUnits) {
    // "AB" becomes 41 00 42 00, with no byte order mark in front. In the last case U+00E9 gives E9
    // 00, U+20AC gives AC 20, and U+1F600 splits into D83D and DE00, stored as 3D D8 00 DE. The
    // explicit lengths are needed because a plain literal would end at its first zero byte.
    const struct {
        std::string Text;
        std::string Bytes;
    } Cases[] = {
        {"AB", std::string("A\0B\0", 4)},
        {"", ""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::string("\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 8)}, // surrogate pair
    };
    for (const auto& Case : Cases) {
        TMessageBinaryMemory Message(Case.Text);
        EXPECT_EQ(Contents(*Message.Data), Case.Bytes);
        EXPECT_EQ(Message.Data->Position(), 0);
        // The constructor leaves TotalSize at 0 even though Data is filled; the send list sets it
        // when it makes its entry.
        EXPECT_EQ(Message.TotalSize, 0);
    }
}

TEST(Messages, MemoryFromStringsHoldsWhatAFreshListSaves) {
    TMessageBinaryMemory Message(TStrings{"one", "caf\xC3\xA9"});
    // Unlike the text constructor, this one stores a single byte per character here: the two UTF-8
    // bytes C3 A9 become E9. CR LF also follows the last line.
    EXPECT_EQ(Contents(*Message.Data), "one\r\ncaf\xE9\r\n");
    EXPECT_EQ(Message.Data->Position(), 0);
}

TEST(Messages, MemoryFromStreamCopiesTheWholeSource) {
    // Larger than one 1 MiB chunk, with a pattern that shows a misplaced chunk.
    TMemoryStream Source;
    // 2.5 MiB plus 3 bytes: two full chunks and an odd remainder.
    std::string Pattern(2621443, '\0');
    // The pattern repeats after 251 bytes, which does not divide 1 MiB. The second chunk therefore
    // starts with 39 where the first starts with 0, and swapped or repeated chunks cannot match.
    for (std::size_t I = 0; I < Pattern.size(); ++I)
        Pattern[I] = static_cast<char>(I * 7 % 251);
    Source.Write(Pattern.data(), Pattern.size());
    // Copying must begin at offset 0 whatever the source's position, and it leaves the source at
    // its end.
    Source.Seek(1000);

    TMessageBinaryMemory Message(Source);
    EXPECT_EQ(Contents(*Message.Data), Pattern);
    EXPECT_EQ(Message.Data->Position(), 0);
    EXPECT_EQ(Source.Position(), static_cast<int64_t>(Pattern.size()));

    TMemoryStream Empty;
    EXPECT_EQ(TMessageBinaryMemory(Empty).Data->Size(), 0);
}

TEST(Messages, FreeingABinaryFreesDataButNotUserAndACommandFreesNothing) {
    bool StreamFreed = false, UserFreed = false, CommandDataFreed = false;
    // Both objects are on the stack, so a message that deleted them would be wrong even before the
    // flags are read.
    TTracked User(UserFreed);
    TTracked CommandData(CommandDataFreed);
    {
        auto Binary = std::make_unique<TMessageBinary>();
        Binary->Data = std::make_unique<TTrackedStream>(StreamFreed);
        Binary->User = &User;
        auto Command = std::make_unique<TMessageCommand>();
        Command->Data = &CommandData;
    }
    EXPECT_TRUE(StreamFreed);
    EXPECT_FALSE(UserFreed);
    EXPECT_FALSE(CommandDataFreed);
}

TEST(Messages, ProgressDerivesRemainingTime) {
    TMessageProgress Progress;
    Progress.SetTimes(0.25, 0);
    EXPECT_EQ(Progress.ElapsedTime, 0.25);
    // An estimate of 0 means none is known, so the remaining time stays 0 instead of becoming
    // -0.25.
    EXPECT_EQ(Progress.EstimatedTime, 0);
    EXPECT_EQ(Progress.RemainingTime, 0);
    Progress.SetTimes(0.25, 1.0);
    // 1.0 - 0.25; these values are exact in binary, so an exact comparison is fine.
    EXPECT_EQ(Progress.RemainingTime, 0.75);
}

// The file payload's open table: how an existing or missing file is opened for each Resume.
struct TFileOpenCase {
    // Becomes part of the test's name, so it must be unique and hold only characters that
    // GoogleTest accepts there.
    const char* Name;
    bool Exists;
    bool Resume;
    // The expected result: a missing file is created writable either way, an existing one is
    // writable only with Resume.
    bool Writable;
};

class MessageBinaryFileTest : public ::testing::TestWithParam<TFileOpenCase> {
protected:
    // GoogleTest builds a new fixture for each table row, so no row sees a file left by another.
    TTempDir Dir;
};

TEST_P(MessageBinaryFileTest, OpensByTheTable) {
    const auto& Case = GetParam();
    const std::string Path = Case.Exists ? Dir.WriteFile("payload.bin", "0123456789") : Dir.File("payload.bin");

    TMessageBinaryFile Message(Path, Case.Resume);
    EXPECT_EQ(Message.LocalFileName, Path);
    EXPECT_EQ(Message.Resume, Case.Resume);
    EXPECT_TRUE(Message.FileName.empty());
    EXPECT_EQ(Message.TotalSize, 0);
    EXPECT_EQ(Message.Data->Position(), 0);
    EXPECT_EQ(Message.Data->Size(), Case.Exists ? 10 : 0); // content kept, or a new empty file

    // Resume keeps the old content but does not move to its end, so the write replaces the first
    // two bytes: "0123456789" becomes "ab23456789".
    if (Case.Writable) {
        Message.Data->Write("ab", 2);
        EXPECT_EQ(TTempDir::ReadFile(Path), Case.Exists ? "ab23456789" : "ab");
    } else {
        // The read-only case opens without complaint and fails only at the write, with the file
        // unchanged.
        EXPECT_THROW(Message.Data->Write("ab", 2), EWriteError);
        EXPECT_EQ(TTempDir::ReadFile(Path), "0123456789");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MessageBinaryFileTest,
                         ::testing::Values(TFileOpenCase{"MissingNoResume", false, false, true},
                                           TFileOpenCase{"MissingResume", false, true, true},
                                           TFileOpenCase{"ExistingResume", true, true, true},
                                           TFileOpenCase{"ExistingNoResume", true, false, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MessageBinaryFile, CannotCreateRaisesWithThePath) {
    TTempDir Dir;
    const std::string Path = Dir.File("missing/payload.bin");
    try {
        TMessageBinaryFile Message(Path, false);
        FAIL() << "made a file in a missing directory";
    } catch (const EFCreateError& Error) {
        // rfind with position 0 can match only at the start, so this is a prefix test; the text
        // after the path is left open.
        EXPECT_EQ(std::string(Error.what()).rfind("Cannot create file \"" + Path + "\". ", 0), 0u) << Error.what();
    }
}

// A TDateTime counts days, and whole days and the rest are treated separately. The day part keeps
// its sign but the fraction is added as a positive amount: -1.5 days gives -86400000 + 43200000 =
// -43200000, and a step back of 250.4 ms, with no whole day, reads as +250.
TEST(MilliSecondsSpan, RoundsSplitsAndWrapsAsThirtyTwoBits) {
    const TDateTime Base = 45000.5;           // a realistic clock reading: precision near 1 microsecond
    // 86400000 / 2048. A power of two is stored exactly, so these cases are true ties: 42187.5
    // goes to 42188 and 126562.5 to 126562, the even neighbour each time.
    const double Half = std::ldexp(1.0, -11); // 42187.5 ms exactly
    const struct {
        const char* Name;
        TDateTime From, To;
        // 24 days are 2073600000 ms and still fit in a signed 32-bit number. 25 days are
        // 2160000000, above 2147483647, so the result wraps to -2134967296.
        int64_t Expected;
    } Cases[] = {
        {"equal", Base, Base, 0},
        {"250.4 ms", Base, Base + 250.4 / MSecsPerDay, 250},
        {"250.6 ms", Base, Base + 250.6 / MSecsPerDay, 251},
        {"half rounds to even up", 0, Half, 42188},
        {"half rounds to even down", 0, 3 * Half, 126562},
        {"clock stepped back reads positive", Base + 250.4 / MSecsPerDay, Base, 250},
        {"a day and 5 ms", Base, Base + 1 + 5 / MSecsPerDay, 86400005},
        {"24 days fit", 0, 24, 2073600000},
        {"25 days wrap", 0, 25, 2160000000LL - 4294967296LL},
        {"minus a day and a half", 1.5, 0, -86400000 + 43200000},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(MilliSecondsSpan(Case.From, Case.To), Case.Expected) << Case.Name;
}
