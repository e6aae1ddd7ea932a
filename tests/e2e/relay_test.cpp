// The reference server process with real clients (linkwell-cli processes and in-process
// components) on loopback: presence, chat, commands, file relay over plain TCP and TLS, cancels
// from either side in the middle of a transfer, and a client killed in the middle of an upload.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "E2EHarness.h"

namespace linkwell::test::e2e {
namespace {

namespace fs = std::filesystem;
using E2E = TE2ETest;

auto UserIs(const std::string& User) {
    return [User](const json& Event) { return Event.value("user", "") == User; };
}
auto IdIs(const json& Id) {
    return [Id](const json& Event) { return Event.contains("id") && Event["id"] == Id; };
}

// Writes Bytes into a new file under Dir and returns its path.
std::string WriteSource(const TTempDir& Dir, const std::string& Name, const std::string& Bytes) {
    fs::create_directories(Dir.File("src"));
    return Dir.WriteFile("src/" + Name, Bytes);
}

TEST_F(E2E, ClientsSeeEachOtherChatAndGetCommandsAnswered) {
    StartServer();
    TCliProcess& Alice = StartCli({.User = "alice"});
    TCliProcess& Bob = StartCli({.User = "bob", .Login = "bob"});

    auto BobSeen = Alice.WaitEvent("join", UserIs("bob"));
    ASSERT_TRUE(BobSeen);
    EXPECT_EQ((*BobSeen)["login"], "bob");
    EXPECT_EQ((*BobSeen)["ip"], "127.0.0.1");
    EXPECT_TRUE(std::regex_match((*BobSeen)["id"].get<std::string>(),
                                 std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")));
    auto AliceSeen = Bob.WaitEvent("join", UserIs("alice"));
    ASSERT_TRUE(AliceSeen);
    EXPECT_EQ((*AliceSeen)["login"], "zelvar");
    EXPECT_NE((*AliceSeen)["id"], (*BobSeen)["id"]);

    // Chat is relayed under the sender's user name, quotes and digits untouched.
    Alice.Line("hello \"world\" 111");
    EXPECT_TRUE(Bob.WaitEvent("chat", [](const json& E) { return E["text"] == "alice: hello \"world\" 111"; }));

    // Every command is answered under the ID it was sent with.
    struct TCase {
        std::string Name, Arguments; // sent
        std::string Command, Answer; // expected back
    };
    for (const TCase& Case : std::vector<TCase>{{"echo", "hi  there", "echo", "hi  there"},
                                                {"nosuch", "x", "error", "unknown command: nosuch"}}) {
        Alice.Line("/cmd " + Case.Name + " " + Case.Arguments);
        auto Request = Alice.WaitEvent("request", [&](const json& E) { return E["command"] == Case.Name; });
        ASSERT_TRUE(Request) << Case.Name;
        EXPECT_EQ((*Request)["arguments"], Case.Arguments);
        auto Answer = Alice.WaitEvent("command", IdIs((*Request)["id"]));
        ASSERT_TRUE(Answer) << Case.Name;
        EXPECT_EQ((*Answer)["command"], Case.Command);
        EXPECT_EQ((*Answer)["arguments"], Case.Answer);
    }
    Alice.Line("/cmd who");
    auto Who = Alice.WaitEvent("command", [](const json& E) { return E["command"] == "who"; });
    ASSERT_TRUE(Who);
    EXPECT_NE((*Who)["arguments"].get<std::string>().find("alice"), std::string::npos);
    EXPECT_NE((*Who)["arguments"].get<std::string>().find("bob"), std::string::npos);

    // A third client in readable mode, in the tutorial's wording.
    TCliProcess& Carol = StartCli({.User = "carol", .Json = false});
    const std::string BobLine = (*BobSeen)["id"].get<std::string>() + ", bob, bob, 127.0.0.1";
    EXPECT_TRUE(Carol.WaitLine([&](const std::string& L) { return L == "New: " + BobLine; }));
    EXPECT_TRUE(Carol.WaitLine([&](const std::string& L) {
        return L == "New: " + (*AliceSeen)["id"].get<std::string>() + ", zelvar, alice, 127.0.0.1";
    }));
    Carol.Line("/cmd echo text mode");
    EXPECT_TRUE(Carol.WaitLine([](const std::string& L) {
        return L.rfind("Command from server: -", 0) == 0 && L.size() > 15 &&
               L.substr(L.size() - 15) == " echo text mode";
    }));

    // Bob leaves: the others see the same client go.
    Bob.Line("/quit");
    EXPECT_EQ(Bob.Finish(), 0);
    auto BobLeft = Alice.WaitEvent("leave", UserIs("bob"));
    ASSERT_TRUE(BobLeft);
    EXPECT_EQ((*BobLeft)["id"], (*BobSeen)["id"]);
    EXPECT_TRUE(Carol.WaitLine([&](const std::string& L) { return L == "Left: " + BobLine; }));

    EXPECT_EQ(Carol.Finish(), 0);
    EXPECT_EQ(Alice.Finish(), 0);
    EXPECT_TRUE(Alice.Seen([](const json& E) { return E["event"] == "terminated"; }));
    EXPECT_FALSE(Alice.Seen([](const json& E) { return E["event"] == "error"; }));
}

TEST_F(E2E, FiftyClientsJoinAndLeave) {
    static constexpr int Count = 50;
    StartServer();
    TLiveClient Observer(Port(), "observer");
    Observer.Connect();
    ASSERT_TRUE(Observer.PollUntil([&] { return Observer.LoggedIn(); }));

    std::vector<std::unique_ptr<TLiveClient>> Crowd;
    std::set<std::string> Names;
    for (int I = 0; I < Count; ++I) {
        Names.insert("user" + std::to_string(I));
        Crowd.push_back(std::make_unique<TLiveClient>(Port(), "user" + std::to_string(I)));
        Crowd.back()->Connect();
    }
    auto PollAll = [&] {
        for (auto& Client : Crowd) {
            Client->Poll();
        }
    };
    // Everyone comes to know everyone else, exactly once.
    ASSERT_TRUE(Observer.PollUntil([&] {
        PollAll();
        return Observer.Joined.size() >= Count &&
               std::all_of(Crowd.begin(), Crowd.end(), [](auto& C) { return C->Client.ClientList->Count() == Count; });
    })) << "observer saw "
        << Observer.Joined.size() << " joins";
    EXPECT_EQ(std::set<std::string>(Observer.Joined.begin(), Observer.Joined.end()), Names);
    EXPECT_EQ(Observer.Joined.size(), static_cast<std::size_t>(Count));
    for (auto& Client : Crowd) {
        EXPECT_EQ(Client->Joined.size(), static_cast<std::size_t>(Count)) << Client->Client.UserName();
        EXPECT_EQ(std::count(Client->Joined.begin(), Client->Joined.end(), Client->Client.UserName()), 0);
        EXPECT_TRUE(Client->Left.empty());
    }

    // Everyone leaves; the observer sees each one go.
    Crowd.clear();
    ASSERT_TRUE(Observer.PollUntil([&] { return Observer.Left.size() >= Count; }))
        << "observer saw " << Observer.Left.size() << " leaves";
    EXPECT_EQ(std::set<std::string>(Observer.Left.begin(), Observer.Left.end()), Names);
    EXPECT_EQ(Observer.Left.size(), static_cast<std::size_t>(Count));
    EXPECT_EQ(Observer.Client.ClientList->Count(), 0);
}

class E2ERelay : public TE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(E2ERelay, FiveMegabytesReachTwoReceiversWithAndWithoutAgreement) {
    const bool TLS = GetParam();
    StartServer(TLS);
    const std::string SaveDir = Dir.File("saved");
    fs::create_directories(SaveDir);
    TCliProcess& Memory = StartCli({.User = "memory", .TLS = TLS, .Extra = {"--accept-memory"}});
    TCliProcess& Disk = StartCli({.User = "disk", .TLS = TLS, .Extra = {"--save-dir", SaveDir}});
    TCliProcess& Sender = StartCli({.User = "sender", .TLS = TLS});
    ASSERT_TRUE(Sender.WaitEvent("join", UserIs("memory")));
    ASSERT_TRUE(Sender.WaitEvent("join", UserIs("disk")));
    ASSERT_TRUE(Memory.WaitEvent("join", UserIs("sender")));
    ASSERT_TRUE(Disk.WaitEvent("join", UserIs("sender")));

    struct TFile {
        std::string Name;
        std::string Bytes;
        std::string Line; // the action that sends it
        int DataType;
    };
    std::vector<TFile> Files = {{"agreed.bin", RandomBytes(5000000, 1), "/send ", 0},
                                {"unannounced.bin", RandomBytes(5000000, 2), "/send --no-agree --type 2 ", 2}};
    for (auto& File : Files) {
        Sender.Line(File.Line + WriteSource(Dir, File.Name, File.Bytes));
    }
    // At the end of its input the sender waits for its uploads before it leaves.
    EXPECT_EQ(Sender.Finish(), 0);
    auto Index = [&](const std::function<bool(const json&)>& Match) {
        const auto& Events = Sender.Events();
        return std::find_if(Events.begin(), Events.end(), Match) - Events.begin();
    };
    const auto Ended = Index([](const json& E) { return E["event"] == "terminated"; });
    for (auto& File : Files) {
        auto Upload = Sender.WaitEvent(
            "upload", [&](const json& E) { return E["file_name"] == File.Name; }, 0);
        ASSERT_TRUE(Upload) << File.Name;
        EXPECT_EQ((*Upload)["size"], 5000000);
        EXPECT_LT((*Upload)["id"].get<int>(), 0);
        EXPECT_LT(Index([&](const json& E) {
                      return E["event"] == "progress" && E["id"] == (*Upload)["id"] && E["progress"] == 100;
                  }),
                  Ended)
            << File.Name << ": the sender left before its upload was done";
    }

    for (TCliProcess* Receiver : {&Memory, &Disk}) {
        for (auto& File : Files) {
            SCOPED_TRACE(File.Name + (Receiver == &Disk ? " on disk" : " in memory"));
            auto Offer = Receiver->WaitEvent("offer", [&](const json& E) { return E["file_name"] == File.Name; });
            ASSERT_TRUE(Offer);
            EXPECT_EQ((*Offer)["total_size"], 5000000);
            EXPECT_EQ((*Offer)["data_type"], File.DataType);
            auto Got = Receiver->WaitEvent("binary", IdIs((*Offer)["id"]));
            ASSERT_TRUE(Got);
            EXPECT_EQ((*Got)["complete"], true);
            EXPECT_EQ((*Got)["size"], 5000000);
            EXPECT_EQ((*Got)["sha256"], Sha256(File.Bytes));
            if (Receiver == &Disk) {
                EXPECT_EQ((*Got)["saved_to"], SaveDir + "/" + File.Name);
                EXPECT_TRUE(ReadWholeFile(SaveDir + "/" + File.Name) == File.Bytes);
            } else {
                EXPECT_EQ((*Got)["saved_to"], nullptr);
            }
        }
        EXPECT_EQ(Receiver->Finish(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, E2ERelay, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "TLS" : "Plain"; });

// An action object the connection thread hands to OnCustomSend when it reaches it in the queue.
class TProbe : public TObject {};

TEST_F(E2E, CancelMidTransferFromEitherSide) {
    StartServer();
    TCliProcess& Watcher = StartCli({.User = "watcher", .Extra = {"--accept-memory"}});
    TLiveClient Uploader(Port(), "uploader");
    TLiveClient Receiver(Port(), "receiver");
    const std::string Big = RandomBytes(5000000, 3);
    constexpr int32_t CancelledID = -1001;

    // The uploader cancels its own upload once some, but not all, of it has gone out: a probe in
    // the action queue looks at the upload between two blocks, on the connection thread.
    std::atomic<int64_t> CancelledAt{0};
    Uploader.Client.SetOnCustomSend([&](TObject*, TTCPClient*, TTextEncoding, std::unique_ptr<TObject>) {
        TTCPClientThread& Thread = *Uploader.Client.TCPClientThread;
        std::lock_guard Guard(*Thread.SendList);
        int32_t Index = Thread.SendList->Find(CancelledID);
        if (Index < 0) {
            CancelledAt = -1; // already finished: too late to cancel in the middle
            return;
        }
        int64_t Sent = dynamic_cast<TMessageBinary&>(*Thread.SendList->Items(Index)).Data->Position();
        if (Sent == 0) {
            Uploader.Client.ActionMessageQueue->Add(std::make_unique<TProbe>());
            return;
        }
        CancelledAt = Sent;
        auto Cancel = std::make_unique<TMessageTransferCancel>();
        Cancel->ID = CancelledID;
        Uploader.Client.ActionMessageQueue->Add(std::move(Cancel));
    });

    // The receiver accepts what it is offered and cancels "mid.bin" as soon as its first block
    // header arrives (its hook sees the line before the block is read; the cancel goes out in the
    // next turn, before any further block).
    std::atomic<int32_t> TargetID{0};
    std::atomic<bool> ReceiverCancelled{false};
    Receiver.OnOffer = [&](TMessageTransferRequest& Offer) {
        if (Offer.FileName == "mid.bin") {
            TargetID = Offer.ID;
        }
        auto Accept = std::make_unique<TMessageTransferRequest>();
        Accept->ID = Offer.ID;
        Accept->DataType = Offer.DataType;
        Accept->TotalSize = Offer.TotalSize;
        Accept->FileName = Offer.FileName;
        Accept->Arguments = Offer.Arguments;
        Accept->Accept = true;
        Receiver.Client.ActionMessageQueue->Add(std::move(Accept));
    };
    Receiver.Client.SetOnReceive([&](TObject*, TTCPClient*, const std::string& Line, TTextEncoding, bool&) {
        int32_t Target = TargetID.load();
        if (Target != 0 && !ReceiverCancelled && Line.rfind(std::to_string(Target) + " 802", 0) == 0) {
            ReceiverCancelled = true;
            auto Cancel = std::make_unique<TMessageTransferCancel>();
            Cancel->ID = Target;
            Receiver.Client.ActionMessageQueue->Add(std::move(Cancel));
        }
    });
    Uploader.Connect();
    Receiver.Connect();
    ASSERT_TRUE(Uploader.PollUntil([&] { return Uploader.Client.ClientList->Count() == 2; }));
    ASSERT_TRUE(Receiver.PollUntil([&] { return Receiver.Client.ClientList->Count() == 2; }));
    ASSERT_TRUE(Watcher.WaitEvent("join", UserIs("receiver")));
    ASSERT_TRUE(Watcher.WaitEvent("join", UserIs("uploader")));

    // 1. Uploader's side.
    Uploader.Upload("cancelled.bin", Big, raFalse, CancelledID);
    Uploader.Client.ActionMessageQueue->Add(std::make_unique<TProbe>());
    ASSERT_TRUE(Uploader.PollUntil([&] { return CancelledAt.load() != 0; }));
    EXPECT_GT(CancelledAt.load(), 0);
    EXPECT_LT(CancelledAt.load(), static_cast<int64_t>(Big.size()));
    // A later upload goes through; the cancelled one, offered when it started, never arrived whole.
    Uploader.Upload("after.bin", "small payload", raTrue, -1002);
    auto After = Watcher.WaitEvent("offer", [](const json& E) { return E["file_name"] == "after.bin"; });
    ASSERT_TRUE(After);
    EXPECT_TRUE(Watcher.WaitEvent("binary", IdIs((*After)["id"])));
    EXPECT_FALSE(Watcher.Seen(
        [](const json& E) { return E.value("file_name", "") == "cancelled.bin" && E.value("complete", false); }));
    ASSERT_TRUE(Uploader.PollUntil(
        [&] { return Uploader.Find<TMessageProgress>([](auto& P) { return P.ID == -1002 && P.Progress == 100; }); }));
    EXPECT_EQ(Uploader.Find<TMessageProgress>([](auto& P) { return P.ID == CancelledID && P.Progress == 100; }),
              nullptr);

    // 2. Receiver's side: the receiver drops out of the transfer, the watcher still gets all of it.
    Uploader.Upload("mid.bin", Big, raTrue, -1003);
    auto Whole = Watcher.WaitEvent("binary", [](const json& E) { return E["file_name"] == "mid.bin"; });
    ASSERT_TRUE(Whole);
    EXPECT_EQ((*Whole)["complete"], true);
    EXPECT_EQ((*Whole)["sha256"], Sha256(Big));
    ASSERT_TRUE(Receiver.PollUntil([&] { return ReceiverCancelled.load(); }));
    // The receiver is still healthy; by the time a later chat line arrives, nothing of the
    // cancelled download has been delivered.
    Uploader.Chat("after the cancel");
    ASSERT_TRUE(Receiver.PollUntil(
        [&] { return Receiver.Find<TMessageChat>([](auto& C) { return C.Text == "uploader: after the cancel"; }); }));
    EXPECT_EQ(Receiver.Find<TMessageBinary>([&](auto& B) { return B.ID == TargetID.load(); }), nullptr);
    EXPECT_EQ(Receiver.Find<TMessageProgress>([&](auto& P) { return P.ID == TargetID.load() && P.Progress == 100; }),
              nullptr);
    EXPECT_TRUE(Receiver.Find<TMessageBinary>([](auto& B) { return B.FileName == "after.bin"; }));
    EXPECT_EQ(Watcher.Finish(), 0);

    // The server dropped both transfers when told.
    const std::string ServerLog = ReadWholeFile(Dir.File("server.log"));
    EXPECT_NE(ServerLog.find("cancelled upload " + std::to_string(CancelledID)), std::string::npos);
    EXPECT_NE(ServerLog.find("cancelled transfer " + std::to_string(TargetID.load())), std::string::npos);
}

TEST_F(E2E, ClientKilledMidUploadLeavesServerAndOthersHealthy) {
    StartServer();
    TCliProcess& Victim = StartCli({.User = "victim"});
    TCliProcess& Other = StartCli({.User = "other", .Extra = {"--accept-memory"}});
    ASSERT_TRUE(Victim.WaitEvent("join", UserIs("other")));
    auto VictimSeen = Other.WaitEvent("join", UserIs("victim"));
    ASSERT_TRUE(VictimSeen);

    // With the server stopped, the upload can only fill the socket buffers, far smaller than the
    // file: the victim is certainly in the middle of it when it is killed.
    const std::string Path = WriteSource(Dir, "huge.bin", RandomBytes(40000000, 4));
    Server->Process().Signal(SIGSTOP);
    Victim.Line("/send --no-agree " + Path);
    auto Upload = Victim.WaitEvent("upload");
    ASSERT_TRUE(Upload);
    bool Started = Victim.WaitEvent("progress", IdIs((*Upload)["id"])).has_value();
    Victim.Process().Signal(SIGKILL);
    EXPECT_EQ(Victim.Process().Wait(), 128 + SIGKILL);
    Server->Process().Signal(SIGCONT);
    ASSERT_TRUE(Started);

    auto Gone = Other.WaitEvent("leave", UserIs("victim"));
    ASSERT_TRUE(Gone);
    EXPECT_EQ((*Gone)["id"], (*VictimSeen)["id"]);
    // The server still serves everyone: a newcomer joins and chats, commands are answered.
    TCliProcess& Late = StartCli({.User = "late"});
    ASSERT_TRUE(Other.WaitEvent("join", UserIs("late")));
    Late.Line("still here");
    EXPECT_TRUE(Other.WaitEvent("chat", [](const json& E) { return E["text"] == "late: still here"; }));
    Other.Line("/cmd echo alive");
    EXPECT_TRUE(Other.WaitEvent("command", [](const json& E) { return E["arguments"] == "alive"; }));
    // Offered when it started, the upload was cancelled at the recipient when its sender died.
    EXPECT_FALSE(
        Other.Seen([](const json& E) { return E.value("file_name", "") == "huge.bin" && E.value("complete", false); }));
    EXPECT_EQ(Late.Finish(), 0);
    EXPECT_EQ(Other.Finish(), 0);
    EXPECT_FALSE(Server->Process().Wait(0).has_value()) << "the server ended";
}

} // namespace
} // namespace linkwell::test::e2e
