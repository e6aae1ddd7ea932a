// linkwell-server under a service manager: a datagram socket stands in for systemd's
// NOTIFY_SOCKET, and the real process tells it READY=1 only once its port accepts and its Redis is
// linked, RELOADING=1 (with the monotonic time) and READY=1 around a reload, STOPPING=1 at the end.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "PosixCalls.h"
#include "ServerProcess.h"
#include "ServerTestPeer.h"
#include "server/ServiceNotify.h"
#include "support/RedisUnderTest.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

// The manager's end: a Unix datagram socket bound to a path, read with bounded waits.
class TManagerSocket {
public:
    explicit TManagerSocket(const std::string& Path) : FPath(Path) {
        FFd = posix::OpenSocket(AF_UNIX, SOCK_DGRAM, 0, false);
        sockaddr_un Address{};
        Address.sun_family = AF_UNIX;
        if (FFd < 0 || Path.size() >= sizeof Address.sun_path) {
            throw std::runtime_error("cannot make the notify socket at " + Path);
        }
        std::memcpy(Address.sun_path, Path.data(), Path.size());
        if (::bind(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
            throw std::runtime_error("cannot bind the notify socket at " + Path);
        }
    }
    ~TManagerSocket() { ::close(FFd); }
    TManagerSocket(const TManagerSocket&) = delete;
    TManagerSocket& operator=(const TManagerSocket&) = delete;

    // The next message, or nullopt when none came within TimeoutMs.
    std::optional<std::string> Next(int TimeoutMs) {
        pollfd P{FFd, POLLIN, 0};
        if (::poll(&P, 1, TimeoutMs) <= 0) {
            return std::nullopt;
        }
        char Buffer[4096];
        ssize_t Got = ::recv(FFd, Buffer, sizeof Buffer, 0);
        if (Got < 0) {
            return std::nullopt;
        }
        std::string Message(Buffer, static_cast<std::size_t>(Got));
        FSeen.push_back(Message);
        return Message;
    }
    // Waits (bounded) for a message holding the line Line; returns that message.
    std::optional<std::string> WaitFor(const std::string& Line, int TimeoutMs = 60000) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSteady::now()).count();
            if (Left <= 0) {
                return std::nullopt;
            }
            auto Message = Next(static_cast<int>(Left));
            if (Message && HasLine(*Message, Line)) {
                return Message;
            }
        }
    }
    // Every message that has arrived, without waiting.
    std::vector<std::string> Drain() {
        while (Next(0)) {
        }
        return FSeen;
    }
    static bool HasLine(const std::string& Message, const std::string& Line) {
        std::istringstream In(Message);
        for (std::string Part; std::getline(In, Part);) {
            if (Part == Line) {
                return true;
            }
        }
        return false;
    }
    static std::optional<uint64_t> Field(const std::string& Message, const std::string& Name) {
        std::istringstream In(Message);
        for (std::string Part; std::getline(In, Part);) {
            if (Part.rfind(Name + "=", 0) == 0) {
                return std::stoull(Part.substr(Name.size() + 1));
            }
        }
        return std::nullopt;
    }

private:
    std::string FPath;
    int FFd = -1;
    std::vector<std::string> FSeen;
};

uint64_t MonotonicMicros() {
    timespec Now{};
    ::clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<uint64_t>(Now.tv_sec) * 1000000U + static_cast<uint64_t>(Now.tv_nsec) / 1000U;
}

TEST(ServerNotify, ReadyOnlyWhenListeningAndLinkedThenReloadingAndStopping) {
    if (!server::ServiceNotifySupported()) {
        GTEST_SKIP() << "built without libsystemd: the server does not notify";
    }
    TTempDir Dir;
    TManagerSocket Manager(Dir.File("notify"));
    std::string Accounts = Dir.WriteFile("accounts", "alice:alice pw\n");
    ::chmod(Accounts.c_str(), 0600);
    // Redis's port is known but nothing answers on it yet.
    TRedisUnderTest Redis;
    Redis.Stop();
    TServerProcess Server(Dir, {"--accounts", Accounts, "--redis", Redis.Address(), "--node-name", "n1"},
                          {"NOTIFY_SOCKET=" + Dir.File("notify")});
    ASSERT_TRUE(Server.WaitForLog("serving this node's clients alone")) << Server.Log();
    // It listens and has tried Redis: not ready yet.
    for (const std::string& Message : Manager.Drain()) {
        EXPECT_FALSE(TManagerSocket::HasLine(Message, "READY=1")) << "ready before Redis was linked";
    }

    Redis.Start();
    auto Ready = Manager.WaitFor("READY=1");
    ASSERT_TRUE(Ready) << Server.Log();
    // Told ready, it serves at once: one connection, no retry.
    TRawPeer Peer(Server.Port());
    EXPECT_EQ(Peer.Login("alice", TRawPeer::Digest("alice pw"), "Alice"), "200 OK");
    EXPECT_NE(Server.Log().find("connected as node"), std::string::npos) << Server.Log();

    uint64_t Before = MonotonicMicros();
    ASSERT_TRUE(Server.ReloadAndWait("reloaded: accounts (1)")) << Server.Log();
    auto Reloading = Manager.WaitFor("RELOADING=1");
    ASSERT_TRUE(Reloading);
    auto Stamp = TManagerSocket::Field(*Reloading, "MONOTONIC_USEC");
    ASSERT_TRUE(Stamp) << *Reloading;
    EXPECT_GE(*Stamp, Before);
    EXPECT_LE(*Stamp, MonotonicMicros());
    EXPECT_TRUE(Manager.WaitFor("READY=1")) << "not ready again after the reload";

    Server.Stop();
    EXPECT_TRUE(Manager.WaitFor("STOPPING=1"));
}

// Without NOTIFY_SOCKET the server runs as ever; with it pointing nowhere, it runs too.
TEST(ServerNotify, NoManagerOrAGoneOneChangesNothing) {
    TTempDir Dir;
    std::string Accounts = Dir.WriteFile("accounts", "alice:alice pw\n");
    ::chmod(Accounts.c_str(), 0600);
    for (const std::vector<std::string>& Environment :
         {std::vector<std::string>{}, std::vector<std::string>{"NOTIFY_SOCKET=" + Dir.File("nobody-here")}}) {
        SCOPED_TRACE(Environment.empty() ? "no manager" : "a manager that is gone");
        TServerProcess Server(Dir, {"--accounts", Accounts}, Environment);
        TRawPeer Peer(Server.Port());
        EXPECT_EQ(Peer.Login("alice", TRawPeer::Digest("alice pw"), "Alice"), "200 OK");
        EXPECT_TRUE(Server.ReloadAndWait("reloaded: accounts (1)"));
        EXPECT_TRUE(Server.Alive());
    }
}

// A server embedded in a process (tests, benchmarks) speaks to that process's manager only when
// asked: one left at the default runs, reloads and stops first, and the first message the manager
// gets is the READY=1 of the one that was asked.
TEST(ServerNotify, AnEmbeddedServerNotifiesOnlyWhenAsked) {
    if (!server::ServiceNotifySupported()) {
        GTEST_SKIP() << "built without libsystemd: the server does not notify";
    }
    TTempDir Dir;
    TManagerSocket Manager(Dir.File("notify"));
    ::setenv("NOTIFY_SOCKET", Dir.File("notify").c_str(), 1);
    {
        TServerUnderTest Quiet;
        TRawPeer Peer(Quiet.Port());
        EXPECT_EQ(Peer.Login("alice", TRawPeer::Digest("s3cret pw"), "Alice"), "200 OK");
        Quiet.Server().Reload();
        auto Reloaded = [&] {
            std::vector<std::string> Log = Quiet.Log();
            return std::any_of(Log.begin(), Log.end(), [](const std::string& Line) { return Line.rfind("reloaded", 0) == 0; });
        };
        for (int I = 0; I < 1000 && !Reloaded(); ++I) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(Reloaded());
    }
    server::TServerOptions Options;
    Options.NotifyServiceManager = true;
    TServerUnderTest Asked(Options);
    auto First = Manager.Next(60000);
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(First);
    EXPECT_TRUE(TManagerSocket::HasLine(*First, "READY=1")) << *First;
    EXPECT_TRUE(TManagerSocket::HasLine(*First, "STATUS=listening on 127.0.0.1 port " + std::to_string(Asked.Port())))
        << *First;
}

// The outcome of a reload goes to the manager as STATUS text; a line break in it (here from a file
// name, which may hold one) must not become an assignment of its own.
TEST(ServerNotify, AReloadOutcomeCannotAddAssignments) {
    if (!server::ServiceNotifySupported()) {
        GTEST_SKIP() << "built without libsystemd: the server does not notify";
    }
    TTempDir Dir;
    TManagerSocket Manager(Dir.File("notify"));
    ::setenv("NOTIFY_SOCKET", Dir.File("notify").c_str(), 1);
    server::TServerOptions Options;
    Options.NotifyServiceManager = true;
    Options.AccountsFile = Dir.File("accounts\nSTOPPING=1\n"); // not there: the reload fails and names it
    TServerUnderTest Server(Options);
    ASSERT_TRUE(Manager.WaitFor("READY=1"));
    Server.Server().Reload();
    ASSERT_TRUE(Manager.WaitFor("RELOADING=1"));
    auto After = Manager.Next(60000);
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(After);
    EXPECT_TRUE(TManagerSocket::HasLine(*After, "READY=1")) << *After;
    EXPECT_NE(After->find("reload failed"), std::string::npos) << *After;
    std::istringstream Lines(*After);
    for (std::string Line; std::getline(Lines, Line);) {
        EXPECT_TRUE(Line.rfind("READY=", 0) == 0 || Line.rfind("STATUS=", 0) == 0) << "an assignment added: " << Line;
    }
}

} // namespace
} // namespace linkwell::test
