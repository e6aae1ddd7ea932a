// The smallest chat client: each line typed is sent to the chat, the chat of the others is
// printed. Usage: LINKWELL_PASSWORD=... linkwell-example-chat HOST PORT NAME (Ctrl-D ends it).
#include "linkwell/component/Linkwell.h"
#include <cstdlib>
#include <iostream>
#include <poll.h>
#include <unistd.h>
using namespace linkwell;
int main(int argc, char** argv) {
    if (argc != 4 || !std::getenv("LINKWELL_PASSWORD"))
        return std::cerr << "usage: HOST PORT NAME\n", 2;
    TLinkwellClient Client; // owns the connection thread and both queues
    Client.SetHost(argv[1]);
    Client.SetPort(std::stoul(argv[2]));
    Client.SetUserName(argv[3]);
    Client.SetPassWord(std::getenv("LINKWELL_PASSWORD"));
    bool Ended = false;
    Client.SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) { // runs in the poll
        if (auto* Chat = dynamic_cast<TMessageChat*>(Message.get()))
            std::cout << Chat->Text << std::endl;
        if (auto* Up = dynamic_cast<TMessageConnected*>(Message.get()))
            std::cout << (Up->Connected ? "* connected" : "* disconnected") << std::endl;
        Ended = Ended || dynamic_cast<TMessageTerminated*>(Message.get()) != nullptr;
    });
    Client.Connect(); // returns at once; the outcome arrives through the poll below
    std::string Typed;
    for (pollfd In{STDIN_FILENO, POLLIN, 0}; !Ended; Client.CheckIncomingMessages()) {
        char Buffer[4096];
        ssize_t Got = ::poll(&In, 1, 50) > 0 ? ::read(STDIN_FILENO, Buffer, sizeof Buffer) : -1;
        if (Got == 0)
            return 0; // end of input; the destructor disconnects
        Typed.append(Buffer, Got > 0 ? Got : 0);
        for (size_t Lf; (Lf = Typed.find('\n')) != std::string::npos; Typed.erase(0, Lf + 1)) {
            auto Chat = std::make_unique<TMessageChat>();
            Chat->Text = Typed.substr(0, Lf);
            Client.ActionMessageQueue->Add(std::move(Chat)); // the connection thread sends it
        }
    }
    return 1; // the connection ended
}
