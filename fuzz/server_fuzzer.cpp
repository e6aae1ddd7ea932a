// Fuzz target: the reference server's login and inbound handling.
//
// The server runs in-process on its own thread (127.0.0.1, ephemeral port) for the whole run; the
// harness connects as clients over loopback. Input: the first byte chooses the set-up, the rest
// is what the fuzzed client sends:
//   bit 0   the bytes start right after the connect (the login itself is fuzzed); otherwise the
//           harness logs in first (login name, digest answer, user name) and the bytes follow
//   bit 1   a second, well-behaved client is logged in as well, so that chat, uploads and lists
//           are relayed to someone
//   bit 2   the bytes are sent in small writes instead of one
// Afterwards the fuzzed client closes its sending side and reads until the server closes.
//
// Checked besides memory safety and leaks: the server closes a connection whose client has
// closed, within a bounded time, and every connection of the input is gone before the next one;
// the password appears in no log line and in nothing sent to a client.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "linkwell/engine/HashFunctions.h"
#include "server/Server.h"
#include "support/FuzzCheck.h"
#include "support/Loopback.h"

using namespace linkwell;
using namespace linkwell::fuzz;

namespace {

constexpr const char* Password = "Srv-pw-9c1e!";
constexpr int StepTimeoutMs = 30000; // generous: a fuzzer at low priority may get little CPU
std::atomic<bool> CurrentInputHasPassword{false};

class TFuzzServer {
public:
    TFuzzServer() {
        server::TServerOptions Options;
        Options.ListenAddress = "127.0.0.1";
        Options.Port = 0;
        Options.MaxTransferBytes = 1 << 20; // keeps the memory of one input bounded
        Options.ClientListInterval = std::chrono::milliseconds(0);
        // Every input comes from 127.0.0.1 and many fail their login on purpose: without this the
        // throttle would hold back or refuse the harness's own good logins of later inputs.
        Options.Throttle.FreeFailures = std::numeric_limits<std::size_t>::max();
        Options.Throttle.AddressRefuseAfter = 0;
        Options.Throttle.NameRefuseAfter = 0;
        Options.OnLog = [](const std::string& Line) {
            // The log must never show the password, unless the fuzzed client sent it itself (the
            // fuzzer can learn it from this very check).
            LW_FUZZ_CHECK(CurrentInputHasPassword.load() || Line.find(Password) == std::string::npos);
        };
        FServer =
            std::make_unique<server::TLinkwellServer>(std::move(Options), server::TAccounts::SinglePassword(Password));
        FServer->Open();
        FThread = std::thread([this] { FServer->Run(); });
    }
    ~TFuzzServer() {
        FServer->Stop();
        FThread.join();
    }
    uint16_t Port() const { return FServer->Port(); }
    server::TLinkwellServer& Server() { return *FServer; }

private:
    std::unique_ptr<server::TLinkwellServer> FServer;
    std::thread FThread;
};

TFuzzServer& Server() {
    static TFuzzServer* Instance = new TFuzzServer(); // lives for the whole run
    return *Instance;
}

// The client side of the login; false when the server does not follow the expected script.
bool Login(TPeerSocket& Peer, const std::string& Name) {
    std::string Line;
    if (!Peer.ReadLine(Line, StepTimeoutMs) || !Peer.ReadLine(Line, StepTimeoutMs) || Line != "511 Login name?")
        return false;
    std::string Challenge;
    if (!Peer.WriteAll(Name + "\r\n", StepTimeoutMs) || !Peer.ReadLine(Challenge, StepTimeoutMs))
        return false;
    const std::string Answer = HashMD5Hex(Challenge + Password);
    if (!Peer.WriteAll(Answer + "\r\n", StepTimeoutMs) || !Peer.ReadLine(Line, StepTimeoutMs) || Line != "200 OK" ||
        !Peer.ReadLine(Line, StepTimeoutMs) || Line != "100 User name?")
        return false;
    return Peer.WriteAll(Name + " user\r\n", StepTimeoutMs) && Peer.ReadLine(Line, StepTimeoutMs) && Line == "200 OK";
}

// Reads until the server closes the connection; false when it does not within the time.
bool DrainToClose(TPeerSocket& Peer, int TimeoutMs) {
    auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
    while (Peer.Pump(10)) {
        if (Peer.Received().size() > (1u << 20))
            Peer.Received().clear();
        if (TSteady::now() > Deadline)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
    if (Size < 1)
        return 0;
    TFuzzServer& S = Server();
    const uint8_t Mode = Data[0];
    std::string_view Stream(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    const bool HasPassword = Stream.find(Password) != std::string_view::npos;
    CurrentInputHasPassword.store(HasPassword);

    std::unique_ptr<TPeerSocket> Other;
    if ((Mode & 2) != 0) {
        Other = std::make_unique<TPeerSocket>(ConnectLoopback(S.Port(), StepTimeoutMs));
        LW_FUZZ_CHECK(Other->Fd() >= 0);
        LW_FUZZ_CHECK(Login(*Other, "other"));
    }
    {
        TPeerSocket Peer(ConnectLoopback(S.Port(), StepTimeoutMs));
        LW_FUZZ_CHECK(Peer.Fd() >= 0);
        bool Ok = true;
        if ((Mode & 1) == 0)
            Ok = Login(Peer, "fuzzer");
        LW_FUZZ_CHECK(Ok);
        if ((Mode & 4) != 0) {
            for (std::size_t At = 0; At < Stream.size() && Ok; At += 5) {
                Ok = Peer.WriteAll(Stream.substr(At, 5), StepTimeoutMs);
                if (Other)
                    Other->Pump(0);
            }
        } else {
            Ok = Peer.WriteAll(Stream, StepTimeoutMs);
        }
        Peer.ShutdownWrite();
        if (Other)
            Other->Pump(0);
        if (!DrainToClose(Peer, 30000)) {
            std::fprintf(stderr, "the server kept a connection open after its client closed\n");
            std::abort();
        }
        LW_FUZZ_CHECK(HasPassword || Peer.AllReceived().find(Password) == std::string::npos);
    }
    if (Other) {
        Other->Pump(0);
        LW_FUZZ_CHECK(HasPassword || Other->AllReceived().find(Password) == std::string::npos);
        Other->ShutdownWrite();
        LW_FUZZ_CHECK(DrainToClose(*Other, 30000));
        Other.reset();
    }
    // Every connection of this input is gone before the next input starts.
    auto Deadline = TSteady::now() + std::chrono::milliseconds(30000);
    while (S.Server().ConnectionCount() != 0) {
        LW_FUZZ_CHECK(TSteady::now() < Deadline);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}
