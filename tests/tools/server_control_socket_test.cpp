// The control socket of a real linkwell-server process: "linkwell-server --reload" reloads and
// prints the outcome (status 0 or 1), the socket is private (mode 600) and gone after the server,
// and paths that could hand the socket to someone else are refused before the server starts.

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "PosixCalls.h"
#include "NoFreeDescriptor.h"
#include "ServerProcess.h"
#include "server/ControlSocket.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

// Runs the server program as child processes and checks how its control socket behaves, from
// reloads to refused paths. RunServerProgram collects the exit status and output of a short run in
// a TRun; a run with --reload reaches a longer-lived TServerProcess through the socket path both
// were given, while Exchange writes raw bytes to that socket. PrivateFile puts accounts files in
// place before a server reads them. The last test needs no child process: it holds a
// TControlEndpoint itself and plays the part of its poll loop.
struct TRun {
    int Status = -1; // the exit status, -1 when it did not end in time
    std::string Output;
};

// Runs linkwell-server with Args to its end (bounded), standard output and error together.
TRun RunServerProgram(const TTempDir& Dir, const std::vector<std::string>& Args) {
    // One fixed name per directory, truncated by every run, so runs sharing a Dir must follow one
    // another; the output is copied into the result before the next one starts.
    std::string Log = Dir.File("run.log");
    std::vector<std::string> All = {ServerProgram()};
    All.insert(All.end(), Args.begin(), Args.end());
    TRun Run;
    pid_t Pid = -1;
    {
        // These pointers lead into the strings of All, which must stay unchanged until the spawn
        // returns.
        std::vector<char*> Argv;
        for (auto& Arg : All) {
            Argv.push_back(Arg.data());
        }
        Argv.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in order: descriptor 1 is on the log by now, so the copy shares its
        // file offset and the two streams do not overwrite each other.
        posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
        int Error = ::posix_spawn(&Pid, All[0].c_str(), &Actions, nullptr, Argv.data(), environ);
        posix_spawn_file_actions_destroy(&Actions);
        // posix_spawn returns the error number instead of setting errno; the caller then sees
        // status -1 and empty output.
        if (Error != 0) {
            return Run;
        }
    }
    int Raw = 0;
    // 1200 turns of 50 ms give the child about 60 seconds. With WNOHANG, waitpid returns 0 while
    // it still runs.
    for (int I = 0; I < 1200; ++I) {
        if (::waitpid(Pid, &Raw, WNOHANG) == Pid) {
            // A child ended by a signal has no exit status and also reads as -1.
            Run.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
            Run.Output = ReadAll(Log);
            return Run;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &Raw, 0);
    // Status stays -1, but what was printed before the kill is kept for the failure message.
    Run.Output = ReadAll(Log);
    return Run;
}

// Writes the text under a temporary name, makes it mode 600 and only then renames it over Name. A
// server reading the path during a replacement finds the old text or the new one whole, never a
// half-written file or one with wider permissions.
std::string PrivateFile(const TTempDir& Dir, const std::string& Name, const std::string& Text) {
    std::string Temp = Dir.WriteFile(Name + ".new", Text);
    ::chmod(Temp.c_str(), 0600);
    std::string Path = Dir.File(Name);
    ::rename(Temp.c_str(), Path.c_str());
    return Path;
}

// A raw exchange on the control socket: sends Bytes, returns what comes back until the close.
std::string Exchange(const std::string& Path, const std::string& Bytes) {
    int Fd = posix::OpenSocket(AF_UNIX, SOCK_STREAM, 0, false);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves a zero from the initialisation as
    // terminator.
    std::memcpy(Address.sun_path, Path.data(), std::min(Path.size(), sizeof Address.sun_path - 1));
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        ::close(Fd);
        // Matches none of the answers the tests expect, so a failed connect cannot pass for a
        // reply.
        return "(no connection)";
    }
    posix::SendNoSignal(Fd, Bytes.data(), Bytes.size());
    std::string Answer;
    ReadToClose(Fd, Answer, 30000);
    ::close(Fd);
    return Answer;
}

TEST(ServerControlSocket, ReloadPrintsTheOutcomeAndTheSocketIsPrivate) {
    TTempDir Dir;
    std::string Accounts = PrivateFile(Dir, "accounts", "alice:first pw\n");
    std::string Control = Dir.File("control");
    // Held by pointer so that the test can end the server midway and then look at what is left of
    // its socket.
    auto Server = std::make_unique<TServerProcess>(Dir, std::vector<std::string>{"--accounts", Accounts,
                                                                                 "--control-socket", Control});
    struct stat Info {};
    ASSERT_EQ(::lstat(Control.c_str(), &Info), 0);
    EXPECT_TRUE(S_ISSOCK(Info.st_mode));
    // The mask drops the file type bits but keeps set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(Info.st_mode & 07777, 0600U);

    // An idle peer on the socket does not hold up the next one.
    int Idle = posix::OpenSocket(AF_UNIX, SOCK_STREAM, 0, false);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::memcpy(Address.sun_path, Control.data(), Control.size());
    ASSERT_EQ(::connect(Idle, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);

    struct TCase {
        const char* Accounts; // written before the reload
        int Status;
        const char* Printed;
    };
    // The order matters, as one server takes all three: two accounts load, a line without a colon
    // makes the next file fail, and the last shows that a failed reload does not block a later
    // one.
    const TCase Cases[] = {
        {"alice:second pw\nbob:bob pw\n", 0, "reloaded: accounts (2)\n"},
        {"alice:third pw\nno colon\n", 1, "linkwell-server: reload failed: accounts kept: Accounts file"},
        {"alice:fourth pw\n", 0, "reloaded: accounts (1)\n"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Accounts);
        PrivateFile(Dir, "accounts", Case.Accounts);
        TRun Run = RunServerProgram(Dir, {"--reload", "--control-socket", Control});
        EXPECT_EQ(Run.Status, Case.Status) << Run.Output;
        // rfind from position 0 can match only at the start, so 0 means the output begins with the
        // text.
        EXPECT_EQ(Run.Output.rfind(Case.Printed, 0), 0U) << Run.Output;
        // Every password in these files ends in " pw", so this one search covers them all,
        // including those in the rejected file.
        EXPECT_EQ(Run.Output.find(" pw"), std::string::npos) << "a password printed";
    }
    std::string Log = Server->Log();
    EXPECT_NE(Log.find("reloaded: accounts (2)"), std::string::npos) << Log;
    EXPECT_NE(Log.find("reload failed: accounts kept"), std::string::npos) << Log;

    // Lines that are not commands are answered, never acted on.
    EXPECT_EQ(Exchange(Control, "shutdown\n").rfind("error unknown command \"shutdown\"", 0), 0U);
    // 300 bytes with no newline: the answer has to come from the length alone, without waiting for
    // the line to end.
    EXPECT_EQ(Exchange(Control, std::string(300, 'r')).rfind("error command longer than 256 bytes", 0), 0U);
    ::close(Idle);
    EXPECT_TRUE(Server->Alive());

    Server.reset();
    EXPECT_NE(::lstat(Control.c_str(), &Info), 0) << "the socket outlived its server";
    TRun Gone = RunServerProgram(Dir, {"--reload", "--control-socket", Control});
    EXPECT_EQ(Gone.Status, 1) << Gone.Output;
    EXPECT_NE(Gone.Output.find("cannot connect"), std::string::npos) << Gone.Output;
    // No socket named is a usage error, status 2, unlike the status 1 of a reload that could not
    // be done.
    TRun Unnamed = RunServerProgram(Dir, {"--reload"});
    EXPECT_EQ(Unnamed.Status, 2) << Unnamed.Output;
}

TEST(ServerControlSocket, PathsThatAreNotPrivateAreRefused) {
    TTempDir Dir;
    std::string Accounts = PrivateFile(Dir, "accounts", "alice:pw\n");
    std::string Target = PrivateFile(Dir, "target", "untouched\n");
    ASSERT_EQ(::symlink(Target.c_str(), Dir.File("link").c_str()), 0);
    std::string Shared = Dir.File("shared");
    // The umask can strip bits from mkdir's mode, so the wide permissions are set by a separate
    // chmod.
    ASSERT_EQ(::mkdir(Shared.c_str(), 0700), 0);
    ::chmod(Shared.c_str(), 01777); // like /tmp: sticky, but anyone may make names in it
    std::string GroupDir = Dir.File("group");
    ASSERT_EQ(::mkdir(GroupDir.c_str(), 0700), 0);
    ::chmod(GroupDir.c_str(), 0770);
    // A live server's socket.
    TServerProcess Live(Dir, {"--accounts", Accounts, "--control-socket", Dir.File("live")});

    struct TCase {
        const char* Name;
        std::string Path;
        const char* Why;
    };
    // 120 characters in the file name alone exceed the 107-byte limit, however short the temporary
    // directory's path is.
    const TCase Cases[] = {
        {"a symbolic link", Dir.File("link"), "it is a symbolic link (never followed)"},
        {"a file", Target, "something that is not a socket is there"},
        {"a world-writable directory", Shared + "/control", "may be written by group or others"},
        {"a group-writable directory", GroupDir + "/control", "may be written by group or others"},
        {"a directory that does not exist", Dir.File("none") + "/control", "its directory"},
        {"a live server's socket", Dir.File("live"), "another server answers on it"},
        {"a path too long for a socket", Dir.File(std::string(120, 'x')), "a path of 1 to 107 bytes is needed"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Port 0 takes any free port, so a clash with the live server's port cannot be the cause
        // of the failure.
        TRun Run = RunServerProgram(Dir, {"--port", "0", "--accounts", Accounts, "--control-socket", Case.Path});
        EXPECT_EQ(Run.Status, 1) << Run.Output;
        EXPECT_NE(Run.Output.find(Case.Why), std::string::npos) << Run.Output;
        EXPECT_EQ(Run.Output.find("listening"), std::string::npos) << "the server started";
    }
    // A refusal must also leave alone what it found: the file's text, the link itself and the live
    // server.
    EXPECT_EQ(ReadAll(Target), "untouched\n");
    struct stat Info {};
    EXPECT_EQ(::lstat(Dir.File("link").c_str(), &Info), 0);
    EXPECT_TRUE(S_ISLNK(Info.st_mode));
    EXPECT_TRUE(Live.Alive());
    // Being alive is not enough: the path must still lead to the live server, which only an
    // answered reload shows.
    TRun Reload = RunServerProgram(Dir, {"--reload", "--control-socket", Dir.File("live")});
    EXPECT_EQ(Reload.Status, 0) << "the live server's socket was taken: " << Reload.Output;
}

// A socket left behind by a server that did not end cleanly is replaced.
TEST(ServerControlSocket, ASocketLeftBehindIsReplaced) {
    TTempDir Dir;
    std::string Accounts = PrivateFile(Dir, "accounts", "alice:pw\n");
    std::string Control = Dir.File("control");
    {
        int Fd = posix::OpenSocket(AF_UNIX, SOCK_STREAM, 0, false);
        sockaddr_un Address{};
        Address.sun_family = AF_UNIX;
        std::memcpy(Address.sun_path, Control.data(), Control.size());
        ASSERT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
        ::close(Fd); // the file stays, nobody listens
    }
    // Binding to a name that exists fails, so the old socket file must give way before this server
    // can listen there.
    TServerProcess Server(Dir, {"--accounts", Accounts, "--control-socket", Control});
    TRun Run = RunServerProgram(Dir, {"--reload", "--control-socket", Control});
    EXPECT_EQ(Run.Status, 0) << Run.Output << Server.Log();
    EXPECT_EQ(Run.Output, "reloaded: accounts (1)\n");
}

// With no descriptor left to accept with, the control socket stops polling its listener for a
// pause (a connection left in its backlog would wake the loop at once, turn after turn), then
// takes the connection once the pause is over.
TEST(ServerControlSocket, AcceptsPauseWhileNoDescriptorIsLeft) {
    TTempDir Dir;
    std::string Path = Dir.File("control");
    server::TControlEndpoint Endpoint(Path, [](const std::string&) { return std::string("ok"); });
    Endpoint.Open();
    // The connect completes into the listener's backlog without an accept, so the peer has its
    // descriptor before they run out.
    int Peer = posix::OpenSocket(AF_UNIX, SOCK_STREAM, 0, false);
    ASSERT_GE(Peer, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::memcpy(Address.sun_path, Path.data(), Path.size());
    ASSERT_EQ(::connect(Peer, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    auto Polled = [&] {
        std::vector<pollfd> Fds;
        Endpoint.AddPollFds(Fds);
        return Fds;
    };
    // Declared outside the block because the list taken while descriptors are short is checked
    // after they are free again.
    std::vector<pollfd> Fds;
    {
        TNoFreeDescriptor Full;
        ASSERT_TRUE(Full.Lowered());
        Fds = Polled();
        ASSERT_EQ(Fds.size(), 1U);
        // No poll is called here; the test sets the readiness that poll would report for the
        // waiting connection.
        Fds[0].revents = POLLIN;
        Endpoint.Handle(Fds.data(), Fds.size());
        Fds = Polled();
    }
    ASSERT_EQ(Fds.size(), 1U);
    EXPECT_EQ(Fds[0].events, 0) << "the listener is still polled though nothing can be accepted";
    // Passing the endpoint's own due time as the current time ends the pause without sleeping.
    Endpoint.Tick(Endpoint.Due());
    Fds = Polled();
    ASSERT_EQ(Fds.size(), 1U);
    EXPECT_EQ(Fds[0].events, POLLIN);
    Fds[0].revents = POLLIN;
    Endpoint.Handle(Fds.data(), Fds.size());
    // Two entries are the listener and the peer just accepted.
    EXPECT_EQ(Polled().size(), 2U) << "the waiting peer was not taken after the pause";
    ::close(Peer);
}

} // namespace
} // namespace linkwell::test
