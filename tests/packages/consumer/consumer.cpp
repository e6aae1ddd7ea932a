// A program built only against the installed Linkwell packages: it logs in to the server at
// HOST PORT (password in LINKWELL_PASSWORD), asks it to echo a word, and prints the answer.
// Exit status 0 when the answer came back, 1 otherwise (no login, no answer within 30 s).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "linkwell/component/Linkwell.h"

using namespace linkwell;

int main(int argc, char** argv) {
    if (argc != 3 || std::getenv("LINKWELL_PASSWORD") == nullptr) {
        std::fprintf(stderr, "usage: LINKWELL_PASSWORD=... %s HOST PORT\n", argv[0]);
        return 2;
    }
    TLinkwellClient Client;
    Client.SetHost(argv[1]);
    Client.SetPort(static_cast<uint32_t>(std::stoul(argv[2])));
    Client.SetPassWord(std::getenv("LINKWELL_PASSWORD"));
    Client.SetUserName("consumer");

    bool LoggedIn = false;
    std::string Answer;
    Client.SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        if (auto* Connected = dynamic_cast<TMessageConnected*>(Message.get()); Connected && Connected->Connected) {
            LoggedIn = true;
            auto Echo = std::make_unique<TMessageCommand>();
            Echo->ID = -7;
            Echo->Command = "echo";
            Echo->Arguments = "installed";
            Client.ActionMessageQueue->Add(std::move(Echo));
        } else if (auto* Command = dynamic_cast<TMessageCommand*>(Message.get()); Command && Command->ID == -7) {
            Answer = Command->Command + " " + Command->Arguments;
        }
    });
    Client.Connect();
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Answer.empty() && std::chrono::steady_clock::now() < Deadline) {
        Client.CheckIncomingMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Client.Disconnect();
    std::printf("logged in: %s; answer: %s\n", LoggedIn ? "yes" : "no", Answer.c_str());
    return Answer == "echo installed" ? 0 : 1;
}
