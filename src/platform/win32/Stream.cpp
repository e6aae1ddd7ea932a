// The Windows parts of the streams: large storage from VirtualAlloc, and TFileStream on a file
// handle opened through the wide API by a UTF-8 name. The portable parts are in ../Stream.cpp.

#include "linkwell/platform/Stream.h"

#include <windows.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "linkwell/platform/Errors.h"
#include "platform/LargeStorage.h"
#include "platform/StreamSystem.h"
#include "platform/win32/Win32.h"

namespace linkwell {

namespace detail {

namespace {
constexpr std::size_t LargePage = std::size_t{2} << 20;
} // namespace

std::size_t SystemPageSize() {
    static const std::size_t PageSize = [] {
        SYSTEM_INFO Info{};
        ::GetSystemInfo(&Info);
        return static_cast<std::size_t>(Info.dwPageSize);
    }();
    return PageSize;
}

// Address room a large page more than asked for is reserved, and the storage committed from the
// first large page boundary in it, as on POSIX (large pages themselves need a privilege on
// Windows that applications do not hold, so the pages are ordinary ones). Only the committed
// part counts against the limit; the reservation is given back whole by FreeLarge.
void* AllocateLarge(std::size_t Bytes) {
    const std::size_t Length = MappedBytes(Bytes);
    if (Length > SIZE_MAX - LargePage)
        throw std::bad_alloc();
    CountLargeStorage(Length);
    void* Reserved = ::VirtualAlloc(nullptr, Length + LargePage, MEM_RESERVE, PAGE_NOACCESS);
    void* Storage = nullptr;
    if (Reserved != nullptr) {
        const auto Base = reinterpret_cast<uintptr_t>(Reserved);
        const uintptr_t Start = (Base + LargePage - 1) / LargePage * LargePage;
        Storage = ::VirtualAlloc(reinterpret_cast<void*>(Start), Length, MEM_COMMIT, PAGE_READWRITE);
        if (Storage == nullptr)
            ::VirtualFree(Reserved, 0, MEM_RELEASE);
    }
    if (Storage == nullptr) {
        UncountLargeStorage(Length);
        throw std::bad_alloc();
    }
    return Storage;
}

void FreeLarge(void* Where, std::size_t Bytes) noexcept {
    if (Where != nullptr) {
        MEMORY_BASIC_INFORMATION Region{};
        if (::VirtualQuery(Where, &Region, sizeof Region) != 0)
            ::VirtualFree(Region.AllocationBase, 0, MEM_RELEASE);
        UncountLargeStorage(MappedBytes(Bytes));
    }
}

} // namespace detail

// Windows has no request that makes fresh anonymous memory resident in one call, so pages are
// made resident as they are first written.
void TMemoryStream::PrepareRoom(std::size_t, std::size_t) {}

namespace {

// The name for CreateFileW, or why a name cannot be one. Windows would read some names as
// another file than the one written, and those are refused rather than opened:
// - a component that ends in a dot or a space ("report.txt." is "report.txt" to Windows);
// - a colon after the drive ("file.txt:x" is a hidden stream of file.txt).
// A name whose full form reaches MAX_PATH gets the \\?\ prefix (after GetFullPathNameW has
// normalised it, which the prefix turns off), so a long path is still a path. A name already in
// the \\?\ form is taken as it is.
struct TApiName {
    std::wstring Name;
    const char* Refused = nullptr;
};

TApiName ApiName(const std::string& FileName) {
    const std::optional<std::wstring> Wide = win32::WideFromUtf8(FileName);
    if (!Wide)
        return {{}, "The file name is not valid UTF-8 text"};
    if (Wide->rfind(L"\\\\?\\", 0) == 0)
        return {*Wide};
    const bool Drive = Wide->size() >= 2 && (*Wide)[1] == L':' &&
                       (((*Wide)[0] >= L'A' && (*Wide)[0] <= L'Z') || ((*Wide)[0] >= L'a' && (*Wide)[0] <= L'z'));
    std::size_t Start = Drive ? 2 : 0;
    while (Start <= Wide->size()) {
        std::size_t End = Wide->find_first_of(L"\\/", Start);
        if (End == std::wstring::npos)
            End = Wide->size();
        const std::wstring_view Part(Wide->data() + Start, End - Start);
        if (Part.find(L':') != std::wstring_view::npos)
            return {{}, "A colon in a file name names a hidden stream of another file on Windows"};
        if (!Part.empty() && Part != L"." && Part != L".." && (Part.back() == L'.' || Part.back() == L' '))
            return {{}, "Windows drops the dots and spaces at the end of a name, so the name would be another file's"};
        Start = End + 1;
    }
    const DWORD Needed = ::GetFullPathNameW(Wide->c_str(), 0, nullptr, nullptr);
    if (Needed == 0)
        return {*Wide}; // CreateFileW tells what is wrong with it
    std::wstring Full(Needed, L'\0');
    const DWORD Length = ::GetFullPathNameW(Wide->c_str(), Needed, Full.data(), nullptr);
    if (Length == 0 || Length >= Needed)
        return {*Wide};
    Full.resize(Length);
    // Less than MAX_PATH with room for a file name of 8.3 inside a folder (the folder limit).
    if (Full.size() < MAX_PATH - 12)
        return {*Wide};
    if (Full.rfind(L"\\\\", 0) == 0) // \\server\share\... becomes \\?\UNC\server\share\...
        return {L"\\\\?\\UNC\\" + Full.substr(2)};
    return {L"\\\\?\\" + Full};
}

HANDLE Handle(void* Value) {
    return static_cast<HANDLE>(Value);
}

OVERLAPPED At(int64_t Offset) {
    OVERLAPPED Where{};
    Where.Offset = static_cast<DWORD>(static_cast<uint64_t>(Offset) & 0xFFFFFFFFu);
    Where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(Offset) >> 32);
    return Where;
}

// ReadFile and WriteFile move at most a DWORD of bytes a call; a smaller step keeps each call short.
constexpr std::size_t LargestStep = std::size_t{1} << 30;

const char* const InUseReason = "The file is in use by another stream that does not allow writing";

} // namespace

// ---------------------------------------------------------------------------------------------
// TFileStream
//
// The sharing rules are the file's sharing modes, which the system enforces for every open
// handle of every process (not only for streams of this library):
// - CreateNew opens for reading and writing and shares reading only: no other writer may open
//   the file while it is held, and it cannot be opened while another handle writes;
// - OpenReadWrite opens for reading and writing and shares both, so read-write streams share,
//   but not with a CreateNew stream;
// - OpenReadOnly opens for reading and shares both, so readers are never refused by a stream
//   nor refuse one.
// Every mode also shares deletion and renaming, as POSIX allows them on open files. CreateNew
// opens an existing file without truncating it and truncates only once the open has succeeded,
// so a refused create never destroys the content that another stream is writing.

TFileStream::TFileStream(const std::string& FileName, TFileOpenMode Mode) : FFileName(FileName), FMode(Mode) {
    const TApiName Api = ApiName(FileName);
    if (Api.Refused != nullptr)
        detail::RaiseOpenError(Mode, FileName, Api.Refused);
    const std::wstring* Name = &Api.Name;
    DWORD Access = GENERIC_READ | GENERIC_WRITE;
    DWORD Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD Disposition = OPEN_EXISTING;
    switch (Mode) {
    case TFileOpenMode::CreateNew:
        Share = FILE_SHARE_READ | FILE_SHARE_DELETE;
        Disposition = OPEN_ALWAYS;
        break;
    case TFileOpenMode::OpenReadWrite:
        break;
    case TFileOpenMode::OpenReadOnly:
        Access = GENERIC_READ;
        break;
    }
    HANDLE File = ::CreateFileW(Name->c_str(), Access, Share, nullptr, Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) {
        const DWORD Error = ::GetLastError();
        if (Error == ERROR_SHARING_VIOLATION)
            detail::RaiseOpenError(Mode, FileName, InUseReason);
        const DWORD Attributes = ::GetFileAttributesW(Name->c_str());
        if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            detail::RaiseOpenError(Mode, FileName, "Is a directory");
        detail::RaiseOpenError(Mode, FileName, win32::SystemErrorText(Error));
    }

    auto Fail = [&](const std::string& Reason) {
        ::CloseHandle(File);
        detail::RaiseOpenError(Mode, FileName, Reason);
    };
    // Devices (NUL, CON, COM1), pipes and consoles open like files; none of them is one.
    if (::GetFileType(File) != FILE_TYPE_DISK)
        Fail("Not a regular file");
    if (Mode == TFileOpenMode::CreateNew) {
        FILE_END_OF_FILE_INFO End{};
        if (!::SetFileInformationByHandle(File, FileEndOfFileInfo, &End, sizeof End))
            Fail(win32::SystemErrorText(::GetLastError()));
    }
    FHandle = File;
}

TFileStream::~TFileStream() {
    if (FHandle != nullptr) {
        HANDLE File = Handle(FHandle);
        FHandle = nullptr;
        ::CloseHandle(File);
    }
}

int64_t TFileStream::Size() const {
    LARGE_INTEGER Size{};
    if (!::GetFileSizeEx(Handle(FHandle), &Size))
        throw EReadError("Cannot read the size of \"" + FFileName + "\". " + win32::SystemErrorText(::GetLastError()));
    return static_cast<int64_t>(Size.QuadPart);
}

std::size_t TFileStream::Read(void* Buffer, std::size_t Count) {
    auto* Target = static_cast<uint8_t*>(Buffer);
    std::size_t Done = 0;
    while (Done < Count) {
        const auto Step = static_cast<DWORD>(std::min(Count - Done, LargestStep));
        OVERLAPPED Where = At(FPosition);
        DWORD Got = 0;
        if (!::ReadFile(Handle(FHandle), Target + Done, Step, &Got, &Where)) {
            const DWORD Error = ::GetLastError();
            if (Error == ERROR_HANDLE_EOF)
                break;
            throw EReadError("Stream read error in \"" + FFileName + "\". " + win32::SystemErrorText(Error));
        }
        if (Got == 0)
            break; // end of file
        Done += Got;
        FPosition += Got;
    }
    return Done;
}

void TFileStream::Write(const void* Buffer, std::size_t Count) {
    if (ReadOnly())
        throw EWriteError("Stream write error: \"" + FFileName + "\" is open for reading only");
    const auto* Source = static_cast<const uint8_t*>(Buffer);
    std::size_t Done = 0;
    while (Done < Count) {
        const auto Step = static_cast<DWORD>(std::min(Count - Done, LargestStep));
        OVERLAPPED Where = At(FPosition);
        DWORD Put = 0;
        if (!::WriteFile(Handle(FHandle), Source + Done, Step, &Put, &Where))
            throw EWriteError("Stream write error in \"" + FFileName + "\". " +
                              win32::SystemErrorText(::GetLastError()));
        if (Put == 0)
            throw EWriteError("Stream write error in \"" + FFileName + "\". No bytes were written");
        Done += Put;
        FPosition += Put;
    }
}

void TFileStream::SetSize(int64_t NewSize) {
    if (ReadOnly())
        throw EWriteError("Stream write error: \"" + FFileName + "\" is open for reading only");
    if (NewSize < 0)
        throw EWriteError("Stream size cannot be negative: " + std::to_string(NewSize));
    FILE_END_OF_FILE_INFO End{};
    End.EndOfFile.QuadPart = NewSize;
    if (!::SetFileInformationByHandle(Handle(FHandle), FileEndOfFileInfo, &End, sizeof End))
        throw EWriteError("Cannot set the size of \"" + FFileName + "\". " + win32::SystemErrorText(::GetLastError()));
}

// ---------------------------------------------------------------------------------------------

bool FileExists(const std::string& Path) {
    const TApiName Api = ApiName(Path);
    if (Path.empty() || Api.Refused != nullptr)
        return false;
    const DWORD Attributes = ::GetFileAttributesW(Api.Name.c_str());
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string ExpandFileName(const std::string& Path) {
    if (Path.empty())
        return Path;
    // Through the wide form: std::filesystem would read a narrow name in the ANSI code page.
    const std::optional<std::wstring> Wide = win32::WideFromUtf8(Path);
    if (!Wide)
        return Path;
    std::error_code Error;
    const std::filesystem::path Absolute = std::filesystem::absolute(std::filesystem::path(*Wide), Error);
    if (Error)
        return Path;
    return win32::Utf8FromWide(Absolute.lexically_normal().native());
}

} // namespace linkwell
