// A headless bot: it stays logged in and answers commands that others write in the chat.
//   LINKWELL_PASSWORD=... linkwell-example-bot HOST PORT NAME
// Commands: !help, !ping, !echo TEXT, !who. The answer goes to the chat as "@ASKER ANSWER".
// SIGINT or SIGTERM ends it (exit status 0); a connection that ends for good, 1.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "linkwell/component/Linkwell.h"

using namespace linkwell;

namespace {

volatile std::sig_atomic_t StopRequested = 0;

// The answer to one command line, or nothing for a line that is not a command.
std::string Answer(const TLinkwellClient& Client, const std::string& Line) {
    if (Line.empty() || Line[0] != '!') {
        return {};
    }
    const std::size_t Space = Line.find(' ');
    const std::string Command = Line.substr(1, Space == std::string::npos ? std::string::npos : Space - 1);
    const std::string Arguments = Space == std::string::npos ? std::string() : Line.substr(Space + 1);
    if (Command == "help") {
        return "commands: !help, !ping, !echo TEXT, !who";
    }
    if (Command == "ping") {
        return "pong";
    }
    if (Command == "echo") {
        return Arguments;
    }
    if (Command == "who") {
        // The client list is kept by the component from the server's documents; read here on the
        // application's thread, inside the poll, so it needs no lock.
        std::string Names;
        for (const auto& Other : Client.ClientList->Clients()) {
            Names += (Names.empty() ? "" : ", ") + Other->UserName;
        }
        return "here: " + Names;
    }
    return "unknown command !" + Command + "; try !help";
}

} // namespace

int main(int argc, char** argv) {
    const char* Password = std::getenv("LINKWELL_PASSWORD");
    if (argc != 4 || Password == nullptr) {
        std::fprintf(stderr, "usage: LINKWELL_PASSWORD=... %s HOST PORT NAME\n", argv[0]);
        return 2;
    }
    std::signal(SIGINT, [](int) { StopRequested = 1; });
    std::signal(SIGTERM, [](int) { StopRequested = 1; });

    TLinkwellClient Client;
    Client.SetHost(argv[1]);
    Client.SetPort(static_cast<uint32_t>(std::stoul(argv[2])));
    Client.SetUserName(argv[3]);
    Client.SetPassWord(Password);
    // A bot should outlive a restart of the server: a broken connection is tried again.
    Client.SetReconnect(true);

    bool Ended = false;
    Client.SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        if (auto* Chat = dynamic_cast<TMessageChat*>(Message.get())) {
            // Relayed chat reads "USER: TEXT"; user names never hold ": ".
            const std::size_t Colon = Chat->Text.find(": ");
            if (Colon == std::string::npos) {
                return;
            }
            const std::string Asker = Chat->Text.substr(0, Colon);
            const std::string Reply = Answer(Client, Chat->Text.substr(Colon + 2));
            if (!Reply.empty()) {
                auto Out = std::make_unique<TMessageChat>();
                Out->Text = "@" + Asker + " " + Reply;
                Client.ActionMessageQueue->Add(std::move(Out));
            }
        } else if (auto* Login = dynamic_cast<TMessageConnected*>(Message.get()); Login && Login->Connected) {
            std::printf("%s is listening\n", Client.UserName().c_str());
            std::fflush(stdout);
        } else if (dynamic_cast<TMessageTerminated*>(Message.get()) != nullptr) {
            Ended = true; // with Reconnect on, only once the attempts have given up
        }
    });

    Client.Connect();
    while (!StopRequested && !Ended) {
        Client.CheckIncomingMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Ended ? 1 : 0; // the destructor disconnects
}
