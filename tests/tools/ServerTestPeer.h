#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "PosixCalls.h"
#include "linkwell/engine/HashFunctions.h"
#include "linkwell/engine/Protocol.h"
#include "server/Server.h"
#include "support/Sha256.h"

// Test helpers for the server: the server run on a thread of its own, and a raw client that
// speaks the wire protocol byte by byte (plain or TLS) with every wait bounded in time.

namespace linkwell::test {

using TSteady = std::chrono::steady_clock;

// A server on 127.0.0.1, an ephemeral port, its loop on a thread; its log is kept for checks.
class TServerUnderTest {
public:
    explicit TServerUnderTest(server::TServerOptions Options = {},
                              server::TAccounts Accounts = server::TAccounts::SinglePassword("s3cret pw")) {
        // Loopback (the options' default) unless the test names another loopback form ("::", "::1").
        Options.Port = 0;
        Options.OnLog = [this](const std::string& Line) {
            std::lock_guard Guard(FLogLock);
            FLog.push_back(Line);
        };
        FServer = std::make_unique<server::TLinkwellServer>(std::move(Options), std::move(Accounts));
        FServer->Open();
        FThread = std::thread([this] { FServer->Run(); });
    }
    ~TServerUnderTest() {
        FServer->Stop();
        FThread.join();
    }
    TServerUnderTest(const TServerUnderTest&) = delete;
    TServerUnderTest& operator=(const TServerUnderTest&) = delete;

    uint16_t Port() const { return FServer->Port(); }
    server::TLinkwellServer& Server() { return *FServer; }
    std::vector<std::string> Log() const {
        std::lock_guard Guard(FLogLock);
        return FLog;
    }
    // Waits (bounded) until the server counts Count logged-in clients.
    bool WaitLoggedIn(std::size_t Count, int TimeoutMs = 10000) const {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        while (FServer->LoggedInCount() != Count) {
            if (TSteady::now() > Deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::unique_ptr<server::TLinkwellServer> FServer;
    std::thread FThread;
    mutable std::mutex FLogLock;
    std::vector<std::string> FLog;
};

// A payload the peer received: a download assembled from its blocks.
struct TReceived {
    int32_t ID = 0;
    std::string Header; // the first block's header line
    int32_t DataType = 0;
    int64_t Total = 0;
    std::string FileName;
    std::string Arguments;
    std::string Bytes;
};

enum class THash { MD5, SHA512 };

// A client connection driven byte by byte. Lines that are not data blocks go to a queue; data
// blocks are assembled into downloads by ID; "PING" is answered with "PONG" unless AutoPong is
// off. Used from one test thread.
class TRawPeer {
public:
    static constexpr int DefaultTimeoutMs = 10000;

    // Connects to 127.0.0.1:Port; with TLS, runs the handshake without verifying the server
    // (the tests only need the channel). ReceiveBuffer > 0 shrinks the socket's receive buffer.
    // Source, when given, is the loopback address the connection comes from ("127.0.0.2").
    explicit TRawPeer(uint16_t Port, bool TLS = false, int ReceiveBuffer = 0, const char* Source = nullptr) {
        FSocket = posix::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
        if (FSocket < 0) {
            throw std::runtime_error("socket failed");
        }
        if (ReceiveBuffer > 0) {
            ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
        }
        if (Source != nullptr) {
            sockaddr_in From{};
            From.sin_family = AF_INET;
            ::inet_pton(AF_INET, Source, &From.sin_addr);
            if (::bind(FSocket, reinterpret_cast<sockaddr*>(&From), sizeof From) != 0) {
                ::close(FSocket);
                throw std::runtime_error("bind to the source address failed");
            }
        }
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(Port);
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
            ::close(FSocket);
            throw std::runtime_error("connect failed");
        }
        int One = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        // A blocking call that should never wait this long fails instead of hanging the test.
        timeval Limit{15, 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
        ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
        if (TLS) {
            FContext = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(FContext, SSL_VERIFY_NONE, nullptr);
            FSSL = SSL_new(FContext);
            SSL_set_fd(FSSL, FSocket);
            if (SSL_connect(FSSL) != 1) {
                ERR_clear_error();
                Close();
                throw std::runtime_error("TLS handshake failed");
            }
        }
    }
    ~TRawPeer() { Close(); }
    TRawPeer(const TRawPeer&) = delete;
    TRawPeer& operator=(const TRawPeer&) = delete;

    // The TLS session (null for plain TCP), to look at what the server presented.
    SSL* TLSSession() const { return FSSL; }

    bool AutoPong = true;
    std::size_t PingsSeen = 0;

    void Close() {
        if (FSSL != nullptr) {
            SSL_free(FSSL);
            FSSL = nullptr;
        }
        if (FContext != nullptr) {
            SSL_CTX_free(FContext);
            FContext = nullptr;
        }
        if (FSocket >= 0) {
            ::close(FSocket);
            FSocket = -1;
        }
    }

    void Send(std::string_view Bytes) {
        while (!Bytes.empty()) {
            ssize_t Sent = FSSL != nullptr ? SSL_write(FSSL, Bytes.data(), static_cast<int>(Bytes.size()))
                                           : posix::SendNoSignal(FSocket, Bytes.data(), Bytes.size());
            if (Sent <= 0) {
                if (FSSL == nullptr && errno == EINTR) {
                    continue;
                }
                ERR_clear_error();
                return; // the server closed; the test notices when it reads
            }
            Bytes.remove_prefix(static_cast<std::size_t>(Sent));
        }
    }
    void SendLine(std::string_view Line) { Send(std::string(Line) + "\r\n"); }

    // The next line that is not part of a data block, with its line end removed.
    std::optional<std::string> NextLine(int TimeoutMs = DefaultTimeoutMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        while (FLines.empty()) {
            if (!PumpOne(Deadline)) {
                return std::nullopt;
            }
        }
        std::string Line = std::move(FLines.front());
        FLines.pop_front();
        return Line;
    }

    // The next completed download whose data type is DataType (others are kept).
    std::optional<TReceived> NextDownload(int32_t DataType, int TimeoutMs = DefaultTimeoutMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            for (auto It = FDownloads.begin(); It != FDownloads.end(); ++It) {
                if (It->DataType == DataType) {
                    TReceived Found = std::move(*It);
                    FDownloads.erase(It);
                    return Found;
                }
            }
            if (!PumpOne(Deadline)) {
                return std::nullopt;
            }
        }
    }

    // Takes whatever has arrived without waiting; keeps only the latest client-list document.
    void Drain() {
        while (PumpOne(TSteady::now())) {
        }
        std::deque<TReceived> Kept;
        std::optional<TReceived> LatestList;
        for (auto& Download : FDownloads) {
            if (Download.DataType == server::ClientListDataType) {
                LatestList = std::move(Download);
            } else {
                Kept.push_back(std::move(Download));
            }
        }
        if (LatestList) {
            Kept.push_back(std::move(*LatestList));
        }
        FDownloads = std::move(Kept);
    }

    // Reads lines and blocks until Ready() holds; false on time-out or close.
    template <class TReady> bool PumpUntil(TReady Ready, int TimeoutMs = DefaultTimeoutMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        while (!Ready()) {
            if (!PumpOne(Deadline)) {
                return false;
            }
        }
        return true;
    }
    // Bytes received so far of a download that is not complete.
    std::size_t PartialBytes(int32_t ID) const {
        auto It = FPartial.find(ID);
        return It == FPartial.end() ? 0 : It->second.Bytes.size();
    }
    std::string PartialPayload(int32_t ID) const {
        auto It = FPartial.find(ID);
        return It == FPartial.end() ? std::string() : It->second.Bytes;
    }
    // Blocks without a byte received for a download already under way.
    std::size_t EmptyBlocks = 0;
    // Whether a completed download with this ID is waiting.
    bool HasDownload(int32_t ID) const {
        for (const auto& Download : FDownloads) {
            if (Download.ID == ID) {
                return true;
            }
        }
        return false;
    }

    // The next line that is not a client-list block or PING, skipping other lines for which
    // Skip returns true.
    template <class TSkip> std::optional<std::string> NextLineSkipping(TSkip Skip, int TimeoutMs = DefaultTimeoutMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSteady::now()).count();
            auto Line = NextLine(static_cast<int>(std::max<int64_t>(Left, 0)));
            if (!Line || !Skip(*Line)) {
                return Line;
            }
        }
    }

    // True when the server closes the connection within the time (bytes before the close are
    // read and dropped).
    bool WaitClosed(int TimeoutMs = DefaultTimeoutMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        while (!FClosed) {
            char Buffer[65536];
            if (ReadSome(Buffer, sizeof Buffer, Deadline) < 0) {
                return FClosed;
            }
        }
        return true;
    }
    bool Closed() const { return FClosed; }

    // Makes the login answer from the stripped challenge.
    using TAnswer = std::function<std::string(std::string_view Challenge)>;
    static TAnswer Digest(std::string Password, THash Hash = THash::MD5) {
        return [Password, Hash](std::string_view Challenge) {
            std::string Text = std::string(Challenge) + Password;
            return Hash == THash::MD5 ? HashMD5Hex(Text) : HashSHA512Hex(Text);
        };
    }

    // Runs the login exchange; returns the verdict line (or "" when the connection ended).
    // With UserName given and the login accepted, also answers the user name prompt and returns
    // the confirmation line instead. LastChallenge and LastAnswer keep what was exchanged.
    std::string Login(const std::string& LoginName, const TAnswer& Answer,
                      std::optional<std::string> UserName = std::nullopt, int TimeoutMs = DefaultTimeoutMs) {
        auto Greeting = NextLine(TimeoutMs);
        auto Prompt = NextLine(TimeoutMs);
        if (!Greeting || Prompt != std::string(protocol::LoginNamePrompt)) {
            return "";
        }
        SendLine(LoginName);
        auto Challenge = NextLine(TimeoutMs);
        if (!Challenge) {
            return "";
        }
        LastChallenge = std::string(protocol::Strip(*Challenge));
        LastAnswer = Answer(LastChallenge);
        SendLine(LastAnswer);
        auto Verdict = NextLine(TimeoutMs);
        if (!Verdict || *Verdict != "200 OK" || !UserName) {
            return Verdict.value_or("");
        }
        if (NextLine(TimeoutMs) != std::string(protocol::UserNamePrompt)) {
            return "";
        }
        SendLine(*UserName);
        return NextLine(TimeoutMs).value_or("");
    }
    std::string LastChallenge;
    std::string LastAnswer;

    // Sends a payload as data blocks of at most 32768 bytes, the first with the full header.
    void SendBlocks(int32_t ID, int32_t DataType, const std::string& Payload, const std::string& FileName) {
        std::size_t Pos = 0;
        bool First = true;
        do {
            std::size_t Count = std::min<std::size_t>(32768, Payload.size() - Pos);
            std::string Header = First ? protocol::FormatFirstBlockHeader(
                                             ID, DataType, static_cast<int64_t>(Payload.size()), FileName, "0")
                                       : protocol::FormatShortBlockHeader(ID);
            Send(Header + "\r\n" + std::to_string(Count) + "\r\n" + Payload.substr(Pos, Count));
            Pos += Count;
            First = false;
        } while (Pos < Payload.size());
    }

private:
    // Reads into the buffer; returns the count, 0 when nothing came before the deadline, -1 when
    // the connection ended or the deadline passed.
    ssize_t ReadSome(char* Buffer, std::size_t Count, TSteady::time_point Deadline) {
        for (;;) {
            if (FSSL == nullptr || SSL_pending(FSSL) == 0) {
                auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSteady::now()).count();
                pollfd Fd{FSocket, POLLIN, 0};
                int Ready = ::poll(&Fd, 1, static_cast<int>(std::max<int64_t>(Left, 0)));
                if (Ready < 0 && errno == EINTR) {
                    continue;
                }
                if (Ready <= 0) {
                    return -1;
                }
            }
            ssize_t Got =
                FSSL != nullptr ? SSL_read(FSSL, Buffer, static_cast<int>(Count)) : ::recv(FSocket, Buffer, Count, 0);
            if (Got > 0) {
                return Got;
            }
            if (FSSL == nullptr && Got < 0 && errno == EINTR) {
                continue;
            }
            if (FSSL != nullptr && SSL_get_error(FSSL, static_cast<int>(Got)) == SSL_ERROR_WANT_READ) {
                continue;
            }
            ERR_clear_error();
            FClosed = true;
            return -1;
        }
    }

    bool Fill(TSteady::time_point Deadline) {
        char Buffer[65536];
        ssize_t Got = ReadSome(Buffer, sizeof Buffer, Deadline);
        if (Got <= 0) {
            return false;
        }
        FBuffer.append(Buffer, static_cast<std::size_t>(Got));
        return true;
    }

    // Reads one line, or one whole data block; false on time-out or close. Bytes are consumed
    // only once the whole unit is there, so a time-out never leaves a block half read.
    bool PumpOne(TSteady::time_point Deadline) {
        while (!TakeUnit()) {
            if (!Fill(Deadline)) {
                return false;
            }
        }
        return true;
    }

    bool TakeUnit() {
        std::size_t Lf = FBuffer.find('\n');
        if (Lf == std::string::npos) {
            return false;
        }
        std::string Line = FBuffer.substr(0, Lf);
        if (!Line.empty() && Line.back() == '\r') {
            Line.pop_back();
        }
        std::string_view Stripped = protocol::Strip(Line);
        std::vector<std::string> Items = protocol::SplitItems(Stripped);
        if (protocol::IsPing(Stripped) || Items.size() < 2 || Items[1] != "802") {
            FBuffer.erase(0, Lf + 1);
            if (protocol::IsPing(Stripped)) {
                ++PingsSeen;
                if (AutoPong) {
                    SendLine("PONG");
                }
            } else {
                FLines.push_back(Line);
            }
            return true;
        }
        std::size_t SizeEnd = FBuffer.find('\n', Lf + 1);
        if (SizeEnd == std::string::npos) {
            return false;
        }
        auto Size = static_cast<std::size_t>(
            protocol::ParseSizeLine(protocol::Strip(std::string_view(FBuffer).substr(Lf + 1, SizeEnd - Lf - 1))));
        if (FBuffer.size() < SizeEnd + 1 + Size) {
            return false;
        }
        int32_t ID = protocol::ReadInt32(Items[0], -1);
        auto Found = FPartial.find(ID);
        if (Found == FPartial.end()) {
            TReceived Fresh;
            Fresh.ID = ID;
            Fresh.Header = std::string(Stripped);
            Fresh.DataType = Items.size() > 2 ? protocol::ReadInt32(Items[2], -1) : -1;
            Fresh.Total = Items.size() > 3 ? protocol::ReadInt64(Items[3], 0) : 0;
            auto Fields = protocol::CutFileNameAndArguments(Stripped);
            Fresh.FileName = Fields.FileName;
            Fresh.Arguments = Fields.Arguments;
            Found = FPartial.emplace(ID, std::move(Fresh)).first;
        }
        if (Size == 0 && !Found->second.Bytes.empty()) {
            ++EmptyBlocks;
        }
        Found->second.Bytes.append(FBuffer, SizeEnd + 1, Size);
        FBuffer.erase(0, SizeEnd + 1 + Size);
        if (static_cast<int64_t>(Found->second.Bytes.size()) >= Found->second.Total) {
            FDownloads.push_back(std::move(Found->second));
            FPartial.erase(Found);
        }
        return true;
    }

    int FSocket = -1;
    SSL_CTX* FContext = nullptr;
    SSL* FSSL = nullptr;
    bool FClosed = false;
    std::string FBuffer;
    std::deque<std::string> FLines;
    std::deque<TReceived> FDownloads;
    std::map<int32_t, TReceived> FPartial;
};

} // namespace linkwell::test
