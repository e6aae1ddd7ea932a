// SIGHUP and the control socket to a real linkwell-server process: the accounts file and the TLS
// certificate and key are read again while clients stay connected (50 of them chatting all the
// while); a reload that fails keeps the old settings and says why.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "HttpProbe.h"
#include "ServerProcess.h"
#include "ServerTestPeer.h"
#include "support/TempDir.h"
#include "support/TestCerts.h"

namespace linkwell::test {
namespace {

using namespace std::chrono_literals;

// Spawns a server on files in a temporary directory, swaps those files while it runs, asks for a
// reload, and judges the result by the log, the verdict of new logins and the certificate new
// sessions are shown. WritePrivate and CopyPrivate put the files in place and have to run before
// TServerProcess starts, since its arguments name them. ReloadAndWait or
// ReloadThroughControlSocket then triggers the reload. Afterwards JoinTLS and Presented show what
// new connections get, while ChatArrives or a chat thread shows that peers joined earlier still
// work.
void WritePrivate(const std::string& Path, const std::string& Text) {
    // The temporary file lies beside Path, so the rename stays within one directory. The rename
    // replaces the entry at Path without opening it, which is why this also works when a FIFO or a
    // symlink stands there.
    std::string Temp = Path + ".new";
    {
        // The inner scope closes the stream, and so flushes it, before the mode is set and the
        // file is renamed. Path therefore shows up complete and already with mode 0600.
        std::ofstream Out(Temp, std::ios::trunc);
        Out << Text;
    }
    ::chmod(Temp.c_str(), 0600);
    ::rename(Temp.c_str(), Path.c_str()); // as an operator's tool would: the old file is never half written
}

// The copy gets mode 0600 whatever the mode of From is, because it is written anew from the text.
void CopyPrivate(const std::string& From, const std::string& To) {
    WritePrivate(To, ReadAll(From));
}

// The DER bytes of a PEM certificate file, or of the certificate a TLS session was shown.
std::string CertificateDer(X509* Cert) {
    // Must start as null: i2d_X509 then allocates the buffer itself and stores its address here.
    unsigned char* Bytes = nullptr;
    int Length = i2d_X509(Cert, &Bytes);
    // i2d_X509 returns a negative length on failure; clamped to 0, that gives an empty string.
    std::string Der(reinterpret_cast<char*>(Bytes), static_cast<std::size_t>(std::max(Length, 0)));
    OPENSSL_free(Bytes);
    return Der;
}
// Gives an empty string when the file cannot be opened or no certificate can be parsed from it.
// Comparing DER rather than PEM text keeps line breaks or extra text in the file out of the
// comparison.
std::string FileCertificate(const std::string& Path) {
    FILE* File = std::fopen(Path.c_str(), "r");
    X509* Cert = File != nullptr ? PEM_read_X509(File, nullptr, nullptr, nullptr) : nullptr;
    if (File != nullptr) {
        std::fclose(File);
    }
    std::string Der = Cert != nullptr ? CertificateDer(Cert) : std::string();
    // X509_free accepts null, so it needs no check; fclose does not, hence the one above.
    X509_free(Cert);
    return Der;
}
std::string Presented(TRawPeer& Peer) {
    // get1 takes a reference of its own, which the X509_free below gives back; the session keeps
    // its certificate.
    X509* Cert = SSL_get1_peer_certificate(Peer.TLSSession());
    std::string Der = Cert != nullptr ? CertificateDer(Cert) : std::string();
    X509_free(Cert);
    return Der;
}

// The peer is returned whatever the verdict is, so a caller can still look at the certificate
// shown to a login that was rejected.
std::unique_ptr<TRawPeer> JoinTLS(uint16_t Port, const std::string& Login, const std::string& Password,
                                  const std::string& User, std::string& Verdict) {
    auto Peer = std::make_unique<TRawPeer>(Port, true);
    Verdict = Peer->Login(Login, TRawPeer::Digest(Password), User);
    return Peer;
}

bool ChatArrives(TRawPeer& From, TRawPeer& To, const std::string& Text) {
    From.SendLine(protocol::FormatChat(Text));
    // The predicate skips nothing: the very next line To yields has to hold Text. Another line in
    // its place, or none in time, gives false.
    auto Line = To.NextLineSkipping([](const std::string&) { return false; }, 30000);
    return Line && Line->find(Text) != std::string::npos;
}

// The two reloads build on each other: the failing one must leave what the good one set, so from
// then on "second pw" and the self-signed certificate count as the old settings.
TEST(ServerReload, SighupReloadsAccountsAndCertificateAndKeepsClients) {
    const TTestCerts& Certs = TestCerts();
    TTempDir Dir;
    std::string Accounts = Dir.File("accounts");
    std::string Cert = Dir.File("cert.pem");
    std::string Key = Dir.File("key.pem");
    WritePrivate(Accounts, "alice:first pw\nbob:bob pw\n");
    CopyPrivate(Certs.ServerCert, Cert);
    CopyPrivate(Certs.ServerKey, Key);
    TServerProcess Server(Dir, {"--accounts", Accounts, "--tls-cert", Cert, "--tls-key", Key});

    std::string Verdict;
    auto Alice = JoinTLS(Server.Port(), "alice", "first pw", "Alice", Verdict);
    ASSERT_EQ(Verdict, "200 OK");
    EXPECT_EQ(Presented(*Alice), FileCertificate(Certs.ServerCert));
    auto Bob = JoinTLS(Server.Port(), "bob", "bob pw", "Bob", Verdict);
    ASSERT_EQ(Verdict, "200 OK");

    // New files: a changed password, a new account, another certificate and key.
    WritePrivate(Accounts, "alice:second pw\nbob:bob pw\ncarol:carol pw\n");
    // Between these two renames the certificate and key on disk do not match, so the reload is
    // asked for after both are in place.
    CopyPrivate(Certs.SelfSignedCert, Cert);
    CopyPrivate(Certs.SelfSignedKey, Key);
    // The 3 counts alice, bob and carol.
    ASSERT_TRUE(Server.ReloadAndWait("reloaded: accounts (3), TLS certificate and key")) << Server.Log();
    // Alice logged in with a password that is no longer in the file; her open session has to
    // outlive it.
    EXPECT_TRUE(ChatArrives(*Alice, *Bob, "still here after the reload")) << "a client was dropped by the reload";
    struct TLogin {
        const char* Login;
        const char* Password;
        const char* Expected;
    };
    // The last row shows that the new accounts replace the old ones instead of being added to
    // them.
    const TLogin AfterGoodReload[] = {
        {"alice", "second pw", "200 OK"},
        {"carol", "carol pw", "200 OK"},
        {"alice", "first pw", "530 Login rejected"},
    };
    for (const TLogin& Case : AfterGoodReload) {
        SCOPED_TRACE(std::string(Case.Login) + " / " + Case.Password);
        auto Peer = JoinTLS(Server.Port(), Case.Login, Case.Password, std::string(Case.Login) + " new", Verdict);
        EXPECT_EQ(Verdict, Case.Expected);
        EXPECT_EQ(Presented(*Peer), FileCertificate(Certs.SelfSignedCert)) << "the old certificate is still shown";
    }

    // Broken files: an accounts line without a colon, a key that does not match the certificate.
    WritePrivate(Accounts, "alice:third pw\nno colon here\n");
    // Cert still holds the self-signed certificate, so the server's first key no longer fits it.
    CopyPrivate(Certs.ServerKey, Key);
    ASSERT_TRUE(Server.ReloadAndWait("reload failed")) << Server.Log();
    std::string Log = Server.Log();
    // Both parts have to be reported for the one reload: the bad accounts file must not hide the
    // bad key.
    EXPECT_NE(Log.find("accounts kept"), std::string::npos) << Log;
    EXPECT_NE(Log.find("TLS certificate and key kept: Cannot load the TLS key"), std::string::npos) << Log;
    EXPECT_TRUE(ChatArrives(*Bob, *Alice, "still here after the failed reload"));
    // The line for alice in the broken file is well formed by itself. That "third pw" is rejected
    // shows the file is not applied in part.
    const TLogin AfterBadReload[] = {
        {"alice", "second pw", "200 OK"},
        {"alice", "third pw", "530 Login rejected"},
    };
    for (const TLogin& Case : AfterBadReload) {
        SCOPED_TRACE(std::string(Case.Login) + " / " + Case.Password);
        auto Peer = JoinTLS(Server.Port(), Case.Login, Case.Password, "after the failure", Verdict);
        EXPECT_EQ(Verdict, Case.Expected);
        EXPECT_EQ(Presented(*Peer), FileCertificate(Certs.SelfSignedCert));
    }
    // "third pw" stood only in the file that was refused, so the error about that file must not
    // quote its lines either.
    for (const char* Secret : {"first pw", "second pw", "third pw", "bob pw", "carol pw"}) {
        EXPECT_EQ(Log.find(Secret), std::string::npos) << "a password in the log";
    }
    EXPECT_TRUE(Server.Alive());
}

// A file swapped for something that is no file to read (a FIFO nobody writes, a device that never
// ends, a huge sparse file) fails the reload at once, with its path, and the loop serves on with
// the old settings; none of them may hold the loop.
TEST(ServerReload, FilesThatAreNoFilesFailAtOnceAndTheLoopServesOn) {
    const TTestCerts& Certs = TestCerts();
    TTempDir Dir;
    std::string Accounts = Dir.File("accounts");
    std::string Cert = Dir.File("cert.pem");
    std::string Key = Dir.File("key.pem");
    WritePrivate(Accounts, "alice:first pw\nbob:bob pw\n");
    CopyPrivate(Certs.ServerCert, Cert);
    CopyPrivate(Certs.ServerKey, Key);
    TServerProcess Server(Dir, {"--accounts", Accounts, "--tls-cert", Cert, "--tls-key", Key});
    std::string Verdict;
    // Bob stays connected through all the cases and receives the chat line of each, while Alice
    // joins afresh every time.
    auto Bob = JoinTLS(Server.Port(), "bob", "bob pw", "Bob", Verdict);
    ASSERT_EQ(Verdict, "200 OK");

    auto Fifo = [](const std::string& Path) {
        // mkfifo fails if the path exists, so the good file has to go first. Opening a FIFO for
        // reading normally blocks until a writer comes.
        return ::unlink(Path.c_str()) == 0 && ::mkfifo(Path.c_str(), 0600) == 0;
    };
    auto DevZero = [](const std::string& Path) {
        return ::unlink(Path.c_str()) == 0 && ::symlink("/dev/zero", Path.c_str()) == 0;
    };
    auto Sparse = [](const std::string& Path) {
        // Without O_CREAT this relies on the good file being there; it is emptied and then
        // extended.
        int Fd = ::open(Path.c_str(), O_WRONLY | O_TRUNC);
        // 64 << 30 is 68719476736 bytes (64 GiB), too much for a 32-bit int, hence off_t. The file
        // is a hole that takes up almost no disk, yet it is a regular file, so the size limit has
        // to refuse it, not the check of its type.
        bool Made = Fd >= 0 && ::ftruncate(Fd, off_t{64} << 30) == 0;
        if (Fd >= 0) {
            ::close(Fd);
        }
        return Made;
    };
    struct TCase {
        const char* Name;
        std::string Path;
        std::function<bool(const std::string&)> Make;
        std::string Says;
    };
    // The log grows over the cases, so each expected text differs in path or reason and an earlier
    // failure cannot satisfy a later case. The texts for size stop at "larger than" and leave the
    // limit itself open.
    const std::vector<TCase> Cases = {
        {"accounts file a FIFO", Accounts, Fifo,
         "accounts kept: Accounts file \"" + Accounts + "\" is not a regular file"},
        {"accounts file huge", Accounts, Sparse,
         "accounts kept: The accounts file \"" + Accounts + "\" is larger than"},
        {"certificate /dev/zero", Cert, DevZero, "TLS certificate \"" + Cert + "\" is not a regular file"},
        {"key a FIFO", Key, Fifo, "TLS key \"" + Key + "\" is not a regular file"},
        {"key huge", Key, Sparse, "The TLS key \"" + Key + "\" is larger than"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Stops the test here, as the reload would otherwise read the good file and the case would
        // show nothing.
        ASSERT_TRUE(Case.Make(Case.Path)) << std::strerror(errno);
        EXPECT_TRUE(Server.ReloadAndWait("reload failed")) << "the reload held the loop: " << Server.Log();
        EXPECT_NE(Server.Log().find(Case.Says), std::string::npos) << Server.Log();
        auto Alice = JoinTLS(Server.Port(), "alice", "first pw", "Alice", Verdict);
        EXPECT_EQ(Verdict, "200 OK");
        EXPECT_EQ(Presented(*Alice), FileCertificate(Certs.ServerCert));
        EXPECT_TRUE(ChatArrives(*Alice, *Bob, std::string("after ") + Case.Name));
        // The good file back for the next case (renamed over whatever is there).
        WritePrivate(Accounts, "alice:first pw\nbob:bob pw\n");
        CopyPrivate(Certs.ServerCert, Cert);
        CopyPrivate(Certs.ServerKey, Key);
    }
    // After five failed reloads a good one must still go through; the 2 counts alice and bob.
    EXPECT_TRUE(Server.ReloadAndWait("reloaded: accounts (2), TLS certificate and key")) << Server.Log();
}

// "linkwell-server --reload" against the control socket at Control: its exit status, or -1.
int ReloadThroughControlSocket(const std::string& Control) {
    std::vector<std::string> Args = {ServerProgram(), "--reload", "--control-socket", Control};
    // Holds pointers into the strings of Args, which must stay alive and unchanged until the
    // spawn. The null at the end marks the end of the list.
    std::vector<char*> Argv;
    for (auto& Arg : Args) {
        Argv.push_back(Arg.data());
    }
    Argv.push_back(nullptr);
    pid_t Pid = -1;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns the error number itself, and Pid names a child only when that is 0.
    int Error = ::posix_spawn(&Pid, Args[0].c_str(), &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Error != 0) {
        return -1;
    }
    int Raw = 0;
    // 1200 looks 50 ms apart give the command about 60 s. With WNOHANG, waitpid returns 0 while
    // the child still runs.
    for (int I = 0; I < 1200; ++I) {
        if (::waitpid(Pid, &Raw, WNOHANG) == Pid) {
            // A child ended by a signal has no exit status and counts as -1.
            return WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &Raw, 0);
    // Reached after the time ran out; the child was killed and waited for first, so no zombie is
    // left.
    return -1;
}

// Fifty clients chat in rounds (each sends a line, each receives the other 49) on one thread
// while the test changes the accounts file and the certificate under them and reloads, once by
// SIGHUP and once through the control socket with broken files.
TEST(ServerReload, FiftyClientsChatThroughReloads) {
    constexpr int Clients = 50;
    const TTestCerts& Certs = TestCerts();
    TTempDir Dir;
    std::string Accounts = Dir.File("accounts");
    std::string Cert = Dir.File("cert.pem");
    std::string Key = Dir.File("key.pem");
    std::string Control = Dir.File("control");
    WritePrivate(Accounts, "chat:chat pw\nalice:first pw\n");
    CopyPrivate(Certs.ServerCert, Cert);
    CopyPrivate(Certs.ServerKey, Key);
    TServerProcess Server(Dir, {"--accounts", Accounts, "--tls-cert", Cert, "--tls-key", Key, "--control-socket",
                                Control});

    std::vector<std::unique_ptr<TRawPeer>> Chatters;
    for (int I = 0; I < Clients; ++I) {
        std::string Verdict;
        // All chatters share one account and differ in user name, C0 to C49; the search of the log
        // at the end relies on these names.
        Chatters.push_back(JoinTLS(Server.Port(), "chat", "chat pw", "C" + std::to_string(I), Verdict));
        ASSERT_EQ(Verdict, "200 OK") << "chatter " << I;
    }

    std::atomic<bool> Stop{false};
    std::atomic<int> Rounds{0};
    std::mutex FailureLock;
    std::string Failure;
    // While this thread runs, the test uses EXPECT and not ASSERT: an early return would destroy a
    // joinable std::thread, which ends the whole process.
    std::thread Chat([&] {
        // Stop is looked at between rounds, so a round once begun is read to its end unless a line
        // fails to come.
        for (int Round = 0; Round < 100000 && !Stop.load(); ++Round) {
            // The words after the number keep rounds apart: "round 1 from " is not found in "round
            // 11 from 3".
            std::string Mark = "round " + std::to_string(Round) + " from ";
            for (int I = 0; I < Clients; ++I) {
                Chatters[static_cast<std::size_t>(I)]->SendLine(protocol::FormatChat(Mark + std::to_string(I)));
            }
            for (int I = 0; I < Clients; ++I) {
                TRawPeer& Peer = *Chatters[static_cast<std::size_t>(I)];
                int Seen = 0;
                // A sender does not get its own line back, so 49 lines are due. Lines without this
                // round's mark are read but not counted.
                while (Seen < Clients - 1) {
                    auto Line = Peer.NextLine(60000);
                    if (!Line) {
                        std::lock_guard Guard(FailureLock);
                        // Failure is set before the thread ends, so MoreRounds can give up at once
                        // instead of waiting out its bound.
                        Failure = "chatter " + std::to_string(I) + " saw " + std::to_string(Seen) + " lines of round " +
                                  std::to_string(Round) + (Peer.Closed() ? " and was dropped" : " in time");
                        return;
                    }
                    Seen += Line->find(Mark) != std::string::npos ? 1 : 0;
                }
                Peer.Drain(); // only the latest client list is kept
            }
            Rounds.store(Round + 1);
        }
    });
    // Waits (bounded) until the chatters have done Count more rounds.
    auto MoreRounds = [&](int Count) {
        // The round under way counts as the first. With 5 rounds done and Count 3, it waits for 8:
        // the sixth may have begun before the call, but the seventh and eighth begin after it.
        int Until = Rounds.load() + Count;
        for (int I = 0; I < 6000 && Rounds.load() < Until; ++I) {
            std::lock_guard Guard(FailureLock);
            if (!Failure.empty()) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        // The loop also ends when its 6000 waits of 10 ms are used up, so the count is compared
        // once more.
        return Rounds.load() >= Until;
    };
    auto NewLogin = [&](const char* Password) {
        std::string Verdict;
        auto Peer = JoinTLS(Server.Port(), "alice", Password, "Alice", Verdict);
        // The peer is dropped on return, so alice disconnects after each call.
        return std::make_pair(Verdict, Presented(*Peer));
    };

    // Shows that the chat flows before the first reload, so that a later stop can be put down to a
    // reload.
    EXPECT_TRUE(MoreRounds(3));
    WritePrivate(Accounts, "chat:chat pw\nalice:second pw\n");
    CopyPrivate(Certs.SelfSignedCert, Cert);
    CopyPrivate(Certs.SelfSignedKey, Key);
    EXPECT_TRUE(Server.ReloadAndWait("reloaded: accounts (2), TLS certificate and key")) << Server.Log();
    EXPECT_TRUE(MoreRounds(3)) << "the chat stopped after the reload";
    EXPECT_EQ(NewLogin("second pw"), std::make_pair(std::string("200 OK"), FileCertificate(Certs.SelfSignedCert)));
    EXPECT_EQ(NewLogin("first pw").first, "530 Login rejected");

    WritePrivate(Accounts, "chat:chat pw\nalice third pw\n");
    CopyPrivate(Certs.ServerKey, Key); // not the key of the certificate now in place
    // 1 is the command's own report of failure; 0 would mean done, and -1 that it did not start,
    // was killed or ran too long.
    EXPECT_EQ(ReloadThroughControlSocket(Control), 1) << "a broken reload reported as done";
    EXPECT_TRUE(MoreRounds(3)) << "the chat stopped after the failed reload";
    EXPECT_EQ(NewLogin("second pw"), std::make_pair(std::string("200 OK"), FileCertificate(Certs.SelfSignedCert)));

    Stop.store(true);
    // The thread uses the peers and Failure; after the join both can be read here without the
    // lock.
    Chat.join();
    EXPECT_EQ(Failure, "");
    for (int I = 0; I < Clients; ++I) {
        EXPECT_FALSE(Chatters[static_cast<std::size_t>(I)]->Closed()) << "chatter " << I << " was dropped";
    }
    std::string Log = Server.Log();
    // Matches the chatters alone; the short sessions of alice are expected to disconnect.
    EXPECT_FALSE(std::regex_search(Log, std::regex("chat/C\\d+ disconnected"))) << Log;
    EXPECT_NE(Log.find("reload failed: accounts kept"), std::string::npos) << Log;
    EXPECT_TRUE(Server.Alive());
}

} // namespace
} // namespace linkwell::test
