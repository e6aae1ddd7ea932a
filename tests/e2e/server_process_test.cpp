// The linkwell-server program's exit statuses: a malformed command line is a usage error (2); a
// well-formed one the server cannot start with (an accounts, certificate or key file it cannot
// read, an accounts file it must not trust) is a start-up failure (1), reported on standard
// error with the file at fault.

#include <sys/stat.h>

#include "E2EHarness.h"

namespace linkwell::test::e2e {
namespace {

using E2E = TE2ETest;

TEST_F(E2E, ServerStartUpFailuresExitOneAndUsageErrorsTwo) {
    std::string Missing = Dir.File("no-such-accounts");
    std::string Open = Dir.WriteFile("open-accounts", "alice:wonderland\n");
    ASSERT_EQ(::chmod(Open.c_str(), 0644), 0);
    struct TCase {
        std::vector<std::string> Args;
        int Exit;
        std::string Says; // in the error output
    };
    const TCase Cases[] = {
        {{"--accounts", Missing}, 1, Missing},
        {{"--accounts", Open}, 1, Open},
        {{"--tls-cert", Missing, "--tls-key", Missing}, 1, Missing},
        {{"--no-such-option"}, 2, "--no-such-option"},
        {{"--port", "not-a-port"}, 2, "not-a-port"},
    };
    int Run = 0;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Args.front() + " " + Case.Args.back());
        std::vector<std::string> Args = {ServerProgram(), "--listen", "127.0.0.1"};
        Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
        std::string Log = Dir.File("server-" + std::to_string(Run++) + ".log");
        TProcess Program(Args, {std::string("LINKWELL_PASSWORD=") + Password}, Log);
        EXPECT_EQ(Program.Wait(), Case.Exit);
        EXPECT_FALSE(Program.ReadLine(1000).has_value()) << "it must not start listening";
        EXPECT_NE(ReadWholeFile(Log).find(Case.Says), std::string::npos) << ReadWholeFile(Log);
    }
}

} // namespace
} // namespace linkwell::test::e2e
