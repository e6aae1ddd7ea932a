// The incoming queue's optional limits: what DropOldest drops and what it never drops, the order
// of what stays and the drop notice; Block holding the adding thread until the consumer makes
// room, admitting a result larger than the byte limit alone, and giving way to an abandon flag;
// the held-bytes figure; and no limit at all by default.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/ThreadMessageQueue.h"

using namespace linkwell;

namespace {

// Every wait of these tests is bounded by this; it is never reached when the code works.
constexpr auto Deadline = std::chrono::seconds(30);

// One result per code: c chat, p progress, k command, b binary in memory (ID bytes of data),
// x connected, f failed transfer, t terminated, l log line. The number is the result's ID (or
// its text), so that the order can be read back.
std::unique_ptr<TObject> Make(char Kind, int32_t N, const std::string& Text = "") {
    switch (Kind) {
    case 'c': {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->ID = N;
        Chat->Text = Text;
        return Chat;
    }
    case 'p': {
        auto Progress = std::make_unique<TMessageProgress>();
        Progress->ID = N;
        return Progress;
    }
    case 'k': {
        auto Command = std::make_unique<TMessageCommand>();
        Command->ID = N;
        Command->Command = Text;
        return Command;
    }
    case 'b': {
        auto Binary = std::make_unique<TMessageBinaryMemory>();
        Binary->ID = N;
        Binary->Memory().SetSize(N);
        return Binary;
    }
    case 'x':
        return std::make_unique<TMessageConnected>();
    case 'f': {
        auto Failed = std::make_unique<TMessageTransferFailed>();
        Failed->ID = N;
        return Failed;
    }
    case 't':
        return std::make_unique<TMessageTerminated>();
    default:
        return nullptr;
    }
}

std::string Describe(const TObject* Obj) {
    if (const auto* Notice = dynamic_cast<const TMessageResultsDropped*>(Obj))
        return "D" + std::to_string(Notice->Count) + "/" + std::to_string(Notice->Chats) + "/" +
               std::to_string(Notice->Progress);
    if (const auto* Chat = dynamic_cast<const TMessageChat*>(Obj))
        return "c" + std::to_string(Chat->ID);
    if (const auto* Progress = dynamic_cast<const TMessageProgress*>(Obj))
        return "p" + std::to_string(Progress->ID);
    if (const auto* Command = dynamic_cast<const TMessageCommand*>(Obj))
        return "k" + std::to_string(Command->ID);
    if (const auto* Binary = dynamic_cast<const TMessageBinary*>(Obj))
        return "b" + std::to_string(Binary->ID);
    if (const auto* Failed = dynamic_cast<const TMessageTransferFailed*>(Obj))
        return "f" + std::to_string(Failed->ID);
    if (dynamic_cast<const TMessageConnected*>(Obj) != nullptr)
        return "x";
    if (dynamic_cast<const TMessageTerminated*>(Obj) != nullptr)
        return "t";
    return "?";
}

std::string Drain(TThreadMessageQueue& Queue) {
    std::string Out;
    while (Queue.Count() > 0)
        Out += (Out.empty() ? "" : " ") + Describe(Queue.Pop().get());
    return Out;
}

struct TDropCase {
    const char* Name;
    TQueueLimits Limits;
    // Results added in this order: pairs of kind and number; chats carry "abcd" (4 bytes).
    std::vector<std::pair<char, int32_t>> Added;
    const char* Expected; // what stays, in queue order
};

} // namespace

TEST(QueueLimits, DropOldestDropsOnlyChatAndProgressAndKeepsTheOrder) {
    const TQueueLimits Three{.MaxResults = 3, .MaxBytes = 0, .Policy = TQueueFullPolicy::DropOldest};
    const TDropCase Cases[] = {
        {"oldest chat makes room, notice behind what was queued", Three,
         {{'c', 1}, {'c', 2}, {'c', 3}, {'c', 4}}, "c2 c3 D1/1/0 c4"},
        {"later drops are added to the waiting notice", Three,
         {{'c', 1}, {'c', 2}, {'c', 3}, {'c', 4}, {'c', 5}, {'c', 6}}, "D3/3/0 c4 c5 c6"},
        {"commands stay, the chat among them goes", Three, {{'k', 1}, {'k', 2}, {'c', 1}, {'c', 2}},
         "k1 k2 D1/1/0 c2"},
        {"progress goes before a command would wait", Three, {{'p', 1}, {'c', 1}, {'k', 1}, {'k', 2}},
         "c1 k1 D1/0/1 k2"},
        {"nothing droppable queued: the new chat itself goes", Three,
         {{'k', 1}, {'x', 0}, {'b', 5}, {'c', 9}}, "k1 x b5 D1/1/0"},
        {"transfer ends and states are never dropped", Three,
         {{'f', 1}, {'c', 1}, {'t', 0}, {'p', 2}, {'c', 3}}, "f1 t D2/1/1 c3"},
        {"byte limit: chats of 4 bytes under 10",
         {.MaxResults = 0, .MaxBytes = 10, .Policy = TQueueFullPolicy::DropOldest},
         {{'c', 1}, {'c', 2}, {'c', 3}, {'c', 4}}, "D2/2/0 c3 c4"},
    };
    for (const TDropCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TThreadMessageQueue Queue;
        Queue.SetLimits(Case.Limits);
        const std::atomic<bool> Abandon{false};
        for (const auto& [Kind, N] : Case.Added)
            Queue.AddWithin(Make(Kind, N, "abcd"), Abandon);
        EXPECT_FALSE(Queue.Waiting());
        const uint64_t Dropped = Queue.Dropped();
        EXPECT_EQ(Drain(Queue), Case.Expected);
        EXPECT_EQ(Queue.HeldBytes(), 0);
        // The figure counts every drop, also those merged into one notice.
        const std::string Expected = Case.Expected;
        EXPECT_EQ(Dropped, static_cast<uint64_t>(std::stoi(Expected.substr(Expected.find('D') + 1))));
    }
}

TEST(QueueLimits, ANoticeTakenByTheApplicationIsFollowedByANewOne) {
    TThreadMessageQueue Queue;
    Queue.SetLimits({.MaxResults = 1, .MaxBytes = 0, .Policy = TQueueFullPolicy::DropOldest});
    const std::atomic<bool> Abandon{false};
    Queue.AddWithin(Make('c', 1), Abandon);
    Queue.AddWithin(Make('c', 2), Abandon);
    EXPECT_EQ(Describe(Queue.Pop().get()), "D1/1/0");
    Queue.AddWithin(Make('c', 3), Abandon);
    EXPECT_EQ(Drain(Queue), "D1/1/0 c3");
    EXPECT_EQ(Queue.Dropped(), 2u);
}

TEST(QueueLimits, HeldBytesFollowWhatIsQueued) {
    TThreadMessageQueue Queue;
    Queue.Add(Make('b', 1000));
    Queue.Add(Make('c', 1, "twelve bytes"));
    Queue.Add(Make('k', 2, "cmd"));
    Queue.Add(Make('x', 0));
    EXPECT_EQ(Queue.HeldBytes(), 1000 + 12 + 3);
    (void)Queue.Pop();
    EXPECT_EQ(Queue.HeldBytes(), 15);
    // A failed download hands back its data: its bytes count.
    auto Failed = std::make_unique<TMessageTransferFailed>();
    Failed->Binary = std::make_unique<TMessageBinaryMemory>();
    static_cast<TMessageBinaryMemory&>(*Failed->Binary).Memory().SetSize(500);
    Queue.Add(std::move(Failed));
    EXPECT_EQ(Queue.HeldBytes(), 515);
    Queue.Clear();
    EXPECT_EQ(Queue.HeldBytes(), 0);
    // A chat line of a class of the application's own counts as a chat line: plain chat is told
    // by its exact class, anything derived from it by the casts.
    struct TTaggedChat : TMessageChat {
        int Tag = 0;
    };
    auto Tagged = std::make_unique<TTaggedChat>();
    Tagged->Text = "seven b";
    Tagged->UserName = "ann";
    Queue.Add(std::move(Tagged));
    EXPECT_EQ(Queue.HeldBytes(), 10);
}

TEST(QueueLimits, NoLimitsByDefaultAddWithinNeverWaits) {
    TThreadMessageQueue Queue;
    const std::atomic<bool> Abandon{false};
    for (int32_t I = 0; I < 5000; ++I)
        Queue.AddWithin(Make('b', 64), Abandon);
    EXPECT_EQ(Queue.Count(), 5000);
    EXPECT_EQ(Queue.Waits(), 0u);
    EXPECT_EQ(Queue.Dropped(), 0u);
}

namespace {
// Waits (bounded) until Ready holds; false when the deadline passed.
template <class TReady> bool WaitUntil(TReady Ready) {
    const auto End = std::chrono::steady_clock::now() + Deadline;
    while (!Ready()) {
        if (std::chrono::steady_clock::now() > End)
            return false;
        std::this_thread::yield();
    }
    return true;
}
} // namespace

TEST(QueueLimits, BlockHoldsTheProducerAtTheLimitAndLosesNothing) {
    for (const TQueueLimits& Limits :
         {TQueueLimits{.MaxResults = 2, .MaxBytes = 0, .Policy = TQueueFullPolicy::Block},
          TQueueLimits{.MaxResults = 0, .MaxBytes = 300, .Policy = TQueueFullPolicy::Block}}) {
        SCOPED_TRACE(Limits.MaxResults);
        TThreadMessageQueue Queue;
        Queue.SetLimits(Limits);
        constexpr int32_t Total = 300;
        std::atomic<bool> Abandon{false};
        std::atomic<bool> Done{false};
        std::thread Producer([&] {
            for (int32_t I = 1; I <= Total; ++I)
                Queue.AddWithin(Make('b', 100 + I % 7), Abandon); // 100..106 bytes each
            Done = true;
        });
        std::vector<int32_t> Seen;
        int32_t MostQueued = 0;
        int64_t MostHeld = 0;
        while (static_cast<int32_t>(Seen.size()) < Total) {
            // Pop only once the producer waits (or has finished): had it not waited at the limit,
            // the queue would hold more than the limit here.
            if (!WaitUntil([&] { return Queue.Waiting() || Done.load(); })) {
                ADD_FAILURE() << "the producer neither waited nor finished";
                break;
            }
            {
                std::lock_guard Guard(Queue);
                MostQueued = std::max(MostQueued, Queue.Count());
                MostHeld = std::max(MostHeld, Queue.HeldBytes());
            }
            if (Queue.Count() == 0)
                continue;
            auto Obj = Queue.Pop();
            Seen.push_back(dynamic_cast<TMessageBinary&>(*Obj).ID);
        }
        Abandon = true;
        Queue.WakeWaiting();
        Producer.join();
        ASSERT_EQ(Seen.size(), static_cast<std::size_t>(Total));
        for (int32_t I = 0; I < Total; ++I)
            EXPECT_EQ(Seen[static_cast<std::size_t>(I)], 100 + (I + 1) % 7);
        if (Limits.MaxResults > 0) {
            EXPECT_EQ(MostQueued, Limits.MaxResults);
        } else {
            EXPECT_LE(MostHeld, Limits.MaxBytes);
        }
        EXPECT_GT(Queue.Waits(), 0u);
    }
}

TEST(QueueLimits, AResultLargerThanTheByteLimitGoesInAloneAndTheNextWaitsForIt) {
    TThreadMessageQueue Queue;
    Queue.SetLimits({.MaxResults = 0, .MaxBytes = 100, .Policy = TQueueFullPolicy::Block});
    std::atomic<bool> Abandon{false};
    // Into an empty queue at once, although it is ten times the limit.
    auto Big = std::async(std::launch::async, [&] { Queue.AddWithin(Make('b', 1000), Abandon); });
    ASSERT_EQ(Big.wait_for(Deadline), std::future_status::ready);
    auto Small = std::async(std::launch::async, [&] { Queue.AddWithin(Make('b', 10), Abandon); });
    ASSERT_TRUE(WaitUntil([&] { return Queue.Waiting(); }));
    EXPECT_EQ(Queue.Count(), 1);
    EXPECT_EQ(Describe(Queue.Pop().get()), "b1000");
    ASSERT_EQ(Small.wait_for(Deadline), std::future_status::ready);
    EXPECT_EQ(Drain(Queue), "b10");
}

TEST(QueueLimits, AnAbandonFlagEndsTheWaitAndAdmitsOverTheLimit) {
    for (TQueueFullPolicy Policy : {TQueueFullPolicy::Block, TQueueFullPolicy::DropOldest}) {
        TThreadMessageQueue Queue;
        Queue.SetLimits({.MaxResults = 1, .MaxBytes = 0, .Policy = Policy});
        std::atomic<bool> Abandon{false};
        Queue.AddWithin(Make('k', 1), Abandon);
        // A connection state change waits: nothing droppable is queued under either policy.
        auto Waiting = std::async(std::launch::async, [&] { Queue.AddWithin(Make('x', 0), Abandon); });
        ASSERT_TRUE(WaitUntil([&] { return Queue.Waiting(); }));
        Abandon = true;
        Queue.WakeWaiting();
        ASSERT_EQ(Waiting.wait_for(Deadline), std::future_status::ready);
        EXPECT_EQ(Drain(Queue), "k1 x");
    }
}
