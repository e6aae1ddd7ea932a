/*
 * Checks the message queue's basic contract: order, ownership, errors on empty, freeing and
 * wake-ups. Tests queue objects that count their own live instances, so a leak or an early free
 * shows up as a wrong count. The fixture resets that shared counter before each test and expects
 * zero afterwards, once the test's local queues and popped objects are gone. The last test runs a
 * producer thread against a consumer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/ThreadMessageQueue.h"
#include "linkwell/platform/Errors.h"

using namespace linkwell;
using namespace std::chrono_literals;

namespace {

// Counts live instances, so a test sees exactly what the queue freed.
class TCounted : public TTCPServerMessageID {
public:
    // Atomic because the threaded test constructs instances in the producer while the consumer
    // destroys others.
    static inline std::atomic<int> Alive{0};
    explicit TCounted(int32_t AID = 0) {
        ID = AID;
        ++Alive;
    }
    ~TCounted() override { --Alive; }
};

// Obj must not be null; an object of another type raises std::bad_cast.
int32_t IDOf(const std::unique_ptr<TObject>& Obj) {
    return dynamic_cast<TCounted&>(*Obj).ID;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override { TCounted::Alive = 0; }
    void TearDown() override { EXPECT_EQ(TCounted::Alive, 0); }
};

} // namespace

TEST_F(QueueTest, FirstInFirstOutWithOwnershipAndNulls) {
    TThreadMessageQueue Queue;
    Queue.Add(std::make_unique<TCounted>(1));
    // A null takes a place of its own: it counts towards the three and comes out as a null between
    // 1 and 3.
    Queue.Add(nullptr);
    Queue.Add(std::make_unique<TCounted>(3));
    EXPECT_EQ(Queue.Count(), 3);

    auto First = Queue.Pop();
    EXPECT_EQ(IDOf(First), 1);
    EXPECT_EQ(Queue.Pop(), nullptr);
    EXPECT_EQ(IDOf(Queue.Pop()), 3); // freed here, by the popper
    EXPECT_EQ(Queue.Count(), 0);
    EXPECT_EQ(TCounted::Alive, 1); // the first one is still the caller's
}

TEST_F(QueueTest, PopOnEmptyRaisesAndTheQueueStaysUsable) {
    TThreadMessageQueue Queue;
    EXPECT_THROW(Queue.Pop(), EListError);
    EXPECT_EQ(Queue.Count(), 0);
    Queue.Add(std::make_unique<TCounted>(7));
    EXPECT_EQ(IDOf(Queue.Pop()), 7);
    EXPECT_THROW(Queue.Pop(), EListError);
}

TEST_F(QueueTest, ClearAndDestructionFreeWhatIsLeft) {
    TThreadMessageQueue Queue;
    Queue.Clear(); // empty: nothing to do
    for (int32_t I = 0; I < 4; ++I)
        Queue.Add(std::make_unique<TCounted>(I));
    Queue.Add(nullptr);
    Queue.Clear();
    EXPECT_EQ(Queue.Count(), 0);
    EXPECT_EQ(TCounted::Alive, 0);

    {
        // The inner scope runs the queue's destructor before the count is checked.
        TThreadMessageQueue Doomed;
        Doomed.Add(std::make_unique<TCounted>(1));
        Doomed.Add(nullptr);
        Doomed.Add(std::make_unique<TCounted>(2));
    }
    EXPECT_EQ(TCounted::Alive, 0);
}

TEST_F(QueueTest, WakerIsSignalledAfterEveryAddUntilRemoved) {
    // Declared before the queue, so it outlives the queue that is given its address.
    struct TCountingWaker : TThreadMessageQueue::TWaker {
        int Wakes = 0;
        void Wake() noexcept override { ++Wakes; }
    } Waker;
    TThreadMessageQueue Queue;
    Queue.SetWaker(&Waker);
    Queue.Add(std::make_unique<TCounted>(1));
    Queue.Add(nullptr);
    EXPECT_EQ(Waker.Wakes, 2);
    Queue.SetWaker(nullptr);
    Queue.Add(nullptr);
    EXPECT_EQ(Waker.Wakes, 2);
    Queue.Clear();
}

// One producer, one consumer that pops only after reading a positive Count, as the library's
// consumers do. Every object arrives exactly once and in order.
TEST_F(QueueTest, ProducerAndConsumerThreadsKeepOrder) {
    constexpr int32_t Total = 100000;
    TThreadMessageQueue Queue;
    std::thread Producer([&] {
        for (int32_t I = 0; I < Total; ++I)
            Queue.Add(std::make_unique<TCounted>(I));
    });

    int32_t Expected = 0;
    bool InOrder = true;
    const auto Deadline = std::chrono::steady_clock::now() + 60s;
    while (Expected < Total && std::chrono::steady_clock::now() < Deadline) {
        // Pop raises on an empty queue; as no other thread pops, a positive count cannot fall
        // before the Pop below.
        if (Queue.Count() > 0) {
            InOrder = InOrder && IDOf(Queue.Pop()) == Expected;
            ++Expected;
        } else {
            std::this_thread::yield();
        }
    }
    // Joined before the checks, so no late Add can change the final count.
    Producer.join();
    EXPECT_EQ(Expected, Total);
    EXPECT_TRUE(InOrder);
    EXPECT_EQ(Queue.Count(), 0);
}
