// Sends one file to the other clients of a server and draws its progress on the terminal.
//   LINKWELL_PASSWORD=... linkwell-example-send-file HOST PORT NAME FILE
// The server relays the file as an offer that each recipient accepts or refuses. Exit status 0
// once every byte went out, 1 when the transfer or the connection failed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "linkwell/component/Linkwell.h"

using namespace linkwell;

namespace {

// One line redrawn in place: [##########----------]  50 %   1234 KiB/s   3 s left
void DrawBar(const TMessageProgress& Progress) {
    constexpr int Width = 40;
    int Filled = Progress.Progress * Width / 100;
    std::fprintf(stderr, "\r[%s%s] %3d %% %8u KiB/s %5.0f s left", std::string(Filled, '#').c_str(),
                 std::string(Width - Filled, '-').c_str(), Progress.Progress, Progress.TransferRate / 1024,
                 Progress.RemainingTime * 86400.0); // TDateTime spans count days
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    const char* Password = std::getenv("LINKWELL_PASSWORD");
    if (argc != 5 || Password == nullptr) {
        std::fprintf(stderr, "usage: LINKWELL_PASSWORD=... %s HOST PORT NAME FILE\n", argv[0]);
        return 2;
    }
    const std::filesystem::path Path = argv[4];
    std::error_code Error;
    if (!std::filesystem::is_regular_file(Path, Error) || std::filesystem::file_size(Path, Error) == 0) {
        std::fprintf(stderr, "%s: not a regular file with content\n", argv[4]);
        return 2;
    }

    TLinkwellClient Client;
    Client.SetHost(argv[1]);
    Client.SetPort(static_cast<uint32_t>(std::stoul(argv[2])));
    Client.SetUserName(argv[3]);
    Client.SetPassWord(Password);

    // Application-made transfer IDs are negative, so that they never meet the server's own.
    constexpr int32_t UploadID = -1;
    enum class TState { Running, Sent, Failed } State = TState::Running;
    std::string Why;
    Client.SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
        if (auto* Login = dynamic_cast<TMessageConnected*>(Message.get()); Login && Login->Connected) {
            // Logged in: hand the file to the connection thread. Opened read-only (Resume false);
            // only its own name is announced, never the local path.
            auto Upload = std::make_unique<TMessageBinaryFile>(Path.string(), false);
            Upload->ID = UploadID;
            Upload->FileName = Path.filename().string();
            Client.ActionMessageQueue->Add(std::move(Upload));
        } else if (auto* Progress = dynamic_cast<TMessageProgress*>(Message.get());
                   Progress && Progress->ID == UploadID) {
            DrawBar(*Progress);
            // The report after the last block has no estimate left; one on the way may already
            // round to 100 %.
            if (Progress->Progress == 100 && Progress->EstimatedTime == 0) {
                State = TState::Sent;
            }
        } else if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(Message.get());
                   Failed && Failed->ID == UploadID) {
            State = TState::Failed, Why = Failed->Reason;
        } else if (auto* Back = dynamic_cast<TMessageBinary*>(Message.get()); Back && Back->ID == UploadID) {
            State = TState::Failed, Why = "the server cancelled the transfer"; // the upload handed back
        } else if (auto* Refused = dynamic_cast<TMessageLogIn*>(Message.get()); Refused && !Refused->Successfull) {
            State = TState::Failed, Why = "login refused";
        } else if (dynamic_cast<TMessageTerminated*>(Message.get()) != nullptr && State == TState::Running) {
            State = TState::Failed, Why = "the connection ended";
        }
    });

    Client.Connect();
    while (State == TState::Running) {
        Client.CheckIncomingMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fputc('\n', stderr);
    if (State == TState::Failed) {
        std::fprintf(stderr, "%s: not sent: %s\n", argv[4], Why.c_str());
        return 1;
    }
    std::printf("sent %s (%ju bytes)\n", Path.filename().c_str(),
                static_cast<uintmax_t>(std::filesystem::file_size(Path)));
    return 0; // the destructor disconnects; every block was written before the last report
}
