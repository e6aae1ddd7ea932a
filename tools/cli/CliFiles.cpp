/*
 * Implements the same three file operations twice, once on the Win32 wide API and once on POSIX
 * calls, with the platform chosen at build time. Callers can compare two identities taken at
 * different times to see whether a file was replaced or changed. Identities hold platform-specific
 * values.
 */
#include "cli/CliFiles.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>

#include "cli/CliConsole.h"
#else
#include <sys/stat.h>
#include <unistd.h>

#include "PosixCalls.h"
#endif

namespace linkwell::cli {

#ifdef _WIN32

bool IdentifyRegularFile(const std::string& Path, TFileIdentity& Identity) {
    // Opened for no access at all, sharing everything: only its attributes are read.
    const HANDLE File = ::CreateFileW(WideText(Path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION Info{};
    // The type check turns away devices that open by name, such as NUL.
    const bool Read = ::GetFileInformationByHandle(File, &Info) != 0 && ::GetFileType(File) == FILE_TYPE_DISK;
    ::CloseHandle(File);
    if (!Read || (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    Identity.Device = Info.dwVolumeSerialNumber;
    // Windows splits 64-bit values into halves: high 1 and low 2 give 4294967298. The cast must
    // come before the shift, which would otherwise be done in 32 bits.
    Identity.Index = (static_cast<uint64_t>(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow;
    Identity.Size = (static_cast<uint64_t>(Info.nFileSizeHigh) << 32) | Info.nFileSizeLow;
    Identity.Modified = static_cast<int64_t>((static_cast<uint64_t>(Info.ftLastWriteTime.dwHighDateTime) << 32) |
                                             Info.ftLastWriteTime.dwLowDateTime);
    return true;
}

std::string FileNameOf(const std::string& Path) {
    // Going through char8_t makes the path read the bytes as UTF-8; plain char would be taken in
    // the ANSI code page. A path ending in a separator gives an empty name.
    const std::u8string Name = std::filesystem::path(std::u8string(Path.begin(), Path.end())).filename().u8string();
    return std::string(Name.begin(), Name.end());
}

bool RemoveFile(const std::string& Path) {
    return ::DeleteFileW(WideText(Path).c_str()) != 0;
}

#else

bool IdentifyRegularFile(const std::string& Path, TFileIdentity& Identity) {
    struct stat Info {};
    // stat follows symbolic links, so a link to a regular file is accepted and identified as its
    // target.
    if (::stat(Path.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode))
        return false;
    Identity.Device = static_cast<uint64_t>(Info.st_dev);
    Identity.Index = static_cast<uint64_t>(Info.st_ino);
    Identity.Size = static_cast<uint64_t>(Info.st_size);
    Identity.Modified = posix::ModifiedNanoseconds(Info);
    return true;
}

std::string FileNameOf(const std::string& Path) {
    return std::filesystem::path(Path).filename().string();
}

bool RemoveFile(const std::string& Path) {
    // Unlike the lookup above, unlink does not follow a link: it removes the link and leaves the
    // target.
    return ::unlink(Path.c_str()) == 0;
}

#endif

} // namespace linkwell::cli
