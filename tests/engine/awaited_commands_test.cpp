// The bookkeeping of commands awaiting their answer, on a clock the test sets: answers end the
// oldest wait under their ID, the bound ends the oldest wait, the deadline ends waits oldest
// first, and what is left at the end fails once each.

#include <gtest/gtest.h>

#include "engine/AwaitedCommands.h"

namespace linkwell::test {
namespace {

using engine_detail::TAwaitedCommands;
using namespace std::chrono_literals;

TMessageCommand Sent(int32_t ID, const std::string& Arguments) {
    TMessageCommand Command;
    Command.ID = ID;
    Command.Command = "c";
    Command.Arguments = Arguments;
    return Command;
}

std::vector<std::string> ArgumentsOf(const TAwaitedCommands::TFailures& Failures) {
    std::vector<std::string> Seen;
    for (const auto& Failure : Failures)
        Seen.push_back(Failure->Arguments);
    return Seen;
}

TEST(AwaitedCommands, AnswersEndTheOldestWaitUnderTheirIDAndTheRestFailInOrder) {
    const auto T0 = TAwaitedCommands::TClock::now();
    TAwaitedCommands Awaited(10, 0);
    for (const auto& [ID, Arguments] : std::vector<std::pair<int32_t, std::string>>{{7, "a"}, {8, "b"}, {7, "c"}})
        EXPECT_EQ(Awaited.Await(Sent(ID, Arguments), T0), nullptr);
    EXPECT_TRUE(Awaited.Answered(7));  // ends "a", not "c"
    EXPECT_FALSE(Awaited.Answered(9)); // nobody waits under 9
    EXPECT_TRUE(Awaited.Expire(T0 + 24h).empty()) << "no deadline set";
    const auto Left = Awaited.FailAll("disconnected");
    EXPECT_EQ(ArgumentsOf(Left), (std::vector<std::string>{"b", "c"}));
    for (const auto& Failure : Left) {
        EXPECT_FALSE(Failure->TimedOut);
        EXPECT_EQ(Failure->Reason, "disconnected");
    }
    EXPECT_TRUE(Awaited.Empty());
}

TEST(AwaitedCommands, TheBoundAndTheDeadlineEndTheOldestWaitsFirst) {
    const auto T0 = TAwaitedCommands::TClock::now();
    TAwaitedCommands Awaited(2, 100);
    EXPECT_EQ(Awaited.Await(Sent(1, "a"), T0), nullptr);
    EXPECT_EQ(Awaited.Await(Sent(2, "b"), T0 + 50ms), nullptr);
    const auto Pushed = Awaited.Await(Sent(3, "c"), T0 + 60ms);
    ASSERT_NE(Pushed, nullptr);
    EXPECT_EQ(Pushed->Arguments, "a");
    EXPECT_FALSE(Pushed->TimedOut);
    EXPECT_EQ(Awaited.Count(), 2u);
    EXPECT_FALSE(Awaited.Answered(1)) << "a wait the bound ended is no longer found";

    EXPECT_TRUE(Awaited.Expire(T0 + 150ms).empty()) << "b waited exactly its deadline";
    const auto Late = Awaited.Expire(T0 + 151ms);
    ASSERT_EQ(ArgumentsOf(Late), std::vector<std::string>{"b"});
    EXPECT_TRUE(Late[0]->TimedOut);
    EXPECT_EQ(Late[0]->Reason, "no answer within 100 ms");
    EXPECT_EQ(ArgumentsOf(Awaited.Expire(T0 + 1h)), std::vector<std::string>{"c"});
    EXPECT_TRUE(Awaited.Empty());
}

} // namespace
} // namespace linkwell::test
