#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

#include "Unit1.h"
#include "linkwell/component/Linkwell.h"
#include "server/Server.h"

// Helpers for the tutorial window's tests: the reference server on a thread of its own, a second
// client (the guest) polled by the test, environment variables set for one test, and the lines of
// a text box. Every wait is bounded.

namespace linkwell::test {

inline constexpr int WaitMs = 15000;

// Pumps window events until Condition holds or WaitMs have passed.
inline bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs = WaitMs) {
    return QTest::qWaitFor(Condition, TimeoutMs);
}

// The lines of a text box; none when it is empty.
inline std::vector<std::string> Lines(const QPlainTextEdit* Memo) {
    std::vector<std::string> Result;
    if (Memo->document()->isEmpty()) {
        return Result;
    }
    for (const QString& Line : Memo->toPlainText().split(QLatin1Char('\n'))) {
        Result.push_back(Line.toStdString());
    }
    return Result;
}

inline bool HasLine(const QPlainTextEdit* Memo, const std::string& Line) {
    for (const std::string& Each : Lines(Memo)) {
        if (Each == Line) {
            return true;
        }
    }
    return false;
}

// Sets (or with nullopt removes) one environment variable for the life of the object.
class TScopedEnv {
public:
    TScopedEnv(std::string Name, const std::optional<std::string>& Value) : FName(std::move(Name)) {
        if (const char* Old = std::getenv(FName.c_str())) {
            FOld = Old;
        }
        Set(Value);
    }
    ~TScopedEnv() { Set(FOld); }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    void Set(const std::optional<std::string>& Value) {
        if (Value) {
            ::setenv(FName.c_str(), Value->c_str(), 1);
        } else {
            ::unsetenv(FName.c_str());
        }
    }
    std::string FName;
    std::optional<std::string> FOld;
};

// A window built as the program builds it, without LINKWELL_PORT, with its address lookup pinned
// to loopback and a password dialog that only counts how often it was asked for.
struct TFormUnderTest {
    TFormUnderTest() {
        TScopedEnv NoPort("LINKWELL_PORT", std::nullopt);
        Form = std::make_unique<TForm1>();
        Form->LocalIPv4Address = [] { return std::string("127.0.0.1"); };
        Form->PasswordPrompt = [this](QWidget*) {
            ++PromptCount;
            return PromptAnswer;
        };
    }
    TForm1& operator*() { return *Form; }
    TForm1* operator->() { return Form.get(); }

    std::unique_ptr<TForm1> Form;
    int PromptCount = 0;
    std::optional<std::string> PromptAnswer;
};

// The reference server on 127.0.0.1, on a port the system picks, running on its own thread.
class TTutorialServer {
public:
    explicit TTutorialServer(const std::string& Password) {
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
    ~TTutorialServer() {
        FServer->Stop();
        FThread.join();
    }
    TTutorialServer(const TTutorialServer&) = delete;
    TTutorialServer& operator=(const TTutorialServer&) = delete;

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
