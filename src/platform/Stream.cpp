#include "linkwell/platform/Stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

// Windows maps large storage, prepares room and opens files in win32/Stream.cpp instead of the
// parts of this file that call POSIX.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Older BSDs and macOS spell it MAP_ANON.
#if !defined(MAP_ANONYMOUS) && defined(MAP_ANON)
#define MAP_ANONYMOUS MAP_ANON
#endif

#include "LargeStorage.h"
#include "StreamSystem.h"
#ifndef _WIN32
#include "PosixCalls.h"
#endif
#include "linkwell/platform/Errors.h"

namespace linkwell {

#ifndef _WIN32
namespace detail {

namespace {
constexpr std::size_t LargePage = std::size_t{2} << 20;
} // namespace

std::size_t SystemPageSize() {
    static const auto PageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return PageSize;
}

// Maps a large page more than asked for, trims the head so that the storage starts on a large
// page boundary (the kernel can then back every whole 2 MiB of it with one large page) and the
// tail beyond the storage, and asks for large pages. Without them (switched off, or a kernel that
// does not know the request) the storage is an ordinary mapping.
void* AllocateLarge(std::size_t Bytes) {
    const std::size_t Length = MappedBytes(Bytes);
    if (Length > SIZE_MAX - LargePage)
        throw std::bad_alloc();
    CountLargeStorage(Length);
    void* Mapped = ::mmap(nullptr, Length + LargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Mapped == MAP_FAILED) {
        UncountLargeStorage(Length);
        throw std::bad_alloc();
    }
    const auto Base = reinterpret_cast<uintptr_t>(Mapped);
    const uintptr_t Start = (Base + LargePage - 1) / LargePage * LargePage;
    if (Start > Base)
        ::munmap(Mapped, Start - Base);
    const uintptr_t End = Base + Length + LargePage;
    if (End > Start + Length)
        ::munmap(reinterpret_cast<void*>(Start + Length), End - (Start + Length));
    ::madvise(reinterpret_cast<void*>(Start), Length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(Start);
}

void FreeLarge(void* Where, std::size_t Bytes) noexcept {
    if (Where != nullptr) {
        ::munmap(Where, MappedBytes(Bytes));
        UncountLargeStorage(MappedBytes(Bytes));
    }
}

} // namespace detail

namespace {

std::string SystemReason(int Error) {
    return posix::ErrorText(Error);
}

} // namespace
#endif

namespace detail {

namespace {
std::atomic<std::size_t> GLargeMapped{0};
std::atomic<std::size_t> GLargeLimit{SIZE_MAX};

// Ends the message with the system's reason, as a sentence.
std::string FileErrorMessage(const char* What, const std::string& FileName, const std::string& Reason) {
    std::string Message = What;
    Message += " \"";
    Message += ExpandFileName(FileName);
    Message += "\". ";
    Message += Reason;
    if (!Message.empty() && Message.back() != '.')
        Message += '.';
    return Message;
}
} // namespace

std::size_t MappedBytes(std::size_t Bytes) {
    const std::size_t PageSize = SystemPageSize();
    return (Bytes + PageSize - 1) / PageSize * PageSize;
}

std::size_t LargeStorageMapped() noexcept {
    return GLargeMapped.load(std::memory_order_relaxed);
}

void SetLargeStorageLimit(std::size_t Bytes) noexcept {
    GLargeLimit.store(Bytes, std::memory_order_relaxed);
}

void CountLargeStorage(std::size_t Length) {
    const std::size_t Limit = GLargeLimit.load(std::memory_order_relaxed);
    const std::size_t Before = GLargeMapped.fetch_add(Length, std::memory_order_relaxed);
    if (Before > Limit || Length > Limit - Before) {
        GLargeMapped.fetch_sub(Length, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
}

void UncountLargeStorage(std::size_t Length) noexcept {
    GLargeMapped.fetch_sub(Length, std::memory_order_relaxed);
}

void RaiseOpenError(TFileOpenMode Mode, const std::string& FileName, const std::string& Reason) {
    if (Mode == TFileOpenMode::CreateNew)
        throw EFCreateError(FileErrorMessage("Cannot create file", FileName, Reason));
    throw EFOpenError(FileErrorMessage("Cannot open file", FileName, Reason));
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// TFileStream's parts that need no system call

void TFileStream::Seek(int64_t Offset) {
    if (Offset < 0)
        throw EReadError("Stream seek to a negative position: " + std::to_string(Offset) + " in \"" + FFileName + "\"");
    FPosition = Offset;
}

// ---------------------------------------------------------------------------------------------
// TStream

void TStream::ReadBuffer(void* Buffer, std::size_t Count) {
    auto* Target = static_cast<uint8_t*>(Buffer);
    std::size_t Done = 0;
    while (Done < Count) {
        const std::size_t Got = Read(Target + Done, Count - Done);
        if (Got == 0)
            throw EReadError("Stream read error: " + std::to_string(Count) + " bytes asked for at position " +
                             std::to_string(Position() - static_cast<int64_t>(Done)) + ", " + std::to_string(Done) +
                             " available");
        Done += Got;
    }
}

void TStream::CopyFrom(TStream& Source, int64_t Count, std::size_t ChunkSize) {
    if (Count <= 0)
        return;
    if (ChunkSize == 0)
        ChunkSize = 1;
    std::vector<uint8_t> Chunk(static_cast<std::size_t>(std::min<int64_t>(Count, static_cast<int64_t>(ChunkSize))));
    int64_t Left = Count;
    while (Left > 0) {
        const auto Step = static_cast<std::size_t>(std::min<int64_t>(Left, static_cast<int64_t>(Chunk.size())));
        Source.ReadBuffer(Chunk.data(), Step);
        Write(Chunk.data(), Step);
        Left -= static_cast<int64_t>(Step);
    }
}

void TStream::CopyAllFrom(TStream& Source, std::size_t ChunkSize) {
    Source.Seek(0);
    CopyFrom(Source, Source.Size(), ChunkSize);
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream

void TMemoryStream::Seek(int64_t Offset) {
    if (Offset < 0)
        throw EReadError("Stream seek to a negative position: " + std::to_string(Offset));
    FPosition = Offset;
}

std::size_t TMemoryStream::Read(void* Buffer, std::size_t Count) {
    const int64_t Size = this->Size();
    if (Count == 0 || FPosition >= Size)
        return 0;
    const auto N = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(Count), Size - FPosition));
    std::memcpy(Buffer, FBytes.data() + FPosition, N);
    FPosition += static_cast<int64_t>(N);
    return N;
}

void TMemoryStream::Write(const void* Buffer, std::size_t Count) {
    if (Count == 0)
        return;
    const auto* Bytes = static_cast<const uint8_t*>(Buffer);
    const auto Position = static_cast<std::size_t>(FPosition);
    const std::size_t End = Position + Count;
    if (Position > FBytes.size())
        FBytes.resize(Position, 0); // a gap between the old end and the position is filled with zeros
    // Room beyond the end is made without being zero-filled first (which would touch every new
    // page twice), then every byte is copied in one memcpy. (A range insert would copy byte by
    // byte: with an allocator of its own the vector constructs each element separately.)
    if (End > FBytes.size())
        FBytes.resize(End);
    std::memcpy(FBytes.data() + Position, Bytes, Count);
    FPosition = static_cast<int64_t>(End);
}

// Writing into fresh memory costs a page fault per 4 KiB page on first touch; asking the kernel
// to make room resident in one call is markedly cheaper. Room is prepared a step (1 MiB) ahead,
// within the storage's capacity and never beyond the size the stream already has, so a stream
// never holds more than about twice the bytes it has been given, whatever size it was told to
// expect; small streams are left alone.
#ifndef _WIN32
void TMemoryStream::PrepareRoom(std::size_t From, std::size_t Count) {
    constexpr std::size_t Smallest = 65536;
    constexpr std::size_t Step = 1048576;
    static std::atomic<bool> Unsupported{false};
    if (From < Smallest || Unsupported.load(std::memory_order_relaxed))
        return;
    const auto Base = reinterpret_cast<uintptr_t>(FBytes.data());
    if (Base != FPreparedBase) {
        FPreparedBase = Base; // other storage: nothing of it is prepared yet
        FPreparedEnd = 0;
    }
    if (From + Count <= FPreparedEnd)
        return;
    static const auto PageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t Ahead = std::min({std::max(Count, Step), From, FBytes.capacity() - From});
    const std::size_t Start = (std::max(From, FPreparedEnd) + (Base % PageSize) + PageSize - 1) / PageSize * PageSize -
                              (Base % PageSize); // offsets whose address is page-aligned
    const std::size_t End = (From + Ahead + (Base % PageSize)) / PageSize * PageSize - (Base % PageSize);
    if (End <= Start)
        return;
    if (::madvise(reinterpret_cast<void*>(Base + Start), End - Start, MADV_POPULATE_WRITE) != 0) {
        if (errno == EINVAL)
            Unsupported.store(true, std::memory_order_relaxed); // a kernel without the request
        return;
    }
    FPreparedEnd = End;
}
#endif

TByteVector TMemoryStream::TakeBytes() {
    FPosition = 0;
    FPreparedBase = 0;
    return std::exchange(FBytes, TByteVector());
}

void TMemoryStream::Clear() {
    FPreparedBase = 0;
    FBytes.clear();
    FBytes.shrink_to_fit();
    FPosition = 0;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0)
        throw EWriteError("Stream size cannot be negative: " + std::to_string(NewSize));
    FBytes.resize(static_cast<std::size_t>(NewSize), 0);
    if (FPosition > NewSize)
        FPosition = NewSize;
}

void TMemoryStream::Reserve(int64_t Capacity) {
    if (Capacity > 0)
        FBytes.reserve(static_cast<std::size_t>(Capacity));
}

void TMemoryStream::ShrinkToFit() {
    if (FBytes.capacity() == FBytes.size())
        return;
    try {
        TByteVector Fit(FBytes.begin(), FBytes.end());
        FBytes.swap(Fit);
        FPreparedBase = 0; // other storage: nothing of it is prepared yet
    } catch (const std::bad_alloc&) {
        // The larger storage stays.
    }
}

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// TFileStream
//
// Sharing between streams (of this process or of others) uses advisory flock locks, which belong
// to the open file description, so two streams on the same file in one process see each other:
// - CreateNew takes LOCK_EX: it excludes every other writer, but readers take no lock and so are
//   never refused by it nor refuse it;
// - OpenReadWrite takes LOCK_SH: read-write streams share, but none may start while a CreateNew
//   stream holds the file, and a CreateNew stream may not start while one of them holds it;
// - OpenReadOnly takes no lock.
// The file is truncated by CreateNew only after its lock is held, so a refused create never
// destroys the content that another stream is writing.

TFileStream::TFileStream(const std::string& FileName, TFileOpenMode Mode) : FFileName(FileName), FMode(Mode) {
    int Flags = O_CLOEXEC | O_NONBLOCK; // O_NONBLOCK: never hang on a FIFO; cleared below
    switch (Mode) {
    case TFileOpenMode::CreateNew:
        Flags |= O_RDWR | O_CREAT;
        break;
    case TFileOpenMode::OpenReadWrite:
        Flags |= O_RDWR;
        break;
    case TFileOpenMode::OpenReadOnly:
        Flags |= O_RDONLY;
        break;
    }
    const int Handle = ::open(FileName.c_str(), Flags, 0666);
    if (Handle < 0)
        detail::RaiseOpenError(Mode, FileName, SystemReason(errno));

    auto Fail = [&](const std::string& Reason) {
        ::close(Handle);
        detail::RaiseOpenError(Mode, FileName, Reason);
    };

    struct stat Info {};
    if (::fstat(Handle, &Info) != 0)
        Fail(SystemReason(errno));
    if (S_ISDIR(Info.st_mode))
        Fail(SystemReason(EISDIR));
    if (!S_ISREG(Info.st_mode))
        Fail("Not a regular file");
    ::fcntl(Handle, F_SETFL, ::fcntl(Handle, F_GETFL) & ~O_NONBLOCK);

    if (Mode != TFileOpenMode::OpenReadOnly) {
        const int Lock = Mode == TFileOpenMode::CreateNew ? LOCK_EX : LOCK_SH;
        int Result;
        do {
            Result = ::flock(Handle, Lock | LOCK_NB);
        } while (Result != 0 && errno == EINTR);
        if (Result != 0) {
            if (errno == EWOULDBLOCK)
                Fail("The file is in use by another stream that does not allow writing");
            Fail(SystemReason(errno));
        }
    }
    if (Mode == TFileOpenMode::CreateNew && ::ftruncate(Handle, 0) != 0)
        Fail(SystemReason(errno));
    FHandle = Handle;
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) {
        const int Handle = FHandle;
        FHandle = -1;
        ::close(Handle); // also releases the flock
    }
}

int64_t TFileStream::Size() const {
    struct stat Info {};
    if (::fstat(FHandle, &Info) != 0)
        throw EReadError("Cannot read the size of \"" + FFileName + "\". " + SystemReason(errno));
    return static_cast<int64_t>(Info.st_size);
}

std::size_t TFileStream::Read(void* Buffer, std::size_t Count) {
    auto* Target = static_cast<uint8_t*>(Buffer);
    std::size_t Done = 0;
    while (Done < Count) {
        const std::size_t Step = std::min<std::size_t>(Count - Done, std::numeric_limits<ssize_t>::max());
        const ssize_t Got = ::pread(FHandle, Target + Done, Step, static_cast<off_t>(FPosition));
        if (Got < 0) {
            if (errno == EINTR)
                continue;
            throw EReadError("Stream read error in \"" + FFileName + "\". " + SystemReason(errno));
        }
        if (Got == 0)
            break; // end of file
        Done += static_cast<std::size_t>(Got);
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
        const std::size_t Step = std::min<std::size_t>(Count - Done, std::numeric_limits<ssize_t>::max());
        const ssize_t Put = ::pwrite(FHandle, Source + Done, Step, static_cast<off_t>(FPosition));
        if (Put < 0) {
            if (errno == EINTR)
                continue;
            throw EWriteError("Stream write error in \"" + FFileName + "\". " + SystemReason(errno));
        }
        if (Put == 0)
            throw EWriteError("Stream write error in \"" + FFileName + "\". No bytes were written");
        Done += static_cast<std::size_t>(Put);
        FPosition += Put;
    }
}

void TFileStream::SetSize(int64_t NewSize) {
    if (ReadOnly())
        throw EWriteError("Stream write error: \"" + FFileName + "\" is open for reading only");
    if (NewSize < 0)
        throw EWriteError("Stream size cannot be negative: " + std::to_string(NewSize));
    int Result;
    do {
        Result = ::ftruncate(FHandle, static_cast<off_t>(NewSize));
    } while (Result != 0 && errno == EINTR);
    if (Result != 0)
        throw EWriteError("Cannot set the size of \"" + FFileName + "\". " + SystemReason(errno));
}

// ---------------------------------------------------------------------------------------------

bool FileExists(const std::string& Path) {
    struct stat Info {};
    return !Path.empty() && ::stat(Path.c_str(), &Info) == 0 && !S_ISDIR(Info.st_mode);
}

std::string ExpandFileName(const std::string& Path) {
    if (Path.empty())
        return Path;
    std::error_code Error;
    std::filesystem::path Absolute = std::filesystem::absolute(Path, Error);
    if (Error)
        return Path;
    return Absolute.lexically_normal().string();
}
#endif

} // namespace linkwell
