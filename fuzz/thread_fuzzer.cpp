// Fuzz target: the inbound side of the connection thread, with the component's poll applying
// the results.
//
// The harness plays the server over loopback. Input: the first byte chooses the set-up, the rest
// is what the server sends:
//   bit 0   the bytes start right after the TCP connect (the login itself is fuzzed); otherwise
//           the harness logs the client in first and the bytes follow the login
//   bit 1   an asynchronous upload (ID -5, needs the server's "-5 200 801") is queued at connect
//   bit 2   a synchronous upload without agreement (ID -6) is queued at connect
//   bit 3   the bytes arrive in small writes instead of one
// Offers reaching the application are answered by their ID: accepted into memory, accepted into a
// file, declined, or accepted and cancelled at once. The client-list documents (data type 1000)
// are applied by the poll. After the bytes the harness closes its side and reads everything the
// client sends until the client closes.
//
// Checked besides memory safety and leaks: the thread ends within a bounded time; once logged
// in, TMessageConnected false comes before TMessageTerminated, which is the last result; the
// password appears in nothing the client writes, posts or logs.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "linkwell/component/Linkwell.h"
#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/engine/HashFunctions.h"
#include "linkwell/platform/Errors.h"
#include "support/FuzzCheck.h"
#include "support/Loopback.h"

using namespace linkwell;
using namespace linkwell::fuzz;
namespace fs = std::filesystem;

namespace {

constexpr const char* Password = "Pw-7f3a!fuzz";
constexpr int StepTimeoutMs = 30000; // generous: a fuzzer at low priority may get little CPU
constexpr int EndTimeoutMs = 30000;

struct THarness {
    int Listener = -1;
    uint16_t Port = 0;
    std::string Dir;
};

// Lives for the whole run (on the heap, so that the exit handler can still read it).
THarness& Harness() {
    static THarness* H = [] {
        auto* New = new THarness();
        New->Listener = ListenLoopback(New->Port);
        LW_FUZZ_CHECK(New->Listener >= 0);
        std::string Template = (fs::temp_directory_path() / "linkwell-threadfuzz-XXXXXX").string();
        LW_FUZZ_CHECK(::mkdtemp(Template.data()) != nullptr);
        New->Dir = Template;
        std::atexit([] {
            std::error_code Ignored;
            fs::remove_all(Harness().Dir, Ignored);
        });
        return New;
    }();
    return *H;
}

std::unique_ptr<TMessageBinaryMemory> Upload(int32_t ID, std::size_t Size, TTransferType Type,
                                             TRequireAgreement Agree) {
    auto Message = std::make_unique<TMessageBinaryMemory>();
    std::string Bytes(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I)
        Bytes[I] = static_cast<char>(I * 31 + 7);
    Message->Data->Write(Bytes.data(), Bytes.size());
    Message->ID = ID;
    Message->DataType = 2;
    Message->FileName = "up" + std::to_string(-ID) + ".bin";
    Message->TransferType = Type;
    Message->RequireAgreement = Agree;
    return Message;
}

// The results as the application sees them.
struct TObserved {
    bool ConnectedTrue = false;
    bool ConnectedFalse = false;
    bool Terminated = false;
    bool AfterTerminated = false; // any result other than a log line after TMessageTerminated
    bool ConnectFailed = false;   // "Error connecting to server: "
    int Downloads = 0;
};

bool ServerLogin(TPeerSocket& Peer) {
    std::string Line;
    if (!Peer.WriteAll("fuzz server\r\n511 Login name?\r\n", StepTimeoutMs) || !Peer.ReadLine(Line, StepTimeoutMs))
        return false;
    if (!Peer.WriteAll("challenge-1234\r\n", StepTimeoutMs) || !Peer.ReadLine(Line, StepTimeoutMs))
        return false;
    LW_FUZZ_CHECK(Line == HashMD5Hex(std::string("challenge-1234") + Password));
    if (!Peer.WriteAll("200 OK\r\n100 User name?\r\n", StepTimeoutMs) || !Peer.ReadLine(Line, StepTimeoutMs))
        return false;
    return Peer.WriteAll("200 OK\r\n", StepTimeoutMs);
}

// The application's poll. A malformed client-list document raises a conversion error out of the
// poll (the document is freed, later results stay queued), which the application handles.
void Poll(TLinkwellClient& Client) {
    try {
        Client.CheckIncomingMessages();
    } catch (const EConvertError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
    if (Size < 1)
        return 0;
    THarness& H = Harness();
    const uint8_t Mode = Data[0];
    std::string_view Stream(reinterpret_cast<const char*>(Data) + 1, Size - 1);

    TObserved Seen;
    std::string Posted; // every text the application received, for the password check
    int FileCounter = 0;
    {
        TLinkwellClient Client;
        Client.SetHost("127.0.0.1");
        Client.SetPort(H.Port);
        Client.SetLoginName("fuzzer");
        Client.SetUserName("Fuzz User");
        Client.SetPassWord(Password);
        Client.SetLoggingOn(true);
        Client.SetLoginHashingMode(hmMD5);
        Client.Parameters()->SetDataTransferPacketSize(700);

        Client.SetOnReceiveMessage([&](TObject*, std::unique_ptr<TTCPServerMessage> Message) {
            TTCPServerMessage* M = Message.get();
            if (Seen.Terminated && dynamic_cast<TMessageLog*>(M) == nullptr)
                Seen.AfterTerminated = true;
            if (auto* Log = dynamic_cast<TMessageLog*>(M)) {
                Posted += Log->Text + "\n";
                if (Log->Text.rfind("Error connecting to server: ", 0) == 0)
                    Seen.ConnectFailed = true;
            } else if (auto* Connected = dynamic_cast<TMessageConnected*>(M)) {
                (Connected->Connected ? Seen.ConnectedTrue : Seen.ConnectedFalse) = true;
            } else if (dynamic_cast<TMessageTerminated*>(M)) {
                Seen.Terminated = true;
            } else if (auto* Chat = dynamic_cast<TMessageChat*>(M)) {
                Posted += Chat->Text + "\n";
            } else if (auto* Command = dynamic_cast<TMessageCommand*>(M)) {
                Posted += Command->Command + " " + Command->Arguments + "\n";
            } else if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(M)) {
                const uint32_t How = static_cast<uint32_t>(Offer->ID) & 3u;
                auto Answer = std::make_unique<TMessageTransferRequest>();
                Answer->ID = Offer->ID;
                Answer->DataType = Offer->DataType;
                Answer->TotalSize = Offer->TotalSize;
                Answer->StartPosition = Offer->StartPosition;
                Answer->FileName = Offer->FileName;
                Answer->Arguments = Offer->Arguments;
                Answer->Accept = How != 2;
                Answer->OfferedOn = Offer->OfferedOn;
                if (How == 1) {
                    Answer->SaveToFile = true;
                    Answer->SaveToFileName = H.Dir + "/download-" + std::to_string(FileCounter++);
                }
                Client.ActionMessageQueue->Add(std::move(Answer));
                if (How == 3) {
                    auto Cancel = std::make_unique<TMessageTransferCancel>();
                    Cancel->ID = Offer->ID;
                    Client.ActionMessageQueue->Add(std::move(Cancel));
                }
            } else if (auto* Binary = dynamic_cast<TMessageBinary*>(M)) {
                LW_FUZZ_CHECK(Binary->Data != nullptr);
                ++Seen.Downloads;
            }
        });

        if ((Mode & 2) != 0)
            Client.ActionMessageQueue->Add(Upload(-5, 2500, ttAsynchronous, raTrue));
        if ((Mode & 4) != 0)
            Client.ActionMessageQueue->Add(Upload(-6, 1500, ttSynchronous, raFalse));
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = "hello from the fuzzer";
        Client.ActionMessageQueue->Add(std::move(Chat));

        Client.Connect();
        const int Fd = AcceptWithin(H.Listener, StepTimeoutMs);
        LW_FUZZ_CHECK(Fd >= 0);
        TPeerSocket Peer(Fd);
        bool Ok = true;
        if ((Mode & 1) == 0)
            Ok = ServerLogin(Peer);
        if (Ok) {
            if ((Mode & 8) != 0) {
                for (std::size_t At = 0; At < Stream.size() && Ok; At += 7) {
                    Ok = Peer.WriteAll(Stream.substr(At, 7), StepTimeoutMs);
                    Poll(Client);
                }
            } else {
                Ok = Peer.WriteAll(Stream, StepTimeoutMs);
            }
        }
        Peer.ShutdownWrite();

        // Read what the client sends and poll until the thread has ended (bounded).
        auto Deadline = TSteady::now() + std::chrono::milliseconds(EndTimeoutMs);
        for (;;) {
            Peer.Pump(1);
            Poll(Client);
            if (Seen.Terminated || Seen.ConnectFailed)
                break;
            if (Client.TCPClientThread && Client.TCPClientThread->Finished() &&
                Client.IncomingMessageQueue->Count() == 0)
                break;
            if (TSteady::now() > Deadline) {
                std::fprintf(stderr, "the connection thread did not end within %d ms\n", EndTimeoutMs);
                std::abort();
            }
        }
        Client.Disconnect();
        Poll(Client);
        LW_FUZZ_CHECK(!Seen.AfterTerminated);
        if (Seen.ConnectedTrue) {
            LW_FUZZ_CHECK(Seen.ConnectedFalse);
            LW_FUZZ_CHECK(Seen.Terminated);
        }
        // (The fuzzer can learn the password from these very checks and send it itself.)
        if (Stream.find(Password) == std::string_view::npos) {
            LW_FUZZ_CHECK(Peer.AllReceived().find(Password) == std::string::npos);
            LW_FUZZ_CHECK(Posted.find(Password) == std::string::npos);
        }
    }
    // Downloads into files that never completed are left behind; start the next input clean.
    std::error_code Ignored;
    for (const auto& Entry : fs::directory_iterator(H.Dir, Ignored))
        fs::remove(Entry.path(), Ignored);
    return 0;
}
