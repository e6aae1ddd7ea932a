// The login exchange, run on the connection thread as the TCP client's connection-opened
// notification, inside Connect: greeting, login name, challenge answer, verdict, user name.

#include "TCPClientThreadImpl.h"
#include "linkwell/engine/HashFunctions.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Errors.h"

namespace linkwell {

namespace {
std::string ReadStrippedLine(TTCPClient& Client) {
    return std::string(protocol::Strip(Client.ReadLn()));
}
} // namespace

// Every read waits without a time limit unless LoginTimeout bounds the whole exchange (up to the
// user name's answer; the application's OnConnected is outside it); a terminate request from
// the owner aborts the wait (Connect runs inside a blocking scope). Either takes the
// connect-error road.
void TTCPClientThread::TImpl::HandleConnected() {
    const int32_t PacketSize = FParameters->DataTransferPacketSize();
    if (PacketSize > 0 && !FAutoSendBuffer)
        IdTCPClient->SetSendBufferSize(PacketSize);

    struct TLoginDeadline {
        TTCPClient& Client;
        ~TLoginDeadline() { Client.ClearStepDeadline(); }
    } Deadline{*IdTCPClient};
    IdTCPClient->SetStepDeadline(FLoginTimeout, "The login exchange with " + IdTCPClient->Host + ":" +
                                                    std::to_string(IdTCPClient->Port));

    // Where the connection went, once the address is a choice (staggered attempts, one family, a
    // proxy); at the default settings the log stays as it always was.
    const TNetworkSettings& Network = IdTCPClient->Network;
    if (Network.AttemptDelayMs > 0 || Network.Family != TAddressFamily::Any || Network.Proxy.Kind != TProxyKind::None ||
        Network.ProxyFromEnvironment) {
        Log("Connected to " + IdTCPClient->Host + ":" + std::to_string(IdTCPClient->Port) + " at " +
                IdTCPClient->PeerAddress() +
                (Network.Proxy.Kind != TProxyKind::None ? " (the proxy " + ProxyDisplayText(Network.Proxy) + ")"
                                                        : std::string()),
            true);
    }
    const std::string Greeting = ReadStrippedLine(*IdTCPClient);
    Log("Connected to server: " + Greeting, true, TLinkwellLogLevel::Info);

    if (ReadStrippedLine(*IdTCPClient) != protocol::LoginNamePrompt) {
        IdTCPClient->Disconnect();
        return;
    }
    WriteLine(LoginName);

    // The password never crosses the wire and is never logged: only the digest of the stripped
    // challenge followed by the password is sent.
    const std::string Challenge = ReadStrippedLine(*IdTCPClient);
    std::string Answer;
    if (FLoginHashingMode == hmOpenSSL)
        Answer = HashSHA512Hex(Challenge + PassWord);
    else if (FLoginHashingMode == hmMD5)
        Answer = HashMD5Hex(Challenge + PassWord);
    WriteLine(Answer);

    if (ReadStrippedLine(*IdTCPClient) != protocol::LoginOK) {
        ErrorIncorrectLogIn = true;
        auto Rejected = std::make_unique<TMessageLogIn>();
        Rejected->Successfull = false;
        Post(std::move(Rejected));
        Log("Login rejected.", true, TLinkwellLogLevel::Warning);
        FEndReason = "The server rejected the login.";
        IdTCPClient->Disconnect();
        return;
    }

    Log("Login accepted. Succesfully connected.", true, TLinkwellLogLevel::Info);
    const auto Announce = [this] {
        auto Connected = std::make_unique<TMessageConnected>();
        Connected->Connected = true;
        Connected->Address = IdTCPClient->PeerAddress();
        Post(std::move(Connected));
        FLoginAccepted = true;
    };
    // A reconnect attempt is announced only once it is a session the application can use again.
    if (!FAnnounceAfterUserName)
        Announce();

    // A server that refuses the user name (one already in use, say) usually closes the
    // connection next; the connection is then not a session to count as logged in again.
    bool NameTaken = true;
    if (ReadStrippedLine(*IdTCPClient) == protocol::UserNamePrompt) {
        WriteLine(UserName);
        const std::string NameAnswer = ReadStrippedLine(*IdTCPClient);
        if (protocol::SameText(NameAnswer, protocol::LoginOK)) {
            Log("Succesfully set user name: " + UserName, true, TLinkwellLogLevel::Info);
        } else {
            NameTaken = false;
            FNameRefused = true;
            FEndReason = "The server refused the user name: " + NameAnswer;
            Log(FEndReason, true, TLinkwellLogLevel::Warning);
            // An attempt that was never announced ends here, on the connect-error road.
            if (FAnnounceAfterUserName)
                throw ELinkwellError(FEndReason);
        }
    }
    IdTCPClient->ClearStepDeadline();
    if (FAnnounceAfterUserName)
        Announce();
    // Set only after the announcement is queued: the component reports a reconnection once it
    // sees the session ready, and that report must follow the connection it reports.
    FSessionReady = NameTaken;

    if (FOnConnected)
        FOnConnected(Parent, IdTCPClient.get(), ByteEncoding);
}

} // namespace linkwell
