// linkwell-cli: a command-line Linkwell client built on the client component. It connects and
// logs in, reads one action per line from standard input (chat, /cmd, /send, /cancel, /quit) and
// writes one line per result to standard output, readable or as JSON. One thread runs everything:
// it waits for input with poll() for a few milliseconds at a time and polls the component between
// waits, so results keep flowing while standard input is quiet.
//
// Exit status: 0 after /quit or the end of input, 1 for a usage error, 2 when the connection could
// not be made (the login included: the server did not follow its exchange), 3 when the server
// rejected the login, 4 when the connection ended after the login without this program ending it
// (the server closed it, or sent what the client cannot follow and the client dropped it). With
// --reconnect a connection lost after the login is tried again instead (status 3 when the server
// then rejects the login); the end of input still ends the program as without it.
//
// When standard output is a terminal (and --json is off), the output goes through TTerminal
// (Terminal.h): progress lines redrawn in place, a prompt with the connection's state, and an
// input line edited with libedit when standard input is a terminal too. Otherwise every line is
// written as it comes, as a script expects.
//
// This file reads the command line and starts the run; the run itself is TCliSession
// (CliSession.h).

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>
#endif

#include <CLI/CLI.hpp>

#include "cli/CliLogic.h"
#include "cli/CliOptions.h"
#include "cli/CliSession.h"

namespace {

using namespace linkwell;
using namespace linkwell::cli;

extern "C" void OnStopSignal(int Signal) {
    GSignal = Signal;
}

#ifdef _WIN32
// Reads a password from the console without echoing it.
std::string PromptPassword() {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    std::string Password = ReadHiddenLine();
    std::fputc('\n', stderr);
    return Password;
}
#else
extern "C" void OnResize(int) {
    GResized = 1;
}

// Reads a password from a terminal on standard input without echoing it.
std::string PromptPassword() {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    termios Saved{};
    bool Restore = ::tcgetattr(STDIN_FILENO, &Saved) == 0;
    if (Restore) {
        termios Quiet = Saved;
        Quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    }
    std::string Password;
    char C = 0;
    while (::read(STDIN_FILENO, &C, 1) == 1 && C != '\n') {
        Password += C;
    }
    if (!Password.empty() && Password.back() == '\r') {
        Password.pop_back();
    }
    if (Restore) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Saved);
    }
    std::fputc('\n', stderr);
    return Password;
}
#endif

} // namespace

int main(int argc, char** argv) {
    TCliOptions Options;
    CLI::App App{"Linkwell command-line client. Reads one action per line from standard input: a chat line, "
                 "/cmd NAME [ARGS], /send [--type N] [--sync] [--no-agree] PATH, /cancel ID or /quit. The password "
                 "comes from LINKWELL_PASSWORD, else from a prompt when standard input is a terminal, else it is "
                 "empty.",
                 "linkwell-cli"};
    App.add_option("--host", Options.Host, "Server address")->capture_default_str();
    App.add_option("--port", Options.Port, "Server TCP port")->check(CLI::Range(1, 65535))->capture_default_str();
    App.add_option("--login", Options.LoginName, "Login name")->capture_default_str();
    App.add_option("--user", Options.UserName, "User name shown to the others")->capture_default_str();
    App.add_option("--hash", Options.Hash, "Digest of the login answer")
        ->check(CLI::IsMember({"md5", "sha512"}))
        ->capture_default_str();
    auto* TLS = App.add_flag("--tls", Options.TLS.Enabled, "Connect over TLS (the server's certificate is verified)");
    App.add_option("--ca", Options.TLS.CAFile, "PEM file of the CA certificates to trust instead of the system's")
        ->check(CLI::ExistingFile)
        ->needs(TLS);
    // TLS trust: pinned keys, a client certificate, the expected server name.
    auto* Pin = App.add_option("--pin", Options.TLS.PinnedKeys,
                               "sha256/BASE64 digest of the server's public key it must carry (repeatable)")
                    ->check(CLI::Validator(
                        [](std::string& Value) {
                            return linkwell::cli::LooksLikePin(Value) ? std::string()
                                                                       : "expected sha256/BASE64, not " + Value;
                        },
                        "sha256/BASE64"))
                    ->needs(TLS);
    App.add_flag("--pin-only", Options.TLS.PinOnly,
                 "Trust a server whose key matches a --pin even when its certificate does not verify")
        ->needs(Pin);
    auto* Cert = App.add_option("--cert", Options.TLS.ClientCertFile, "PEM client certificate for servers that require one")
                     ->check(CLI::ExistingFile)
                     ->needs(TLS);
    auto* Key = App.add_option("--key", Options.TLS.ClientKeyFile,
                               "Unencrypted PEM key of --cert (mode 600: not accessible by group or others)")
                    ->needs(Cert);
    Cert->needs(Key);
    App.add_option("--server-name", Options.TLS.ServerName,
                   "Name the server's certificate must carry (and sent as SNI), when it differs from --host")
        ->needs(TLS);
    App.add_flag("--log", Options.Log, "Show the library's log lines");
    auto* Json = App.add_flag("--json", Options.Json, "One JSON object per line");
    App.add_option("--stats", Options.StatsSeconds,
                   "Every SECONDS, a stats event with the connection's figures (bytes, lines, transfers, "
                   "reconnects, the incoming queue, time since the server's last byte)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.001, 86400.0))
        ->needs(Json);
    auto* Memory = App.add_flag("--accept-memory", Options.AcceptMemory, "Accept every offer into memory");
    auto* SaveDir = App.add_option("--save-dir", Options.SaveDir,
                                   "Accept every offer into a new file in DIR, named after the offered name's last "
                                   "component (existing files are never overwritten)")
                        ->check(CLI::ExistingDirectory);
    Memory->excludes(SaveDir);
    std::string LimitRate;
    App.add_option("--limit-rate", LimitRate,
                   "Limit all uploads together, and ask the server to limit all downloads together, to RATE bytes "
                   "per second: digits with an optional K, M or G (1024, 1024 K, 1024 M), e.g. 500K or 5M")
        ->type_name("RATE")
        ->check([](const std::string& Text) {
            const auto Rate = linkwell::cli::ParseRate(Text);
            return Rate && *Rate > 0 ? std::string()
                                     : "RATE must be a whole number of bytes per second above 0 with an optional "
                                       "K, M or G, such as 500K or 5M, not \"" +
                                           Text + "\"";
        });
    auto* Reconnect = App.add_flag("--reconnect", Options.Reconnect,
                                   "Connect again after a connection that had logged in is lost (not after a "
                                   "rejected login)");
    App.add_flag("--resume", Options.Resume,
                 "With --reconnect: uploads and downloads a lost connection cut carry on after the reconnect from "
                 "where they stood, when the server resumes transfers (an upload counts as sent only once the server "
                 "confirms its last byte)")
        ->needs(Reconnect);
    App.add_option("--reconnect-min", Options.ReconnectMinSeconds, "Seconds before the first reconnect attempt")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--reconnect-max", Options.ReconnectMaxSeconds, "Most seconds between reconnect attempts")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--connect-timeout", Options.ConnectTimeoutSeconds,
                   "Seconds each of the TCP connect (with a proxy's handshake), the TLS handshake and the login may take "
                   "(0: no limit)")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--idle-timeout", Options.IdleTimeoutSeconds,
                   "Drop the connection after this many seconds without a byte from the server (0: never); "
                   "use a few times the server's keep-alive period")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--command-timeout", Options.CommandTimeoutSeconds,
                   "Seconds a command may wait for its answer before a command_timeout (0: no limit)")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--proxy", Options.ProxyUrl,
                   "Reach the server through a proxy: http://[USER:PASS@]HOST:PORT (CONNECT) or "
                   "socks5://[USER:PASS@]HOST:PORT (the server's name is resolved by the proxy)");
    auto* Only4 = App.add_flag("-4", Options.IPv4Only, "Connect over IPv4 addresses only");
    App.add_flag("-6", Options.IPv6Only, "Connect over IPv6 addresses only")->excludes(Only4);
    App.add_option("--history", Options.HistoryFile,
                   "At a terminal, keep the input history in FILE across runs (a line typed with a blank first is "
                   "never kept)")
        ->type_name("FILE");
    App.add_flag("--no-color", Options.NoColor, "At a terminal, no colours (also when NO_COLOR is set)");
    App.add_option("--reply-timeout", Options.ReplyTimeoutSeconds,
                   "At the end of input, how many seconds to wait at most for answers to the commands sent")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    try {
#ifdef _WIN32
        // The arguments as UTF-8 from the wide command line: argv holds them in the ANSI code
        // page, which cannot hold every name.
        (void)argc;
        (void)argv;
        SetUpStandardStreams();
        std::vector<std::string> Arguments = Utf8Arguments();
        std::reverse(Arguments.begin(), Arguments.end());
        if (!Arguments.empty())
            Arguments.pop_back(); // the program's own name
        App.parse(Arguments);
#else
        App.parse(argc, argv);
#endif
    } catch (const CLI::ParseError& Error) {
        return App.exit(Error) == 0 ? ExitOK : ExitUsage;
    }
    if (!Options.TLS.ClientKeyFile.empty()) {
        const std::string Problem = linkwell::cli::PrivateKeyFileProblem(Options.TLS.ClientKeyFile);
        if (!Problem.empty()) {
            std::fprintf(stderr, "linkwell-cli: --key: %s\n", Problem.c_str());
            return ExitUsage;
        }
    }
    if (!LimitRate.empty()) {
        Options.LimitRate = linkwell::cli::ParseRate(LimitRate).value_or(0);
    }
    if (!Options.ProxyUrl.empty()) {
        // The message says what is wrong with the URL without repeating it (it may hold a password).
        std::string Error;
        const std::optional<TProxySettings> Proxy = ParseProxyUrl(Options.ProxyUrl, &Error);
        if (!Proxy) {
            std::fprintf(stderr, "linkwell-cli: --proxy: %s\n", Error.c_str());
            return ExitUsage;
        }
        Options.Proxy = *Proxy;
    }
    if (!Options.SaveDir.empty()) {
        std::error_code Error;
#ifdef _WIN32
        const std::u8string Canonical =
            std::filesystem::canonical(std::u8string(Options.SaveDir.begin(), Options.SaveDir.end()), Error).u8string();
        Options.SaveDir.assign(Canonical.begin(), Canonical.end());
#else
        Options.SaveDir = std::filesystem::canonical(Options.SaveDir, Error).string();
#endif
        if (Error) {
            std::fprintf(stderr, "linkwell-cli: --save-dir: %s\n", Error.message().c_str());
            return ExitUsage;
        }
    }

    // Without SA_RESTART a signal also ends a wait for input (the password prompt included, which
    // then restores the terminal's echo before the program leaves).
#ifdef _WIN32
    // Ctrl+C and Ctrl+Break at the console arrive as SIGINT (and SIGBREAK) through the C run-time.
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGBREAK, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    std::string Password;
    if (Utf8Environment(L"LINKWELL_PASSWORD", Password)) {
    } else if (InputIsConsole()) {
#else
    struct sigaction Action {};
    Action.sa_handler = OnStopSignal;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
    struct sigaction Resize {};
    Resize.sa_handler = OnResize;
    sigemptyset(&Resize.sa_mask);
    sigaction(SIGWINCH, &Resize, nullptr);

    std::string Password;
    if (const char* FromEnvironment = std::getenv("LINKWELL_PASSWORD")) {
        Password = FromEnvironment;
    } else if (::isatty(STDIN_FILENO)) {
#endif
        Password = PromptPassword();
        if (GSignal != 0) {
            return 128 + static_cast<int>(GSignal);
        }
    }

    try {
        TCliSession Session(std::move(Options), Password);
#ifdef _WIN32
        ::SecureZeroMemory(Password.data(), Password.size());
#else
        OPENSSL_cleanse(Password.data(), Password.size());
#endif
        return Session.Run();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "linkwell-cli: %s\n", E.what());
        return ExitNoConnection;
    }
}
