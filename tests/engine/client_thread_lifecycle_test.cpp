// The connection thread's life: connect, login, the end sequences, and ending it from the owner's
// side in every place where it may wait on the peer.

#include "ClientThreadFixture.h"

namespace linkwell::test {
namespace {

TEST_F(ClientThreadTest, AcceptedLoginThenOwnerEnds) {
    StartAndLogIn();
    Peer->SendLine("0 111 hello");
    EXPECT_EQ(Collect("chat: hello"), std::vector<std::string>{"chat: hello"});
    EndByOwner();
    EXPECT_TRUE(Peer->WaitClientClosed());
    EXPECT_FALSE(Thread);
}

struct LoginCase {
    const char* Name;
    TLinkwellHashingMode Mode;
    const char* Challenge; // as sent, with spaces around it
    const char* Verdict;
    std::vector<const char*> AfterVerdict; // server lines after an accepted verdict
    bool UserNameSent;
    const char* UserNameLog; // the log line about the user name's answer, if any
    bool SessionReady;
};

class LoginTable : public ClientThreadTest, public ::testing::WithParamInterface<LoginCase> {};

// Accepted logins: MD5 and SHA-512 answers of the stripped challenge and the password; the user
// name exchange present, absent, or confirmed in another letter case.
TEST_P(LoginTable, Accepted) {
    const LoginCase& C = GetParam();
    Parameters.LoginHashingMode = C.Mode;
    bool ConnectedRaised = false;
    Parameters.OnConnected = [&](TObject*, TTCPClient* Client, TTextEncoding) { ConnectedRaised = Client != nullptr; };
    Start();
    ASSERT_TRUE(Peer->Accept());
    Peer->SendLine("  Greeting\t ");
    Peer->SendLine("511 Login name?");
    ASSERT_TRUE(Peer->ExpectLine(Login));
    Peer->SendLine(C.Challenge);
    const std::string Stripped(protocol::Strip(C.Challenge));
    const std::string Expected = C.Mode == hmMD5 ? HashMD5Hex(Stripped + Password) : HashSHA512Hex(Stripped + Password);
    ASSERT_EQ(Expected.size(), C.Mode == hmMD5 ? 32u : 128u);
    ASSERT_TRUE(Peer->ExpectLine(Expected));
    Peer->SendLine(C.Verdict);
    for (const char* Line : C.AfterVerdict)
        Peer->SendLine(Line);
    if (C.UserNameSent) {
        ASSERT_TRUE(Peer->ExpectLine(User));
    }

    std::vector<std::string> Want = {"info: Connecting to server: " + Address(), "log: Connected to server: Greeting",
                                     "log: Login accepted. Succesfully connected.", "connected: true"};
    if (C.UserNameLog)
        Want.push_back(std::string("log: ") + C.UserNameLog);
    // A line the client handles in the loop proves that the login lines were all consumed.
    Peer->SendLine("0 111 ready");
    Want.push_back("chat: ready");
    EXPECT_EQ(Collect("chat: ready"), Want);
    EXPECT_TRUE(ConnectedRaised);
    EXPECT_FALSE(Thread->ErrorIncorrectLogIn);
    EXPECT_TRUE(Thread->LoginAccepted());
    EXPECT_EQ(Thread->SessionReady(), C.SessionReady);
    EndByOwner();
}

INSTANTIATE_TEST_SUITE_P(
    ClientThread, LoginTable,
    ::testing::Values(
        LoginCase{"Md5WithUserName", hmMD5, "  abc def ", "200 OK", {"100 User name?", "200 OK"}, true,
                  "Succesfully set user name: Alice A.", true},
        LoginCase{"Sha512WithUserName", hmOpenSSL, "xyz", "200 OK  ", {"100 User name?", "200 OK"}, true,
                  "Succesfully set user name: Alice A.", true},
        LoginCase{"UserNameConfirmedInOtherCase", hmMD5, "c", "200 OK", {"100 User name?", "200 ok"}, true,
                  "Succesfully set user name: Alice A.", true},
        // A refused user name: the connection goes on, but it is not a session (no reconnect
        // counts it as back).
        LoginCase{"UserNameRefused", hmMD5, "c", "200 OK", {"100 User name?", "501 User name rejected"}, true,
                  "The server refused the user name: 501 User name rejected", false},
        // Without the prompt the line after the verdict is consumed and the user name not sent.
        LoginCase{"NoUserNamePrompt", hmMD5, "c", "200 OK", {"0 111 swallowed"}, false, nullptr, true},
        LoginCase{"UserNamePromptInOtherCase", hmMD5, "c", "200 OK", {"100 user name?"}, false, nullptr, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A rejected login: TMessageLogIn false, no OnConnected, and the disconnection reported twice
// (once by the login's own disconnect, once by the end sequence).
TEST_F(ClientThreadTest, RejectedLoginIsReportedAndDisconnectedTwice) {
    bool ConnectedRaised = false;
    int DisconnectedRaised = 0;
    Parameters.OnConnected = [&](TObject*, TTCPClient*, TTextEncoding) { ConnectedRaised = true; };
    Parameters.OnDisconnected = [&](TObject*, TTCPClient*) { ++DisconnectedRaised; };
    Start();
    ASSERT_TRUE(Peer->Accept());
    Peer->SendLine("hi");
    Peer->SendLine("511 Login name?");
    ASSERT_TRUE(Peer->ExpectLine(Login));
    Peer->SendLine("challenge");
    ASSERT_TRUE(Peer->ExpectLine(Answer("challenge")));
    Peer->SendLine("200 ok"); // letter case counts here
    const std::vector<std::string> Want = {"info: Connecting to server: " + Address(),
                                           "log: Connected to server: hi",
                                           "login: false",
                                           "log: Login rejected.",
                                           "connected: false",
                                           "log: Disconnected from server.",
                                           "connected: false",
                                           "log: Disconnected from server.",
                                           "terminated",
                                           "log: Client connection thread terminated."};
    EXPECT_EQ(Collect(Want.back()), Want);
    EXPECT_TRUE(WaitFinished());
    EXPECT_TRUE(Thread->ErrorIncorrectLogIn);
    EXPECT_FALSE(ConnectedRaised);
    EXPECT_EQ(DisconnectedRaised, 2);
    EXPECT_TRUE(Peer->WaitClientClosed());
}

// An unknown hashing mode sends an empty answer line.
TEST_F(ClientThreadTest, UnknownHashingModeSendsAnEmptyAnswer) {
    Parameters.LoginHashingMode = static_cast<TLinkwellHashingMode>(7);
    Start();
    ASSERT_TRUE(Peer->Accept());
    Peer->SendLine("hi");
    Peer->SendLine("511 Login name?");
    ASSERT_TRUE(Peer->ExpectLine(Login));
    Peer->SendLine("challenge");
    ASSERT_TRUE(Peer->ExpectLine(""));
    Peer->SendLine("500 no");
    EXPECT_EQ(Collect("log: Client connection thread terminated.").at(2), "login: false");
}

// A wrong login name prompt: disconnected without a word of its own.
TEST_F(ClientThreadTest, WrongPromptDisconnectsSilently) {
    Start();
    ASSERT_TRUE(Peer->Accept());
    Peer->SendLine("hi");
    Peer->SendLine("511 login name?");
    const std::vector<std::string> Want = {"info: Connecting to server: " + Address(),
                                           "log: Connected to server: hi",
                                           "connected: false",
                                           "log: Disconnected from server.",
                                           "connected: false",
                                           "log: Disconnected from server.",
                                           "terminated",
                                           "log: Client connection thread terminated."};
    EXPECT_EQ(Collect(Want.back()), Want);
    EXPECT_TRUE(Peer->WaitClientClosed());
    EXPECT_EQ(Peer->TakeReceived(), ""); // the login name was never sent
}

// Nothing listening: one line, Debug false, and nothing else at all.
TEST_F(ClientThreadTest, ConnectErrorPostsOneLineOnly) {
    Peer->StopListening();
    Start();
    ASSERT_TRUE(WaitFinished());
    auto First = Pop(WaitMs);
    auto* Log = dynamic_cast<TMessageLog*>(First.get());
    ASSERT_NE(Log, nullptr) << Describe(First.get());
    EXPECT_FALSE(Log->Debug);
    EXPECT_EQ(Log->Text, "Connecting to server: " + Address());
    auto Second = Pop(WaitMs);
    Log = dynamic_cast<TMessageLog*>(Second.get());
    ASSERT_NE(Log, nullptr) << Describe(Second.get());
    EXPECT_FALSE(Log->Debug);
    EXPECT_EQ(Log->Text.rfind("Error connecting to server: ", 0), 0u) << Log->Text;
    EXPECT_GT(Log->Text.size(), std::string("Error connecting to server: ").size());
    EXPECT_EQ(Incoming.Count(), 0);
}

// An error in the application's OnConnected handler is logged as a connect error; since the login
// was accepted, the end of the connection is reported too.
TEST_F(ClientThreadTest, OnConnectedErrorAfterAcceptedLoginStillReportsTheEnd) {
    Parameters.OnConnected = [](TObject*, TTCPClient*, TTextEncoding) { throw EConvertError("handler broke"); };
    Start();
    LogIn();
    EXPECT_EQ(Collect("info: Error connecting to server: handler broke"),
              std::vector<std::string>{"info: Error connecting to server: handler broke"});
    EXPECT_TRUE(WaitFinished());
    // The login was accepted (TMessageConnected true went out), so the end is reported as well.
    EXPECT_EQ(Drain(), (std::vector<std::string>{"connected: false", "log: Disconnected from server.", "terminated",
                                                 "log: Client connection thread terminated."}));
    EXPECT_TRUE(Peer->WaitClientClosed());
}

// The server closes: the disconnection is reported once; lines sent before the close are still
// handled.
TEST_F(ClientThreadTest, ServerClosesAfterItsLastLines) {
    int DisconnectedRaised = 0;
    Parameters.OnDisconnected = [&](TObject*, TTCPClient*) { ++DisconnectedRaised; };
    StartAndLogIn();
    Peer->SendLine("0 111 one");
    Peer->SendLine("0 111 two");
    Peer->Close();
    const std::vector<std::string> Want = {"chat: one",        "chat: two",
                                           "connected: false", "log: Disconnected from server.",
                                           "terminated",       "log: Client connection thread terminated."};
    EXPECT_EQ(Collect(Want.back()), Want);
    EXPECT_TRUE(WaitFinished());
    EXPECT_EQ(DisconnectedRaised, 1);
}

// Logging off: no log line at all, but every state message.
TEST_F(ClientThreadTest, LoggingOffPostsStateMessagesOnly) {
    Parameters.LoggingOn = false;
    Start();
    ASSERT_TRUE(Peer->Accept());
    Peer->SendLine("hi");
    Peer->SendLine("511 Login name?");
    ASSERT_TRUE(Peer->ExpectLine(Login));
    Peer->SendLine("c");
    ASSERT_TRUE(Peer->ExpectLine(Answer("c")));
    Peer->SendLine("200 OK");
    Peer->SendLine("nothing");
    Peer->SendLine("0 111 x");
    EXPECT_EQ(Collect("chat: x"), (std::vector<std::string>{"connected: true", "chat: x"}));
    Thread->Terminate();
    EXPECT_EQ(Collect("terminated"), (std::vector<std::string>{"connected: false", "terminated"}));
    Finish();
    EXPECT_EQ(Incoming.Count(), 0);
}

// Only the low 16 bits of the port are used.
TEST_F(ClientThreadTest, PortUsesItsLow16Bits) {
    Parameters.Port = Peer->Port() + 65536u;
    Start();
    LogIn();
    EndByOwner();
}

// The owner's terminate request ends a login that waits on a silent server (connect-error road)
// and a turn that waits for the raw bytes of a block that never come (normal end sequence).
TEST_F(ClientThreadTest, OwnerEndsASilentLogin) {
    Start();
    ASSERT_TRUE(Peer->Accept());
    Peer->SendLine("hi");
    EXPECT_EQ(Collect("log: Connected to server: hi").size(), 2u);
    Thread->Terminate();
    ASSERT_TRUE(WaitFinished());
    const auto Rest = Drain();
    ASSERT_EQ(Rest.size(), 1u);
    EXPECT_EQ(Rest[0].rfind("info: Error connecting to server: ", 0), 0u) << Rest[0];
    EXPECT_TRUE(Peer->WaitClientClosed());
}

TEST_F(ClientThreadTest, OwnerEndsAConnectBeforeTheGreeting) {
    Start();
    ASSERT_TRUE(Peer->Accept());
    EXPECT_EQ(Collect("info: Connecting to server: " + Address()).size(), 1u);
    Thread->Terminate();
    ASSERT_TRUE(WaitFinished());
    const auto Rest = Drain();
    ASSERT_EQ(Rest.size(), 1u);
    EXPECT_EQ(Rest[0].rfind("info: Error connecting to server: ", 0), 0u) << Rest[0];
}

TEST_F(ClientThreadTest, OwnerEndsAWaitForRawBytes) {
    StartAndLogIn();
    Peer->SendLine("-8 802 1 100 \"f\" 0");
    Peer->SendLine("100");
    Peer->SendRaw("only ten b");
    EXPECT_EQ(Collect("log: Download started: -8 f"),
              (std::vector<std::string>{"progress: -8 0", "log: Download started: -8 f"}));
    Thread->Terminate();
    ASSERT_TRUE(WaitFinished());
    // The aborted read ends the connection; the download it cut ends with one failure.
    const auto Rest = Drain();
    ASSERT_EQ(Rest.size(), 7u);
    EXPECT_EQ(Rest[0].rfind("log: Exception while receiving binary stream of transfer -8: ", 0), 0u) << Rest[0];
    EXPECT_EQ(Rest[2], "failed: download -8: the connection ended before the transfer was complete");
    EXPECT_EQ(std::vector<std::string>(Rest.end() - 4, Rest.end()), OwnerEnd());
}

TEST_F(ClientThreadTest, OwnerEndsAWaitForASizeLine) {
    StartAndLogIn();
    Peer->SendLine("-8 802 1 100 \"f\" 0");
    Peer->SendRaw("10"); // a size line that never ends
    ASSERT_TRUE(Peer->Flush());
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // usually waiting in the read by now
    Thread->Terminate();
    ASSERT_TRUE(WaitFinished());
    // The aborted read is logged (unless the request came before the read began).
    const auto Rest = Drain();
    ASSERT_GE(Rest.size(), 4u);
    ASSERT_LE(Rest.size(), 5u);
    if (Rest.size() == 5) {
        EXPECT_EQ(Rest[0].rfind("log: Exception while receiving binary stream: ", 0), 0u) << Rest[0];
    }
    EXPECT_EQ(std::vector<std::string>(Rest.end() - 4, Rest.end()), OwnerEnd());
}

// A peer that stops reading while the client uploads: the client blocks in a write, and the
// owner's terminate request still ends it.
TEST_F(ClientThreadTest, OwnerEndsAWriteThePeerDoesNotTake) {
    StartAndLogIn();
    Peer->StopReading();
    auto Upload = std::make_unique<TMessageBinaryMemory>();
    // Far more than the socket buffers of both ends hold once the peer stops reading (which
    // shrinks its receive buffer), so the client must block in a write.
    const std::string Bytes = Pattern(1024 * 1024);
    Upload->Data->Write(Bytes.data(), Bytes.size());
    Upload->ID = -77;
    Upload->RequireAgreement = raFalse;
    Queue(std::move(Upload));
    EXPECT_EQ(Collect("log: Upload started: -77 ").back(), "log: Upload started: -77 ");
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // usually blocked by now
    Thread->Terminate();
    ASSERT_TRUE(WaitFinished());
    const auto Rest = Drain();
    ASSERT_GE(Rest.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(Rest.end() - 4, Rest.end()), OwnerEnd());
    for (const auto& Text : Rest)
        EXPECT_NE(Text, "progress: -77 100");
}

} // namespace
} // namespace linkwell::test
