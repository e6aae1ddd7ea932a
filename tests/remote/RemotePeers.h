#pragma once

// The remote tests' side of the peers-under-test fixture (tests/support/peers-under-test): the
// Linux linkwell-server, tinyproxy and danted it started on loopback, read from the file that
// LINKWELL_PEERS names; in-process clients that wait on the component's WakeHandle; and two
// small loopback helpers of the test's own, a listener that never speaks and a relay whose
// connections the test can cut. The same tests run in the Linux build and, cross-built, under
// Wine, where the client is the Windows build talking to the Linux programs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linkwell/component/Linkwell.h"
#include "support/PortableSocket.h"

namespace linkwell::test::remote {

// The bound of every wait (generous: a loaded machine, Wine's first start of a process).
inline constexpr int WaitMs = 30000;

// What the fixture started, from the name=value lines of its file.
class TPeers {
public:
    static const TPeers& Get() {
        static const TPeers Peers;
        return Peers;
    }
    const std::string& Value(const std::string& Name) const {
        const auto Found = FValues.find(Name);
        if (Found == FValues.end())
            throw std::runtime_error("the peers file has no \"" + Name + "\"");
        return Found->second;
    }
    uint16_t Port(const std::string& Name) const { return static_cast<uint16_t>(std::stoi(Value(Name))); }
    const std::string& Password() const { return Value("password"); }

private:
    TPeers() {
        const char* Path = std::getenv("LINKWELL_PEERS");
        if (Path == nullptr || *Path == '\0')
            throw std::runtime_error(
                "LINKWELL_PEERS is not set: run the remote tests through ctest (fixture remote_peers)");
        std::ifstream In(Path);
        if (!In)
            throw std::runtime_error(std::string("cannot read the peers file ") + Path);
        for (std::string Line; std::getline(In, Line);) {
            if (!Line.empty() && Line.back() == '\r')
                Line.pop_back();
            if (const auto Equals = Line.find('='); Equals != std::string::npos)
                FValues[Line.substr(0, Equals)] = Line.substr(Equals + 1);
        }
    }
    std::map<std::string, std::string> FValues;
};

// A path from UTF-8 text, so that names with non-ASCII characters reach the system intact on
// every platform (a narrow std::string path would be read in the ANSI code page on Windows).
inline std::filesystem::path Utf8Path(const std::string& Text) {
    return std::filesystem::path(std::u8string(Text.begin(), Text.end()));
}
inline std::string PathText(const std::filesystem::path& Path) {
    const std::u8string Text = Path.u8string();
    return std::string(Text.begin(), Text.end());
}
inline std::string ReadWhole(const std::filesystem::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}
inline void WriteWhole(const std::filesystem::path& Path, const std::string& Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!Out)
        throw std::runtime_error("cannot write " + PathText(Path));
}

// A fresh folder of the test's own under the system's temporary folder, removed when it goes.
class TScratch {
public:
    TScratch() {
        const auto Stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        static std::atomic<int> Serial{0};
        FPath = std::filesystem::temp_directory_path() /
                ("linkwell-remote-" + std::to_string(Stamp) + "-" + std::to_string(++Serial));
        std::filesystem::create_directories(FPath);
    }
    ~TScratch() {
        std::error_code Ignored;
        std::filesystem::remove_all(FPath, Ignored);
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    std::filesystem::path operator/(const std::string& Utf8Name) const { return FPath / Utf8Path(Utf8Name); }

private:
    std::filesystem::path FPath;
};

// Waits until Socket is readable, at most TimeoutMs; true when it is.
inline bool WaitReadable(TSocket Socket, int TimeoutMs) {
    TPollFd Polled{Socket, POLLIN, 0};
    return PollSockets(&Polled, 1, TimeoutMs) > 0;
}

// An in-process client component that keeps every result. Its waits sleep on the component's
// WakeHandle (the way an application's loop would), never on a clock.
class TRemoteClient {
public:
    explicit TRemoteClient(const std::string& User, uint16_t Port = TPeers::Get().Port("server_port"),
                           const std::string& Host = "127.0.0.1") {
        Client.SetHost(Host);
        Client.SetPort(Port);
        Client.SetUserName(User);
        Client.SetPassWord(TPeers::Get().Password());
        Client.SetLoggingOn(true);
        Client.SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
            if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get()); Offer != nullptr && OnOffer)
                OnOffer(*Offer);
            Results.push_back(std::move(Message));
        });
        Client.SetOnClientConnected([this](TObject*, TClient* Other) { Joined.push_back(Other->UserName); });
    }
    ~TRemoteClient() { Client.Disconnect(); }
    TRemoteClient(const TRemoteClient&) = delete;
    TRemoteClient& operator=(const TRemoteClient&) = delete;

    TLinkwellClient Client;
    std::vector<std::unique_ptr<TTCPServerMessage>> Results;
    std::vector<std::string> Joined;
    std::function<void(TMessageTransferRequest&)> OnOffer;

    // Polls whenever the wake handle says results wait, until Ready() holds; false after TimeoutMs.
    bool PollUntil(const std::function<bool()>& Ready, int TimeoutMs = WaitMs) {
        const TWakeHandle Handle = Client.WakeHandle();
        if (Handle == -1) {
            ADD_FAILURE() << "no wake handle";
            return false;
        }
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            Client.CheckIncomingMessages();
            if (Ready())
                return true;
            const auto Left =
                std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now())
                    .count();
            if (Left <= 0)
                return false;
            // A reconnect's pause is timed by the poll, so the wait is cut into slices.
            WaitReadable(static_cast<TSocket>(Handle), static_cast<int>(std::min<long long>(Left, 200)));
        }
    }

    template <class T> T* Find(const std::function<bool(const T&)>& Match = nullptr) const {
        for (const auto& Result : Results)
            if (auto* Typed = dynamic_cast<T*>(Result.get()); Typed != nullptr && (!Match || Match(*Typed)))
                return Typed;
        return nullptr;
    }
    template <class T> std::size_t CountOf() const {
        std::size_t Count = 0;
        for (const auto& Result : Results)
            Count += dynamic_cast<T*>(Result.get()) != nullptr ? 1 : 0;
        return Count;
    }
    bool LoggedIn() const {
        return Find<TMessageConnected>([](const TMessageConnected& M) { return M.Connected; }) != nullptr;
    }
    // The connection thread has ended: a connection ended (TMessageTerminated), or an attempt
    // failed before its login was accepted (its last word is the "Error connecting" log line).
    bool Ended() const {
        if (Find<TMessageTerminated>() != nullptr)
            return true;
        return Find<TMessageLog>([](const TMessageLog& M) {
                   return M.Text.rfind("Error connecting to server: ", 0) == 0;
               }) != nullptr;
    }
    // Every log line so far, one a line, for failure messages and checks.
    std::string Logs() const {
        std::string Text;
        for (const auto& Result : Results)
            if (auto* Log = dynamic_cast<TMessageLog*>(Result.get()))
                Text += Log->Text + "\n";
        return Text;
    }

    void Chat(const std::string& Text) {
        auto Message = std::make_unique<TMessageChat>();
        Message->Text = Text;
        Client.ActionMessageQueue->Add(std::move(Message));
    }
    void Command(int32_t ID, const std::string& Name, const std::string& Arguments) {
        auto Message = std::make_unique<TMessageCommand>();
        Message->ID = ID;
        Message->Command = Name;
        Message->Arguments = Arguments;
        Client.ActionMessageQueue->Add(std::move(Message));
    }
};

// A loopback listener whose connections are accepted by the system and then never spoken to: a
// server or proxy that hangs.
class TSilentListener {
public:
    TSilentListener() {
        FSocket = OpenStreamSocket(AF_INET);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        TSockLen Length = sizeof Address;
        if (FSocket == NoSocket || ::bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
            ::listen(FSocket, 8) != 0 || ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
            throw std::runtime_error("the silent listener cannot listen: " + SocketErrorText(SocketError()));
        FPort = ntohs(Address.sin_port);
    }
    ~TSilentListener() { CloseSocket(FSocket); }
    TSilentListener(const TSilentListener&) = delete;
    TSilentListener& operator=(const TSilentListener&) = delete;
    uint16_t Port() const { return FPort; }

private:
    TSocket FSocket = NoSocket;
    uint16_t FPort = 0;
};

// A relay on a loopback port of its own to 127.0.0.1:Target: each connection it accepts is joined
// to a new connection to the target and bytes are copied both ways on a thread of its own until
// either side closes. Cut() resets every pair at once (a link that breaks). Every wait is bounded.
class TRelay {
public:
    explicit TRelay(uint16_t Target) : FTarget(Target) {
        FListener = OpenStreamSocket(AF_INET);
        sockaddr_in Address = Loopback(0);
        TSockLen Length = sizeof Address;
        if (FListener == NoSocket || ::bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
            ::listen(FListener, 8) != 0 ||
            ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
            throw std::runtime_error("the relay cannot listen: " + SocketErrorText(SocketError()));
        FPort = ntohs(Address.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TRelay() {
        FStop = true;
        FThread.join();
        for (const TPair& Pair : FPairs) {
            CloseSocket(Pair.Client);
            CloseSocket(Pair.Server);
        }
        CloseSocket(FListener);
    }
    TRelay(const TRelay&) = delete;
    TRelay& operator=(const TRelay&) = delete;

    uint16_t Port() const { return FPort; }
    // Resets every relayed connection; later connections are relayed again.
    void Cut() { FCutWanted = true; }
    // Connections accepted so far.
    int Accepted() const { return FAccepted; }

private:
    struct TPair {
        TSocket Client;
        TSocket Server;
    };
    static sockaddr_in Loopback(uint16_t Port) {
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(Port);
        return Address;
    }
    // Copies what From has to To; false when From closed or failed (the pair then ends). The
    // copy blocks in bounded steps while To takes nothing, which a test never makes last.
    static bool Pump(TSocket From, TSocket To) {
        char Buffer[65536];
        const auto Got = ReceiveSome(From, Buffer, sizeof Buffer);
        if (Got == 0)
            return false;
        if (Got < 0)
            return WouldBlock(SocketError());
        for (std::size_t Sent = 0; Sent < static_cast<std::size_t>(Got);) {
            const auto Wrote = SendSome(To, Buffer + Sent, static_cast<std::size_t>(Got) - Sent);
            if (Wrote > 0) {
                Sent += static_cast<std::size_t>(Wrote);
                continue;
            }
            if (Wrote < 0 && !WouldBlock(SocketError()))
                return false;
            TPollFd Writable{To, POLLOUT, 0};
            if (PollSockets(&Writable, 1, 1000) <= 0)
                return false;
        }
        return true;
    }
    void Run() {
        while (!FStop) {
            if (FCutWanted.exchange(false)) {
                for (const TPair& Pair : FPairs) {
                    ResetOnClose(Pair.Client);
                    ResetOnClose(Pair.Server);
                    CloseSocket(Pair.Client);
                    CloseSocket(Pair.Server);
                }
                FPairs.clear();
            }
            std::vector<TPollFd> Polled{{FListener, POLLIN, 0}};
            for (const TPair& Pair : FPairs) {
                Polled.push_back({Pair.Client, POLLIN, 0});
                Polled.push_back({Pair.Server, POLLIN, 0});
            }
            if (PollSockets(Polled.data(), Polled.size(), 50) <= 0)
                continue;
            // Only the pairs that were polled: the one accepted now comes behind them.
            const std::size_t Polling = FPairs.size();
            if (Polled[0].revents != 0)
                AcceptOne();
            for (std::size_t At = Polling; At-- > 0;) {
                const TPollFd& FromClient = Polled[1 + 2 * At];
                const TPollFd& FromServer = Polled[2 + 2 * At];
                bool Open = true;
                if (FromClient.revents != 0)
                    Open = Pump(FPairs[At].Client, FPairs[At].Server);
                if (Open && FromServer.revents != 0)
                    Open = Pump(FPairs[At].Server, FPairs[At].Client);
                if (!Open) {
                    CloseSocket(FPairs[At].Client);
                    CloseSocket(FPairs[At].Server);
                    FPairs.erase(FPairs.begin() + static_cast<std::ptrdiff_t>(At));
                }
            }
        }
    }
    void AcceptOne() {
        const TSocket Client = AcceptSocket(FListener);
        if (Client == NoSocket)
            return;
        ++FAccepted;
        const TSocket Server = OpenStreamSocket(AF_INET);
        const sockaddr_in Address = Loopback(FTarget);
        ::connect(Server, reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
        // The connect completes at once on loopback or fails; a bounded wait for it.
        TPollFd Connected{Server, POLLOUT, 0};
        if (Server == NoSocket || PollSockets(&Connected, 1, 5000) <= 0 || (Connected.revents & POLLOUT) == 0) {
            CloseSocket(Client);
            if (Server != NoSocket)
                CloseSocket(Server);
            return;
        }
        SetNoDelay(Client);
        SetNoDelay(Server);
        FPairs.push_back({Client, Server});
    }

    uint16_t FTarget;
    uint16_t FPort = 0;
    TSocket FListener = NoSocket;
    std::vector<TPair> FPairs; // relay thread only (the destructor after the join)
    std::atomic<bool> FStop{false};
    std::atomic<bool> FCutWanted{false};
    std::atomic<int> FAccepted{0};
    std::thread FThread;
};

} // namespace linkwell::test::remote
