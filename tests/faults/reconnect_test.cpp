// An answer to an offer of an ended connection must not be sent on the next connection.
//
// The component keeps its action queue across connections. An application that polls after
// Disconnect is handed the offers the old connection posted, and may answer them; the answers
// wait in the action queue for the next connection's thread. But offer IDs are the server's,
// numbered per connection: on the new connection the same ID names another transfer, which a
// stale answer would accept, filling the download made for the old offer (its file name, its
// total size) with the new transfer's bytes. The soak found this as a completed download whose
// SHA-256 did not match its name. Offers now carry the number of the connection that posted them,
// and an answer from another connection is dropped.

#include <string>

#include <gtest/gtest.h>

#include "FaultHarness.h"

namespace linkwell::test {
namespace {

TEST(Reconnect, AnswerToAnOfferOfAnEndedConnectionIsNotSentOnTheNextOne) {
    uint16_t Port = 0;
    const fuzz::TSocket Listener = fuzz::ListenLoopback(Port);
    ASSERT_NE(Listener, fuzz::NoSocket);
    TFaultClient F(Port);
    F.AcceptOffers();

    // First connection: the server offers transfer 1; the application disconnects before its
    // poll has handed the offer on, then polls (and so answers it).
    F.Client.Connect();
    {
        TPeerSocket First(fuzz::AcceptWithin(Listener, 10000));
        ASSERT_TRUE(First.WriteAll(LoginScript() + "1 800 2 100 0 \"first.bin\" 0\r\n", 10000));
        auto Deadline = TSteady::now() + std::chrono::seconds(10);
        while (F.Client.IncomingMessageQueue->Count() < 3 && TSteady::now() < Deadline)
            First.Pump(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the offer is in the queue
        F.Client.Disconnect();
        F.Client.CheckIncomingMessages();
        ASSERT_NE(std::find(F.Run.Results.begin(), F.Run.Results.end(), "offer #1 100 first.bin"), F.Run.Results.end());
    }

    // Second connection: transfer 1 is another payload here, which the application leaves
    // unanswered.
    F.OnOffer = nullptr;
    F.Client.Connect();
    TPeerSocket Second(fuzz::AcceptWithin(Listener, 10000));
    ASSERT_TRUE(Second.WriteAll(LoginScript() + "1 800 2 100000 0 \"second.bin\" 0\r\n0 111 marker\r\n", 10000));
    auto Deadline = TSteady::now() + std::chrono::seconds(10);
    while (std::find(F.Run.Results.begin(), F.Run.Results.end(), "chat marker") == F.Run.Results.end() &&
           TSteady::now() < Deadline) {
        Second.Pump(5);
        F.Client.CheckIncomingMessages();
    }
    Second.Pump(200);
    const TClientOutput Out = ParseClientOutput(Second.AllReceived());
    EXPECT_EQ(std::find(Out.Lines.begin(), Out.Lines.end(), "1 200 801"), Out.Lines.end())
        << "the answer to first.bin accepted second.bin on the new connection";
    EXPECT_NE(std::find(F.Run.Logs.begin(), F.Run.Logs.end(),
                        "Answer to an offer of an earlier connection dropped: 1 first.bin"),
              F.Run.Logs.end());
    // An answer the application makes on its own (no connection number) is still sent.
    auto Own = std::make_unique<TMessageTransferRequest>();
    Own->ID = 1;
    Own->TotalSize = 100000;
    Own->Accept = true;
    F.Client.ActionMessageQueue->Add(std::move(Own));
    Deadline = TSteady::now() + std::chrono::seconds(10);
    bool Sent = false;
    while (!Sent && TSteady::now() < Deadline) {
        Second.Pump(5);
        F.Client.CheckIncomingMessages();
        const TClientOutput Now = ParseClientOutput(Second.AllReceived());
        Sent = std::find(Now.Lines.begin(), Now.Lines.end(), "1 200 801") != Now.Lines.end();
    }
    EXPECT_TRUE(Sent);
    F.Client.Disconnect();
    fuzz::CloseSocket(Listener);
}

} // namespace
} // namespace linkwell::test
