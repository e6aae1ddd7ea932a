// The server reads its accounts file only when nobody but its owner can read or write it, and
// only when it is a plain file; a refusal never quotes a password.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "server/Accounts.h"
#include "support/TempDir.h"

namespace linkwell::test {
namespace {

TEST(AccountsFile, EveryGroupOrOtherPermissionIsRefused) {
    TTempDir Dir;
    const std::string Path = Dir.WriteFile("accounts", "alice:pw-in-the-file\n");
    struct TCase {
        mode_t Mode;
        bool Accepted;
    };
    const TCase Cases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false}, {0620, false}, {0610, false},
                           {0604, false}, {0602, false}, {0601, false}, {0660, false}, {0666, false}, {0644, false}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE("mode " + std::to_string(Case.Mode));
        ASSERT_EQ(::chmod(Path.c_str(), Case.Mode), 0);
        try {
            server::TAccounts Accounts = server::TAccounts::LoadFile(Path);
            EXPECT_TRUE(Case.Accepted) << "read although others may use it";
            ASSERT_NE(Accounts.PasswordFor("alice"), nullptr);
        } catch (const server::EAccountsError& Error) {
            EXPECT_FALSE(Case.Accepted) << Error.what();
            const std::string Message = Error.what();
            EXPECT_NE(Message.find(Path), std::string::npos) << Message;
            EXPECT_EQ(Message.find("pw-in-the-file"), std::string::npos) << Message;
        }
    }
    // Not a plain file: a directory, and a path through a symbolic link to an open file.
    const std::string Folder = Dir.File("folder");
    std::filesystem::create_directory(Folder);
    ::chmod(Folder.c_str(), 0700);
    EXPECT_THROW(server::TAccounts::LoadFile(Folder), server::EAccountsError);
    ::chmod(Path.c_str(), 0644);
    const std::string Link = Dir.File("link");
    ASSERT_EQ(::symlink(Path.c_str(), Link.c_str()), 0);
    EXPECT_THROW(server::TAccounts::LoadFile(Link), server::EAccountsError) << "a link to an open file was read";
}

} // namespace
} // namespace linkwell::test
