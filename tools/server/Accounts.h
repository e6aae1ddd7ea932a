#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "linkwell/platform/Errors.h"

// The passwords the server checks login answers against: either one password for every login
// name, or a table of login:password pairs read from a file that only its owner may read.
// Passwords stay in memory only; they are wiped when the object goes away and are never logged.
// Owned by the server; read on the server's thread only.

namespace linkwell::server {

// The accounts file could not be used; the message names the file and the reason (never a
// password).
class EAccountsError : public ELinkwellError {
public:
    using ELinkwellError::ELinkwellError;
};

// The whole of a file that holds secrets, read only when it is a regular file that grants no
// permission to its group or to others. Raises EAccountsError naming the file (as What, e.g.
// "accounts file") and the reason.
std::string ReadPrivateFile(const std::string& Path, const std::string& What);
// The most ReadPrivateFile reads (an accounts file of this size holds about a million accounts).
inline constexpr std::size_t MaxFileBytes = 16 * 1024 * 1024;
// The whole of a regular file (a FIFO, a device or a directory at Path is refused without waiting
// on it), at most MaxBytes of it; raises EAccountsError naming the file (as What) and the reason.
std::string ReadRegularFile(const std::string& Path, const std::string& What, std::size_t MaxBytes);

class TAccounts {
public:
    TAccounts() = default;
    ~TAccounts();
    TAccounts(const TAccounts&) = delete;
    TAccounts& operator=(const TAccounts&) = delete;
    TAccounts(TAccounts&&) noexcept = default;
    TAccounts& operator=(TAccounts&&) noexcept = default;

    // One password for every login name. Raises EAccountsError when Password is empty.
    static TAccounts SinglePassword(std::string Password);
    // Reads "login:password" lines (the first colon separates; empty lines and lines starting
    // with '#' are skipped; a trailing CR is ignored). Raises EAccountsError when the file cannot
    // be opened, is not a regular file, grants any permission to its group or to others, or
    // holds a line without a colon, with an empty login or an empty password, or a login twice.
    static TAccounts LoadFile(const std::string& Path);

    // The password for Login, or null when the login is unknown.
    const std::string* PasswordFor(std::string_view Login) const;
    // Number of accounts in a file table; 0 in single-password mode.
    std::size_t Count() const { return FTable.size(); }
    bool IsSinglePassword() const { return FSingle; }

private:
    bool FSingle = false;
    std::string FPassword;
    std::map<std::string, std::string, std::less<>> FTable;
};

} // namespace linkwell::server
