// What a connection's output queue keeps of its buffer once its bytes are written: an idle
// connection gives back the room a burst (a client-list document) left behind, a connection that
// is being sent a transfer keeps it for the next block, and a queue written far into moves to
// its beginning without losing what is left.
// Its input likewise: a large read gives its room back once acted on, also when it ended inside
// a line, while a line that arrives a byte at a time is not copied at each byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/ServerConnection.h"

namespace linkwell::test {
namespace {

using server::CompactInput;
using server::CompactOutput;
using server::KeptInputCapacity;
using server::KeptOutputCapacity;

// Count bytes that differ along their length, so that a move that loses or shifts some shows.
std::string Lettered(std::size_t Count) {
    std::string Bytes(Count, 'x');
    for (std::size_t I = 0; I < Bytes.size(); ++I)
        Bytes[I] = static_cast<char>('a' + I % 26);
    return Bytes;
}

TEST(ServerOutputQueue, AWrittenBurstLeavesRoomOnlyWhileATransferIsSent) {
    struct TCase {
        const char* Name;
        std::size_t Burst;   // bytes queued
        std::size_t Written; // bytes written of them
        bool Busy;           // a transfer is being sent to the connection
        std::size_t Left;    // bytes still queued afterwards
        bool RoomKept;       // the buffer still holds the burst's room
    };
    const std::vector<TCase> Cases = {
        {"idle after a client list", 64 * 1024, 64 * 1024, false, 0, false},
        {"idle after a short line", 100, 100, false, 0, true},
        {"sending a transfer", 64 * 1024, 64 * 1024, true, 0, true},
        {"partly written", 64 * 1024, 1024, false, 63 * 1024, true},
        {"written far into", 3 * 1024 * 1024, 2 * 1024 * 1024, false, 1024 * 1024, true},
    };
    for (const TCase& Case : Cases) {
        std::string Output = Lettered(Case.Burst);
        const std::string Expected = Output.substr(Case.Written);
        const std::size_t Room = Output.capacity();
        std::size_t Head = Case.Written;
        EXPECT_EQ(CompactOutput(Output, Head, Case.Busy), !Case.RoomKept) << Case.Name; // given back
        EXPECT_EQ(Output.size() - Head, Case.Left) << Case.Name;
        EXPECT_EQ(Output.substr(Head), Expected) << Case.Name;
        if (Case.RoomKept)
            EXPECT_GE(Output.capacity(), Room) << Case.Name;
        else
            EXPECT_LE(Output.capacity(), KeptOutputCapacity) << Case.Name;
        if (Case.Left == 0 || Case.Written > 1024 * 1024)
            EXPECT_EQ(Head, 0u) << Case.Name;
        else
            EXPECT_EQ(Head, Case.Written) << Case.Name;
    }
}

// During a round of client lists every connection has a document on its way: a buffer kept
// for each of them between blocks held megabytes across a thousand clients.
TEST(ServerOutputQueue, OnlyARelayedTransferKeepsTheRoomBetweenBlocks) {
    struct TCase {
        const char* Name;
        std::vector<std::pair<bool, bool>> Transfers; // accepted, client list
        bool Relays;
    };
    const std::vector<TCase> Cases = {
        {"nothing on its way", {}, false},
        {"a client list", {{true, true}}, false},
        {"an offer not yet accepted", {{false, false}}, false},
        {"a relayed transfer", {{true, false}}, true},
        {"a client list and a relayed transfer", {{true, true}, {true, false}}, true},
    };
    for (const TCase& Case : Cases) {
        std::map<int32_t, server::TOutgoingTransfer> Outgoing;
        int32_t ID = 1;
        for (const auto& [Accepted, ClientList] : Case.Transfers) {
            server::TOutgoingTransfer Transfer;
            Transfer.ID = ID;
            Transfer.Accepted = Accepted;
            Transfer.IsClientList = ClientList;
            Outgoing.emplace(ID++, std::move(Transfer));
        }
        EXPECT_EQ(server::RelaysTransfer(Outgoing), Case.Relays) << Case.Name;
    }
}

TEST(ServerInputBuffer, ALargeReadGivesItsRoomBackOnceActedOnAndWhatIsLeftStays) {
    struct TCase {
        const char* Name;
        std::size_t Read;     // bytes in the buffer
        std::size_t Consumed; // bytes acted on
        bool LoggedIn;
        bool RoomKept; // the buffer still holds the read's room
    };
    const std::vector<TCase> Cases = {
        {"a block drained", 64 * 1024, 64 * 1024, true, false},
        {"a block and the start of the next line", 64 * 1024, 64 * 1024 - 10, true, false},
        {"a short line drained", 100, 100, true, true},
        {"a long line still arriving", 16 * 1024, 4 * 1024, true, true},
        {"the login's answer drained", 200, 200, false, false},
    };
    for (const TCase& Case : Cases) {
        std::string In = Lettered(Case.Read);
        const std::string Left = In.substr(Case.Consumed);
        const std::size_t Room = In.capacity();
        EXPECT_EQ(CompactInput(In, Case.Consumed, Case.LoggedIn), !Case.RoomKept) << Case.Name;
        EXPECT_EQ(In, Left) << Case.Name;
        if (Case.RoomKept)
            EXPECT_GE(In.capacity(), Room) << Case.Name;
        else
            EXPECT_LE(In.capacity(), std::max(KeptInputCapacity, 2 * Left.size())) << Case.Name;
    }
    // A line of many kilobytes that arrives a byte at a time grows its buffer as usual.
    std::string In;
    std::size_t GivenBack = 0;
    for (int I = 0; I < 12000; ++I) {
        In.push_back('y');
        GivenBack += CompactInput(In, 0, true) ? 1 : 0;
    }
    EXPECT_EQ(GivenBack, 0u);
    EXPECT_EQ(In, std::string(12000, 'y'));
}

} // namespace
} // namespace linkwell::test
