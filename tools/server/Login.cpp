#include <optional>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "linkwell/engine/HashFunctions.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Guid.h"
#include "server/Names.h"
#include "server/ServerImpl.h"

// Login: the greeting, the challenge and its answer, the user name. A logged-in connection is
// handed to presence.

namespace linkwell::server {

namespace {

namespace protocol = linkwell::protocol;

constexpr std::string_view LoginRejected = "530 Login rejected";
constexpr std::string_view UserNameRejected = "501 User name rejected";
constexpr std::string_view ThrottledProblem = "too many failed logins for this name from this address";

// Equality whose time does not depend on where the texts differ (the lengths are not secret).
bool ConstantTimeEqual(std::string_view A, std::string_view B) {
    if (A.empty() || A.size() != B.size()) {
        return false;
    }
    return CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

std::string Hex(const unsigned char* Bytes, std::size_t Count) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string Out;
    Out.reserve(Count * 2);
    for (std::size_t I = 0; I < Count; ++I) {
        Out += Digits[Bytes[I] >> 4];
        Out += Digits[Bytes[I] & 0x0F];
    }
    return Out;
}

// A fresh challenge from the cryptographic generator: 48 upper-case hexadecimal digits.
std::string NewChallenge() {
    unsigned char Bytes[24];
    if (RAND_bytes(Bytes, sizeof Bytes) != 1) {
        ERR_clear_error();
        throw ESocketError("The random generator failed to make a login challenge");
    }
    return Hex(Bytes, sizeof Bytes);
}

} // namespace

// A login needs the random generator (its challenge), both digests of the answer and the
// normaliser of user names. Without one of them (an OpenSSL configured without MD5, say) every
// login would be refused, so the server does not start; trying them here also loads their code
// and tables once, at the start, instead of in the middle of the first client's login.
void TLinkwellServer::TImpl::CheckLoginTools() const {
    try {
        std::string Challenge = NewChallenge();
        HashMD5Hex(Challenge);
        HashSHA512Hex(Challenge);
    } catch (const ELinkwellError& Error) {
        throw ESocketError(std::string("Logins cannot work: ") + Error.what());
    }
    if (!NameKey("Linkwell")) {
        throw ESocketError("Logins cannot work: user names cannot be brought into Unicode normal form C");
    }
}

void TLinkwellServer::TImpl::StartLogin(TServerConnection& Connection) {
    Connection.Phase = TPhase::LoginName;
    QueueLine(Connection, Options.Greeting);
    QueueLine(Connection, protocol::LoginNamePrompt);
}

void TLinkwellServer::TImpl::ReceiveLoginName(TServerConnection& Connection, std::string_view Login) {
    // A refused name still gets a challenge and a verdict after the answer, so the client
    // sees the ordinary rejection and a prober cannot tell names apart.
    Connection.Login = std::make_unique<TServerConnection::TLoginExchange>();
    TServerConnection::TLoginExchange& Exchange = *Connection.Login;
    Exchange.Name = std::string(Login);
    Exchange.Problem = NameProblem(Login);
    if (!Exchange.Problem.empty()) {
        Exchange.Problem = "login name " + Exchange.Problem;
    } else if (Accounts.PasswordFor(Login) == nullptr) {
        Exchange.Problem = "unknown login name";
    } else if (Throttle.NameRefused(Exchange.Name, Connection.Client->IPAddress, TClock::now())) {
        Exchange.Problem = ThrottledProblem;
    }
    try {
        Exchange.Challenge = NewChallenge();
    } catch (const ELinkwellError& Error) {
        Drop(Connection, Error.what());
        return;
    }
    QueueLine(Connection, Exchange.Challenge);
    Connection.Phase = TPhase::Answer;
}

void TLinkwellServer::TImpl::ReceiveAnswer(TServerConnection& Connection, std::string_view Answer) {
    TServerConnection::TLoginExchange& Exchange = *Connection.Login;
    const std::string* Password = Exchange.Problem.empty() ? Accounts.PasswordFor(Exchange.Name) : nullptr;
    // The same digests are computed for an unknown name, so the answer's timing tells nothing.
    std::string Text = Exchange.Challenge + (Password != nullptr ? *Password : std::string("\x01"));
    std::string Md5 = HashMD5Hex(Text);
    std::string Sha512 = HashSHA512Hex(Text);
    bool Match = ConstantTimeEqual(Answer, Md5);
    Match = ConstantTimeEqual(Answer, Sha512) || Match;
    OPENSSL_cleanse(Text.data(), Text.size());
    OPENSSL_cleanse(Exchange.Challenge.data(), Exchange.Challenge.size());
    Exchange.Challenge.clear();
    if (Password == nullptr || !Match) {
        std::string Reason = Exchange.Problem.empty() ? "wrong answer" : Exchange.Problem;
        TLoginRefusal Kind = Exchange.Problem.empty()                    ? TLoginRefusal::WrongAnswer
                             : Exchange.Problem == "unknown login name" ? TLoginRefusal::UnknownLogin
                             : Exchange.Problem == ThrottledProblem      ? TLoginRefusal::Throttled
                                                                                : TLoginRefusal::BadLoginName;
        Bump(Metrics.LoginsRefused[static_cast<std::size_t>(Kind)]);
        bool KnownName = Kind == TLoginRefusal::WrongAnswer || Kind == TLoginRefusal::Throttled;
        auto Delay = Throttle.Failed(Connection.Client->IPAddress, KnownName ? Exchange.Name : std::string(),
                                     TClock::now());
        // One line per address and interval: a guesser does not fill the log.
        LogOnce("login " + Connection.Client->IPAddress,
                Who(Connection) + ": login \"" + ForLog(Exchange.Name) + "\" refused: " + Reason);
        BeginClose(Connection);
        if (Delay > TClock::duration::zero()) {
            Bump(Metrics.LoginVerdictsDelayed);
            Connection.VerdictHeld = true;
            Connection.VerdictAt = TClock::now() + Delay;
            HeldVerdicts.emplace(Connection.VerdictAt, Connection.Serial);
        } else {
            QueueLine(Connection, LoginRejected);
        }
        return;
    }
    Connection.Client->LoginName = std::move(Exchange.Name);
    Connection.Login.reset();
    QueueLine(Connection, protocol::LoginOK);
    QueueLine(Connection, protocol::UserNamePrompt);
    Connection.Phase = TPhase::UserName;
}

void TLinkwellServer::TImpl::ReceiveUserName(TServerConnection& Connection, std::string_view User) {
    std::string Problem = UserNameProblem(User);
    std::string Key;
    if (Problem.empty()) {
        std::optional<std::string> Normal = NameKey(User);
        if (!Normal) {
            Problem = "cannot be brought into Unicode normal form C";
        } else if (UserNames.count(*Normal) != 0) {
            Problem = "is in use by another client";
        } else {
            Key = std::move(*Normal);
        }
    }
    if (!Problem.empty()) {
        Bump(Metrics.LoginsRefused[static_cast<std::size_t>(TLoginRefusal::UserName)]);
        Log(Who(Connection) + ": user name \"" + ForLog(User) + "\" of login \"" +
            ForLog(Connection.Client->LoginName) + "\" refused: it " + Problem);
        QueueLine(Connection, UserNameRejected);
        BeginClose(Connection);
        return;
    }
    // Held here at once, so that no other client of this node can claim it meanwhile; the network
    // answers whether the other nodes' clients leave it free.
    Connection.Client->UserName = std::string(User);
    UserNames.insert(Key);
    Connection.UserNameKey = std::move(Key);
    Connection.Phase = TPhase::ClaimingName;
    Network->ClaimUserName(Connection.Serial, Connection.UserNameKey);
}

void TLinkwellServer::TImpl::UserNameClaimed(uint64_t Serial, const std::string& Problem) {
    auto It = Connections.find(Serial);
    if (It == Connections.end() || It->second->Phase != TPhase::ClaimingName || It->second->Dead) {
        return; // gone meanwhile; its name was given back when it was swept
    }
    TServerConnection& Connection = *It->second;
    TConnectedClient& Client = *Connection.Client;
    if (!Problem.empty()) {
        Bump(Metrics.LoginsRefused[static_cast<std::size_t>(TLoginRefusal::UserName)]);
        Log(Who(Connection) + ": user name \"" + ForLog(Client.UserName) + "\" of login \"" + ForLog(Client.LoginName) +
            "\" refused: it " + Problem);
        UserNames.erase(Connection.UserNameKey);
        Connection.UserNameKey.clear();
        QueueLine(Connection, UserNameRejected);
        BeginClose(Connection);
        return;
    }
    QueueLine(Connection, protocol::LoginOK);
    Bump(Metrics.LoginsAccepted);
    LeaveLogin(Connection);
    Connection.Phase = TPhase::LoggedIn;
    Connection.PhaseSince = TClock::now();
    Connection.AwaitingPong = false;
    Log(Who(Connection) + " logged in as " + GUIDToString(Client.ID));
    Joined(Connection);
}

} // namespace linkwell::server
