/*
 * Gives the benchmarks their timing and statistics, a reproducible payload with a checksum,
 * blocking loopback links, an in-process peer and a client wrapper that sleeps until results
 * arrive. A peer accepts one link on its own thread, runs a script on it and queues results or an
 * error text, which Next hands to the calling thread or raises there. On the client side, a post
 * to the incoming queue signals an eventfd; the waiting thread then polls the component, whose
 * callback fills the inbox that Wait searches. Errors in links, peers and waits are raised as
 * exceptions through Fail.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "linkwell/engine/HashFunctions.h"
#include "support/TestCerts.h"

namespace linkwell::bench {

namespace {

[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error(What);
}

std::string Errno(int Error) {
    return std::strerror(Error);
}

// Takes the oldest entry off the calling thread's OpenSSL error queue, so a second call would
// describe the next entry, not the same one.
std::string SSLError() {
    char Text[256] = {};
    ERR_error_string_n(ERR_get_error(), Text, sizeof Text);
    return Text;
}

// Every step can be inverted, so different inputs never give the same output. Within one seed, the
// pattern words at different offsets therefore differ.
uint64_t Mix(uint64_t Value) {
    // splitmix64 finaliser
    Value += 0x9E3779B97F4A7C15ull;
    Value = (Value ^ (Value >> 30)) * 0xBF58476D1CE4E5B9ull;
    Value = (Value ^ (Value >> 27)) * 0x94D049BB133111EBull;
    return Value ^ (Value >> 31);
}

// Bits must lie between 1 and 63, because a shift by 64 is undefined.
uint64_t RotL(uint64_t Value, int Bits) {
    return (Value << Bits) | (Value >> (64 - Bits));
}

constexpr std::size_t LinkBufferSize = 262144;

// Both ways of making a link call this before any TLS handshake, so the handshake is bounded too.
// A wait that runs out makes recv or send fail with EAGAIN.
void SetTimeouts(int Fd) {
    // Splits milliseconds into seconds and microseconds: 60000 gives 60 and 0, and 1500 would give
    // 1 and 500000.
    timeval Limit{IoTimeoutMs / 1000, (IoTimeoutMs % 1000) * 1000};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
    // Without TCP_NODELAY a short line could be held back until earlier data is acknowledged,
    // which would distort the measured times.
    const int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

} // namespace

// ---- clock and statistics --------------------------------------------------------------------

TNanos NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepUntil(TNanos At) {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(At)));
}

double Seconds(TNanos Span) {
    return static_cast<double>(Span) / 1e9;
}

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives 2.5. No
// values give 0.
double Median(std::vector<double> Values) {
    if (Values.empty())
        return 0;
    std::sort(Values.begin(), Values.end());
    const std::size_t Mid = Values.size() / 2;
    return Values.size() % 2 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2;
}

double Percentile(std::vector<double> Values, double P) {
    if (Values.empty())
        return 0;
    std::sort(Values.begin(), Values.end());
    // Ranks count from 1. Ten values at P = 95 give ceil(9.5) = 10, so index 9; P = 0 gives rank
    // 0, which is taken as index 0. The min below keeps a P above 100 on the last value.
    const double Rank = std::ceil(P / 100.0 * static_cast<double>(Values.size()));
    const std::size_t Index = Rank < 1 ? 0 : static_cast<std::size_t>(Rank) - 1;
    return Values[std::min(Index, Values.size() - 1)];
}

// ---- payload ---------------------------------------------------------------------------------

void FillPattern(uint8_t* Buffer, int64_t Offset, std::size_t Size, uint64_t Seed) {
    // The generator works on whole words numbered Offset / 8, so a start inside a word cannot be
    // expressed.
    if (Offset % 8 != 0)
        Fail("FillPattern: offset " + std::to_string(Offset) + " is not a multiple of 8");
    uint64_t Word = static_cast<uint64_t>(Offset) / 8;
    std::size_t Done = 0;
    for (; Done + 8 <= Size; Done += 8, ++Word) {
        const uint64_t Value = Mix(Word ^ Seed);
        std::memcpy(Buffer + Done, &Value, 8);
    }
    // A last partial word supplies only its first bytes in memory. Offset 16 with Size 20 writes
    // words 2 and 3 whole and 4 bytes of word 4. Any larger fill from offset 16 starts with the
    // same 20 bytes.
    if (Done < Size) {
        const uint64_t Value = Mix(Word ^ Seed);
        std::memcpy(Buffer + Done, &Value, Size - Done);
    }
}

// Consumes exactly 32 bytes, one word for each lane. The memcpy allows input at any alignment, and
// rotating and multiplying after each word makes the order of blocks count.
void TChecksum::Block(const uint8_t* Bytes) {
    constexpr uint64_t K = 0x9FB21C651E98DF25ull;
    for (int I = 0; I < 4; ++I) {
        uint64_t Word;
        std::memcpy(&Word, Bytes + 8 * I, 8);
        FLane[I] = RotL(FLane[I] ^ Word, 27) * K;
    }
}

void TChecksum::Update(const void* Data, std::size_t Size) {
    const auto* Bytes = static_cast<const uint8_t*>(Data);
    FTotal += static_cast<int64_t>(Size);
    // Bytes left from the previous call are completed to a block first, so block borders depend on
    // the position in the stream and not on how the calls split it. Updates of 20 and then 50
    // bytes take 12 to fill the tail, hash one more block of 32 and keep 6.
    if (FTailSize > 0) {
        const std::size_t Take = std::min(Size, sizeof FTail - FTailSize);
        std::memcpy(FTail + FTailSize, Bytes, Take);
        FTailSize += Take;
        Bytes += Take;
        Size -= Take;
        // Still short of a block: the bytes wait in the tail for the next call or for Value.
        if (FTailSize < sizeof FTail)
            return;
        Block(FTail);
        FTailSize = 0;
    }
    for (; Size >= 32; Bytes += 32, Size -= 32)
        Block(Bytes);
    std::memcpy(FTail, Bytes, Size);
    FTailSize = Size;
}

// Changes no state, so it can be read in mid-stream and updates may go on afterwards. Starting
// from the total length makes the length part of the result, and the 0 to 31 tail bytes are folded
// in one at a time.
uint64_t TChecksum::Value() const {
    uint64_t Result = static_cast<uint64_t>(FTotal);
    for (uint64_t Lane : FLane)
        Result = Mix(Result ^ Lane);
    for (std::size_t I = 0; I < FTailSize; ++I)
        Result = Mix(Result ^ FTail[I]);
    return Result;
}

uint64_t PatternChecksum(int64_t Size, uint64_t Seed) {
    // The piece size of 1 MiB is a multiple of 8, so every offset passed to FillPattern is valid;
    // only the last piece may have an odd size.
    std::vector<uint8_t> Block(1 << 20);
    TChecksum Sum;
    for (int64_t Offset = 0; Offset < Size;) {
        const std::size_t Piece = static_cast<std::size_t>(std::min<int64_t>(Size - Offset, Block.size()));
        FillPattern(Block.data(), Offset, Piece, Seed);
        Sum.Update(Block.data(), Piece);
        Offset += static_cast<int64_t>(Piece);
    }
    return Sum.Value();
}

// ---- TLS -------------------------------------------------------------------------------------

TSSLContext MakeServerContext() {
    const auto& Certs = test::TestCerts();
    TSSLContext Context(SSL_CTX_new(TLS_server_method()));
    if (!Context)
        Fail("SSL_CTX_new: " + SSLError());
    SSL_CTX_set_min_proto_version(Context.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(Context.get(), TLS1_3_VERSION);
    // No session tickets: the client never resumes, and a ticket arriving after the handshake
    // would only be noise in the first reads.
    SSL_CTX_set_num_tickets(Context.get(), 0);
    if (SSL_CTX_use_certificate_chain_file(Context.get(), Certs.ServerCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(Context.get(), Certs.ServerKey.c_str(), SSL_FILETYPE_PEM) != 1)
        Fail("Cannot load the test server certificate: " + SSLError());
    return Context;
}

TSSLContext MakeClientContext() {
    TSSLContext Context(SSL_CTX_new(TLS_client_method()));
    if (!Context)
        Fail("SSL_CTX_new: " + SSLError());
    SSL_CTX_set_min_proto_version(Context.get(), TLS1_3_VERSION);
    // Makes the handshake fail when the server's chain does not lead to the loaded CA. The
    // expected host name belongs to each connection and is set in ConnectLink.
    SSL_CTX_set_verify(Context.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(Context.get(), TestCAFile().c_str(), nullptr) != 1)
        Fail("Cannot load the test CA: " + SSLError());
    return Context;
}

std::string TestCAFile() {
    return test::TestCerts().CAFile;
}

// ---- links -----------------------------------------------------------------------------------

TLink::TLink(int Fd, SSL* Ssl) : FFd(Fd), FSsl(Ssl), FBuffer(LinkBufferSize) {}

// The link owns both handles. SSL_set_fd leaves the descriptor with its caller, so SSL_free does
// not close it and the close here is needed for TLS links as well.
TLink::~TLink() {
    if (FSsl)
        SSL_free(FSsl);
    if (FFd >= 0)
        ::close(FFd);
}

std::size_t TLink::ReadSome(void* Buffer, std::size_t Size) {
    if (FSsl) {
        std::size_t Got = 0;
        if (SSL_read_ex(FSsl, Buffer, Size, &Got) == 1)
            return Got;
        // SSL_read_ex returns 0 on failure, and that is the return value SSL_get_error expects
        // here. It must follow the failed call directly, before other OpenSSL calls on this
        // thread.
        const int Code = SSL_get_error(FSsl, 0);
        if (Code == SSL_ERROR_ZERO_RETURN)
            return 0;
        // A system call error with no errno set is treated as the end of the stream, like a proper
        // close_notify.
        if (Code == SSL_ERROR_SYSCALL && errno == 0)
            return 0;
        Fail("TLS read failed (code " + std::to_string(Code) + ", " + Errno(errno) + ")");
    }
    for (;;) {
        const ssize_t Got = ::recv(FFd, Buffer, Size, 0);
        if (Got >= 0)
            return static_cast<std::size_t>(Got);
        if (errno == EINTR)
            continue;
        // A reset counts as a close, so ReadLineView and ReadRaw report it in their own words,
        // with what was still awaited.
        if (errno == ECONNRESET)
            return 0;
        Fail("recv failed: " + Errno(errno) + (errno == EAGAIN ? " (time-out)" : ""));
    }
}

void TLink::WriteAll(const void* Buffer, std::size_t Size) {
    const auto* Next = static_cast<const uint8_t*>(Buffer);
    while (Size > 0) {
        if (FSsl) {
            std::size_t Sent = 0;
            if (SSL_write_ex(FSsl, Next, Size, &Sent) != 1)
                Fail("TLS write failed (code " + std::to_string(SSL_get_error(FSsl, 0)) + ")");
            Next += Sent;
            Size -= Sent;
            continue;
        }
        // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // peer into an EPIPE error instead of a SIGPIPE that would end the process.
        const ssize_t Sent = ::send(FFd, Next, Size, MSG_NOSIGNAL);
        if (Sent < 0) {
            if (errno == EINTR)
                continue;
            Fail("send failed: " + Errno(errno) + (errno == EAGAIN ? " (time-out)" : ""));
        }
        Next += Sent;
        Size -= static_cast<std::size_t>(Sent);
    }
}

void TLink::WriteParts(std::string_view Head, const void* Data, std::size_t Size) {
    if (FSsl) {
        // Two writes, as the raw loop writes its blocks: the lines go in a record of their own and
        // the block's bytes are encrypted straight from where they are, not copied behind them.
        WriteAll(Head.data(), Head.size());
        if (Size > 0)
            WriteAll(Data, Size);
        return;
    }
    // The casts are needed because iovec has no const form; writev only reads from these buffers.
    iovec Parts[2] = {{const_cast<char*>(Head.data()), Head.size()}, {const_cast<void*>(Data), Size}};
    iovec* Next = Parts;
    int Count = Size > 0 ? 2 : 1;
    while (Count > 0) {
        const ssize_t Sent = ::writev(FFd, Next, Count);
        if (Sent < 0) {
            if (errno == EINTR)
                continue;
            Fail("writev failed: " + Errno(errno));
        }
        // Skips what was sent. With 10 bytes of lines, 100 of data and 30 sent, the first part is
        // dropped with 20 left over, so the second continues at its byte 20 with 80 to go. A part
        // that was finished exactly is dropped as well.
        auto Left = static_cast<std::size_t>(Sent);
        while (Count > 0 && Left >= Next->iov_len) {
            Left -= Next->iov_len;
            ++Next;
            --Count;
        }
        if (Count > 0) {
            Next->iov_base = static_cast<char*>(Next->iov_base) + Left;
            Next->iov_len -= Left;
        }
    }
}

void TLink::WriteLine(std::string_view Text) {
    // Text and line end are joined first so that they leave in one write; with TCP_NODELAY set,
    // two writes could become two packets.
    std::string Line;
    Line.reserve(Text.size() + 2);
    Line.append(Text);
    Line += "\r\n";
    WriteAll(Line.data(), Line.size());
}

// Makes room, then does one read behind the unread bytes. The room is never zero, so a read of 0
// can only mean that the peer closed. Bytes may move or the buffer may be reallocated here, which
// ends the life of any view from ReadLineView.
bool TLink::Fill() {
    if (FHead > 0 && FHead == FTail)
        FHead = FTail = 0;
    // Unread bytes move to the front only when the end is reached: with FHead at 200000 and FTail
    // at 262144, 62144 bytes move and 200000 become free. If nothing was freed, one unfinished
    // line fills the whole buffer, which then doubles.
    if (FTail == FBuffer.size()) {
        std::memmove(FBuffer.data(), FBuffer.data() + FHead, FTail - FHead);
        FTail -= FHead;
        FHead = 0;
        if (FTail == FBuffer.size())
            FBuffer.resize(FBuffer.size() * 2);
    }
    const std::size_t Got = ReadSome(FBuffer.data() + FTail, FBuffer.size() - FTail);
    FTail += Got;
    return Got > 0;
}

std::string TLink::ReadLine() {
    return std::string(ReadLineView());
}

std::string_view TLink::ReadLineView() {
    // Counts from FHead and not from the buffer's start, so it stays right when Fill moves the
    // data. Bytes already searched are not searched again, and Start is taken anew on each round.
    std::size_t Scanned = 0;
    for (;;) {
        const auto* Start = FBuffer.data() + FHead;
        if (const void* Lf = std::memchr(Start + Scanned, '\n', FTail - FHead - Scanned)) {
            std::size_t Length = static_cast<const uint8_t*>(Lf) - Start;
            // Consumes the LF before the CR is trimmed from the view: for "OK" with CR LF, Length
            // is 3, FHead advances by 4 and the view holds 2 characters.
            FHead += Length + 1;
            if (Length > 0 && Start[Length - 1] == '\r')
                --Length;
            return {reinterpret_cast<const char*>(Start), Length};
        }
        Scanned = FTail - FHead;
        if (!Fill())
            Fail("The connection closed before a whole line arrived");
    }
}

void TLink::ThrowClosed(int64_t Missing) const {
    Fail("The connection closed with " + std::to_string(Missing) + " raw bytes still to come");
}

// SSL_shutdown is called once, which sends close_notify without waiting for the peer's. The
// descriptor stays open, so a plain link can still be read.
void TLink::ShutdownWrite() {
    if (FSsl)
        SSL_shutdown(FSsl);
    ::shutdown(FFd, SHUT_WR);
}

TListener::TListener(SSL_CTX* Server) : FServer(Server) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0)
        Fail("socket: " + Errno(errno));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then overwrites Address with the real
    // one, which is where FPort comes from.
    Address.sin_port = 0;
    socklen_t Length = sizeof Address;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 || ::listen(FFd, 1024) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
        Fail("Cannot listen on 127.0.0.1: " + Errno(errno));
    FPort = ntohs(Address.sin_port);
}

TListener::~TListener() {
    ::close(FFd);
}

std::unique_ptr<TLink> TListener::Accept(int TimeoutMs) {
    pollfd Polled{FFd, POLLIN, 0};
    // Raises on a time-out and on a failed poll alike. TPeer::Start depends on this exception to
    // end each of its short waits.
    if (::poll(&Polled, 1, TimeoutMs) != 1)
        Fail("No client connected within " + std::to_string(TimeoutMs) + " ms");
    const int Fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0)
        Fail("accept: " + Errno(errno));
    SetTimeouts(Fd);
    SSL* Ssl = nullptr;
    if (FServer) {
        Ssl = SSL_new(FServer);
        SSL_set_fd(Ssl, Fd);
        if (SSL_accept(Ssl) != 1) {
            SSL_free(Ssl);
            ::close(Fd);
            Fail("TLS accept failed: " + SSLError());
        }
    }
    // From here on the link owns the descriptor and the TLS object; the failed handshake above had
    // to release them itself.
    return std::make_unique<TLink>(Fd, Ssl);
}

std::unique_ptr<TLink> ConnectLink(uint16_t Port, SSL_CTX* Client) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        Fail("socket: " + Errno(errno));
    SetTimeouts(Fd);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        // Saved first because close may overwrite errno.
        const int Error = errno;
        ::close(Fd);
        Fail("connect to port " + std::to_string(Port) + ": " + Errno(Error));
    }
    SSL* Ssl = nullptr;
    if (Client) {
        Ssl = SSL_new(Client);
        SSL_set_fd(Ssl, Fd);
        // Has to be set before the handshake, which checks the certificate against it. Without it,
        // any certificate issued by the trusted CA would be accepted.
        SSL_set1_host(Ssl, "127.0.0.1");
        if (SSL_connect(Ssl) != 1) {
            SSL_free(Ssl);
            ::close(Fd);
            Fail("TLS connect failed: " + SSLError());
        }
    }
    return std::make_unique<TLink>(Fd, Ssl);
}

// ---- peers ---------------------------------------------------------------------------------

TPeer::TPeer(SSL_CTX* Server) : FListener(Server) {}

// Setting the flag ends the accept loop at its next check. An accepted socket is shut down and not
// closed, so a blocked read returns while the descriptor stays valid; the link itself is destroyed
// only after the join.
TPeer::~TPeer() {
    FStopping = true;
    {
        std::lock_guard Guard(FLock);
        if (FLink)
            ::shutdown(FLink->Fd(), SHUT_RDWR);
    }
    if (FThread.joinable())
        FThread.join();
}

void TPeer::Start(std::function<void(TLink&)> Script) {
    FThread = std::thread([this, Script = std::move(Script)] {
        ::pthread_setname_np(::pthread_self(), "bench-peer");
        try {
            // Accept in short slices so that a peer given up on before its client came ends quickly.
            std::unique_ptr<TLink> Accepted;
            for (TNanos Deadline = NowNs() + static_cast<TNanos>(IoTimeoutMs) * 1000000; !Accepted;) {
                if (FStopping)
                    return;
                try {
                    // Every failure is taken as "not yet" until the deadline, including a failed
                    // TLS handshake, after which the next client may still be accepted. Past the
                    // deadline the exception goes on to the outer handler.
                    Accepted = FListener.Accept(100);
                } catch (const std::exception&) {
                    if (NowNs() > Deadline)
                        throw;
                }
            }
            TLink* Link = nullptr;
            {
                // The lock covers only the hand-over, since Link and the destructor read FLink
                // from other threads. The script works through the plain pointer, so it does not
                // keep them waiting.
                std::lock_guard Guard(FLock);
                FLink = std::move(Accepted);
                Link = FLink.get();
            }
            Script(*Link);
        } catch (const std::exception& Error) {
            // An exception that left the thread function would end the process, so it travels as a
            // result and Next raises it on the caller's thread.
            Results.Push(TPeerResult{std::string("peer: ") + Error.what()});
        }
    });
}

TLink* TPeer::Link() {
    std::lock_guard Guard(FLock);
    return FLink.get();
}

// Results come in the order they were pushed, and each is taken off the queue, including one whose
// error is raised here.
TPeerResult TPeer::Next(int TimeoutMs) {
    std::optional<TPeerResult> Result = Results.Pop(TimeoutMs);
    if (!Result)
        Fail("The peer reported nothing within " + std::to_string(TimeoutMs) + " ms");
    if (!Result->Error.empty())
        Fail(Result->Error);
    return *Result;
}

// ---- login -----------------------------------------------------------------------------------

const std::string& BenchPassword() {
    // Drawn once, on the first call, even when the peer's and the client's threads ask at the same
    // time. The 12 bytes become 24 hex digits, high half first: 0xAF gives "af".
    static const std::string Password = [] {
        unsigned char Bytes[12] = {};
        if (RAND_bytes(Bytes, sizeof Bytes) != 1)
            Fail("Cannot draw the run's password");
        std::string Text;
        for (unsigned char Byte : Bytes)
            Text += "0123456789abcdef"[Byte >> 4], Text += "0123456789abcdef"[Byte & 15];
        return Text;
    }();
    return Password;
}

// Both sides take turns, so each prompt must be sent before its answer is read. A wrong answer
// sends no refusal; it raises, and inside a peer script that becomes the peer's error result.
void ServeLogin(TLink& Link) {
    Link.WriteLine("Linkwell bench peer ready");
    Link.WriteLine("511 Login name?");
    const std::string Login = Link.ReadLine();
    if (Login != BenchLoginName)
        Fail("Unexpected login name \"" + Login + "\"");
    // The clock value makes the challenge differ between logins. The expected answer hashes the
    // challenge followed by the password, in that order.
    const std::string Challenge = "bench-challenge-" + std::to_string(NowNs());
    Link.WriteLine(Challenge);
    const std::string Answer = Link.ReadLine();
    if (Answer != HashMD5Hex(Challenge + BenchPassword()))
        Fail("The client's login answer does not match");
    Link.WriteLine("200 OK");
    Link.WriteLine("100 User name?");
    const std::string User = Link.ReadLine();
    if (User != BenchUserName)
        Fail("Unexpected user name \"" + User + "\"");
    Link.WriteLine("200 OK");
}

// ---- the client component, waited on ---------------------------------------------------------

TBenchClient::TArrivalWaker::TArrivalWaker() {
    Fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (Fd < 0)
        Fail("eventfd: " + Errno(errno));
}

TBenchClient::TArrivalWaker::~TArrivalWaker() {
    ::close(Fd);
}

void TBenchClient::TArrivalWaker::Wake() noexcept {
    // Stored before the eventfd is signalled, so a thread woken by it sees the stamp of this post
    // or a later one.
    Stamp.store(NowNs(), std::memory_order_release);
    const uint64_t One = 1;
    // The write cannot block. It would fail only with the counter at its limit, and then the
    // descriptor is readable anyway, so the waiter still wakes.
    [[maybe_unused]] const ssize_t Ignored = ::write(Fd, &One, sizeof One);
}

TBenchClient::TBenchClient(uint16_t Port, TOptions Options) : FClient(std::make_unique<TLinkwellClient>()) {
    FClient->SetHost("127.0.0.1");
    FClient->SetPort(Port);
    FClient->SetLoginName(BenchLoginName);
    FClient->SetUserName(BenchUserName);
    FClient->SetPassWord(BenchPassword());
    FClient->SetLoginHashingMode(hmMD5);
    FClient->SetLoggingOn(Options.LoggingOn);
    FClient->SetAutoSendBuffer(Options.AutoSendBuffer);
    if (Options.TLS) {
        FClient->SetSSLTLSUse(true);
        FClient->SetSSLCAFile(TestCAFile());
    }
    // Runs on the connection thread right after the login: the clock of that very thread.
    FClient->SetOnConnected([this](TObject*, TTCPClient*, TTextEncoding) {
        clockid_t Clock;
        // If this fails, FThreadClock keeps its initial value and Connect runs into its deadline.
        if (pthread_getcpuclockid(pthread_self(), &Clock) == 0)
            FThreadClock.store(Clock);
    });
    // FInbox has no lock, so this callback must run on the thread that calls Wait, within Poll.
    FClient->SetOnReceiveMessage(
        [this](TObject*, std::unique_ptr<TTCPServerMessage> Message) { FInbox.push_back(std::move(Message)); });
    FClient->IncomingMessageQueue->SetWaker(&FWaker);
}

// The client is destroyed explicitly because its callbacks use FInbox and FThreadClock. Both are
// declared after FClient, so by the default order they would go before it.
TBenchClient::~TBenchClient() {
    FClient->Disconnect();
    FClient->IncomingMessageQueue->SetWaker(nullptr);
    FClient.reset();
}

void TBenchClient::Connect(int TimeoutMs) {
    FClient->Connect();
    Wait<TMessageConnected>([](TMessageConnected& Message) { return Message.Connected; }, TimeoutMs);
    // OnConnected runs on the thread after the user name exchange, a moment after the message.
    const TNanos Deadline = NowNs() + static_cast<TNanos>(TimeoutMs) * 1000000;
    // CLOCK_THREAD_CPUTIME_ID stands for "not taken yet". This wait has a deadline of its own, so
    // Connect may take up to about twice TimeoutMs.
    while (FThreadClock.load() == CLOCK_THREAD_CPUTIME_ID) {
        if (NowNs() > Deadline)
            Fail("The connection thread did not finish its login in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TBenchClient::Poll() {
    FClient->CheckIncomingMessages();
}

int TBenchClient::HandOverWakeUp() {
    FClient->IncomingMessageQueue->SetWaker(nullptr);
    return FClient->WakeFd();
}

// Polls first so that results still in the component's queue reach the inbox and are dropped too.
void TBenchClient::Drain() {
    Poll();
    FInbox.clear();
}

void TBenchClient::WaitArrival(TNanos Deadline) {
    const TNanos Left = Deadline - NowNs();
    if (Left <= 0)
        Fail("No awaited result from the client within the time limit");
    pollfd Polled{FWaker.Fd, POLLIN, 0};
    // Rounded up, so that 1 ns left waits 1 ms instead of spinning with 0. Waking after at most a
    // second without a result does no harm: Wait polls again and comes back here, where the
    // deadline is checked.
    const int Ms = static_cast<int>(std::min<TNanos>((Left + 999999) / 1000000, 1000));
    if (::poll(&Polled, 1, Ms) > 0) {
        uint64_t Count = 0;
        // One read resets the counter, however many posts it covers. Wait polls after this, so a
        // post in between is either found by that poll or leaves the descriptor readable.
        [[maybe_unused]] const ssize_t Ignored = ::read(FWaker.Fd, &Count, sizeof Count);
    }
}

// ---- process figures -------------------------------------------------------------------------

namespace {
int64_t StatusKiB(const std::string& Key) {
    std::ifstream Status("/proc/self/status");
    std::string Line;
    // The colon makes the whole key match. stoll skips the blanks before the number and stops at
    // the unit, so "VmRSS:   1234 kB" gives 1234.
    while (std::getline(Status, Line))
        if (Line.rfind(Key + ":", 0) == 0)
            return std::stoll(Line.substr(Key.size() + 1));
    return -1;
}
} // namespace

int64_t ContextSwitches() {
    rusage Usage{};
    ::getrusage(RUSAGE_SELF, &Usage);
    return Usage.ru_nvcsw + Usage.ru_nivcsw;
}

TNanos ProcessCpuNs() {
    timespec Time{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Time);
    return static_cast<TNanos>(Time.tv_sec) * 1000000000 + Time.tv_nsec;
}

std::map<int, TThreadFigures> ThreadFigures() {
    std::map<int, TThreadFigures> Threads;
    std::error_code Error;
    // With the error code, a folder that cannot be opened gives an empty map instead of an
    // exception.
    for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/task", Error)) {
        const std::string Dir = Entry.path().string();
        int Id = 0;
        try {
            Id = std::stoi(Entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        // A thread may end between the listing and these reads. The streams then fail and the
        // figures keep their zero defaults.
        TThreadFigures Figures;
        std::ifstream(Dir + "/comm") >> Figures.Name;
        std::ifstream(Dir + "/schedstat") >> Figures.Ran >> Figures.Waited;
        std::ifstream Status(Dir + "/status");
        for (std::string Line; std::getline(Status, Line);) {
            // Matches at the start of the line only; the nonvoluntary line contains the same words
            // and would otherwise be taken here.
            if (Line.rfind("voluntary_ctxt_switches:", 0) == 0)
                Figures.Voluntary = std::stoll(Line.substr(Line.find(':') + 1));
            else if (Line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                Figures.Involuntary = std::stoll(Line.substr(Line.find(':') + 1));
        }
        Threads[Id] = Figures;
    }
    return Threads;
}

void PrintThreadFigures(const std::map<int, TThreadFigures>& Before, const std::map<int, TThreadFigures>& After) {
    for (const auto& [Id, Now] : After) {
        const auto Was = Before.find(Id);
        // A thread absent from Before started within the span and counts from zero. One that ended
        // before After was taken is not printed.
        const TThreadFigures Start = Was != Before.end() ? Was->second : TThreadFigures{};
        const TNanos Ran = Now.Ran - Start.Ran;
        if (Ran < 1000000)
            continue;
        std::fprintf(stderr, "      thread %d %-16s ran %.1f ms, waited to run %.1f ms, %lld voluntary + %lld involuntary switches\n",
                     Id, Now.Name.c_str(), static_cast<double>(Ran) / 1e6,
                     static_cast<double>(Now.Waited - Start.Waited) / 1e6,
                     static_cast<long long>(Now.Voluntary - Start.Voluntary),
                     static_cast<long long>(Now.Involuntary - Start.Involuntary));
    }
}

int64_t ResidentBytes() {
    return StatusKiB("VmRSS") * 1024;
}

int64_t PeakResidentBytes() {
    return StatusKiB("VmHWM") * 1024;
}

bool ResetPeakResident() {
    std::ofstream Refs("/proc/self/clear_refs");
    Refs << "5";
    // Flushing makes the write happen now, so a refusal by the kernel shows in the stream's state
    // that is returned.
    Refs.flush();
    return static_cast<bool>(Refs);
}

TScratchFolder::TScratchFolder(const std::string& Name)
    : FPath(std::filesystem::temp_directory_path() / (Name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(FPath);
}

TScratchFolder::~TScratchFolder() {
    std::error_code Ignored;
    // The overload with an error code is used because a destructor must not throw.
    std::filesystem::remove_all(FPath, Ignored);
}

TPlacement::TPlacement() {
    if (pthread_getaffinity_np(pthread_self(), sizeof FOriginal, &FOriginal) != 0)
        return;
    // Takes the two lowest allowed CPUs: from 2, 3 and 5 it keeps 2 and 3. If the affinity could
    // not be read, the list stays empty and nothing is moved or restored.
    for (int Cpu = 0; Cpu < CPU_SETSIZE && FCpus.size() < 2; ++Cpu)
        if (CPU_ISSET(Cpu, &FOriginal))
            FCpus.push_back(Cpu);
}

// Restores the thread that runs the destructor, so the object must be destroyed on the thread it
// was made on.
TPlacement::~TPlacement() {
    if (!FCpus.empty())
        pthread_setaffinity_np(pthread_self(), sizeof FOriginal, &FOriginal);
}

// Which must be 0 or 1; it is not checked.
void TPlacement::MoveTo(std::size_t Which) {
    if (!TwoCpus())
        return;
    cpu_set_t Set;
    CPU_ZERO(&Set);
    CPU_SET(FCpus[Which], &Set);
    pthread_setaffinity_np(pthread_self(), sizeof Set, &Set);
}

std::string TPlacement::Cpu(std::size_t Which) const {
    return TwoCpus() ? std::to_string(FCpus[Which]) : "-";
}

std::string FlushSwarmOutput(int Epoll, uint32_t Index, int Fd, std::string& Out, std::size_t& Head,
                             bool& WantWrite) {
    std::string Error;
    while (Head < Out.size()) {
        const ssize_t Sent = ::send(Fd, Out.data() + Head, Out.size() - Head, MSG_NOSIGNAL);
        if (Sent > 0) {
            Head += static_cast<std::size_t>(Sent);
            continue;
        }
        if (Sent < 0 && errno == EINTR)
            continue;
        // The socket's buffer is full, which is no error. Of 100 bytes with 60 taken, Head stays
        // at 60 and the next call goes on from there.
        if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        Error = std::strerror(errno);
        break;
    }
    const bool Pending = Head < Out.size();
    if (!Pending) {
        Out.clear();
        Head = 0;
    }
    // epoll is told only of a change, so WantWrite must match what the socket is registered for.
    // Watching for writing with nothing to send would wake the loop again and again.
    if (Pending != WantWrite) {
        WantWrite = Pending;
        epoll_event Event{};
        // EPOLL_CTL_MOD replaces the whole registration, so reading and the index must be given
        // again each time.
        Event.events = EPOLLIN | (Pending ? EPOLLOUT : 0u);
        Event.data.u32 = Index;
        ::epoll_ctl(Epoll, EPOLL_CTL_MOD, Fd, &Event);
    }
    return Error;
}

} // namespace linkwell::bench
