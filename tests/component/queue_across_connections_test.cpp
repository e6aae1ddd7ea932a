// The incoming queue across the application's Connect and Disconnect, which look through what
// waits for the termination of the thread they end: a pending drop notice stays the one that
// later drops are added to (and stays outside MaxResults), the results keep their order, and the
// results-waiting callback is not raised on the application's thread for results that were
// already waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linkwell/component/Linkwell.h"
#include "support/FreePort.h"

namespace linkwell {
namespace {

std::unique_ptr<TMessageChat> Chat(int Number) {
    auto Message = std::make_unique<TMessageChat>();
    Message->Text = "line " + std::to_string(Number);
    return Message;
}

// A component whose connection attempts go nowhere (nothing listens on its port) and post
// nothing (logging off), so that the queue holds only what a test puts there.
void PointNowhere(TLinkwellClient& Client) {
    Client.SetHost("127.0.0.1");
    Client.SetPort(test::FreeLoopbackPort());
    Client.SetLoggingOn(false);
}

// Everything waiting, taken out in order: "chat:<text>" or "dropped:<count>".
std::vector<std::string> Drain(TThreadMessageQueue& Queue) {
    std::vector<std::string> Out;
    while (Queue.Count() > 0) {
        std::unique_ptr<TObject> Message = Queue.Pop();
        if (const auto* C = dynamic_cast<const TMessageChat*>(Message.get()))
            Out.push_back("chat:" + C->Text);
        else if (const auto* D = dynamic_cast<const TMessageResultsDropped*>(Message.get()))
            Out.push_back("dropped:" + std::to_string(D->Count));
        else
            Out.push_back("other");
    }
    return Out;
}

enum class TEnd { Connect, Disconnect };

class DropNoticeAcross : public ::testing::TestWithParam<TEnd> {};

// Drops before and after the application ends a connection are counted in one notice, and the
// notice never takes the place of a result.
TEST_P(DropNoticeAcross, TheApplicationsConnectOrDisconnect) {
    TLinkwellClient Client;
    PointNowhere(Client);
    Client.SetIncomingLimits({.MaxResults = 3, .MaxBytes = 0, .Policy = TQueueFullPolicy::DropOldest});
    TThreadMessageQueue& Queue = *Client.IncomingMessageQueue;
    const std::atomic<bool> Never{false};
    for (int I = 0; I < 5; ++I)
        Queue.AddWithin(Chat(I), Never);

    Client.Connect();
    if (GetParam() == TEnd::Disconnect)
        Client.Disconnect();
    else
        Client.Connect(); // ends the first thread on its way
    Client.Disconnect();

    for (int I = 5; I < 8; ++I)
        Queue.AddWithin(Chat(I), Never);
    EXPECT_EQ(Queue.Dropped(), 5u);
    EXPECT_EQ(Drain(Queue), (std::vector<std::string>{"dropped:5", "chat:line 5", "chat:line 6", "chat:line 7"}));
}

INSTANTIATE_TEST_SUITE_P(Ends, DropNoticeAcross, ::testing::Values(TEnd::Connect, TEnd::Disconnect),
                         [](const ::testing::TestParamInfo<TEnd>& Info) {
                             return std::string(Info.param == TEnd::Connect ? "Connect" : "Disconnect");
                         });

// Results that already wait when the application connects or disconnects do not raise the
// callback again, on any thread: nothing new waits.
TEST(ResultsWaitingCallback, NotRaisedAgainForResultsAlreadyWaiting) {
    TLinkwellClient Client;
    PointNowhere(Client);
    const std::thread::id Application = std::this_thread::get_id();
    auto OnApplicationThread = std::make_shared<std::atomic<int>>(0);
    auto Elsewhere = std::make_shared<std::atomic<int>>(0);
    Client.SetOnResultsWaiting([=] { ++*(std::this_thread::get_id() == Application ? OnApplicationThread : Elsewhere); });
    // Posted by another thread, as the connection thread posts.
    std::thread Poster([&Client] {
        const std::atomic<bool> Never{false};
        for (int I = 0; I < 4; ++I)
            Client.IncomingMessageQueue->AddWithin(Chat(I), Never);
    });
    Poster.join();
    ASSERT_EQ(Elsewhere->load(), 4);

    Client.Connect();
    Client.Connect();
    Client.Disconnect();
    EXPECT_EQ(OnApplicationThread->load(), 0);
    EXPECT_EQ(Elsewhere->load(), 4);
    EXPECT_EQ(Drain(*Client.IncomingMessageQueue),
              (std::vector<std::string>{"chat:line 0", "chat:line 1", "chat:line 2", "chat:line 3"}));
}

} // namespace
} // namespace linkwell
