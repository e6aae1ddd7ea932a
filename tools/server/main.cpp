// linkwell-server: the Linkwell reference server as a program. Parses the options, loads the
// accounts, raises the open-file limit, prints "listening ADDRESS PORT" as the first line of
// standard output once it listens (then "metrics PORT" with --metrics-listen), and runs until
// SIGINT or SIGTERM. SIGHUP reloads the accounts file and the TLS certificate and key, and so does
// "reload" on the control socket (--control-socket), which "linkwell-server --reload" sends.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "server/ConfigFile.h"
#include "server/ControlSocket.h"

#include "server/Server.h"

namespace {

// A signal handler receives nothing but the signal number, so the running server has to be
// reachable through a global. The pointer owns nothing: the server is a local of main, which sets
// the pointer just before the handlers go in and clears it once Run returns.
linkwell::server::TLinkwellServer* GServer = nullptr;

// C linkage, as the function is handed to sigaction. It may interrupt any thread at any
// instruction, so whatever Stop does on this path must stay within what is async-signal-safe: no
// locks, no allocation, no stdio.
extern "C" void OnStopSignal(int) {
    if (GServer != nullptr) {
        GServer->Stop();
    }
}

// Bound by the same async-signal-safe rule as OnStopSignal, here for what Reload does directly
// when called.
extern "C" void OnReloadSignal(int) {
    if (GServer != nullptr) {
        GServer->Reload();
    }
}

} // namespace

// Works in stages whose order matters: declare the options, merge the configuration file into the
// arguments, parse, check options that depend on each other, then either act as a client for
// --reload or build and run a server. The exit status tells the causes apart: 2 for a bad command
// line, configuration file or missing password, 1 for a failure while starting, running or
// reloading, 0 for success.
int main(int argc, char** argv) {
    using namespace linkwell::server;
    TServerOptions Options;
    std::string AccountsFile;
    std::string RedisPasswordFile;
    // The durations are read as seconds in doubles, so that 0.5 is accepted, and become
    // milliseconds in Options after the parse. That copy is unconditional, so the defaults that
    // count are the ones written here, not those in TServerOptions.
    double PingSeconds = 30;
    double TransferTimeoutSeconds = 300;
    double ResumeGraceSeconds = 120;
    double MaxPauseSeconds = 600;
    double LoginTimeoutSeconds = 60;
    double HandshakeTimeoutSeconds = 10;
    // An alias into Options, through which the parser writes the throttle counts directly. It must
    // not be used once Options has been moved into the server.
    TThrottleOptions& Throttle = Options.Throttle;
    // Taken with the doubling that the help text describes, these defaults hold the delayed
    // verdicts for 1, 2, 4 and 8 seconds, and for 8 from then on.
    double LoginDelaySeconds = 1;
    double LoginMaxDelaySeconds = 8;
    double RefusalSeconds = 300;

    // CLI11's ranges let NaN through (every comparison with it is false), and a number of
    // seconds that is not finite becomes no duration at all: refused before the range is checked.
    const CLI::Validator Finite(
        [](std::string& Text) {
            // A CLI11 validator accepts by returning an empty string and refuses by returning the
            // message. Text that is no number makes strtod give 0 and so passes here; the range
            // check that follows refuses it. "1e999" overflows to infinity and is refused here.
            return std::isfinite(std::strtod(Text.c_str(), nullptr)) ? std::string()
                                                                     : "a finite number is needed, not " + Text;
        },
        "FINITE");

    // A count or bound below zero would wrap to a huge one in an unsigned value (and quietly turn
    // its limit off).
    const CLI::Validator NonNegative(
        [](std::string& Text) {
            // The test is made on the text, before its conversion to the option's own type,
            // because afterwards the sign would be gone: "-1" gives -1 here and is refused, "0"
            // passes.
            return std::strtod(Text.c_str(), nullptr) < 0 ? "zero or more is needed, not " + Text : std::string();
        },
        "NONNEGATIVE");

    CLI::App App{"Linkwell reference server. The password comes from the environment variable LINKWELL_PASSWORD "
                 "(one password for every login name) or from --accounts FILE (login:password lines; the file must "
                 "not be accessible by group or others).",
                 "linkwell-server"};
    App.add_option("--listen", Options.ListenAddress, "Numeric IPv4 or IPv6 address to listen on")
        ->capture_default_str();
    App.add_option("--port", Options.Port, "TCP port; 0 picks a free one")->capture_default_str();
    // The files are not checked here: one that cannot be read is a start-up failure (status 1),
    // reported with its path when it is loaded, not a malformed command line (status 2).
    App.add_option("--tls-cert", Options.TLSCertFile, "PEM certificate chain; enables TLS (1.2 or later)");
    App.add_option("--tls-key", Options.TLSKeyFile, "PEM private key for --tls-cert");
    App.add_option("--tls-client-ca", Options.TLSClientCAFile,
                   "PEM file of CAs; every client must present a certificate they signed");
    App.add_option("--accounts", AccountsFile, "File of login:password lines (mode 600)");
    // CLI::Range takes one type for both bounds, so the zero is spelled as int64_t too; a bare 0
    // beside an int64_t would not compile.
    App.add_option("--max-transfer-bytes", Options.MaxTransferBytes, "Largest transfer accepted, in bytes")
        ->check(CLI::Range(int64_t{0}, int64_t{2147483647}))
        ->capture_default_str();
    App.add_option("--ping-interval", PingSeconds, "Seconds between keep-alive probes")
        ->check(Finite)
        ->check(CLI::Range(0.01, 86400.0))
        ->capture_default_str();
    App.add_option("--max-pause", MaxPauseSeconds,
                   "Seconds a client may hold a transfer sent to it paused before it is cancelled")
        ->check(Finite)
        ->check(CLI::Range(0.01, 864000.0));
    App.add_option("--transfer-timeout", TransferTimeoutSeconds,
                   "Seconds an offer may wait for an answer, an upload for its next block, and an "
                   "accepted transfer for its recipient to take a block")
        ->check(Finite)
        ->check(CLI::Range(0.01, 864000.0))
        ->capture_default_str();
    App.add_option("--resume-grace", ResumeGraceSeconds,
                   "Seconds the server keeps what a break cut for a client that resumes transfers "
                   "(a partial upload, counted in the held bytes; a payload being received); 0: no resume")
        ->check(Finite)
        ->check(CLI::Range(0.0, 864000.0))
        ->capture_default_str();
    App.add_option("--login-timeout", LoginTimeoutSeconds, "Seconds a connection may take to log in")
        ->check(Finite)
        ->check(CLI::Range(0.01, 86400.0))
        ->capture_default_str();
    App.add_option("--tls-handshake-timeout", HandshakeTimeoutSeconds,
                   "Seconds a TLS handshake may take (it counts within --login-timeout)")
        ->check(Finite)
        ->check(CLI::Range(0.01, 86400.0))
        ->capture_default_str();
    // The 1 is made a std::size_t before the shift, since shifting a plain int by 40 would be
    // undefined. The accepted range is 256 KiB to 1 TiB.
    App.add_option("--max-output-bytes", Options.MaxQueuedOutput,
                   "Output queued for one client beyond which it is dropped")
        ->check(CLI::Range(std::size_t{262144}, std::size_t{1} << 40))
        ->capture_default_str();
    App.add_option("--max-held-bytes-per-login", Options.MaxHeldBytesPerLogin,
                   "Payload bytes held at once for the uploads of one login name; more are refused")
        ->check(CLI::Range(int64_t{0}, INT64_MAX))
        ->capture_default_str();
    App.add_option("--max-held-bytes", Options.MaxHeldBytes,
                   "Payload bytes held at once for all uploads; more are refused")
        ->check(CLI::Range(int64_t{0}, INT64_MAX))
        ->capture_default_str();
    App.add_option("--spool-threshold", Options.SpoolThreshold,
                   "Payloads larger than this many bytes wait in a private temporary file, not in memory")
        ->check(CLI::Range(int64_t{0}, INT64_MAX))
        ->capture_default_str();
    App.add_option("--spool-dir", Options.SpoolDirectory,
                   "Directory of those temporary files (default: $TMPDIR, else /tmp)");
    App.add_flag("--relay-whole", Options.RelayWhole,
                 "Offer an upload to the other clients only once it has arrived whole, not as it arrives");
    App.add_option("--redis", Options.RedisAddress,
                   "Join the nodes that share the Redis at HOST:PORT (numeric host) as one network");
    App.add_option("--redis-password-file", RedisPasswordFile,
                   "File holding the Redis password (mode 600; one line)");
    App.add_option("--login-free-failures", Throttle.FreeFailures,
                   "Failed logins per address and per login name before their verdicts are delayed")
        ->check(NonNegative)
        ->capture_default_str();
    App.add_option("--login-delay", LoginDelaySeconds,
                   "Seconds the first delayed verdict is held; each further failure doubles it")
        ->check(Finite)
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    App.add_option("--login-max-delay", LoginMaxDelaySeconds, "Longest hold of a failed login's verdict, in seconds")
        ->check(Finite)
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    App.add_option("--login-refuse-after", Throttle.AddressRefuseAfter,
                   "Failed logins from one address after which its connections are refused for a while (0: never)")
        ->check(NonNegative)
        ->capture_default_str();
    App.add_option("--login-name-refuse-after", Throttle.NameRefuseAfter,
                   "Failed logins to one login name after which addresses that failed on it are refused it (0: never)")
        ->check(NonNegative)
        ->capture_default_str();
    App.add_option("--login-refusal-period", RefusalSeconds, "Seconds such a refusal lasts")
        ->check(Finite)
        ->check(CLI::Range(0.0, 864000.0))
        ->capture_default_str();
    App.add_option("--max-connections-per-address", Throttle.MaxConnectionsPerAddress,
                   "Connections open at once from one address (0: no bound)")
        ->check(NonNegative)
        ->capture_default_str();
    App.add_option("--max-logins-in-progress-per-address", Throttle.MaxLoginsInProgressPerAddress,
                   "Connections from one address not logged in yet (0: no bound)")
        ->check(NonNegative)
        ->capture_default_str();
    App.add_option("--max-tls-handshakes", Throttle.MaxHandshakesInProgress,
                   "TLS handshakes in progress at once over all addresses (0: no bound)")
        ->check(NonNegative)
        ->capture_default_str();
    App.add_option("--control-socket", Options.ControlSocket,
                   "Unix socket (mode 600, in a directory only its owner writes) on which --reload asks this server "
                   "to reload");
    // Turns the process into a client of a server that is already running; no server is built in
    // this mode.
    bool ReloadRunning = false;
    App.add_flag("--reload", ReloadRunning,
                 "Ask the server running with the same --control-socket to reload, print its outcome and exit "
                 "(status 0: reloaded, 1: failed)");
    App.add_option("--metrics-listen", Options.MetricsListen,
                   "Serve /metrics, /healthz and /readyz over HTTP at HOST:PORT (numeric host, IPv6 in brackets; "
                   "port 0 picks a free one)");
    App.add_option("--node-name", Options.NodeName, "The node label of every metric (default: the host name)");
    App.add_flag("--quiet,-q", Options.Quiet, "Log nothing to standard error");
    std::string LogFormat = "text";
    App.add_option("--log-format", LogFormat, "text (a time stamp and the line) or json (one object a line)")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();

    // Registered so that the parser accepts the option and the help lists it. The path actually
    // used is found by the scan below, because the file has to be merged in before the parse.
    std::string ConfigFile;
    App.add_option("--config", ConfigFile,
                   "TOML file whose keys are these options' long names (\"port = 2013\"); the command line wins");

    // The configuration file's settings go before the command line's own arguments, less the
    // options the command line gives itself.
    std::vector<std::string> Arguments(argv, argv + argc);
    try {
        // Long names, without dashes, of the options found on the command line. ConfigArguments
        // gets them so that the file cannot override them.
        std::set<std::string> Given;
        std::string ConfigPath;
        for (std::size_t I = 1; I < Arguments.size(); ++I) {
            const std::string& Arg = Arguments[I];
            if (Arg == "-q") {
                // The short form is recorded under its long name, since the file's keys are long
                // names.
                Given.insert("quiet");
            }
            if (Arg.rfind("--", 0) != 0) {
                continue;
            }
            // Cuts off the dashes and any "=value". In "--port=2013" the '=' is at index 6, so 4
            // characters are taken from index 2, giving "port"; without an '=' the rest of the
            // argument is the name.
            std::string Name = Arg.substr(2, Arg.find('=') == std::string::npos ? std::string::npos : Arg.find('=') - 2);
            Given.insert(Name);
            if (Name == "config") {
                // The path is what follows the '=' or else the next argument. When --config comes
                // last there is none, so the path stays empty, no file is read, and the missing
                // value is left to the parser.
                ConfigPath = Arg.find('=') != std::string::npos ? Arg.substr(Arg.find('=') + 1)
                             : I + 1 < Arguments.size()        ? Arguments[I + 1]
                                                               : std::string();
            }
        }
        if (!ConfigPath.empty()) {
            // Collected from the registered options, so a new option that takes a value becomes a
            // valid key without a change here. A new flag does need one: it must be erased below
            // and, if the file may set it, added to the flag list passed to ConfigArguments, as
            // quiet and relay-whole are. The names help, config and reload are left out of both
            // lists.
            std::set<std::string> Known;
            for (const CLI::Option* Option : App.get_options()) {
                for (const std::string& Name : Option->get_lnames()) {
                    Known.insert(Name);
                }
            }
            Known.erase("help");
            Known.erase("config");
            Known.erase("quiet");
            Known.erase("relay-whole");
            Known.erase("reload");
            std::vector<std::string> FromFile = ConfigArguments(ConfigPath, Known, {"quiet", "relay-whole"}, Given);
            // Inserted after element 0, the program name, which the parser does not treat as an
            // option.
            Arguments.insert(Arguments.begin() + 1, FromFile.begin(), FromFile.end());
        }
    } catch (const std::exception& Error) {
        // Status 2, as for a malformed command line, because the file's settings stand in for
        // arguments.
        std::fprintf(stderr, "linkwell-server: %s\n", Error.what());
        return 2;
    }
    // The pointers are taken only now, as the insertion above may move the strings. Arguments must
    // not change again until the parse is over.
    std::vector<char*> Argv;
    for (std::string& Arg : Arguments) {
        Argv.push_back(Arg.data());
    }
    try {
        App.parse(static_cast<int>(Argv.size()), Argv.data());
    } catch (const CLI::ParseError& Error) {
        // CLI11 reports a request for help as a ParseError too, with code 0. Its exit prints the
        // help or the error and returns the code; every nonzero code is turned into 2.
        int Code = App.exit(Error);
        return Code == 0 ? 0 : 2;
    }
    // True when exactly one of the two is given. Both empty is allowed and means no TLS.
    if (Options.TLSCertFile.empty() != Options.TLSKeyFile.empty()) {
        std::fprintf(stderr, "linkwell-server: --tls-cert and --tls-key go together\n");
        return 2;
    }
    // Testing the certificate alone is enough, since the check above has made sure that
    // certificate and key are given or absent together.
    if (!Options.TLSClientCAFile.empty() && Options.TLSCertFile.empty()) {
        std::fprintf(stderr, "linkwell-server: --tls-client-ca needs --tls-cert and --tls-key\n");
        return 2;
    }
    // Handled before the accounts are loaded, so asking for a reload needs neither a password nor
    // an accounts file.
    if (ReloadRunning) {
        if (Options.ControlSocket.empty()) {
            std::fprintf(stderr, "linkwell-server: --reload needs --control-socket PATH (or control-socket in --config)\n");
            return 2;
        }
        try {
            std::string Answer = AskControlSocket(Options.ControlSocket, "reload", std::chrono::seconds(60));
            std::string_view Text(Answer);
            bool Ok = Text.rfind("ok ", 0) == 0;
            // Drops the first word and the space after it: for "ok done" the space is at index 2,
            // so 3 characters go and "done" is printed. An answer without a space counts as a
            // single word and is dropped whole.
            Text.remove_prefix(std::min(Text.size(), Text.find(' ') == std::string_view::npos ? Text.size() : Text.find(' ') + 1));
            std::fprintf(Ok ? stdout : stderr, "%s%.*s\n", Ok ? "" : "linkwell-server: ", static_cast<int>(Text.size()),
                         Text.data());
            return Ok ? 0 : 1;
        } catch (const std::exception& Error) {
            std::fprintf(stderr, "linkwell-server: %s\n", Error.what());
            return 1;
        }
    }
    // Fractions of a millisecond are cut off: 1.5 becomes 1500, 0.0005 becomes 0. Options with a
    // lower bound of 0.01 therefore get at least 10 ms. The cast relies on the Finite and range
    // checks, as converting NaN or an out-of-range double to an integer is undefined.
    auto Milliseconds = [](double Seconds) { return std::chrono::milliseconds(static_cast<int64_t>(Seconds * 1000)); };
    Options.PingInterval = Milliseconds(PingSeconds);
    Options.TransferTimeout = Milliseconds(TransferTimeoutSeconds);
    Options.ResumeGrace = Milliseconds(ResumeGraceSeconds);
    Options.MaxPause = Milliseconds(MaxPauseSeconds);
    Options.LoginTimeout = Milliseconds(LoginTimeoutSeconds);
    Options.HandshakeTimeout = Milliseconds(HandshakeTimeoutSeconds);
    // IsMember has let through only "text" and "json", so anything else here is "text".
    Options.LogJson = LogFormat == "json";
    Options.NotifyServiceManager = true;
    Throttle.FirstDelay = Milliseconds(LoginDelaySeconds);
    Throttle.MaxDelay = Milliseconds(LoginMaxDelaySeconds);
    Throttle.RefusalPeriod = Milliseconds(RefusalSeconds);

    try {
        TAccounts Accounts;
        const char* Password = std::getenv("LINKWELL_PASSWORD");
        // The accounts file wins over LINKWELL_PASSWORD, and the variable may then even be empty.
        // Its path goes into Options only in this branch, so with a single password the server is
        // given no accounts file to reload.
        if (!AccountsFile.empty()) {
            Accounts = TAccounts::LoadFile(AccountsFile);
            Options.AccountsFile = AccountsFile;
        } else if (Password != nullptr && *Password != '\0') {
            Accounts = TAccounts::SinglePassword(Password);
        } else if (Password != nullptr) {
            std::fprintf(stderr, "linkwell-server: LINKWELL_PASSWORD is empty; an empty password would admit anyone\n");
            return 2;
        } else {
            std::fprintf(stderr, "linkwell-server: no password: set LINKWELL_PASSWORD or give --accounts FILE\n");
            return 2;
        }
        // Must come after the branches above, which read the value through the pointer from
        // getenv; that pointer is not to be followed once the variable is removed. It is removed
        // even when the accounts file was used instead.
        if (Password != nullptr) {
            // Nothing this process starts needs it.
            ::unsetenv("LINKWELL_PASSWORD");
        }

        if (!RedisPasswordFile.empty()) {
            std::string Secret = ReadPrivateFile(RedisPasswordFile, "Redis password file");
            // Only line ends at the very end are removed, so "secret\r\n" gives "secret", while
            // spaces remain part of the password.
            while (!Secret.empty() && (Secret.back() == '\n' || Secret.back() == '\r')) {
                Secret.pop_back();
            }
            Options.RedisPassword = std::move(Secret);
        }
        RaiseOpenFileLimit();
        // Options and Accounts are moved from here, so neither they nor Throttle may be read
        // below; addresses and ports are asked of the server instead.
        TLinkwellServer Server(std::move(Options), std::move(Accounts));
        // The handlers are in place before the listening line: whoever waits for it may signal.
        GServer = &Server;
        // The empty braces zero the structure, so sa_flags is 0: the handler stays installed after
        // a signal, and blocking calls it interrupts may fail with EINTR rather than restart. The
        // empty mask lets SIGTERM interrupt the handling of SIGINT and the reverse, so Stop can be
        // called more than once.
        struct sigaction Action {};
        Action.sa_handler = OnStopSignal;
        sigemptyset(&Action.sa_mask);
        sigaction(SIGINT, &Action, nullptr);
        sigaction(SIGTERM, &Action, nullptr);
        struct sigaction ReloadAction {};
        ReloadAction.sa_handler = OnReloadSignal;
        sigemptyset(&ReloadAction.sa_mask);
        // Until this is in place, SIGHUP has its default action, which ends the process.
        sigaction(SIGHUP, &ReloadAction, nullptr);
        Server.Open();
        // Printed after Open, when the real port is known: with --port 0 it is the one that was
        // picked.
        std::printf("listening %s %u\n", Server.ListenAddress().c_str(), static_cast<unsigned>(Server.Port()));
        if (Server.MetricsPort() != 0) {
            std::printf("metrics %u\n", static_cast<unsigned>(Server.MetricsPort()));
        }
        // Into a pipe, stdout is buffered in full, and Run does not return until the server stops.
        // Without the flush, a program waiting for the listening line could wait that long.
        std::fflush(stdout);

        Server.Run();
        // Cleared before the default actions return, so a signal arriving in between finds no
        // server and does nothing. After that, another SIGINT or SIGTERM ends the process at once,
        // even while the server is being destroyed.
        GServer = nullptr;
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        return 0;
    } catch (const std::exception& Error) {
        GServer = nullptr;
        std::fprintf(stderr, "linkwell-server: %s\n", Error.what());
        return 1;
    }
}
