#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Object.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// Seekable byte streams: the payload of a binary message. A stream has a size, a position, a
/// seek from the start, read and write. Streams are used by one thread at a time.

namespace linkwell {

/// The stream interface: a size, a position, a seek from the start, read and write.
class TStream : public TObject {
public:
    /// The number of bytes in the stream.
    virtual int64_t Size() const = 0;
    /// The position of the next read or write, in bytes from the start.
    virtual int64_t Position() const = 0;
    /// Moves the position to Offset bytes from the start; Offset may lie beyond the end
    /// (a later write then extends the stream). Negative offsets raise EReadError.
    virtual void Seek(int64_t Offset) = 0;
    /// Reads up to Count bytes at the position and advances it; returns the bytes read
    /// (fewer than Count only at the end of the stream).
    virtual std::size_t Read(void* Buffer, std::size_t Count) = 0;
    /// Writes Count bytes at the position and advances it; raises EWriteError when it cannot.
    virtual void Write(const void* Buffer, std::size_t Count) = 0;

    /// The same as Seek(Offset).
    void SetPosition(int64_t Offset) { Seek(Offset); }

    /// Reads exactly Count bytes or raises EReadError.
    void ReadBuffer(void* Buffer, std::size_t Count);
    /// Copies Count bytes from Source's position into this stream at its position, in chunks of
    /// at most ChunkSize bytes. Count 0 copies nothing. Raises EReadError when Source runs short.
    void CopyFrom(TStream& Source, int64_t Count, std::size_t ChunkSize = 1048576);
    /// Copies the whole of Source from its start (Source ends at its end).
    void CopyAllFrom(TStream& Source, std::size_t ChunkSize = 1048576);
};

/// @cond INTERNAL
namespace detail {
/// Storage of at least LargeStorageBytes comes straight from the system, aligned to and advised
/// for the system's large (2 MiB) pages; see TUninitializedAllocator.
inline constexpr std::size_t LargeStorageBytes = std::size_t{4} << 20;
/// Bytes mapped for large storage; raises std::bad_alloc when the system has none.
void* AllocateLarge(std::size_t Bytes);
/// Gives back what AllocateLarge returned for the same Bytes.
void FreeLarge(void* Where, std::size_t Bytes) noexcept;
} // namespace detail
/// @endcond

/// An allocator that leaves the bytes of new room unset instead of zeroing them: TMemoryStream grows
/// its storage just before bytes are written into it (an append, a receive straight into it), and
/// zeroing first would write every byte twice. The stream writes zeros itself where it promises
/// them (SetSize, a gap before the position).
///
/// Storage of 4 MiB and more is mapped on its own and marked for transparent large pages, where
/// the system offers them: filling it and handing it to the kernel (a send, a receive into it)
/// then costs one fault per 2 MiB instead of one per 4 KiB page, which on virtual machines with
/// costly page faults is most of the time a large transfer takes. Up to one large page beyond
/// the bytes in use may be resident.
template <class T>
class TUninitializedAllocator : public std::allocator<T> {
public:
    /// The same allocator for another element type.
    template <class U>
    struct rebind {
        using other = TUninitializedAllocator<U>; ///< The allocator for U.
    };
    using std::allocator<T>::allocator;

    /// Room for Count elements (large storage mapped on its own, see the class comment).
    T* allocate(std::size_t Count) {
        if (Count > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        const std::size_t Bytes = Count * sizeof(T);
        if (Bytes >= detail::LargeStorageBytes && alignof(T) <= 4096)
            return static_cast<T*>(detail::AllocateLarge(Bytes));
        return std::allocator<T>::allocate(Count);
    }
    /// Gives back what allocate(Count) returned.
    void deallocate(T* Where, std::size_t Count) noexcept {
        if (Count * sizeof(T) >= detail::LargeStorageBytes && alignof(T) <= 4096)
            detail::FreeLarge(Where, Count * sizeof(T));
        else
            std::allocator<T>::deallocate(Where, Count);
    }

    /// Default-initialises (for bytes: leaves them unset) instead of value-initialising.
    template <class U>
    void construct(U* Where) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(Where)) U;
    }
    /// Constructs from arguments as std::allocator does.
    template <class U, class... TArgs>
    void construct(U* Where, TArgs&&... Args) {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), Where,
                                                            std::forward<TArgs>(Args)...);
    }
};

/// Bytes whose new room is left unset (see TUninitializedAllocator).
using TByteVector = std::vector<uint8_t, TUninitializedAllocator<uint8_t>>;

/// A growable stream in memory.
class TMemoryStream : public TStream {
public:
    int64_t Size() const override { return static_cast<int64_t>(FBytes.size()); }
    int64_t Position() const override { return FPosition; }
    void Seek(int64_t Offset) override;
    std::size_t Read(void* Buffer, std::size_t Count) override;
    void Write(const void* Buffer, std::size_t Count) override;

    /// Direct access to the bytes; valid until the next write.
    const uint8_t* Memory() const { return FBytes.data(); }
    /// The bytes themselves; valid until the next write.
    const TByteVector& Bytes() const { return FBytes; }
    /// Hands the bytes over and leaves the stream empty.
    TByteVector TakeBytes();
    /// Empties the stream and moves the position to 0.
    void Clear();
    /// Bytes beyond a new, smaller size are dropped; a larger size appends zero bytes.
    void SetSize(int64_t NewSize);
    /// Reserves capacity without changing the size (a hint for known totals).
    void Reserve(int64_t Capacity);
    /// Gives back the capacity beyond the size (bytes and position stay); the storage stays as
    /// it is when smaller storage cannot be had.
    void ShrinkToFit();

    /// Appends at most Count bytes that Produce(Destination, Count) writes straight into the
    /// stream's storage, with no zero-fill and no buffer in between, and returns how many it
    /// wrote; the stream must be positioned at its end, and the position moves to the new end.
    /// Room for Count bytes is made first, so Count should be a bounded piece. When Produce raises,
    /// the stream is left as it was.
    template <class TProduce>
    std::size_t AppendInPlace(std::size_t Count, TProduce&& Produce) {
        if (static_cast<std::size_t>(FPosition) != FBytes.size())
            throw EWriteError("In-place append needs the stream positioned at its end.");
        const std::size_t Before = FBytes.size();
        FBytes.resize(Before + Count); ///< new room left unset (see TUninitializedAllocator)
        PrepareRoom(Before, Count);
        std::size_t Written = 0;
        try {
            Written = std::min<std::size_t>(Produce(FBytes.data() + Before, Count), Count);
        } catch (...) {
            FBytes.resize(Before);
            throw;
        }
        FBytes.resize(Before + Written);
        FPosition = static_cast<int64_t>(Before + Written);
        return Written;
    }

private:
    void PrepareRoom(std::size_t From, std::size_t Count);

    TByteVector FBytes;
    int64_t FPosition = 0;
    uintptr_t FPreparedBase = 0;  ///< the storage PrepareRoom last worked on
    std::size_t FPreparedEnd = 0; ///< the end of the room it made resident there
};

/// How TFileStream opens its file.
enum class TFileOpenMode : uint8_t {
    CreateNew,     // create (or truncate) the file; read and write; others may read, not write
    OpenReadWrite, // open an existing file; read and write; others may read and write
    OpenReadOnly,  // open an existing file; read only; others may read and write
};

/// A stream on a file. Sharing uses advisory flock locks, seen by streams of this process and of
/// other processes alike: CreateNew holds an exclusive lock for its life, OpenReadWrite a shared
/// one, OpenReadOnly none. So a CreateNew stream lets others read but not write (a later
/// OpenReadWrite fails with EFOpenError, a second CreateNew with EFCreateError and the file is left
/// untouched), read-write streams share with each other, and readers are never refused.
/// On Windows the same table is kept through the file's sharing modes, which the system enforces
/// for every program; there the name (UTF-8, as everywhere) is opened through the wide API, and a
/// name Windows would read as another file's is refused (see docs/windows.md).
class TFileStream : public TStream {
public:
    /// Raises EFCreateError (CreateNew) or EFOpenError (the other modes) with the full path in
    /// double quotes and the system's reason.
    TFileStream(const std::string& FileName, TFileOpenMode Mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Size() const override;
    int64_t Position() const override { return FPosition; }
    void Seek(int64_t Offset) override;
    std::size_t Read(void* Buffer, std::size_t Count) override;
    void Write(const void* Buffer, std::size_t Count) override;

    /// Cuts the file to NewSize bytes (a larger size appends zero bytes); the position stays.
    /// Raises EWriteError when it cannot (a stream open for reading only, a negative size).
    void SetSize(int64_t NewSize);
    /// The file name the stream was opened with.
    const std::string& FileName() const { return FFileName; }
    /// True when the stream was opened for reading only.
    bool ReadOnly() const { return FMode == TFileOpenMode::OpenReadOnly; }

private:
    std::string FFileName;
    TFileOpenMode FMode;
#ifdef _WIN32
    void* FHandle = nullptr; ///< the file's HANDLE
#else
    int FHandle = -1;
#endif
    int64_t FPosition = 0;
};

/// Whether Path names an existing regular file (symbolic links followed; a directory is not one).
bool FileExists(const std::string& Path);
/// The absolute form of Path (relative paths are taken from the current directory), without
/// resolving symbolic links; used in error messages.
std::string ExpandFileName(const std::string& Path);

} // namespace linkwell

LINKWELL_PUBLIC_END
