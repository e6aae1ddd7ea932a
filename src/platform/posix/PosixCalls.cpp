#include "PosixCalls.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if defined(LINKWELL_HAVE_EVENTFD)
#include <sys/eventfd.h>
#endif
#if defined(LINKWELL_HAVE_GETRANDOM) || defined(LINKWELL_HAVE_GETENTROPY_IN_SYS_RANDOM)
#include <sys/random.h>
#endif

// What each call uses. The build's feature tests (cmake/PosixPlatform.cmake) define
// LINKWELL_HAVE_<call> for the functions it found; constants are tested here directly. With
// LINKWELL_PORTABLE_POSIX the build defines none of the direct forms, and the constants are
// ignored, so every call takes its fallback.
#if defined(MSG_NOSIGNAL) && !defined(LINKWELL_PORTABLE_POSIX)
#define LINKWELL_USE_MSG_NOSIGNAL 1
#elif defined(SO_NOSIGPIPE)
#define LINKWELL_USE_SO_NOSIGPIPE 1
#endif
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK) && !defined(LINKWELL_PORTABLE_POSIX)
#define LINKWELL_USE_SOCK_FLAGS 1
#endif

namespace linkwell::posix {

namespace {

// Keeps errno across the clean-up after a failed step.
void CloseKeepingErrno(int Fd) noexcept {
    const int Saved = errno;
    ::close(Fd);
    errno = Saved;
}

// Sets SO_NOSIGPIPE where sends cannot say MSG_NOSIGNAL themselves.
[[maybe_unused]] bool PrepareNoSignal([[maybe_unused]] int Fd) noexcept {
#if defined(LINKWELL_USE_SO_NOSIGPIPE)
    const int One = 1;
    return ::setsockopt(Fd, SOL_SOCKET, SO_NOSIGPIPE, &One, sizeof One) == 0;
#else
    return true;
#endif
}

// A socket made or accepted without the type flags: set them now.
[[maybe_unused]] int FinishSocket(int Fd, bool NonBlocking) noexcept {
    if (Fd < 0)
        return Fd;
    if (!SetDescriptorFlags(Fd, NonBlocking) || !PrepareNoSignal(Fd)) {
        CloseKeepingErrno(Fd);
        return -1;
    }
    return Fd;
}

#if !defined(LINKWELL_USE_MSG_NOSIGNAL) && !defined(LINKWELL_USE_SO_NOSIGPIPE)
// Runs Send with SIGPIPE blocked on this thread. A SIGPIPE the call raised is then pending on the
// thread; it is taken with sigwait (which returns at once, the signal being pending) so that it is
// never delivered once the mask is restored. One that was pending before the call is left alone:
// the same signal pending twice is one, so it is not taken either then.
template <typename TSend>
ssize_t WithSigPipeBlocked(TSend Send) noexcept {
    sigset_t PipeOnly;
    sigemptyset(&PipeOnly);
    sigaddset(&PipeOnly, SIGPIPE);
    sigset_t Pending;
    sigemptyset(&Pending);
    ::sigpending(&Pending);
    const bool WasPending = sigismember(&Pending, SIGPIPE) == 1;
    sigset_t Old;
    sigemptyset(&Old);
    ::pthread_sigmask(SIG_BLOCK, &PipeOnly, &Old);
    const ssize_t Result = Send();
    const int Saved = errno;
    if (Result < 0 && Saved == EPIPE && !WasPending) {
        sigemptyset(&Pending);
        ::sigpending(&Pending);
        if (sigismember(&Pending, SIGPIPE) == 1) {
            int Taken = 0;
            ::sigwait(&PipeOnly, &Taken);
        }
    }
    if (sigismember(&Old, SIGPIPE) != 1)
        ::pthread_sigmask(SIG_SETMASK, &Old, nullptr);
    errno = Saved;
    return Result;
}
#endif

// strerror_r is the XSI form (int, text in Buffer) or the GNU one (char*, text anywhere); the
// overload the return value picks reads either.
[[maybe_unused]] const char* StrErrorResult(int Result, const char* Buffer) {
    return Result == 0 ? Buffer : nullptr;
}
[[maybe_unused]] const char* StrErrorResult(const char* Result, const char*) {
    return Result;
}

} // namespace

bool SetDescriptorFlags(int Fd, bool NonBlocking) noexcept {
    const int FdFlags = ::fcntl(Fd, F_GETFD);
    if (FdFlags < 0 || ::fcntl(Fd, F_SETFD, FdFlags | FD_CLOEXEC) != 0)
        return false;
    const int StatusFlags = ::fcntl(Fd, F_GETFL);
    if (StatusFlags < 0)
        return false;
    const int Wanted = NonBlocking ? (StatusFlags | O_NONBLOCK) : (StatusFlags & ~O_NONBLOCK);
    return Wanted == StatusFlags || ::fcntl(Fd, F_SETFL, Wanted) == 0;
}

// ---- Wake-up descriptor -----------------------------------------------------------------------

bool OpenWake(TWakeFds& Fds) noexcept {
    Fds = {};
#if defined(LINKWELL_HAVE_EVENTFD)
    const int Fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (Fd < 0)
        return false;
    Fds.Read = Fds.Write = Fd;
#else
    int Pair[2];
    if (MakePipe(Pair, true) != 0)
        return false;
    Fds.Read = Pair[0];
    Fds.Write = Pair[1];
#endif
    return true;
}

void SignalWake(const TWakeFds& Fds) noexcept {
    if (Fds.Write < 0)
        return;
#if defined(LINKWELL_HAVE_EVENTFD)
    const uint64_t One = 1;
    [[maybe_unused]] const ssize_t Ignored = ::write(Fds.Write, &One, sizeof One);
#else
    const char One = 1;
    [[maybe_unused]] const ssize_t Ignored = ::write(Fds.Write, &One, 1);
#endif
}

void DrainWake(const TWakeFds& Fds) noexcept {
    if (Fds.Read < 0)
        return;
#if defined(LINKWELL_HAVE_EVENTFD)
    uint64_t Count = 0;
    [[maybe_unused]] const ssize_t Ignored = ::read(Fds.Read, &Count, sizeof Count);
#else
    // A pipe holds one byte per signal. Writers keep adding while this reads, so the loop is
    // bounded by what a pipe can hold rather than by emptiness: a byte that comes after the last
    // read makes the descriptor readable again, as a signal after a drain should.
    char Bytes[512];
    for (int I = 0; I < 256; ++I) {
        const ssize_t Got = ::read(Fds.Read, Bytes, sizeof Bytes);
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got < static_cast<ssize_t>(sizeof Bytes))
            break;
    }
#endif
}

void CloseWake(TWakeFds& Fds) noexcept {
    if (Fds.Read >= 0)
        ::close(Fds.Read);
    if (Fds.Write >= 0 && Fds.Write != Fds.Read)
        ::close(Fds.Write);
    Fds = {};
}

// ---- Sockets and pipes ------------------------------------------------------------------------

int OpenSocket(int Family, int Type, int Protocol, bool NonBlocking) noexcept {
#if defined(LINKWELL_USE_SOCK_FLAGS)
    return ::socket(Family, Type | SOCK_CLOEXEC | (NonBlocking ? SOCK_NONBLOCK : 0), Protocol);
#else
    // Another thread's fork and exec between these two calls would inherit the socket; systems
    // without SOCK_CLOEXEC leave no way to close that gap.
    return FinishSocket(::socket(Family, Type, Protocol), NonBlocking);
#endif
}

int AcceptSocket(int Listener, sockaddr* Address, socklen_t* Length, bool NonBlocking) noexcept {
#if defined(LINKWELL_HAVE_ACCEPT4) && defined(LINKWELL_USE_SOCK_FLAGS)
    return ::accept4(Listener, Address, Length, SOCK_CLOEXEC | (NonBlocking ? SOCK_NONBLOCK : 0));
#else
    return FinishSocket(::accept(Listener, Address, Length), NonBlocking);
#endif
}

int MakePipe(int Fds[2], bool NonBlocking) noexcept {
#if defined(LINKWELL_HAVE_PIPE2)
    return ::pipe2(Fds, O_CLOEXEC | (NonBlocking ? O_NONBLOCK : 0));
#else
    int Made[2];
    if (::pipe(Made) != 0)
        return -1;
    if (!SetDescriptorFlags(Made[0], NonBlocking) || !SetDescriptorFlags(Made[1], NonBlocking)) {
        CloseKeepingErrno(Made[0]);
        CloseKeepingErrno(Made[1]);
        return -1;
    }
    Fds[0] = Made[0];
    Fds[1] = Made[1];
    return 0;
#endif
}

ssize_t SendNoSignal(int Fd, const void* Data, std::size_t Size, int Flags) noexcept {
#if defined(LINKWELL_USE_MSG_NOSIGNAL)
    return ::send(Fd, Data, Size, Flags | MSG_NOSIGNAL);
#elif defined(LINKWELL_USE_SO_NOSIGPIPE)
    return ::send(Fd, Data, Size, Flags);
#else
    return WithSigPipeBlocked([&] { return ::send(Fd, Data, Size, Flags); });
#endif
}

ssize_t SendMsgNoSignal(int Fd, const msghdr* Message, int Flags) noexcept {
#if defined(LINKWELL_USE_MSG_NOSIGNAL)
    return ::sendmsg(Fd, Message, Flags | MSG_NOSIGNAL);
#elif defined(LINKWELL_USE_SO_NOSIGPIPE)
    return ::sendmsg(Fd, Message, Flags);
#else
    return WithSigPipeBlocked([&] { return ::sendmsg(Fd, Message, Flags); });
#endif
}

// ---- Randomness, files, threads, texts -------------------------------------------------------

bool FillRandom(void* Buffer, std::size_t Size) noexcept {
    auto* Bytes = static_cast<unsigned char*>(Buffer);
    std::size_t Done = 0;
#if defined(LINKWELL_HAVE_GETRANDOM)
    while (Done < Size) {
        const ssize_t Got = ::getrandom(Bytes + Done, Size - Done, 0);
        if (Got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        Done += static_cast<std::size_t>(Got);
    }
    return true;
#elif defined(LINKWELL_HAVE_GETENTROPY)
    // getentropy fills at most 256 bytes a call, all of them or none.
    constexpr std::size_t Most = 256;
    while (Done < Size) {
        const std::size_t Step = Size - Done < Most ? Size - Done : Most;
        if (::getentropy(Bytes + Done, Step) != 0)
            return false;
        Done += Step;
    }
    return true;
#else
    (void)Bytes;
    (void)Done;
    errno = ENOSYS;
    return Size == 0;
#endif
}

int MakeTempFile(std::string& Template) noexcept {
#if defined(LINKWELL_HAVE_MKOSTEMP)
    return ::mkostemp(Template.data(), O_CLOEXEC);
#else
    const int Fd = ::mkstemp(Template.data());
    if (Fd >= 0 && !SetDescriptorFlags(Fd, false)) {
        CloseKeepingErrno(Fd);
        ::unlink(Template.c_str());
        return -1;
    }
    return Fd;
#endif
}

void NameThisThread([[maybe_unused]] const char* Name) noexcept {
#if defined(LINKWELL_HAVE_PTHREAD_SETNAME_NP)
    char Short[16] = {};
    std::strncpy(Short, Name, sizeof Short - 1);
    ::pthread_setname_np(::pthread_self(), Short);
#elif defined(LINKWELL_HAVE_PTHREAD_SETNAME_NP_SELF)
    ::pthread_setname_np(Name);
#endif
}

std::string ErrorText(int Error) {
    char Buffer[256] = {};
    const char* Text = StrErrorResult(::strerror_r(Error, Buffer, sizeof Buffer), Buffer);
    return Text && *Text ? std::string(Text) : "error " + std::to_string(Error);
}

int64_t ModifiedNanoseconds(const struct stat& Info) noexcept {
#if defined(LINKWELL_HAVE_ST_MTIMESPEC)
    return static_cast<int64_t>(Info.st_mtimespec.tv_sec) * 1000000000 + Info.st_mtimespec.tv_nsec;
#else
    return static_cast<int64_t>(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec;
#endif
}

TMechanisms Mechanisms() noexcept {
    TMechanisms M{};
#if defined(LINKWELL_HAVE_EVENTFD)
    M.Wake = "eventfd";
#else
    M.Wake = "pipe";
#endif
#if defined(LINKWELL_USE_MSG_NOSIGNAL)
    M.NoSignal = "MSG_NOSIGNAL";
#elif defined(LINKWELL_USE_SO_NOSIGPIPE)
    M.NoSignal = "SO_NOSIGPIPE";
#else
    M.NoSignal = "sigmask";
#endif
#if defined(LINKWELL_HAVE_GETRANDOM)
    M.Random = "getrandom";
#elif defined(LINKWELL_HAVE_GETENTROPY)
    M.Random = "getentropy";
#else
    M.Random = "none";
#endif
#if defined(LINKWELL_USE_SOCK_FLAGS)
    M.SocketFlags = "SOCK_CLOEXEC";
#else
    M.SocketFlags = "fcntl";
#endif
#if defined(LINKWELL_HAVE_ACCEPT4) && defined(LINKWELL_USE_SOCK_FLAGS)
    M.Accept = "accept4";
#else
    M.Accept = "accept";
#endif
#if defined(LINKWELL_HAVE_PIPE2)
    M.Pipe = "pipe2";
#else
    M.Pipe = "pipe";
#endif
#if defined(LINKWELL_HAVE_MKOSTEMP)
    M.TempFile = "mkostemp";
#else
    M.TempFile = "mkstemp";
#endif
#if defined(LINKWELL_HAVE_PTHREAD_SETNAME_NP) || defined(LINKWELL_HAVE_PTHREAD_SETNAME_NP_SELF)
    M.ThreadName = "pthread_setname_np";
#else
    M.ThreadName = "none";
#endif
    return M;
}

} // namespace linkwell::posix
