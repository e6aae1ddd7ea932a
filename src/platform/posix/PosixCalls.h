#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

// The POSIX system calls whose best form differs between systems. Each function uses the direct
// form where the build found it (eventfd, MSG_NOSIGNAL, getrandom, accept4, pipe2, mkostemp,
// socket type flags) and a form every POSIX system has otherwise (a pipe, SO_NOSIGPIPE or a
// blocked SIGPIPE, getentropy, fcntl after the call). LINKWELL_PORTABLE_POSIX builds only the
// second forms, so that they are exercised on Linux too.
//
// Compiled into the library and, as its own object library (linkwell_posix), into the tools and
// the test support, since a shared library keeps these internal. Never installed. Every function
// is safe from any thread; failures leave errno set as the underlying call did.

namespace linkwell::posix {

/// A descriptor that becomes readable when signalled: an eventfd (Read == Write) or a pipe with
/// both ends non-blocking and close-on-exec. Owned by whoever opened it (CloseWake).
struct TWakeFds {
    int Read = -1;
    int Write = -1;
};

/// Makes Fds; false (errno set, Fds left at -1) when the system refuses.
bool OpenWake(TWakeFds& Fds) noexcept;
/// Makes Read readable. A full pipe or counter leaves it readable too, so nothing is lost.
void SignalWake(const TWakeFds& Fds) noexcept;
/// Takes every pending signal, so that Read is no longer readable until the next SignalWake.
void DrainWake(const TWakeFds& Fds) noexcept;
/// Closes both descriptors (once when they are the same) and sets them to -1.
void CloseWake(TWakeFds& Fds) noexcept;

/// socket(2) with close-on-exec always, and non-blocking as asked. With no MSG_NOSIGNAL but
/// SO_NOSIGPIPE, the socket is also made never to raise SIGPIPE. -1 on failure.
int OpenSocket(int Family, int Type, int Protocol, bool NonBlocking) noexcept;
/// accept(2) with the same flags as OpenSocket sets; the new socket is non-blocking exactly when
/// asked, whatever the listener is (BSD accept copies the listener's flag, Linux does not).
int AcceptSocket(int Listener, sockaddr* Address, socklen_t* Length, bool NonBlocking) noexcept;
/// pipe(2) with both ends close-on-exec and, when asked, non-blocking. -1 on failure (Fds kept).
int MakePipe(int Fds[2], bool NonBlocking) noexcept;
/// O_CLOEXEC | O_NONBLOCK as asked, on an existing descriptor; false on failure.
bool SetDescriptorFlags(int Fd, bool NonBlocking) noexcept;

/// send(2) / sendmsg(2) that never raises SIGPIPE: a write to a connection the peer has closed
/// fails with EPIPE instead. With neither MSG_NOSIGNAL nor SO_NOSIGPIPE, SIGPIPE is blocked on the
/// calling thread for the call and the one the call raised is taken back, so a SIGPIPE that was
/// already pending, and the thread's signal mask, stay as they were.
ssize_t SendNoSignal(int Fd, const void* Data, std::size_t Size, int Flags = 0) noexcept;
ssize_t SendMsgNoSignal(int Fd, const msghdr* Message, int Flags = 0) noexcept;

/// Fills Buffer from the system's cryptographic random source (getrandom, else getentropy in
/// chunks of the 256 bytes it allows). False, with errno set, when the source is unavailable.
bool FillRandom(void* Buffer, std::size_t Size) noexcept;

/// mkstemp(3) on Template (ending in "XXXXXX", replaced by the made name) with the descriptor
/// close-on-exec; the file is made with O_EXCL and mode 0600. -1 on failure.
int MakeTempFile(std::string& Template) noexcept;

/// Names the calling thread for debuggers and top -H where the system can (at most 15 bytes are
/// kept); nothing elsewhere.
void NameThisThread(const char* Name) noexcept;

/// The text strerror_r gives for Error, whichever of its two forms the C library has.
std::string ErrorText(int Error);

/// The modification time of Info in nanoseconds since the epoch (st_mtim, or st_mtimespec).
int64_t ModifiedNanoseconds(const struct stat& Info) noexcept;

/// Which form of each call this build uses: the names are those of the calls ("eventfd" or
/// "pipe", ...), so a test and an operator can tell a build with the fallbacks from one without.
struct TMechanisms {
    const char* Wake;         // "eventfd" or "pipe"
    const char* NoSignal;     // "MSG_NOSIGNAL", "SO_NOSIGPIPE" or "sigmask"
    const char* Random;       // "getrandom", "getentropy" or "none"
    const char* SocketFlags;  // "SOCK_CLOEXEC" or "fcntl"
    const char* Accept;       // "accept4" or "accept"
    const char* Pipe;         // "pipe2" or "pipe"
    const char* TempFile;     // "mkostemp" or "mkstemp"
    const char* ThreadName;   // "pthread_setname_np" or "none"
};
TMechanisms Mechanisms() noexcept;

} // namespace linkwell::posix
