// Line framing, raw blocks, the connected test, disconnect, abort and connect errors of
// TTCPClient over real loopback sockets, driven against the scripted peer.

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Stream.h"
#include "net/SocketTransport.h"
#include "support/ScriptedPeer.h"

namespace linkwell {
namespace {

using test::TPeerOptions;
using test::TScriptedPeer;

constexpr auto Bound = std::chrono::seconds(10);

std::string PatternBytes(std::size_t Count) {
    // Every byte value, CR and LF included, so a raw read that looked for line ends would show.
    std::string Bytes(Count, '\0');
    uint32_t State = 12345;
    for (char& Byte : Bytes) {
        State = State * 1103515245u + 12345u;
        Byte = static_cast<char>(State >> 16);
    }
    return Bytes;
}

std::string StreamText(const TMemoryStream& Stream) {
    return std::string(reinterpret_cast<const char*>(Stream.Memory()), static_cast<std::size_t>(Stream.Size()));
}

class TCPClientTest : public ::testing::Test {
protected:
    explicit TCPClientTest(TPeerOptions Options = {}) : Peer(std::move(Options)) {
        Client.Host = Peer.Host();
        Client.Port = Peer.Port();
        Client.OnDisconnected = [this] { ++Disconnections; };
    }

    void Connect() {
        Client.Connect();
        ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
    }

    // Queues bytes at the peer and waits until they reached the client's socket.
    void Deliver(std::string_view Bytes) {
        Peer.SendRaw(Bytes);
        ASSERT_TRUE(Peer.Flush()) << Peer.LastError();
    }

    TScriptedPeer Peer;
    TTCPClient Client;
    int Disconnections = 0;
};

TEST_F(TCPClientTest, TimedReadReturnsEmptyOnHalfLineAndTheWholeLineLater) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Deliver("half a ");
    EXPECT_EQ("", Client.ReadLnWait(1));
    EXPECT_EQ("", Client.ReadLnWait(0));
    EXPECT_FALSE(Client.HasBufferedLine());
    Deliver("line\r\nnext\n");
    EXPECT_EQ("half a line", Client.ReadLnWait(1));
    EXPECT_TRUE(Client.HasBufferedLine());
    EXPECT_EQ("next", Client.ReadLnWait(0));
    EXPECT_EQ("", Client.ReadLnWait(1));
}

TEST_F(TCPClientTest, FramingKeepsInnerCRAndRemovesOneCRBeforeLF) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    struct TCase {
        const char* Wire;
        const char* Line;
    };
    const TCase Cases[] = {
        {"lf only\n", "lf only"},
        {"cr lf\r\n", "cr lf"},
        {"inner\rcr\r\n", "inner\rcr"},
        {"two crs\r\r\n", "two crs\r"},
        {"lone cr\r", nullptr}, // continues into the next case: a lone CR ends nothing
        {"goes on\n", "lone cr\rgoes on"},
        {"\r\n", ""},
        {"  kept spaces \t\n", "  kept spaces \t"},
        {"bad \xFF utf8\n", "bad \xEF\xBF\xBD utf8"},
        {"cut \xE2\x82\n", "cut \xEF\xBF\xBD"},
        {"caf\xC3\xA9\n", "caf\xC3\xA9"},
    };
    std::string Wire;
    for (const TCase& Case : Cases)
        Wire += Case.Wire;
    Deliver(Wire);
    for (const TCase& Case : Cases) {
        if (Case.Line) {
            EXPECT_EQ(Case.Line, Client.ReadLn()) << "wire: " << ::testing::PrintToString(std::string(Case.Wire));
        }
    }
    EXPECT_FALSE(Client.HasBufferedLine());
}

TEST_F(TCPClientTest, LineArrivingByteByByteIsAssembled) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::string Line = "assembled from single bytes";
    for (char Byte : Line + "\r") {
        Deliver(std::string(1, Byte));
        EXPECT_EQ("", Client.ReadLnWait(0));
    }
    Deliver("\n");
    EXPECT_EQ(Line, Client.ReadLnWait(1000));
}

struct TLengthCase {
    std::size_t Bytes;      // bytes before the terminator
    const char* Terminator; // "\n" or "\r\n" (the CR counts against the limit)
    bool Refused;
    bool TimedRead; // ReadLnWait instead of ReadLn
};

class LineLimitTest : public TCPClientTest, public ::testing::WithParamInterface<TLengthCase> {};

TEST_P(LineLimitTest, LongLineIsRefusedAndTheNextLineStillReads) {
    const TLengthCase& Case = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::string Body(Case.Bytes, 'x');
    Deliver("before\n" + Body + Case.Terminator + "after\r\n");
    auto Read = [&] { return Case.TimedRead ? Client.ReadLnWait(5000) : Client.ReadLn(); };
    EXPECT_EQ("before", Read());
    if (Case.Refused) {
        try {
            Read();
            ADD_FAILURE() << "a line of " << Case.Bytes + std::strlen(Case.Terminator) - 1 << " bytes was accepted";
        } catch (const ELineTooLongError& Error) {
            EXPECT_STREQ("Max line length exceeded.", Error.what());
        }
    } else {
        EXPECT_EQ(Body, Read());
    }
    EXPECT_EQ("after", Read());
    EXPECT_TRUE(Client.Connected());
}

INSTANTIATE_TEST_SUITE_P(Limits, LineLimitTest,
                         ::testing::Values(TLengthCase{16384, "\n", false, false},
                                           TLengthCase{16383, "\r\n", false, true},
                                           TLengthCase{16384, "\r\n", true, false},
                                           TLengthCase{16385, "\n", true, true},
                                           TLengthCase{200000, "\r\n", true, false}));

TEST_F(TCPClientTest, LongLineStillArrivingIsSkippedAsItsRestComes) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Deliver(std::string(20000, 'y'));
    EXPECT_THROW(Client.ReadLnWait(5000), ELineTooLongError);
    Deliver(std::string(30000, 'y'));
    EXPECT_EQ("", Client.ReadLnWait(1));
    EXPECT_FALSE(Client.HasBufferedLine());
    Deliver(std::string(10, 'y') + "\r\nnext line\n");
    EXPECT_EQ("next line", Client.ReadLnWait(5000));
}

TEST_F(TCPClientTest, ConnectedStaysTrueWhileLinesRemainAfterThePeerClosed) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_TRUE(Client.Connected());
    Peer.SendLine("one");
    Peer.SendLine("two");
    Peer.Close();
    EXPECT_TRUE(Client.Connected());
    EXPECT_EQ("one", Client.ReadLn());
    EXPECT_TRUE(Client.Connected());
    EXPECT_EQ("two", Client.ReadLn());
    EXPECT_FALSE(Client.Connected());
    EXPECT_FALSE(Client.Connected());
    // The connected test closed the local side without the closed notification, and a later
    // Disconnect finds nothing to close.
    Client.Disconnect();
    EXPECT_EQ(0, Disconnections);
    EXPECT_THROW(Client.ReadLnWait(0), EConnectionClosedError);
}

TEST_F(TCPClientTest, LineCutByTheCloseFailsTheReadAndIsDropped) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Peer.SendRaw("whole\npart");
    Peer.Close();
    EXPECT_EQ("whole", Client.ReadLn());
    EXPECT_TRUE(Client.Connected()); // "part" is still unread
    EXPECT_THROW(Client.ReadLnWait(5000), EConnectionClosedError);
    EXPECT_FALSE(Client.Connected());
    EXPECT_EQ(0, Disconnections);
}

TEST_F(TCPClientTest, ConnectedIsFalseAfterAReset) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Peer.Reset();
    // The reset may need a moment to arrive; Connected() must turn false without any read.
    const auto Until = std::chrono::steady_clock::now() + Bound;
    while (Client.Connected() && std::chrono::steady_clock::now() < Until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(Client.Connected());
}

TEST_F(TCPClientTest, DisconnectNotifiesOnceAndOnlyWhenOpen) {
    Client.Disconnect();
    EXPECT_EQ(0, Disconnections);
    ASSERT_NO_FATAL_FAILURE(Connect());
    Client.Disconnect();
    EXPECT_EQ(1, Disconnections);
    EXPECT_FALSE(Client.Connected());
    Client.Disconnect();
    EXPECT_EQ(1, Disconnections);
    EXPECT_TRUE(Peer.WaitClientClosed());
    EXPECT_THROW(Client.WriteLn("late"), EConnectionClosedError);
}

TEST_F(TCPClientTest, DisconnectWithUnreadInputStillDeliversWhatWasWritten) {
    // The client leaves while input it never read waits in its socket and its last bytes may
    // still be queued towards the peer: all of them must arrive, then the close.
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(Deliver("never read\r\n"));
    const std::string Payload = PatternBytes(4 << 20);
    TMemoryStream Stream;
    Stream.Write(Payload.data(), Payload.size());
    Stream.Seek(0);
    auto Writer = std::async(std::launch::async, [&] {
        Client.WriteStream(Stream, static_cast<int64_t>(Payload.size()));
        Client.WriteLn("last");
        Client.Disconnect();
    });
    ASSERT_EQ(std::future_status::ready, Writer.wait_for(Bound));
    Writer.get();
    const auto Received = Peer.ReadRaw(Payload.size());
    ASSERT_TRUE(Received.has_value()) << Peer.LastError();
    EXPECT_TRUE(*Received == Payload);
    EXPECT_TRUE(Peer.ExpectLine("last"));
    EXPECT_TRUE(Peer.WaitClientClosed());
}

TEST_F(TCPClientTest, OnConnectedRunsInsideConnectAndItsErrorUndoesTheConnection) {
    bool PeerAddressSeen = false;
    Client.OnConnected = [&] {
        PeerAddressSeen = Client.PeerAddress() == "127.0.0.1";
        Client.WriteLn("hello from OnConnected");
        throw ESocketError("handler failed");
    };
    EXPECT_THROW(Client.Connect(), ESocketError);
    EXPECT_TRUE(PeerAddressSeen);
    EXPECT_FALSE(Client.Connected());
    EXPECT_EQ(0, Disconnections);
    ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
    EXPECT_TRUE(Peer.ExpectLine("hello from OnConnected"));
    EXPECT_TRUE(Peer.WaitClientClosed());
}

TEST_F(TCPClientTest, WritesLinesAndExactStreamSlices) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Client.SetSendBufferSize(32768);
    const std::string Text = "caf\xC3\xA9 \"quoted\"";
    Client.WriteLn(Text);
    EXPECT_EQ(Text + "\r\n", Peer.ReadRaw(Text.size() + 2).value_or("<nothing>"));

    TMemoryStream Source;
    const std::string Payload = PatternBytes(3 * 1048576 + 17); // several gathered writes
    Source.Write(Payload.data(), Payload.size());
    Source.SetPosition(5);
    Client.WriteStream(Source, 0); // nothing at all
    Client.WriteStream(Source, 10);
    EXPECT_EQ(15, Source.Position());
    Client.WriteStream(Source, static_cast<int64_t>(Payload.size()) - 15);
    Client.WriteLn("end");
    EXPECT_EQ(Payload.substr(5, 10), Peer.ReadRaw(10).value_or("<nothing>"));
    EXPECT_TRUE(Peer.ReadRaw(Payload.size() - 15).value_or("") == Payload.substr(15));
    EXPECT_TRUE(Peer.ExpectLine("end"));

    Source.SetPosition(static_cast<int64_t>(Payload.size()) - 3);
    EXPECT_THROW(Client.WriteStream(Source, 4), EReadError);
}

TEST_F(TCPClientTest, RawReadsTakeBufferedBytesFirstAndStopAtTheBlockEnd) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::string Block = PatternBytes(300000);
    // The size line and the block's first bytes arrive together, so the line read buffers them.
    Deliver("300000\n" + Block.substr(0, 1000));
    EXPECT_EQ("300000", Client.ReadLn());
    Deliver(Block.substr(1000, 70000));
    Deliver(Block.substr(71000) + "after\r\n");

    TMemoryStream Target;
    Target.Write("AB", 2);
    Target.SetPosition(1); // the block lands at the position, over what is there
    Client.ReadStream(Target, static_cast<int64_t>(Block.size()));
    EXPECT_EQ(static_cast<int64_t>(Block.size()) + 1, Target.Position());
    EXPECT_TRUE(StreamText(Target) == "A" + Block);
    EXPECT_EQ("after", Client.ReadLn());

    Client.ReadStream(Target, 0);
    EXPECT_EQ(static_cast<int64_t>(Block.size()) + 1, Target.Size());
}

// Blocks appended to memory are received straight into it, with the bytes behind each block
// (up to 224 KiB: the next lines and blocks) going to the line buffer, and the next read for lines
// taking at most 1 KiB. Around both sizes, the lines between blocks and every block byte must
// still come out in order, whether the peer sends everything at once or the client has to wait in
// the middle of a block.
TEST_F(TCPClientTest, BlocksAppendedToMemoryKeepTheLinesBetweenThem) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::size_t Sizes[] = {1, 1000, 1023, 1024, 1025, 32768, 300000, 0, 5, 229375, 229376, 229377, 7};
    const std::string LongHeader(3000, 'h'); // longer than the share behind a block
    std::string Wire;
    std::string Expected;
    for (std::size_t I = 0; I < std::size(Sizes); ++I) {
        const std::string Block = PatternBytes(Sizes[I] + I).substr(I);
        Wire += (I % 2 ? LongHeader : "header " + std::to_string(I)) + "\n" + std::to_string(Block.size()) + "\n" + Block;
        Expected += Block;
    }
    Wire += "end\r\n";

    for (const bool InPieces : {false, true}) {
        SCOPED_TRACE(InPieces ? "delivered while the client reads" : "delivered at once");
        std::thread Sender;
        if (InPieces) {
            // Odd-sized pieces with pauses, so that reads end inside blocks and inside lines.
            Sender = std::thread([this, &Wire] {
                for (std::size_t At = 0; At < Wire.size(); At += 7919) {
                    Peer.SendRaw(std::string_view(Wire).substr(At, 7919));
                    if (At % 5 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        } else {
            Peer.SendRaw(Wire);
        }
        TMemoryStream Target;
        for (std::size_t I = 0; I < std::size(Sizes); ++I) {
            EXPECT_EQ(I % 2 ? LongHeader : "header " + std::to_string(I), Client.ReadLn());
            const std::string Size = Client.ReadLn();
            Client.ReadStream(Target, std::stoll(Size));
            EXPECT_EQ(Target.Size(), Target.Position());
        }
        EXPECT_EQ("end", Client.ReadLn());
        if (Sender.joinable())
            Sender.join();
        EXPECT_TRUE(StreamText(Target) == Expected) << "the blocks' bytes differ";
    }
}

TEST_F(TCPClientTest, DiscardDropsExactlyTheCount) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Deliver("7\n" + PatternBytes(7) + "x\n" + PatternBytes(100000) + "kept\n");
    EXPECT_EQ("7", Client.ReadLn());
    Client.Discard(7);
    EXPECT_EQ("x", Client.ReadLn());
    Client.Discard(100000);
    EXPECT_EQ("kept", Client.ReadLn());
}

TEST_F(TCPClientTest, RawReadFailsWhenThePeerClosesFirst) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Peer.SendRaw("0123456789");
    Peer.Close();
    TMemoryStream Target;
    try {
        Client.ReadStream(Target, 100);
        ADD_FAILURE() << "a short block was accepted";
    } catch (const EConnectionClosedError& Error) {
        EXPECT_NE(std::string(Error.what()).find("10 of 100"), std::string::npos) << Error.what();
    }
    EXPECT_FALSE(Client.Connected());
}

// Runs Blocking on another thread, aborts the client after a moment, and expects EAbortedError.
// When the abort does not work, the peer's reset ends the call so the test fails instead of hangs.
void ExpectAbortEnds(TTCPClient& Client, TScriptedPeer& Peer, const std::function<void()>& Blocking) {
    auto Call = std::async(std::launch::async, [&] {
        try {
            Blocking();
            return std::string("returned normally");
        } catch (const EAbortedError&) {
            return std::string("aborted");
        } catch (const std::exception& Error) {
            return std::string("failed: ") + Error.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the call reach its wait
    Client.Abort();
    if (Call.wait_for(Bound) != std::future_status::ready) {
        Peer.Reset();
        ADD_FAILURE() << "Abort did not end the blocking call";
    }
    EXPECT_EQ("aborted", Call.get());
}

TEST_F(TCPClientTest, AbortEndsABlockingReadWaitingForAGreeting) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ExpectAbortEnds(Client, Peer, [&] { Client.ReadLn(); });
    // Every later blocking call fails the same way, and the connection counts as gone.
    EXPECT_THROW(Client.ReadLnWait(0), EAbortedError);
    EXPECT_THROW(Client.Connect(), EAbortedError);
    EXPECT_FALSE(Client.Connected());
}

TEST_F(TCPClientTest, AbortEndsAWriteStuckOnAPeerThatDoesNotRead) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Peer.StopReading();
    TMemoryStream Source;
    Source.SetSize(64 * 1048576);
    ExpectAbortEnds(Client, Peer, [&] { Client.WriteStream(Source, Source.Size()); });
}

TEST_F(TCPClientTest, AbortBeforeConnectFailsTheConnect) {
    Client.Abort();
    EXPECT_THROW(Client.Connect(), EAbortedError);
    EXPECT_EQ(0u, Peer.AcceptedCount());
}

TEST_F(TCPClientTest, WakeEndsATimedWaitEarly) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto Call = std::async(std::launch::async, [&] { return Client.ReadLnWait(600000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Client.Wake();
    if (Call.wait_for(Bound) != std::future_status::ready) {
        Peer.SendLine("unblock");
        ADD_FAILURE() << "Wake did not end the wait";
    }
    EXPECT_EQ("", Call.get());
    Deliver("still usable\n");
    EXPECT_EQ("still usable", Client.ReadLn());
}

// A line wait that found nothing (it ran out, or Wake() ended it) stands for the connected test
// only a moment: a line or a close that comes after it is still seen, by reads without waiting
// and by the connected test.
TEST_F(TCPClientTest, WaitThatFoundNothingHidesNeitherALaterLineNorALaterClose) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const auto Eventually = [](const auto& Done) {
        const auto Until = std::chrono::steady_clock::now() + Bound;
        for (;;) {
            if (Done())
                return true;
            if (std::chrono::steady_clock::now() >= Until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    EXPECT_EQ("", Client.ReadLnWait(1)); // ran out
    EXPECT_TRUE(Client.Connected());
    Deliver("after the wait\n");
    std::string Line;
    EXPECT_TRUE(Eventually([&] { return !(Line = Client.ReadLnWait(0)).empty(); }));
    EXPECT_EQ("after the wait", Line);

    auto Call = std::async(std::launch::async, [&] { return Client.ReadLnWait(600000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Client.Wake();
    ASSERT_EQ(std::future_status::ready, Call.wait_for(Bound));
    EXPECT_EQ("", Call.get()); // woken with nothing to read
    Peer.Close();
    EXPECT_TRUE(Eventually([&] { return !Client.Connected(); }));
    EXPECT_EQ(0, Disconnections);
}

// A port that nothing listens on: bound, read and released.
uint16_t UnusedPort() {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    ::close(Fd);
    return ntohs(Address.sin_port);
}

TEST(TCPClientConnectTest, ConnectErrorsSayWhatFailed) {
    const uint16_t Closed = UnusedPort();
    struct TCase {
        std::string Host;
        uint16_t Port;
        std::string Expected;
    };
    const TCase Cases[] = {
        {"", 2013, "Cannot connect: the host name is empty."},
        {"127.0.0.1", 0, "Cannot connect to \"127.0.0.1\": port 0 is not a valid port."},
        {"127.0.0.1", Closed, "Cannot connect to 127.0.0.1:" + std::to_string(Closed) + ": Connection refused"},
        {"::1", Closed, "Cannot connect to [::1]:" + std::to_string(Closed) + ": Connection refused"},
    };
    for (const TCase& Case : Cases) {
        TTCPClient Client;
        Client.Host = Case.Host;
        Client.Port = Case.Port;
        bool Notified = false;
        Client.OnConnected = [&] { Notified = true; };
        try {
            Client.Connect();
            ADD_FAILURE() << "connect to \"" << Case.Host << "\" port " << Case.Port << " succeeded";
        } catch (const ESocketError& Error) {
            EXPECT_EQ(Case.Expected, Error.what());
        }
        EXPECT_FALSE(Notified);
        EXPECT_FALSE(Client.Connected());
    }
}

TEST(TCPClientConnectTest, ConnectsByNameAndOverIPv6) {
    struct TCase {
        bool IPv6;
        const char* Host;
        const char* Address;
    };
    for (const TCase& Case : {TCase{false, "localhost", "127.0.0.1"}, TCase{true, "::1", "::1"}}) {
        TPeerOptions Options;
        Options.IPv6 = Case.IPv6;
        TScriptedPeer Peer(Options);
        TTCPClient Client;
        Client.Host = Case.Host;
        Client.Port = Peer.Port();
        Client.Connect();
        ASSERT_TRUE(Peer.Accept()) << Peer.LastError();
        EXPECT_EQ(Case.Address, Client.PeerAddress());
        Client.WriteLn(Case.Host);
        EXPECT_TRUE(Peer.ExpectLine(Case.Host));
    }
}

// Lines and raw bytes the caller holds go out as one write, and so do several such pieces. Far
// more than the socket takes at once, so it takes them in parts that end inside heads and bodies
// alike, and every byte still arrives in order and is counted once.
TEST(TCPClientAttachTest, GatheredWriteSendsHeadThenBodyEvenInParts) {
    int Pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, Pair));
    TTCPClient Client;
    Client.Attach(AdoptSocket(Pair[0]));
    const std::string Head = "-7 802\r\n4194304\r\n";
    const std::string Body = PatternBytes(4 << 20);
    // Pieces of every shape: an empty head, an empty body, bodies of odd sizes.
    std::vector<std::string> Heads, Bodies;
    std::vector<TWritePiece> Pieces;
    std::string PiecesWire;
    for (std::size_t I = 0; I < 12; ++I) {
        Heads.push_back(I == 3 ? "" : "-8 802\r\n" + std::to_string(I) + "\r\n");
        Bodies.push_back(I == 5 ? "" : PatternBytes(65536 * I + 7 * I + 1));
    }
    for (std::size_t I = 0; I < Heads.size(); ++I) {
        Pieces.push_back({Heads[I].data(), Heads[I].size(), Bodies[I].data(), Bodies[I].size()});
        PiecesWire += Heads[I] + Bodies[I];
    }
    auto Writer = std::async(std::launch::async, [&] {
        Client.WriteBytes("only a line\r\n", nullptr, 0);
        Client.WriteBytes(Head, Body.data(), Body.size());
        Client.WritePieces(Pieces);
        Client.Disconnect(); // the end of what was written
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the writer fill the socket
    const std::string Expected = "only a line\r\n" + Head + Body + PiecesWire;
    std::string Received;
    char Chunk[65536];
    for (ssize_t Got; (Got = ::read(Pair[1], Chunk, sizeof Chunk)) > 0;)
        Received.append(Chunk, static_cast<std::size_t>(Got));
    ASSERT_EQ(std::future_status::ready, Writer.wait_for(Bound));
    Writer.get();
    EXPECT_EQ(Received.size(), Expected.size());
    EXPECT_TRUE(Received == Expected);
    EXPECT_EQ(Client.Traffic().BytesOut, Expected.size());
    EXPECT_EQ(Client.Traffic().LinesOut, 3u + 2u * 11u); // the one line, Head's two, two per non-empty head
    ::close(Pair[1]);
}

TEST(TCPClientAttachTest, AttachedSocketPairCarriesLines) {
    int Pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, Pair));
    TTCPClient Client;
    Client.Attach(AdoptSocket(Pair[0]));
    const char Wire[] = "over a pair\r\n";
    ASSERT_EQ(static_cast<ssize_t>(sizeof Wire - 1), ::write(Pair[1], Wire, sizeof Wire - 1));
    EXPECT_EQ("over a pair", Client.ReadLn());
    Client.WriteLn("back");
    char Back[7] = {};
    ASSERT_EQ(6, ::read(Pair[1], Back, 6));
    EXPECT_STREQ("back\r\n", Back);
    ::close(Pair[1]);
    EXPECT_FALSE(Client.Connected());
}

} // namespace
} // namespace linkwell
