// The Redis that the node tests start: the one that answers on its port is the process the test
// signals, even when the port it first tried is held by another test's Redis.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/RedisUnderTest.h"

namespace linkwell::test {
namespace {

// Tried first on a port where another Redis listens (as a port found free a moment ago may be
// taken meanwhile by a Redis of a test run beside this one), it moves to a port of its own: a
// stop sent to it stops the Redis that answers on its port, and the other one goes on.
TEST(RedisUnderTest, StartedWhereAnotherRedisListensItAnswersOnAPortOfItsOwn) {
    TRedisUnderTest Other;
    TRedisUnderTest Redis({}, Other.Port());
    EXPECT_NE(Redis.Port(), Other.Port());
    Redis.Signal(SIGSTOP);
    EXPECT_EQ(Redis.Ask("PING"), ""); // Ask gives up after 5 s without an answer
    EXPECT_EQ(Other.Ask("PING"), "+PONG\r\n");
    Redis.Signal(SIGCONT);
    EXPECT_EQ(Redis.Ask("PING"), "+PONG\r\n");
}

// The same with a password, which the check of who answers must send first.
TEST(RedisUnderTest, WithAPasswordStartedWhereAnotherRedisListensItAnswersOnAPortOfItsOwn) {
    TRedisUnderTest Other("other pw");
    TRedisUnderTest Redis("red1s pw", Other.Port());
    EXPECT_NE(Redis.Port(), Other.Port());
    Redis.Signal(SIGSTOP);
    EXPECT_EQ(Redis.Ask("PING"), "");
    Redis.Signal(SIGCONT);
    EXPECT_EQ(Redis.Ask("PING").rfind("-NOAUTH", 0), 0u);
}

} // namespace
} // namespace linkwell::test
