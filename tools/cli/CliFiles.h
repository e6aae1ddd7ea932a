#pragma once

#include <cstdint>
#include <string>

// The few things linkwell-cli asks of the local file system beyond the library's streams, the
// same on POSIX systems and on Windows (where every path is UTF-8 text handed to the wide API).

namespace linkwell::cli {

// What tells whether a local file is still the one it was: its identity (device and inode on
// POSIX systems, volume and file index on Windows), its size and its modification time.
struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Index = 0;
    uint64_t Size = 0;
    int64_t Modified = 0; // nanoseconds (POSIX) or 100 ns ticks (Windows); compared, never shown
    bool operator==(const TFileIdentity&) const = default;
};

// Fills Identity for the regular file at Path; false when there is none (missing, a folder, a
// device).
bool IdentifyRegularFile(const std::string& Path, TFileIdentity& Identity);
// The last component of Path (UTF-8), as the name an upload is announced under.
std::string FileNameOf(const std::string& Path);
// Removes the file at Path; false when it could not be removed.
bool RemoveFile(const std::string& Path);

} // namespace linkwell::cli
