/*
 * Reads secret and ordinary files through one checked path and holds the passwords that logins are
 * checked against. ReadPrivateFile and ReadRegularFile both open with OpenRegularFile and collect
 * the bytes with ReadAll; the private variant also tests the mode bits in between. LoadFile parses
 * the result of ReadPrivateFile into FTable, while SinglePassword fills FPassword instead, and
 * PasswordFor chooses between the two by FSingle. Problems with the input leave as EAccountsError,
 * after the descriptor has been closed.
 */
#include "server/Accounts.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace linkwell::server {

namespace {

// The bytes are overwritten before clear(), which by itself only sets the length to zero and
// leaves the old text in memory. OPENSSL_cleanse is used because a plain memset before the string
// goes unused may be optimised away.
void Wipe(std::string& Secret) {
    if (!Secret.empty()) {
        OPENSSL_cleanse(Secret.data(), Secret.size());
    }
    Secret.clear();
}

// Reads the whole of an open descriptor, at most MaxBytes.
std::string ReadAll(int Fd, const std::string& Path, const std::string& What, std::size_t MaxBytes) {
    std::string Bytes;
    char Buffer[4096];
    for (;;) {
        ssize_t Got = ::read(Fd, Buffer, sizeof Buffer);
        // A signal that arrived before any byte was read is no error; the read starts again.
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        if (Got < 0) {
            throw EAccountsError("Cannot read " + What + " \"" + Path + "\": " + std::strerror(errno));
        }
        if (Got == 0) {
            break;
        }
        Bytes.append(Buffer, static_cast<std::size_t>(Got));
        // Checked after the append, so Bytes can pass the limit by up to one buffer before the
        // throw. A file of exactly MaxBytes is accepted, one byte more is refused.
        if (Bytes.size() > MaxBytes) {
            OPENSSL_cleanse(Buffer, sizeof Buffer);
            Wipe(Bytes);
            throw EAccountsError("The " + What + " \"" + Path + "\" is larger than " + std::to_string(MaxBytes) +
                                 " bytes");
        }
    }
    // The stack buffer still holds the last chunk of what may be a password file.
    OPENSSL_cleanse(Buffer, sizeof Buffer);
    return Bytes;
}

} // namespace

TAccounts::~TAccounts() {
    Wipe(FPassword);
    // Map keys are const, so only the passwords are overwritten here; the login names are simply
    // freed.
    for (auto& [Login, Password] : FTable) {
        Wipe(Password);
    }
}

TAccounts TAccounts::SinglePassword(std::string Password) {
    if (Password.empty()) {
        throw EAccountsError("The password is empty");
    }
    TAccounts Accounts;
    // FTable stays empty in this mode, which is why Count() gives 0.
    Accounts.FSingle = true;
    Accounts.FPassword = std::move(Password);
    return Accounts;
}

namespace {

// Opens Path for reading only when it is a regular file. O_NONBLOCK: opening a FIFO put in the
// file's place would otherwise wait for a writer, holding the server's loop without end (reads
// of a regular file never wait, whatever the flag).
int OpenRegularFile(const std::string& Path, const std::string& What, struct stat& Info) {
    // O_CLOEXEC keeps the descriptor out of programs the server may start, and O_NOCTTY stops a
    // terminal at Path from becoming the controlling one.
    int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Fd < 0) {
        throw EAccountsError("Cannot open " + What + " \"" + Path + "\": " + std::strerror(errno));
    }
    if (::fstat(Fd, &Info) != 0) {
        // Saved first, since close() may change errno before the message is built.
        int Error = errno;
        ::close(Fd);
        throw EAccountsError("Cannot inspect " + What + " \"" + Path + "\": " + std::strerror(Error));
    }
    if (!S_ISREG(Info.st_mode)) {
        ::close(Fd);
        std::string Capital = What;
        Capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(Capital[0])));
        throw EAccountsError(Capital + " \"" + Path + "\" is not a regular file");
    }
    // The caller now owns the descriptor and has to close it, also when a later step throws.
    return Fd;
}

} // namespace

std::string ReadRegularFile(const std::string& Path, const std::string& What, std::size_t MaxBytes) {
    struct stat Info {};
    int Fd = OpenRegularFile(Path, What, Info);
    std::string Bytes;
    // ReadAll throws on a read error or an oversized file, and a bare descriptor has no destructor
    // to close it.
    try {
        Bytes = ReadAll(Fd, Path, What, MaxBytes);
    } catch (...) {
        ::close(Fd);
        throw;
    }
    ::close(Fd);
    return Bytes;
}

std::string ReadPrivateFile(const std::string& Path, const std::string& What) {
    std::string Capital = What;
    if (!Capital.empty()) {
        Capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(Capital[0])));
    }
    // Checking the permissions on the descriptor that is then read leaves no gap in which the
    // file could be swapped.
    struct stat Info {};
    int Fd = OpenRegularFile(Path, What.empty() ? std::string("file") : What, Info);
    std::string Bytes;
    try {
        // Readable by others would leak the secrets; writable by others would let them put in
        // their own.
        if ((Info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            char Mode[8];
            // The mask drops the file type and keeps the permission, set-id and sticky bits:
            // st_mode 0100640 is shown as 0640.
            std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(Info.st_mode & 07777));
            throw EAccountsError(Capital + " \"" + Path + "\" is accessible by group or others (mode " + Mode +
                                 "); restrict it to its owner, e.g. chmod 600");
        }
        Bytes = ReadAll(Fd, Path, What, MaxFileBytes);
    } catch (...) {
        ::close(Fd);
        throw;
    }
    ::close(Fd);
    return Bytes;
}

TAccounts TAccounts::LoadFile(const std::string& Path) {
    std::string Bytes = ReadPrivateFile(Path, "accounts file");
    TAccounts Accounts;
    std::size_t LineNumber = 0;
    std::size_t Start = 0;
    try {
        while (Start < Bytes.size()) {
            std::size_t End = Bytes.find('\n', Start);
            // The last line may lack its newline. End then becomes the size and Start the size
            // plus one, which ends the loop.
            if (End == std::string::npos) {
                End = Bytes.size();
            }
            std::string_view Line(Bytes.data() + Start, End - Start);
            Start = End + 1;
            ++LineNumber;
            // Removed before the test for an empty line, so that a blank line with a CRLF ending
            // is skipped too.
            if (!Line.empty() && Line.back() == '\r') {
                Line.remove_suffix(1);
            }
            if (Line.empty() || Line.front() == '#') {
                continue;
            }
            // Only the first colon separates: "ann:a:b" is login "ann" with password "a:b". For
            // "ann:" Colon is 3 and the size 4, so the empty password is refused. Blanks are not
            // trimmed and belong to the login or password.
            std::size_t Colon = Line.find(':');
            if (Colon == std::string_view::npos || Colon == 0 || Colon + 1 == Line.size()) {
                throw EAccountsError("Accounts file \"" + Path + "\" line " + std::to_string(LineNumber) +
                                     ": expected login:password with both parts non-empty");
            }
            std::string Login(Line.substr(0, Colon));
            // Tested explicitly because emplace would silently keep the first password and ignore
            // the second.
            if (Accounts.FTable.count(Login) != 0) {
                throw EAccountsError("Accounts file \"" + Path + "\" line " + std::to_string(LineNumber) +
                                     ": login \"" + Login + "\" appears twice");
            }
            Accounts.FTable.emplace(std::move(Login), std::string(Line.substr(Colon + 1)));
        }
    } catch (...) {
        Wipe(Bytes);
        throw;
    }
    // The table holds its own copies, so the raw file text can go; Line pointed into it and must
    // not be used after this.
    Wipe(Bytes);
    // A file with nothing but comments and blank lines ends here.
    if (Accounts.FTable.empty()) {
        throw EAccountsError("Accounts file \"" + Path + "\" holds no account");
    }
    return Accounts;
}

// The pointer refers to a string inside this object, so it must not outlive the object or an
// assignment to it. In single-password mode Login is ignored and the result is never null. The
// map's std::less<> allows the search by string_view without building a string.
const std::string* TAccounts::PasswordFor(std::string_view Login) const {
    if (FSingle) {
        return &FPassword;
    }
    auto It = FTable.find(Login);
    return It == FTable.end() ? nullptr : &It->second;
}

} // namespace linkwell::server
