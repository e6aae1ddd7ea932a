#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Stream.h"
#include "support/TempDir.h"

using namespace linkwell;
using linkwell::test::TTempDir;

namespace {

std::string ReadAll(TStream& Stream) {
    Stream.Seek(0);
    std::string Bytes(static_cast<std::size_t>(Stream.Size()), '\0');
    Stream.ReadBuffer(Bytes.data(), Bytes.size());
    return Bytes;
}

void WriteText(TStream& Stream, const std::string& Text) {
    Stream.Write(Text.data(), Text.size());
}

// The message of a file or folder that does not exist. POSIX words the reason as strerror does;
// Windows in the system's language (and Wine otherwise than Windows), so there the form is
// checked: the full path in quotes, then a reason that ends the sentence.
void ExpectMissingFileMessage(const std::string& Message, const std::string& What, const std::string& Path) {
#ifdef _WIN32
    const std::string Head = What + " \"" + Path + "\". ";
    ASSERT_GT(Message.size(), Head.size() + 1) << Message;
    EXPECT_EQ(Message.substr(0, Head.size()), Head);
    EXPECT_EQ(Message.back(), '.') << Message;
#else
    EXPECT_EQ(Message, What + " \"" + Path + "\". No such file or directory.");
#endif
}

} // namespace

TEST(MemoryStream, ReadWriteSeekAndGrowth) {
    TMemoryStream Stream;
    WriteText(Stream, "hello");
    EXPECT_EQ(Stream.Size(), 5);
    EXPECT_EQ(Stream.Position(), 5);

    Stream.Seek(1);
    WriteText(Stream, "EL");
    EXPECT_EQ(ReadAll(Stream), "hELlo");

    // Writing past the end fills the gap with zeros.
    Stream.Seek(7);
    WriteText(Stream, "!");
    EXPECT_EQ(ReadAll(Stream), std::string("hELlo\0\0!", 8));

    // A write across the end overwrites the tail and appends the rest.
    Stream.Seek(6);
    WriteText(Stream, "xyz");
    EXPECT_EQ(Stream.Position(), 9);
    EXPECT_EQ(ReadAll(Stream), std::string("hELlo\0xyz", 9));

    // Reading at or past the end yields nothing; ReadBuffer insists on every byte.
    char Buffer[4];
    Stream.Seek(9);
    EXPECT_EQ(Stream.Read(Buffer, sizeof Buffer), 0u);
    Stream.Seek(7);
    EXPECT_EQ(Stream.Read(Buffer, sizeof Buffer), 2u);
    Stream.Seek(7);
    EXPECT_THROW(Stream.ReadBuffer(Buffer, 3), EReadError);
    EXPECT_THROW(Stream.Seek(-1), EReadError);

    Stream.SetSize(2);
    EXPECT_EQ(Stream.Position(), 2);
    EXPECT_EQ(ReadAll(Stream), "hE");
}

// The storage does not zero new room by itself; the promised zeros must still be there where old
// bytes sit in the kept capacity, and an in-place append keeps only what its producer wrote.
TEST(MemoryStream, GrowthZeroesOldBytesAndInPlaceAppendsKeepOnlyWhatWasWritten) {
    TMemoryStream Stream;
    WriteText(Stream, "abcdef");
    Stream.SetSize(2);
    Stream.SetSize(4);
    EXPECT_EQ(ReadAll(Stream), std::string("ab\0\0", 4));
    Stream.SetSize(2);
    Stream.Seek(5);
    WriteText(Stream, "!");
    EXPECT_EQ(ReadAll(Stream), std::string("ab\0\0\0!", 6));

    // Room for 8, the producer writes 3: size and position end after the 3.
    const auto Produce = [](uint8_t* Room, std::size_t Count) {
        EXPECT_EQ(Count, 8u);
        std::memcpy(Room, "xyz", 3);
        return std::size_t{3};
    };
    EXPECT_EQ(Stream.AppendInPlace(8, Produce), 3u);
    EXPECT_EQ(Stream.Position(), 9);
    EXPECT_EQ(ReadAll(Stream), std::string("ab\0\0\0!xyz", 9));

    // A producer that raises leaves the stream as it was; so does an append away from the end.
    EXPECT_THROW(Stream.AppendInPlace(4, [](uint8_t*, std::size_t) -> std::size_t { throw EReadError("cut"); }),
                 EReadError);
    EXPECT_EQ(Stream.Size(), 9);
    EXPECT_EQ(Stream.Position(), 9);
    Stream.Seek(1);
    EXPECT_THROW(Stream.AppendInPlace(4, Produce), EWriteError);
    EXPECT_EQ(ReadAll(Stream), std::string("ab\0\0\0!xyz", 9));
}

// Storage of 4 MiB and more is mapped on its own (on a large-page boundary); the bytes must come
// through every move between small and large storage intact, and the promised zeros must be there.
TEST(MemoryStream, LargeStorageKeepsEveryByteAcrossGrowthAndShrinking) {
    const std::size_t Large = detail::LargeStorageBytes + 12345; // not a multiple of any page
    std::string Pattern(Large, '\0');
    for (std::size_t I = 0; I < Pattern.size(); ++I)
        Pattern[I] = static_cast<char>(I * 131 + I / 4096);

    TMemoryStream Stream;
    for (std::size_t Done = 0; Done < Large; Done += 65536) // grows from small into large storage
        Stream.Write(Pattern.data() + Done, std::min<std::size_t>(65536, Large - Done));
    ASSERT_GE(Stream.Bytes().capacity(), detail::LargeStorageBytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Stream.Memory()) % (std::size_t{2} << 20), 0u);
    EXPECT_EQ(ReadAll(Stream), Pattern);

    // A gap beyond the end of large storage reads as zeros; an in-place append lands after it.
    Stream.SetSize(static_cast<int64_t>(Large) + 3);
    Stream.Seek(Stream.Size());
    EXPECT_EQ(Stream.AppendInPlace(2, [](uint8_t* Room, std::size_t) {
        std::memcpy(Room, "ok", 2);
        return std::size_t{2};
    }), 2u);
    EXPECT_EQ(ReadAll(Stream), Pattern + std::string("\0\0\0ok", 5));

    // Handed over whole; the stream starts again small and can grow large again.
    TByteVector Taken = Stream.TakeBytes();
    EXPECT_EQ(std::string(Taken.begin(), Taken.begin() + static_cast<std::ptrdiff_t>(Large)), Pattern);
    EXPECT_EQ(Stream.Size(), 0);
    Stream.Reserve(static_cast<int64_t>(2 * Large));
    WriteText(Stream, "tail");
    EXPECT_EQ(ReadAll(Stream), "tail");
    Stream.Clear();
    EXPECT_EQ(Stream.Bytes().capacity(), 0u);
}

TEST(MemoryStream, CopyAllFromRewindsSourceAndCopiesInChunks) {
    TMemoryStream Source;
    WriteText(Source, "0123456789");
    Source.Seek(4);

    TMemoryStream Target;
    WriteText(Target, "ab");
    Target.CopyAllFrom(Source, 3); // chunks of 3, 3, 3 and 1 bytes
    EXPECT_EQ(Source.Position(), 10);
    EXPECT_EQ(Target.Position(), 12);
    EXPECT_EQ(ReadAll(Target), "ab0123456789");

    // A partial copy that asks for more than the source holds fails.
    Source.Seek(8);
    TMemoryStream Short;
    EXPECT_THROW(Short.CopyFrom(Source, 5), EReadError);
}

class FileStreamTest : public ::testing::Test {
protected:
    TTempDir Dir;
};

TEST_F(FileStreamTest, OpenModesKeepOrReplaceContent) {
    const std::string Path = Dir.File("data.bin");
    {
        TFileStream Created(Path, TFileOpenMode::CreateNew);
        EXPECT_EQ(Created.Size(), 0);
        WriteText(Created, "abcdef");
        EXPECT_EQ(ReadAll(Created), "abcdef");
    }
    {
        TFileStream ReadWrite(Path, TFileOpenMode::OpenReadWrite);
        EXPECT_EQ(ReadWrite.Position(), 0);
        EXPECT_EQ(ReadWrite.Size(), 6);
        ReadWrite.Seek(2);
        WriteText(ReadWrite, "XY");
    }
    EXPECT_EQ(TTempDir::ReadFile(Path), "abXYef");
    {
        TFileStream ReadOnly(Path, TFileOpenMode::OpenReadOnly);
        EXPECT_TRUE(ReadOnly.ReadOnly());
        EXPECT_EQ(ReadAll(ReadOnly), "abXYef");
        ReadOnly.Seek(0);
        EXPECT_THROW(WriteText(ReadOnly, "zz"), EWriteError);
    }
    EXPECT_EQ(TTempDir::ReadFile(Path), "abXYef");
    {
        TFileStream Replaced(Path, TFileOpenMode::CreateNew);
        EXPECT_EQ(Replaced.Size(), 0);
    }
    EXPECT_EQ(TTempDir::ReadFile(Path), "");
}

TEST_F(FileStreamTest, ErrorsNameTheFullPathAndTheReason) {
    const std::string Missing = Dir.File("missing.bin");
    try {
        TFileStream Stream(Missing, TFileOpenMode::OpenReadOnly);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& Error) {
        ExpectMissingFileMessage(Error.what(), "Cannot open file", Missing);
    }
    EXPECT_THROW(TFileStream(Missing, TFileOpenMode::OpenReadWrite), EFOpenError);

    const std::string NoDirectory = Dir.File("nodir/file.bin");
    try {
        TFileStream Stream(NoDirectory, TFileOpenMode::CreateNew);
        FAIL() << "created a file in a missing directory";
    } catch (const EFCreateError& Error) {
        ExpectMissingFileMessage(Error.what(), "Cannot create file", NoDirectory);
    }

    // A relative name is reported by its full path.
    const auto Previous = std::filesystem::current_path();
    std::filesystem::current_path(Dir.Path());
    try {
        TFileStream Stream("./relative.bin", TFileOpenMode::OpenReadOnly);
        ADD_FAILURE() << "opened a missing file";
    } catch (const EFOpenError& Error) {
        EXPECT_NE(std::string(Error.what()).find("\"" + Dir.File("relative.bin") + "\""), std::string::npos)
            << Error.what();
    }
    std::filesystem::current_path(Previous);

    // A directory is not a file in any mode.
    EXPECT_THROW(TFileStream(Dir.Path(), TFileOpenMode::OpenReadOnly), EFOpenError);
    EXPECT_THROW(TFileStream(Dir.Path(), TFileOpenMode::CreateNew), EFCreateError);
}

// A file held by one stream, opened by a second one: who may join.
struct TSharingCase {
    TFileOpenMode Holder;
    TFileOpenMode Second;
    bool Allowed;
};

class FileSharingTest : public ::testing::TestWithParam<TSharingCase> {
protected:
    TTempDir Dir;
};

TEST_P(FileSharingTest, SecondOpenFollowsTheShareTable) {
    const auto& Case = GetParam();
    const std::string Path = Dir.WriteFile("shared.bin", "content");
    TFileStream Holder(Path, Case.Holder);
    if (Case.Holder == TFileOpenMode::CreateNew)
        WriteText(Holder, "written");

    std::unique_ptr<TFileStream> Second;
    if (Case.Allowed) {
        ASSERT_NO_THROW(Second = std::make_unique<TFileStream>(Path, Case.Second));
        if (Case.Holder == TFileOpenMode::CreateNew) { // a reader sees what the writer wrote
            EXPECT_EQ(ReadAll(*Second), "written");
        }
    } else if (Case.Second == TFileOpenMode::CreateNew) {
        EXPECT_THROW(TFileStream(Path, Case.Second), EFCreateError);
        Holder.Seek(0);
        std::string Kept(7, '\0');
        Holder.ReadBuffer(Kept.data(), Kept.size()); // a refused create leaves the file as it was
        EXPECT_EQ(Kept, Case.Holder == TFileOpenMode::CreateNew ? "written" : "content");
    } else {
        EXPECT_THROW(TFileStream(Path, Case.Second), EFOpenError);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileSharingTest,
    ::testing::Values(TSharingCase{TFileOpenMode::CreateNew, TFileOpenMode::OpenReadOnly, true},
                      TSharingCase{TFileOpenMode::CreateNew, TFileOpenMode::OpenReadWrite, false},
                      TSharingCase{TFileOpenMode::CreateNew, TFileOpenMode::CreateNew, false},
                      TSharingCase{TFileOpenMode::OpenReadWrite, TFileOpenMode::OpenReadWrite, true},
                      TSharingCase{TFileOpenMode::OpenReadWrite, TFileOpenMode::OpenReadOnly, true},
                      TSharingCase{TFileOpenMode::OpenReadWrite, TFileOpenMode::CreateNew, false},
                      TSharingCase{TFileOpenMode::OpenReadOnly, TFileOpenMode::OpenReadOnly, true},
                      TSharingCase{TFileOpenMode::OpenReadOnly, TFileOpenMode::OpenReadWrite, true},
                      TSharingCase{TFileOpenMode::OpenReadOnly, TFileOpenMode::CreateNew, true}));

TEST_F(FileStreamTest, LockIsReleasedWithTheStream) {
    const std::string Path = Dir.File("released.bin");
    std::optional<TFileStream> Writer(std::in_place, Path, TFileOpenMode::CreateNew);
    EXPECT_THROW(TFileStream(Path, TFileOpenMode::OpenReadWrite), EFOpenError);
    Writer.reset();
    EXPECT_NO_THROW(TFileStream(Path, TFileOpenMode::OpenReadWrite));
}

TEST_F(FileStreamTest, FileExistsFollowsLinksAndRejectsDirectories) {
    const std::string Regular = Dir.WriteFile("regular.bin", "x");
#ifndef _WIN32 // symbolic links need a privilege on Windows
    const std::string Link = Dir.File("link");
    const std::string Dangling = Dir.File("dangling");
    ASSERT_EQ(::symlink(Regular.c_str(), Link.c_str()), 0);
    ASSERT_EQ(::symlink(Dir.File("nowhere").c_str(), Dangling.c_str()), 0);
    EXPECT_TRUE(FileExists(Link));
    EXPECT_FALSE(FileExists(Dangling));
#endif

    EXPECT_TRUE(FileExists(Regular));
    EXPECT_FALSE(FileExists(Dir.Path()));
    EXPECT_FALSE(FileExists(Dir.File("missing")));
    EXPECT_FALSE(FileExists(""));
}

// Names are UTF-8 text on every platform: the file made under a name with characters from
// several scripts and outside the Basic Multilingual Plane is the file of that name for the
// system (listed by it, readable through it), and every mode and FileExists finds it again.
TEST_F(FileStreamTest, NonAsciiNamesNameTheSameFileEverywhere) {
    const std::vector<std::string> Names = {
        "caf\xC3\xA9 cr\xC3\xA8me.txt",                                              // Latin-1 range
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.bin",                      // Cyrillic
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", // CJK and Hangul
        "\xF0\x9F\x98\x80 smile \xF0\x9D\x84\x9E.dat", // outside the BMP (surrogate pairs in UTF-16)
    };
    for (const std::string& Name : Names) {
        SCOPED_TRACE(Name);
        const std::string Path = Dir.File(Name);
        {
            TFileStream Created(Path, TFileOpenMode::CreateNew);
            WriteText(Created, "payload " + Name);
        }
        EXPECT_TRUE(FileExists(Path));
        EXPECT_EQ(TTempDir::ReadFile(Path), "payload " + Name);
        {
            TFileStream ReadWrite(Path, TFileOpenMode::OpenReadWrite);
            ReadWrite.Seek(ReadWrite.Size());
            WriteText(ReadWrite, "!");
        }
        TFileStream ReadOnly(Path, TFileOpenMode::OpenReadOnly);
        EXPECT_EQ(ReadAll(ReadOnly), "payload " + Name + "!");
        EXPECT_EQ(ReadOnly.FileName(), Path);
    }
    // The system lists exactly these names, so none was stored under a mangled one.
    std::vector<std::string> Listed;
    for (const auto& Entry : std::filesystem::directory_iterator(test::Utf8Path(Dir.Path()))) {
        const std::u8string Name = Entry.path().filename().u8string();
        Listed.emplace_back(Name.begin(), Name.end());
    }
    std::sort(Listed.begin(), Listed.end());
    std::vector<std::string> Expected = Names;
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(Listed, Expected);

    // An error message quotes the name as it was given.
    const std::string Missing = Dir.File("\xC3\xBC"
                                         "brig \xE2\x82\xAC.bin");
    try {
        TFileStream Stream(Missing, TFileOpenMode::OpenReadOnly);
        ADD_FAILURE() << "opened a missing file";
    } catch (const EFOpenError& Error) {
        ExpectMissingFileMessage(Error.what(), "Cannot open file", Missing);
    }
}

#ifdef _WIN32
// What only Windows refuses or allows: a name that is not UTF-8 cannot name any file there (it
// would name another one after a lossy conversion), nor one that Windows reads as another file's
// (trailing dots and spaces dropped, a colon naming a hidden stream); devices open like files but
// are none; and a path longer than MAX_PATH, given whole or relative to a deep folder, is still a
// path.
TEST_F(FileStreamTest, WindowsNamesThatAreNotFiles) {
    const std::string Plain = Dir.WriteFile("plain.txt", "kept");
    struct TCase {
        std::string Name;
        TFileOpenMode Mode;
        const char* Reason;
    };
    const char* const Lossy =
        "Windows drops the dots and spaces at the end of a name, so the name would be another file's.";
    const char* const HiddenStream = "A colon in a file name names a hidden stream of another file on Windows.";
    const TCase Cases[] = {
        {Dir.File("bad \xFF byte.bin"), TFileOpenMode::CreateNew, "The file name is not valid UTF-8 text."},
        {Dir.File("cut \xE2\x82.bin"), TFileOpenMode::OpenReadOnly, "The file name is not valid UTF-8 text."},
        {"NUL", TFileOpenMode::OpenReadWrite, "Not a regular file."},
        {Dir.File("plain.txt."), TFileOpenMode::CreateNew, Lossy},
        {Dir.File("plain.txt "), TFileOpenMode::OpenReadWrite, Lossy},
        {Dir.File("sub. \\plain.txt"), TFileOpenMode::OpenReadOnly, Lossy},
        {Dir.File("plain.txt:hidden"), TFileOpenMode::CreateNew, HiddenStream},
        {Dir.File("plain.txt::$DATA"), TFileOpenMode::OpenReadOnly, HiddenStream},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        try {
            TFileStream Stream(Case.Name, Case.Mode);
            ADD_FAILURE() << "opened " << Case.Name;
        } catch (const ELinkwellError& Error) {
            const std::string Message = Error.what();
            EXPECT_EQ(Case.Mode == TFileOpenMode::CreateNew, dynamic_cast<const EFCreateError*>(&Error) != nullptr);
            ASSERT_GE(Message.size(), std::strlen(Case.Reason));
            EXPECT_EQ(Message.substr(Message.size() - std::strlen(Case.Reason)), Case.Reason) << Message;
        }
    }
    EXPECT_FALSE(FileExists(Dir.File("bad \xFF byte.bin")));
    EXPECT_FALSE(FileExists(Dir.File("plain.txt.")));
    EXPECT_TRUE(FileExists(Plain));
    EXPECT_EQ(TTempDir::ReadFile(Plain), "kept"); // no refused create reached it

    std::string Deep = Dir.Path();
    for (int Level = 0; Level < 6; ++Level) {
        Deep += "\\" + std::string(50, static_cast<char>('a' + Level));
        std::filesystem::create_directory(test::Utf8Path(Deep));
    }
    const std::string Long = Deep + "\\\xC3\xA9t\xC3\xA9.bin";
    ASSERT_GT(Long.size(), 300u);
    {
        TFileStream Created(Long, TFileOpenMode::CreateNew);
        WriteText(Created, "deep");
    }
    EXPECT_TRUE(FileExists(Long));
    TFileStream ReadOnly(Long, TFileOpenMode::OpenReadOnly);
    EXPECT_EQ(ReadAll(ReadOnly), "deep");

    // A short relative name inside the deep folder is long once made whole.
    const auto Previous = std::filesystem::current_path();
    std::filesystem::current_path(test::Utf8Path(Deep));
    {
        TFileStream Relative("relative.bin", TFileOpenMode::CreateNew);
        WriteText(Relative, "near");
    }
    std::filesystem::current_path(Previous);
    EXPECT_EQ(TTempDir::ReadFile(Deep + "\\relative.bin"), "near");
}
#endif
