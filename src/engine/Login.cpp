// The login exchange: greeting, login name, challenge answer, verdict, user name.

#include "Login.h"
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
TTCPClientThread::TImpl::TLogin::TLogin(TImpl& Connection, const TTCPClientParameters& TCPClientParameters)
    : FConnection(Connection), FHashingMode(TCPClientParameters.LoginHashingMode),
      FTimeoutMs(TCPClientParameters.Deadlines.LoginTimeout), FAnnounceAfterUserName(TCPClientParameters.AnnounceAfterUserName) {}

void TTCPClientThread::TImpl::TLogin::Run() {
    const int32_t PacketSize = FConnection.FParameters->DataTransferPacketSize();
    if (PacketSize > 0 && !FConnection.FAutoSendBuffer)
        FConnection.IdTCPClient->SetSendBufferSize(PacketSize);

    struct TLoginDeadline {
        TTCPClient& Client;
        ~TLoginDeadline() { Client.ClearStepDeadline(); }
    } Deadline{*FConnection.IdTCPClient};
    FConnection.IdTCPClient->SetStepDeadline(FTimeoutMs, "The login exchange with " + FConnection.IdTCPClient->Host +
                                                             ":" + std::to_string(FConnection.IdTCPClient->Port));

    // Where the connection went, once the address is a choice (staggered attempts, one family, a
    // proxy); at the default settings the log stays as it always was.
    const TNetworkSettings& Network = FConnection.IdTCPClient->Network;
    if (Network.AttemptDelayMs > 0 || Network.Family != TAddressFamily::Any || Network.Proxy.Kind != TProxyKind::None ||
        Network.ProxyFromEnvironment) {
        FConnection.Log(
            "Connected to " + FConnection.IdTCPClient->Host + ":" + std::to_string(FConnection.IdTCPClient->Port) +
                " at " + FConnection.IdTCPClient->PeerAddress() +
                (Network.Proxy.Kind != TProxyKind::None ? " (the proxy " + ProxyDisplayText(Network.Proxy) + ")"
                                                        : std::string()),
            true);
    }
    const std::string Greeting = ReadStrippedLine(*FConnection.IdTCPClient);
    FConnection.Log("Connected to server: " + Greeting, true, TLinkwellLogLevel::Info);

    if (ReadStrippedLine(*FConnection.IdTCPClient) != protocol::LoginNamePrompt) {
        FConnection.IdTCPClient->Disconnect();
        return;
    }
    FConnection.WriteLine(FConnection.LoginName);

    // The password never crosses the wire and is never logged: only the digest of the stripped
    // challenge followed by the password is sent.
    const std::string Challenge = ReadStrippedLine(*FConnection.IdTCPClient);
    std::string Answer;
    if (FHashingMode == hmOpenSSL)
        Answer = HashSHA512Hex(Challenge + FConnection.PassWord);
    else if (FHashingMode == hmMD5)
        Answer = HashMD5Hex(Challenge + FConnection.PassWord);
    FConnection.WriteLine(Answer);

    if (ReadStrippedLine(*FConnection.IdTCPClient) != protocol::LoginOK) {
        FConnection.ErrorIncorrectLogIn = true;
        auto Rejected = std::make_unique<TMessageLogIn>();
        Rejected->Successfull = false;
        FConnection.Post(std::move(Rejected));
        FConnection.Log("Login rejected.", true, TLinkwellLogLevel::Warning);
        FConnection.FEndReason = "The server rejected the login.";
        FConnection.IdTCPClient->Disconnect();
        return;
    }

    FConnection.Log("Login accepted. Succesfully connected.", true, TLinkwellLogLevel::Info);
    const auto Announce = [this] {
        auto Connected = std::make_unique<TMessageConnected>();
        Connected->Connected = true;
        Connected->Address = FConnection.IdTCPClient->PeerAddress();
        FConnection.Post(std::move(Connected));
        Accepted = true;
    };
    // A reconnect attempt is announced only once it is a session the application can use again.
    if (!FAnnounceAfterUserName)
        Announce();

    // A server that refuses the user name (one already in use, say) usually closes the
    // connection next; the connection is then not a session to count as logged in again.
    bool NameTaken = true;
    if (ReadStrippedLine(*FConnection.IdTCPClient) == protocol::UserNamePrompt) {
        FConnection.WriteLine(FConnection.UserName);
        const std::string NameAnswer = ReadStrippedLine(*FConnection.IdTCPClient);
        if (protocol::SameText(NameAnswer, protocol::LoginOK)) {
            FConnection.Log("Succesfully set user name: " + FConnection.UserName, true, TLinkwellLogLevel::Info);
        } else {
            NameTaken = false;
            NameRefused = true;
            FConnection.FEndReason = "The server refused the user name: " + NameAnswer;
            FConnection.Log(FConnection.FEndReason, true, TLinkwellLogLevel::Warning);
            // An attempt that was never announced ends here, on the connect-error road.
            if (FAnnounceAfterUserName)
                throw ELinkwellError(FConnection.FEndReason);
        }
    }
    FConnection.IdTCPClient->ClearStepDeadline();
    if (FAnnounceAfterUserName)
        Announce();
    // Set only after the announcement is queued: the component reports a reconnection once it
    // sees the session ready, and that report must follow the connection it reports.
    SessionReady = NameTaken;

    if (FConnection.FOnConnected)
        FConnection.FOnConnected(FConnection.Parent, FConnection.IdTCPClient.get(), FConnection.ByteEncoding);
}

} // namespace linkwell
