#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PosixCalls.h"
#include "linkwell/component/Linkwell.h"
#include "net/SocketTransport.h"
#include "support/TempDir.h"

// The platform layer's POSIX calls, in whichever form this build uses: the same checks run in the
// normal build (the direct Linux forms) and in the portable one (only the fallbacks), and the
// first test says which of the two this is, from the build's own option.

using namespace linkwell;

namespace {

bool CloseOnExec(int Fd) {
    return (::fcntl(Fd, F_GETFD) & FD_CLOEXEC) != 0;
}
bool NonBlocking(int Fd) {
    return (::fcntl(Fd, F_GETFL) & O_NONBLOCK) != 0;
}
bool Readable(int Fd) {
    pollfd P{Fd, POLLIN, 0};
    return ::poll(&P, 1, 0) == 1 && (P.revents & POLLIN) != 0;
}
bool IsFifo(int Fd) {
    struct stat Info {};
    return ::fstat(Fd, &Info) == 0 && S_ISFIFO(Info.st_mode);
}

// A listener on 127.0.0.1 and a client connected to it, both blocking.
struct TLoopbackPair {
    int Listener = -1;
    int Client = -1;
    TLoopbackPair() {
        Listener = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Length = sizeof Address;
        if (Listener < 0 || ::bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
            ::listen(Listener, 4) != 0 ||
            ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
            throw std::runtime_error("cannot listen on loopback: " + posix::ErrorText(errno));
        Client = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
        if (Client < 0 || ::connect(Client, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0)
            throw std::runtime_error("cannot connect on loopback: " + posix::ErrorText(errno));
    }
    ~TLoopbackPair() {
        ::close(Client);
        ::close(Listener);
    }
};

// SIGPIPE at its default action (the process ends) while a test runs.
struct TDefaultSigPipe {
    struct sigaction Old {};
    TDefaultSigPipe() {
        struct sigaction Default {};
        Default.sa_handler = SIG_DFL;
        sigemptyset(&Default.sa_mask);
        ::sigaction(SIGPIPE, &Default, &Old);
    }
    ~TDefaultSigPipe() { ::sigaction(SIGPIPE, &Old, nullptr); }
};

bool SigPipePending() {
    sigset_t Pending;
    sigemptyset(&Pending);
    ::sigpending(&Pending);
    return sigismember(&Pending, SIGPIPE) == 1;
}
bool SigPipeBlocked() {
    sigset_t Mask;
    sigemptyset(&Mask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &Mask);
    return sigismember(&Mask, SIGPIPE) == 1;
}

// Makes Pair.Client a socket whose peer is gone, so that a send fails with EPIPE (the call that
// raises SIGPIPE). Sends one byte at a time until the system says EPIPE; false when it never does.
bool BreakConnection(TLoopbackPair& Pair) {
    const int Accepted = posix::AcceptSocket(Pair.Listener, nullptr, nullptr, false);
    if (Accepted < 0)
        return false;
    ::close(Accepted);
    for (int Attempt = 0; Attempt < 200; ++Attempt) {
        if (posix::SendNoSignal(Pair.Client, "x", 1) < 0 && errno == EPIPE)
            return true;
        pollfd P{Pair.Client, POLLIN, 0};
        ::poll(&P, 1, 50); // the peer's reset arrives on its own time
    }
    return false;
}

} // namespace

TEST(PosixCallsTest, TheBuildUsesTheFormsItsOptionChose) {
    const posix::TMechanisms M = posix::Mechanisms();
    struct TRow {
        const char* What;
        std::string Seen;
        const char* Portable;
        const char* Linux;
    };
    const std::vector<TRow> Rows = {
        {"wake-up", M.Wake, "pipe", "eventfd"},
        {"no SIGPIPE", M.NoSignal, "sigmask", "MSG_NOSIGNAL"},
        {"random", M.Random, "getentropy", "getrandom"},
        {"socket flags", M.SocketFlags, "fcntl", "SOCK_CLOEXEC"},
        {"accept", M.Accept, "accept", "accept4"},
        {"pipe", M.Pipe, "pipe", "pipe2"},
        {"temporary file", M.TempFile, "mkstemp", "mkostemp"},
        {"thread name", M.ThreadName, "none", "pthread_setname_np"},
    };
    for (const TRow& Row : Rows) {
#if LINKWELL_TEST_PORTABLE_POSIX
        EXPECT_EQ(Row.Seen, Row.Portable) << Row.What;
#elif defined(__linux__)
        EXPECT_EQ(Row.Seen, Row.Linux) << Row.What;
#else
        GTEST_SKIP() << "the direct forms of this system are not known to the test";
#endif
    }
}

// The library's own wake-up descriptors, not just this file's copy of the calls: the portable build
// hands the application a pipe, the Linux build an eventfd.
TEST(PosixCallsTest, TheLibrarysWakeUpDescriptorsAreOfTheChosenKind) {
    TLinkwellClient Client;
    const int Fd = Client.WakeFd();
    ASSERT_GE(Fd, 0);
    TWakeSignal Signal;
    for (const int Each : {Fd, Signal.Handle()}) {
#if LINKWELL_TEST_PORTABLE_POSIX
        EXPECT_TRUE(IsFifo(Each));
#elif defined(__linux__)
        EXPECT_FALSE(IsFifo(Each)); // an eventfd is no FIFO
#endif
        EXPECT_TRUE(CloseOnExec(Each));
        EXPECT_TRUE(NonBlocking(Each));
    }
}

TEST(PosixCallsTest, AWakeUpIsReadableUntilDrainedAndNeverBlocksTheSignaller) {
    posix::TWakeFds Fds;
    ASSERT_TRUE(posix::OpenWake(Fds)) << posix::ErrorText(errno);
    for (const int Each : {Fds.Read, Fds.Write}) {
        EXPECT_TRUE(CloseOnExec(Each));
        EXPECT_TRUE(NonBlocking(Each));
    }
    EXPECT_FALSE(Readable(Fds.Read));
    // More signals than a pipe holds: the signaller must neither block nor lose the wake-up.
    for (const int Signals : {1, 3, 200000}) {
        for (int I = 0; I < Signals; ++I)
            posix::SignalWake(Fds);
        EXPECT_TRUE(Readable(Fds.Read)) << Signals;
        posix::DrainWake(Fds);
        EXPECT_FALSE(Readable(Fds.Read)) << Signals;
    }
    posix::CloseWake(Fds);
    EXPECT_EQ(Fds.Read, -1);
    EXPECT_EQ(Fds.Write, -1);
}

TEST(PosixCallsTest, DescriptorsAreCloseOnExecAndBlockingAsAsked) {
    TLoopbackPair Pair;
    for (const bool Wanted : {false, true}) {
        const int Socket = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, Wanted);
        ASSERT_GE(Socket, 0);
        EXPECT_TRUE(CloseOnExec(Socket));
        EXPECT_EQ(NonBlocking(Socket), Wanted);
        ::close(Socket);

        int Pipe[2] = {-1, -1};
        ASSERT_EQ(posix::MakePipe(Pipe, Wanted), 0);
        for (const int End : Pipe) {
            EXPECT_TRUE(CloseOnExec(End));
            EXPECT_EQ(NonBlocking(End), Wanted);
            ::close(End);
        }
    }
    // A non-blocking listener: on the BSDs accept copies its flag, so the call must set the
    // accepted socket's flag either way. Two connections, accepted once each way.
    ASSERT_TRUE(posix::SetDescriptorFlags(Pair.Listener, true));
    const int Second = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
    sockaddr_in Address{};
    socklen_t Length = sizeof Address;
    ASSERT_EQ(::getsockname(Pair.Listener, reinterpret_cast<sockaddr*>(&Address), &Length), 0);
    ASSERT_EQ(::connect(Second, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    for (const bool Wanted : {false, true}) {
        pollfd P{Pair.Listener, POLLIN, 0};
        ASSERT_EQ(::poll(&P, 1, 10000), 1);
        sockaddr_storage Peer{};
        socklen_t PeerLength = sizeof Peer;
        const int Accepted = posix::AcceptSocket(Pair.Listener, reinterpret_cast<sockaddr*>(&Peer), &PeerLength, Wanted);
        ASSERT_GE(Accepted, 0) << posix::ErrorText(errno);
        EXPECT_EQ(Peer.ss_family, AF_INET);
        EXPECT_TRUE(CloseOnExec(Accepted));
        EXPECT_EQ(NonBlocking(Accepted), Wanted);
        ::close(Accepted);
    }
    ::close(Second);
    // Nothing waiting on a non-blocking listener: an error, not a wait.
    EXPECT_LT(posix::AcceptSocket(Pair.Listener, nullptr, nullptr, false), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << posix::ErrorText(errno);
}

// A write to a connection whose peer is gone fails with EPIPE and leaves the process alive, with
// SIGPIPE at its default action (which would end it), and leaves the thread's signals as they were:
// nothing left pending, the mask unchanged, a SIGPIPE that was pending before still pending.
TEST(PosixCallsTest, WritingToAClosedConnectionFailsWithoutSigPipe) {
    TDefaultSigPipe Default;
    TLoopbackPair Pair;
    ASSERT_TRUE(BreakConnection(Pair));
    ASSERT_FALSE(SigPipeBlocked());

    char Bytes[3] = {'a', 'b', 'c'};
    iovec Parts[2] = {{Bytes, 1}, {Bytes + 1, 2}};
    msghdr Message{};
    Message.msg_iov = Parts;
    Message.msg_iovlen = 2;
    struct TCall {
        const char* Name;
        ssize_t (*Send)(int, msghdr&);
    };
    const TCall Calls[] = {
        {"send", [](int Fd, msghdr&) { return posix::SendNoSignal(Fd, "abc", 3); }},
        {"sendmsg", [](int Fd, msghdr& M) { return posix::SendMsgNoSignal(Fd, &M); }},
    };
    for (const TCall& Call : Calls) {
        errno = 0;
        EXPECT_LT(Call.Send(Pair.Client, Message), 0) << Call.Name;
        EXPECT_EQ(errno, EPIPE) << Call.Name;
        EXPECT_FALSE(SigPipePending()) << Call.Name;
        EXPECT_FALSE(SigPipeBlocked()) << Call.Name;
    }

    // Blocked and already pending on this thread before the call: both stay so.
    sigset_t PipeOnly;
    sigemptyset(&PipeOnly);
    sigaddset(&PipeOnly, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &PipeOnly, nullptr), 0);
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
    ASSERT_TRUE(SigPipePending());
    for (const TCall& Call : Calls) {
        EXPECT_LT(Call.Send(Pair.Client, Message), 0) << Call.Name;
        EXPECT_EQ(errno, EPIPE) << Call.Name;
        EXPECT_TRUE(SigPipePending()) << Call.Name;
        EXPECT_TRUE(SigPipeBlocked()) << Call.Name;
    }
    int Taken = 0;
    ASSERT_EQ(::sigwait(&PipeOnly, &Taken), 0);
    EXPECT_EQ(Taken, SIGPIPE);
    EXPECT_FALSE(SigPipePending());
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &PipeOnly, nullptr), 0);
}

// Sizes around getentropy's 256-byte limit: every part of the buffer is filled. A part of 32 bytes
// left at zero by a correct fill has a chance of 2^-256.
TEST(PosixCallsTest, RandomBytesFillTheWholeBuffer) {
    for (const std::size_t Size : {std::size_t{0}, std::size_t{32}, std::size_t{255}, std::size_t{256},
                                   std::size_t{257}, std::size_t{512}, std::size_t{1000}, std::size_t{70000}}) {
        std::vector<unsigned char> Buffer(Size + 8, 0);
        ASSERT_TRUE(posix::FillRandom(Buffer.data(), Size)) << Size << ": " << posix::ErrorText(errno);
        const auto Filled = [&](std::size_t Start) {
            for (std::size_t I = Start; I < Start + 32; ++I)
                if (Buffer[I] != 0)
                    return true;
            return false;
        };
        for (std::size_t Start = 0; Start + 32 <= Size; Start += 200)
            EXPECT_TRUE(Filled(Start)) << "size " << Size << ", bytes from " << Start;
        if (Size >= 32) {
            EXPECT_TRUE(Filled(Size - 32)) << "size " << Size << ", the last bytes";
        }
        for (std::size_t I = Size; I < Buffer.size(); ++I)
            EXPECT_EQ(Buffer[I], 0) << "size " << Size << ": written past the end at " << I;
    }
}

TEST(PosixCallsTest, ATemporaryFileIsNewPrivateAndCloseOnExec) {
    test::TTempDir Dir;
    std::string Name = Dir.File("spool-XXXXXX");
    const std::string Template = Name;
    const int Fd = posix::MakeTempFile(Name);
    ASSERT_GE(Fd, 0) << posix::ErrorText(errno);
    EXPECT_NE(Name, Template);
    EXPECT_EQ(Name.size(), Template.size());
    EXPECT_TRUE(CloseOnExec(Fd));
    struct stat Info {};
    ASSERT_EQ(::fstat(Fd, &Info), 0);
    EXPECT_TRUE(S_ISREG(Info.st_mode));
    EXPECT_EQ(Info.st_mode & 0777, 0600u);
    EXPECT_EQ(Info.st_size, 0);
    struct stat ByName {};
    ASSERT_EQ(::stat(Name.c_str(), &ByName), 0);
    EXPECT_EQ(ByName.st_ino, Info.st_ino);
    ::close(Fd);

    std::string NoPattern = Dir.File("spool");
    errno = 0;
    EXPECT_LT(posix::MakeTempFile(NoPattern), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PosixCallsTest, ModificationTimesKeepTheirNanoseconds) {
    test::TTempDir Dir;
    const std::string Path = Dir.File("stamped");
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(Fd, 0);
    ::close(Fd);
    for (const timespec When : {timespec{1234567890, 123456789}, timespec{0, 1}, timespec{4102444800, 999999999}}) {
        const timespec Times[2] = {When, When};
        ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << posix::ErrorText(errno);
        struct stat Info {};
        ASSERT_EQ(::stat(Path.c_str(), &Info), 0);
        EXPECT_EQ(posix::ModifiedNanoseconds(Info), static_cast<int64_t>(When.tv_sec) * 1000000000 + When.tv_nsec);
    }
}

TEST(PosixCallsTest, ErrorTextsAreTheSystemsOwn) {
    for (const int Error : {EPIPE, ECONNREFUSED, ENOENT, EINVAL})
        EXPECT_EQ(posix::ErrorText(Error), std::strerror(Error)) << Error;
    EXPECT_FALSE(posix::ErrorText(123456).empty());
}

#if defined(__linux__)
// A name longer than the system keeps is cut, not refused; the portable build names no thread.
TEST(PosixCallsTest, ThreadsAreNamedWhereTheSystemCan) {
    std::array<char, 64> Before{}, After{};
    std::thread Named([&] {
        ::pthread_getname_np(::pthread_self(), Before.data(), Before.size());
        posix::NameThisThread("linkwell-a-very-long-name");
        ::pthread_getname_np(::pthread_self(), After.data(), After.size());
    });
    Named.join();
#if LINKWELL_TEST_PORTABLE_POSIX
    EXPECT_STREQ(After.data(), Before.data());
#else
    EXPECT_STREQ(After.data(), "linkwell-a-very");
#endif
}
#endif
