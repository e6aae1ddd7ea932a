// The service unit that the tools package installs, checked by systemd-analyze verify with its
// program pointed at the one just built; broken copies show that the check would catch a fault.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include "ServerProcess.h"

namespace linkwell::test {
namespace {

struct TVerdict {
    int Status = -1;
    std::string Output;
};

TVerdict Verify(const std::string& UnitFile) {
    std::string Command = "systemd-analyze verify --man=no '" + UnitFile + "' 2>&1";
    FILE* Pipe = ::popen(Command.c_str(), "r");
    TVerdict Verdict;
    if (Pipe == nullptr) {
        return Verdict;
    }
    char Buffer[4096];
    std::size_t Got = 0;
    while ((Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) {
        Verdict.Output.append(Buffer, Got);
    }
    int Raw = ::pclose(Pipe);
    Verdict.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
    return Verdict;
}

TEST(ServerUnitFile, VerifiesCleanAndBrokenCopiesDoNot) {
    const char* Build = std::getenv("LINKWELL_BUILD_DIR");
    ASSERT_NE(Build, nullptr) << "LINKWELL_BUILD_DIR names the build folder";
    std::string Unit = ReadAll(std::string(Build) + "/linkwell-server.service");
    ASSERT_FALSE(Unit.empty());
    const std::regex Exec("^ExecStart=\\S+", std::regex::multiline);
    const std::regex Reload("^ExecReload=\\S+", std::regex::multiline);
    std::string Built =
        std::regex_replace(std::regex_replace(Unit, Exec, "ExecStart=" + ServerProgram()), Reload,
                           "ExecReload=" + ServerProgram());
    ASSERT_NE(Built, Unit) << "no ExecStart line";
    for (const char* Key : {"DynamicUser=yes", "NoNewPrivileges=yes", "PrivateTmp=yes", "StateDirectory=",
                            "Type=notify\n", "NotifyAccess=main", "--control-socket /var/lib/linkwell/control\n",
                            "--reload --control-socket /var/lib/linkwell/control"}) {
        EXPECT_NE(Unit.find(Key), std::string::npos) << Key;
    }

    struct TCase {
        const char* Name;
        std::string Text;
        bool Clean;
    };
    const std::vector<TCase> Cases = {
        {"as installed", Built, true},
        {"a misspelt key", std::regex_replace(Built, std::regex("NoNewPrivileges="), "NoNewPrivilegez="), false},
        {"a program that is not there",
         std::regex_replace(Built, Exec, "ExecStart=/nonexistent/linkwell-server"), false},
    };
    TTempDir Dir;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::string File = Dir.WriteFile("linkwell-server.service", Case.Text);
        TVerdict Verdict = Verify(File);
        if (Case.Clean) {
            EXPECT_EQ(Verdict.Status, 0) << Verdict.Output;
            EXPECT_EQ(Verdict.Output, "");
        } else {
            EXPECT_FALSE(Verdict.Status == 0 && Verdict.Output.empty()) << "the fault went unnoticed";
        }
    }
}

} // namespace
} // namespace linkwell::test
