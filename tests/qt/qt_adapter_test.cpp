// The Qt adapter: every kind of result becomes its signal, with its fields, in queue order (joins
// and leaves where the client-list document stood, a malformed document's error as a signal),
// woken by the component's descriptor alone;
// a long burst arrives whole and in order while the event loop runs between batches; and with
// Reconnect on, the attempt after a broken connection starts although no result arrives to wake
// the adapter.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QTimer>

#include <thread>

#include "linkwell/qt/LinkwellQt.h"
#include "support/QtLiveServer.h"
#include "support/TempDir.h"
#include "tools/LoopbackRelay.h"

namespace linkwell::test {
namespace {

using Strings = std::vector<std::string>;

std::string S(const QString& Text) {
    return Text.toStdString();
}

// Puts the fields in one fixed order, for example "3,2,a.txt,,5,bytes," for a block in memory
// without arguments. The local path differs from run to run, so only the word "local" stands for
// it; TRecorder keeps the path itself in LocalFiles.
std::string Describe(const TLinkwellQtBinary& Binary) {
    return std::to_string(Binary.ID) + "," + std::to_string(Binary.DataType) + "," + S(Binary.FileName) + "," +
           S(Binary.Arguments) + "," + std::to_string(Binary.TotalSize) + "," + Binary.Data.toStdString() + "," +
           (Binary.LocalFileName.isEmpty() ? "" : "local");
}

// An adapter whose every signal writes one entry into Log.
struct TRecorder {
    explicit TRecorder(TLinkwellQtClient& Adapter) {
        using A = TLinkwellQtClient;
        // The slots below each hold a copy of Add, and Add holds this. The recorder must therefore
        // stay at its address, neither moved nor copied, for as long as the adapter can emit.
        const auto Add = [this](std::string Entry) { Log.push_back(std::move(Entry)); };
        QObject::connect(&Adapter, &A::connected, [=] { Add("connected"); });
        QObject::connect(&Adapter, &A::disconnected, [=] { Add("disconnected"); });
        QObject::connect(&Adapter, &A::loginResult, [=](bool Ok) { Add(std::string("login:") + (Ok ? "1" : "0")); });
        QObject::connect(&Adapter, &A::terminated, [=] { Add("terminated"); });
        QObject::connect(&Adapter, &A::logLine, [=](const QString& T, bool D) { Add("log:" + S(T) + (D ? ",debug" : "")); });
        QObject::connect(&Adapter, &A::chatReceived, [=](const QString& T) { Add("chat:" + S(T)); });
        QObject::connect(&Adapter, &A::commandReceived, [=](int ID, const QString& C, const QString& Args) {
            Add("command:" + std::to_string(ID) + "," + S(C) + "," + S(Args));
        });
        QObject::connect(&Adapter, &A::commandFailed, [=](const TLinkwellQtCommandFailure& F) {
            Add("command failed:" + std::to_string(F.ID) + "," + S(F.Command) + "," + S(F.Arguments) + "," +
                (F.TimedOut ? "timed out" : "not timed out") + "," + S(F.Reason));
        });
        QObject::connect(&Adapter, &A::transferOffered, [=](const TLinkwellQtOffer& O) {
            Add("offer:" + std::to_string(O.ID) + "," + std::to_string(O.DataType) + "," + S(O.FileName) + "," +
                S(O.Arguments) + "," + std::to_string(O.TotalSize) + "," + std::to_string(O.StartPosition) + "," +
                std::to_string(O.OfferedOn));
        });
        QObject::connect(&Adapter, &A::transferCancelled, [=](int ID) { Add("cancel:" + std::to_string(ID)); });
        QObject::connect(&Adapter, &A::progress, [=](const TLinkwellQtProgress& P) {
            Add("progress:" + std::to_string(P.ID) + "," + std::to_string(P.Progress) + "," +
                std::to_string(P.ElapsedMs) + "," + std::to_string(P.EstimatedMs) + "," +
                std::to_string(P.RemainingMs) + "," + std::to_string(P.TransferRate));
        });
        QObject::connect(&Adapter, &A::binaryReceived, [=](const TLinkwellQtBinary& B) { Add("memory:" + Describe(B)); });
        // Captures this explicitly because it writes LocalFiles directly; slots that only log
        // reach the recorder through their copy of Add.
        QObject::connect(&Adapter, &A::fileReceived, [=, this](const TLinkwellQtBinary& B) {
            Add("file:" + Describe(B));
            LocalFiles.push_back(S(B.LocalFileName));
        });
        QObject::connect(&Adapter, &A::transferFailed, [=](const TLinkwellQtTransferFailure& F) {
            Add("failed:" + std::to_string(F.ID) + "," + (F.Upload ? "up" : "down") + "," + S(F.Reason) + "," +
                Describe(F.Binary));
        });
        QObject::connect(&Adapter, &A::clientJoined, [=](const TLinkwellQtPeer& P) {
            Add("join:" + S(P.ID) + "," + S(P.LoginName) + "," + S(P.UserName) + "," + S(P.IPAddress));
        });
        QObject::connect(&Adapter, &A::clientLeft, [=](const TLinkwellQtPeer& P) { Add("leave:" + S(P.LoginName)); });
        QObject::connect(&Adapter, &A::reconnecting, [=](int N, unsigned Delay, const QString& Why) {
            Add("reconnecting:" + std::to_string(N) + "," + std::to_string(Delay) + "," + S(Why));
        });
        QObject::connect(&Adapter, &A::reconnected, [=](int N) { Add("reconnected:" + std::to_string(N)); });
        QObject::connect(&Adapter, &A::reconnectGaveUp,
                         [=](int N, const QString& Why) { Add("gave up:" + std::to_string(N) + "," + S(Why)); });
        QObject::connect(&Adapter, &A::otherResult, [=](const std::shared_ptr<TTCPServerMessage>& M) {
            Add(std::string("other:") + (M ? "message" : "null"));
        });
        // Log gets a fixed entry so that the whole sequence can be compared exactly, while the
        // error's wording goes to Failures to be searched on its own.
        QObject::connect(&Adapter, &A::pollFailed, [=, this](const QString& What) {
            Add("poll failed");
            Failures.push_back(S(What));
        });
    }
    Strings Log;
    std::vector<std::string> LocalFiles;
    Strings Failures;
};

// Timers of the adapter and its children that are running now.
int RunningTimers(const QObject& Object) {
    // registeredTimers takes a non-const pointer, hence the cast; nothing is changed through it.
    // instance() is the dispatcher of the calling thread, so the count is meaningful only on the
    // thread where the object lives.
    int Count = static_cast<int>(QAbstractEventDispatcher::instance()->registeredTimers(const_cast<QObject*>(&Object)).size());
    for (const QObject* Child : Object.children())
        Count += RunningTimers(*Child);
    return Count;
}

const std::string GuidA = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
const std::string GuidB = "{00000001-0002-0003-0405-060708090A0B}";
// Builds one client's line without its line end, so callers append "\r\n" themselves. The user
// name is derived from the login: "anna" gives USERNAME=anna user.
std::string DocumentLine(const std::string& Guid, const std::string& Login) {
    return Guid + ",LOGINNAME=" + Login + ",USERNAME=" + Login + " user,IPADDRESS=127.0.0.1";
}
// A client-list document as the connection thread hands it over when the server pushes one.
std::unique_ptr<TMessageBinaryMemory> Document(const std::string& Text) {
    auto Message = std::make_unique<TMessageBinaryMemory>();
    Message->Data->Write(Text.data(), Text.size());
    Message->DataType = TLinkwellClient::ClientListDataType;
    Message->Unannounced = true;
    // Taken from the stream after the text has been written; read any earlier, it would not cover
    // the text.
    Message->TotalSize = Message->Data->Size();
    return Message;
}

// T can't be deduced from a lambda, so callers name it. That also fixes the parameter type of
// Fill, which is why the lambdas below can simply take auto&.
template <class T> std::unique_ptr<T> Make(const std::function<void(T&)>& Fill) {
    auto Message = std::make_unique<T>();
    Fill(*Message);
    return Message;
}

TEST(QtAdapter, EveryResultBecomesItsSignalInQueueOrderWokenByTheDescriptorAlone) {
    TTempDir Dir;
    // An empty file is enough: the file result is checked by its path, not by its content.
    const std::string Received = Dir.WriteFile("received.bin", "");
    TLinkwellQtClient Adapter;
    TRecorder Recorder(Adapter);
    // Nothing polls on a clock: the notifier on WakeFd is the only wake-up.
    ASSERT_EQ(RunningTimers(Adapter), 0);

    // The order here is the order of Expected below, so a result added or moved in one list must
    // be added or moved in the other. Values within a message mostly differ from each other, so
    // that two swapped fields would show up in the entry.
    std::vector<std::unique_ptr<TObject>> Results;
    Results.push_back(Make<TMessageConnected>([](auto& M) { M.Connected = true; }));
    Results.push_back(Make<TMessageLog>([](auto& M) { M.Text = "line"; M.Debug = true; }));
    // A client list produces no entry of its own, only the differences from the list before it.
    // Nothing came before this one, so both clients join, in the order of their lines.
    Results.push_back(Document(DocumentLine(GuidA, "anna") + "\r\n" + DocumentLine(GuidB, "ben") + "\r\n"));
    Results.push_back(Make<TMessageChat>([](auto& M) { M.Text = "anna: hi"; }));
    Results.push_back(Make<TMessageCommand>([](auto& M) { M.ID = 7; M.Command = "TIME"; M.Arguments = "now"; }));
    Results.push_back(Make<TMessageCommandFailed>([](auto& M) {
        M.ID = 8; M.Command = "WHO"; M.Arguments = "all"; M.TimedOut = true; M.Reason = "no answer";
    }));
    Results.push_back(Make<TMessageTransferRequest>([](auto& M) {
        M.ID = 3; M.DataType = 2; M.FileName = "a.txt"; M.Arguments = "x"; M.TotalSize = 10; M.StartPosition = 4;
        M.OfferedOn = 9;
    }));
    Results.push_back(Make<TMessageProgress>([](auto& M) {
        M.ID = 3; M.Progress = 40; M.TransferRate = 1000;
        // The times are fractions of a day, 86400 s. The signal carries milliseconds: 2000
        // elapsed, 5000 estimated and, as the difference, 3000 remaining, which gives
        // "progress:3,40,2000,5000,3000,1000".
        M.SetTimes(2.0 / 86400, 5.0 / 86400); // 2 s of an estimated 5 s
    }));
    Results.push_back(Make<TMessageBinaryMemory>([](auto& M) {
        M.ID = 3; M.DataType = 2; M.FileName = "a.txt"; M.TotalSize = 5; M.Data->Write("bytes", 5);
    }));
    // Only the path is given, so the other fields keep their defaults and the entry reads
    // "file:0,0,,,0,,local".
    Results.push_back(std::make_unique<TMessageBinaryFile>(Received, false));
    Results.push_back(Make<TMessageTransferCancel>([](auto& M) { M.ID = 4; }));
    // A failure can carry the part that had arrived, here the three bytes "par". Upload is left
    // unset and is expected as "down"; the type and total size of the part are unset too and
    // appear as 0.
    Results.push_back(Make<TMessageTransferFailed>([](auto& M) {
        M.ID = 5; M.Reason = "disk full";
        M.Binary = std::make_unique<TMessageBinaryMemory>();
        M.Binary->ID = 5; M.Binary->Data->Write("par", 3);
    }));
    // ben has gone: one leave, in its place among the results.
    Results.push_back(Document(DocumentLine(GuidA, "anna") + "\r\n"));
    // A malformed document from the server: the client named before the bad line joins, the
    // error becomes a signal instead of leaving through Qt's loop, and the results go on.
    Results.push_back(Document(DocumentLine(GuidB, "cleo") + "\r\n{not a GUID}\r\n"));
    // The delay of 3600000 ms is an hour, but it is only a value to be passed on: the results
    // behind it must arrive without waiting for it.
    Results.push_back(Make<TMessageReconnecting>([](auto& M) { M.Attempt = 1; M.DelayMs = 3600000; M.Reason = "cut"; }));
    Results.push_back(Make<TMessageReconnected>([](auto& M) { M.Attempts = 2; }));
    Results.push_back(Make<TMessageReconnectGaveUp>([](auto& M) { M.Attempts = 3; M.Reason = "refused"; }));
    Results.push_back(Make<TMessageLogIn>([](auto& M) { M.Successfull = false; }));
    // This type has no signal of its own and must come out through otherResult, with a message
    // that isn't null, rather than be dropped.
    Results.push_back(std::make_unique<TTCPServerMessageID>());
    // The same message type as the first result; the flag alone turns it into disconnected instead
    // of connected.
    Results.push_back(Make<TMessageConnected>([](auto& M) { M.Connected = false; }));
    Results.push_back(std::make_unique<TMessageTerminated>());

    // The 21 results make 23 entries: the first client list yields two joins, and the malformed
    // one yields a join and then the failure.
    const Strings Expected = {
        "connected",
        "log:line,debug",
        "join:" + GuidA + ",anna,anna user,127.0.0.1",
        "join:" + GuidB + ",ben,ben user,127.0.0.1",
        "chat:anna: hi",
        "command:7,TIME,now",
        "command failed:8,WHO,all,timed out,no answer",
        "offer:3,2,a.txt,x,10,4,9",
        "progress:3,40,2000,5000,3000,1000",
        "memory:3,2,a.txt,,5,bytes,",
        "file:0,0,,,0,,local",
        "cancel:4",
        "failed:5,down,disk full,5,0,,,0,par,",
        "leave:ben",
        "join:" + GuidB + ",cleo,cleo user,127.0.0.1",
        "poll failed",
        "reconnecting:1,3600000,cut",
        "reconnected:2",
        "gave up:3,refused",
        "login:0",
        "other:message",
        "disconnected",
        "terminated",
    };

    // Queued from another thread, as the connection thread does.
    std::thread Producer([&] {
        for (auto& Result : Results)
            Adapter.Client().IncomingMessageQueue->Add(std::move(Result));
    });
    // Joining first means that all results are queued before this thread waits for the signals,
    // and that Results is no longer in use by the other thread.
    Producer.join();
    // Waits for at least the expected number, and the comparison after it covers the whole log, so
    // a surplus entry recorded by then fails as well.
    EXPECT_TRUE(WaitFor([&] { return Recorder.Log.size() >= Expected.size(); }));
    EXPECT_EQ(Recorder.Log, Expected);
    // Checks the path that Log shows only as "local".
    ASSERT_EQ(Recorder.LocalFiles, Strings{Received});
    // Has to be fatal, because the next line reads element 0.
    ASSERT_EQ(Recorder.Failures.size(), 1u);
    EXPECT_NE(Recorder.Failures[0].find("{not a GUID}"), std::string::npos) << Recorder.Failures[0];
}

TEST(QtAdapter, BurstArrivesWholeAndInOrderWhileTheLoopRunsBetweenBatches) {
    constexpr int Burst = 3000;
    TLinkwellQtClient Adapter;
    // Far smaller than the burst: 3000 results at 16 a batch take 188 batches, 187 full ones and a
    // last one of 8, which leaves the loop many chances to run the timer.
    Adapter.SetBatchSize(16);
    std::vector<int> Seen;
    // Stays empty until the timer has fired, which tells "never fired" apart from any count, 0
    // included.
    std::optional<std::size_t> SeenWhenTimerFired;
    // Only the first signal starts the timer, since Seen is empty just once. Both lambdas refer to
    // locals of the test, so these must outlive the waiting below.
    QObject::connect(&Adapter, &TLinkwellQtClient::chatReceived, [&](const QString& Text) {
        if (Seen.empty()) {
            // Queued behind the first batch: it must run before the burst is over.
            QTimer::singleShot(0, [&] { SeenWhenTimerFired = Seen.size(); });
        }
        Seen.push_back(Text.toInt());
    });
    for (int I = 0; I < Burst; ++I) {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = std::to_string(I);
        Adapter.Client().IncomingMessageQueue->Add(std::move(Chat));
    }

    ASSERT_TRUE(WaitFor([&] { return Seen.size() >= static_cast<std::size_t>(Burst); })) << Seen.size();
    // The wait accepts more than 3000, so this is what catches a result delivered twice.
    ASSERT_EQ(Seen.size(), static_cast<std::size_t>(Burst));
    for (int I = 0; I < Burst; ++I)
        ASSERT_EQ(Seen[static_cast<std::size_t>(I)], I);
    ASSERT_TRUE(SeenWhenTimerFired.has_value());
    // A count of 3000 would mean that the adapter emptied the queue in one go and kept the loop
    // from its other events.
    EXPECT_LT(*SeenWhenTimerFired, static_cast<std::size_t>(Burst));
    // The timer is started inside the first slot, which adds its number before control can return
    // to the loop, so the count can't be 0.
    EXPECT_GE(*SeenWhenTimerFired, 1u);
}

TEST(QtAdapter, ReconnectsAfterACutWithoutAnyResultToWakeIt) {
    const std::string Password = "qt adapter pass";
    TLoopbackServer Server(Password);
    // The client connects to the relay's port, not the server's, so the test can break the
    // connection while the server keeps running.
    TLoopbackRelay Relay({Server.Port()});
    TLinkwellQtClient Adapter;
    TRecorder Recorder(Adapter);
    TLinkwellClient& Client = Adapter.Client();
    Client.SetPort(Relay.Port());
    Client.SetPassWord(Password);
    Client.SetReconnect(true);
    // Delays of 20 to 50 ms keep the wait for the next attempt short.
    Client.SetReconnectMinDelay(20);
    Client.SetReconnectMaxDelay(50);
    // Compares the start of an entry only, so "connected" matches neither "disconnected" nor
    // "reconnected:1", and an entry can be found without knowing the reason or count at its end.
    const auto Has = [&](const std::string& Prefix) {
        for (const std::string& Entry : Recorder.Log)
            if (Entry.starts_with(Prefix))
                return true;
        return false;
    };

    Adapter.Connect();
    ASSERT_TRUE(WaitFor([&] { return Has("connected"); })) << testing::PrintToString(Recorder.Log);
    Relay.Cut();
    // After the announcement nothing is queued until the attempt starts: the adapter runs the
    // component's clock itself.
    EXPECT_TRUE(WaitFor([&] { return Has("reconnected:"); })) << testing::PrintToString(Recorder.Log);
    // The comma closes the number, so attempt 1 itself must have been announced; 10 or 12 would
    // not match.
    EXPECT_TRUE(Has("reconnecting:1,"));
    // A cut followed by a reconnection must not be reported as the end of the client's run.
    EXPECT_FALSE(Has("terminated"));
}

} // namespace
} // namespace linkwell::test
