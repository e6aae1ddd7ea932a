#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QTest>

#include "linkwell/component/Linkwell.h"
#include "server/Server.h"

// For tests with a Qt event loop (the tutorial window, the Qt adapter and its example): the
// reference server on a thread of its own and a second client (the guest) polled by the test.
// Every wait is bounded and pumps Qt's events meanwhile.

namespace linkwell::test {

inline constexpr int WaitMs = 15000;

// Pumps window events until Condition holds or WaitMs have passed.
inline bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs = WaitMs) {
    return QTest::qWaitFor(Condition, TimeoutMs);
}

// The reference server on 127.0.0.1, on a port the system picks, running on its own thread.
class TLoopbackServer {
public:
    explicit TLoopbackServer(const std::string& Password) {
        server::TServerOptions Options;
        Options.ListenAddress = "127.0.0.1";
        Options.Port = 0;
        Options.Quiet = true;
        Options.ClientListInterval = std::chrono::milliseconds(20);
        FServer =
            std::make_unique<server::TLinkwellServer>(std::move(Options), server::TAccounts::SinglePassword(Password));
        FServer->Open();
        FThread = std::thread([this] { FServer->Run(); });
    }
    ~TLoopbackServer() {
        FServer->Stop();
        FThread.join();
    }
    TLoopbackServer(const TLoopbackServer&) = delete;
    TLoopbackServer& operator=(const TLoopbackServer&) = delete;

    uint16_t Port() const { return FServer->Port(); }
    std::size_t LoggedInCount() const { return FServer->LoggedInCount(); }

private:
    std::unique_ptr<server::TLinkwellServer> FServer;
    std::thread FThread;
};

// Another client on the same server, polled by the test's waits (Poll); keeps what it received.
class TGuest {
public:
    TGuest(uint16_t Port, const std::string& Password) {
        Client.SetPort(Port);
        Client.SetLoginName("guest");
        Client.SetUserName("Guest");
        Client.SetPassWord(Password);
        Client.SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
            if (auto* Chat = dynamic_cast<TMessageChat*>(Message.get())) {
                Chats.push_back(Chat->Text);
            } else if (auto* State = dynamic_cast<TMessageConnected*>(Message.get())) {
                Connected = State->Connected;
            }
        });
    }

    void Poll() { Client.CheckIncomingMessages(); }
    bool WaitConnected() {
        Client.Connect();
        return WaitFor([this] {
            Poll();
            return Connected;
        });
    }
    bool WaitChat(const std::string& Text) {
        return WaitFor([&] {
            Poll();
            for (const std::string& Each : Chats) {
                if (Each == Text) {
                    return true;
                }
            }
            return false;
        });
    }
    void Say(const std::string& Text) {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = Text;
        Client.ActionMessageQueue->Add(std::move(Chat));
    }

    TLinkwellClient Client;
    std::vector<std::string> Chats;
    bool Connected = false;
};

} // namespace linkwell::test
