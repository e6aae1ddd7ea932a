// linkwell-cli's TLS trust options against linkwell-server as processes: --pin, --pin-only,
// --cert/--key with a server that requires client certificates (--tls-client-ca), --server-name,
// and the refusal of a key file that others can read.

#include <filesystem>

#include "E2EHarness.h"

namespace linkwell::test::e2e {
namespace {

namespace fs = std::filesystem;
bool Contains(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

// An empty Said selects the connecting path in RunAll, where the exit code is compared with 0
// directly and Exit is not read. Exit matters only for runs that are refused.
struct TRun {
    const char* Name;
    std::vector<std::string> Extra; // after --tls --ca CA
    int Exit;
    std::string Said; // part of the error event; empty when the run connects
};

class CliTLSTrust : public TE2ETest {
protected:
    // Runs each case against the server on Port; a run that connects ends its input and must
    // exit 0.
    void RunAll(uint16_t Port, const std::vector<TRun>& Runs, const std::string& Stem) {
        for (const TRun& Run : Runs) {
            SCOPED_TRACE(Run.Name);
            // Stem and Name together form the log's file name, as in "named-server name.log", so
            // names must differ within a table and stems between tables of one test.
            TCliProcess Cli(Port, {.TLS = true, .Extra = Run.Extra}, Dir.File(Stem + "-" + Run.Name + ".log"));
            if (Run.Said.empty()) {
                EXPECT_TRUE(Cli.WaitEvent("connected", [](const json& E) { return E["connected"] == true; }));
                EXPECT_EQ(Cli.Finish(), 0);
                continue;
            }
            // A refused client has to end by itself: its input is not finished here, and the error
            // event is looked for only after the exit.
            EXPECT_EQ(Cli.Process().Wait(), Run.Exit);
            EXPECT_TRUE(
                Cli.WaitEvent("error", [&](const json& E) { return Contains(E.value("message", ""), Run.Said); }))
                << "no error event with: " << Run.Said;
        }
    }
};

TEST_F(CliTLSTrust, PinsAndClientCertificates) {
    const TTestCerts& Certs = TestCerts();
    // This server demands a client certificate in every run below, so the pin cases must present a
    // good one too, or they would fail for the wrong reason.
    StartServer(true, {"--tls-client-ca", Certs.CAFile});
    const std::string Pin = PublicKeyPin(Certs.ServerCert);
    // A well-formed pin of a key this server does not use.
    const std::string OtherPin = PublicKeyPin(Certs.SelfSignedCert);
    const std::vector<std::string> Client = {"--cert", Certs.ClientCert, "--key", Certs.ClientKey};
    // Extra is taken by value, so each call extends its own copy: {"--pin", Pin} becomes --pin Pin
    // --cert ... --key ....
    auto With = [&](std::vector<std::string> Extra) {
        Extra.insert(Extra.end(), Client.begin(), Client.end());
        return Extra;
    };
    RunAll(Port(),
           {
               {"right pin and certificate", With({"--pin", Pin}), 0, ""},
               {"two pins, one right", With({"--pin", OtherPin, "--pin", Pin}), 0, ""},
               {"wrong pin", With({"--pin", OtherPin}), 2, "matches none of the pinned keys (" + OtherPin + ")"},
               {"no client certificate", {}, 2, "the server requires a client certificate"},
               {"certificate from another CA", {"--cert", Certs.OtherClientCert, "--key", Certs.OtherClientKey}, 2,
                "the server refused the client certificate"},
           },
           "cli");
    // Read after RunAll has waited for every client, because the last two runs are the ones that
    // cause these messages.
    const std::string ServerLog = ReadWholeFile(Dir.File("server.log"));
    EXPECT_TRUE(Contains(ServerLog, "the client sent no certificate")) << ServerLog;
    EXPECT_TRUE(Contains(ServerLog, "client certificate rejected: unable to get local issuer certificate")) << ServerLog;
}

TEST_F(CliTLSTrust, ServerNameAndPinOnly) {
    const TTestCerts& Certs = TestCerts();
    // A certificate naming only wrong-host.invalid, and a self-signed one.
    TServerProcess Named(Dir.File("named-server.log"), false,
                         {"--tls-cert", Certs.WrongHostCert, "--tls-key", Certs.WrongHostKey});
    // Both runs meet the same certificate. Without --server-name it is checked against the dialled
    // IP address, which it does not name; with the option it is checked against the given name and
    // passes.
    RunAll(Named.Port(),
           {
               {"dialled address", {}, 2, "IP address mismatch"},
               {"server name", {"--server-name", "wrong-host.invalid"}, 0, ""},
           },
           "named");
    TServerProcess Self(Dir.File("self-server.log"), false,
                        {"--tls-cert", Certs.SelfSignedCert, "--tls-key", Certs.SelfSignedKey});
    const std::string SelfPin = PublicKeyPin(Certs.SelfSignedCert);
    // A matching pin does not replace the chain check: the self-signed certificate is still
    // refused under --pin alone, and accepted once --pin-only is added.
    RunAll(Self.Port(),
           {
               {"pin of an untrusted chain", {"--pin", SelfPin}, 2, "self-signed certificate"},
               {"pin-only", {"--pin", SelfPin, "--pin-only"}, 0, ""},
           },
           "self");
}

// No server is started here. Exit code 1 tells a refused option from the 2 that the refused
// connections above end with.
TEST_F(CliTLSTrust, RefusesBadOptionsBeforeConnecting) {
    const TTestCerts& Certs = TestCerts();
    // The same key, readable by group and others.
    const std::string OpenKey = Dir.File("open.key");
    fs::copy_file(Certs.ClientKey, OpenKey);
    // fs::permissions replaces the whole mode by default, so the copy ends up as 0644 whatever the
    // mode of the source.
    fs::permissions(OpenKey, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
    const std::string KeyText = ReadWholeFile(Certs.ClientKey);
    // Skips the first line, a PEM header that would not identify the key, and keeps 40 characters
    // of what follows. Without a newline, npos + 1 wraps to 0 and the text is taken from its
    // start.
    const std::string KeyBody = KeyText.substr(KeyText.find('\n') + 1, 40);
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        std::string Said; // part of standard error
    };
    const TCase Cases[] = {
        {"key others can read", {"--cert", Certs.ClientCert, "--key", OpenKey}, "accessible by group or others"},
        {"key without certificate", {"--key", Certs.ClientKey}, "--key requires --cert"},
        {"pin in another form", {"--pin", "md5/abc"}, "sha256/BASE64"},
        {"pin-only without a pin", {"--pin-only"}, "--pin-only requires --pin"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<std::string> Args = {CliProgram(), "--port", "1", "--tls", "--ca", Certs.CAFile};
        Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
        const std::string Log = Dir.File(std::string("refused-") + Case.Name + ".log");
        {
            // The inner block destroys the process object before its log is read.
            TProcess Cli(Args, {}, Log);
            EXPECT_EQ(Cli.Wait(), 1);
        }
        const std::string Said = ReadWholeFile(Log);
        EXPECT_TRUE(Contains(Said, Case.Said)) << Said;
        // Checked in every case; OpenKey is a copy of ClientKey, so one KeyBody serves both cases
        // that pass a key.
        EXPECT_FALSE(Contains(Said, KeyBody)) << "the key's content was printed";
    }
}

} // namespace
} // namespace linkwell::test::e2e
