#pragma once

// A fixture that runs a real TTCPClientThread against the scripted peer over loopback: it builds
// the thread's parameters, drives the login from the peer's side, and reads the incoming queue
// with bounded waits, turning each message into a short text so that tests compare whole
// sequences.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/ThreadMessageQueue.h"
#include "linkwell/engine/HashFunctions.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/engine/TCPClientThread.h"
#include "linkwell/platform/Errors.h"
#include "support/ScriptedPeer.h"

namespace linkwell::test {

inline constexpr int WaitMs = 10000;

// The text of one incoming message. Interim progress reports (neither the 0 % start report nor
// the 100 % end report) depend on timing, so they are described as "progress~" and left out of
// sequences by default.
inline std::string Describe(const TObject* Object) {
    if (!Object)
        return "null";
    if (auto* Log = dynamic_cast<const TMessageLog*>(Object))
        return (Log->Debug ? "log: " : "info: ") + Log->Text;
    if (auto* Connected = dynamic_cast<const TMessageConnected*>(Object))
        return std::string("connected: ") + (Connected->Connected ? "true" : "false");
    if (auto* LogIn = dynamic_cast<const TMessageLogIn*>(Object))
        return std::string("login: ") + (LogIn->Successfull ? "true" : "false");
    if (dynamic_cast<const TMessageTerminated*>(Object))
        return "terminated";
    if (auto* Chat = dynamic_cast<const TMessageChat*>(Object))
        return "chat: " + Chat->Text;
    if (auto* Command = dynamic_cast<const TMessageCommand*>(Object))
        return "command: " + std::to_string(Command->ID) + " " + Command->Command + " [" + Command->Arguments + "]";
    if (auto* Request = dynamic_cast<const TMessageTransferRequest*>(Object))
        return "offer: " + std::to_string(Request->ID) + " " + std::to_string(Request->DataType) + " " +
               std::to_string(Request->TotalSize) + " " + std::to_string(Request->StartPosition) + " [" +
               Request->FileName + "] [" + Request->Arguments + "]";
    if (auto* Progress = dynamic_cast<const TMessageProgress*>(Object)) {
        const bool Start = Progress->Progress == 0 && Progress->ElapsedTime == 0 && Progress->EstimatedTime == 0 &&
                           Progress->TransferRate == 0;
        const bool End = Progress->Progress == 100 && Progress->EstimatedTime == 0 && Progress->RemainingTime == 0;
        if (!Start && !End)
            return "progress~";
        return "progress: " + std::to_string(Progress->ID) + " " + std::to_string(Progress->Progress);
    }
    if (auto* Failed = dynamic_cast<const TMessageTransferFailed*>(Object))
        return std::string("failed: ") + (Failed->Upload ? "upload " : "download ") + std::to_string(Failed->ID) +
               ": " + Failed->Reason;
    if (auto* Binary = dynamic_cast<const TMessageBinary*>(Object))
        return "binary: " + std::to_string(Binary->ID) + " " + std::to_string(Binary->DataType) + " " +
               std::to_string(Binary->TotalSize) + " [" + Binary->FileName + "] [" + Binary->Arguments + "] size " +
               std::to_string(Binary->Data ? Binary->Data->Size() : -1) + " at " +
               std::to_string(Binary->Data ? Binary->Data->Position() : -1);
    if (auto* Paused = dynamic_cast<const TMessageTransferPaused*>(Object))
        return std::string(Paused->Paused ? "paused: " : "continued: ") + (Paused->Upload ? "upload " : "download ") +
               std::to_string(Paused->ID);
    return "other";
}

// The whole content of a stream, read from its start (the position is restored).
inline std::string StreamBytes(TStream& Stream) {
    const int64_t Saved = Stream.Position();
    Stream.Seek(0);
    std::string Bytes(static_cast<std::size_t>(Stream.Size()), '\0');
    if (!Bytes.empty())
        Stream.ReadBuffer(Bytes.data(), Bytes.size());
    Stream.Seek(Saved);
    return Bytes;
}

// Payload bytes that differ from block to block, so a shifted or repeated block shows.
inline std::string Pattern(std::size_t Size) {
    std::string Bytes(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I)
        Bytes[I] = static_cast<char>((I * 7 + I / 251) & 0xFF);
    return Bytes;
}

class ClientThreadTest : public ::testing::Test {
protected:
    static constexpr const char* Login = "alice";
    static constexpr const char* Password = "s3cret";
    static constexpr const char* User = "Alice A.";

    TThreadMessageQueue Actions;
    TThreadMessageQueue Incoming;
    TTCPClientParams Params;
    std::optional<TScriptedPeer> Peer;
    TTCPClientParameters Parameters;
    std::unique_ptr<TTCPClientThread> Thread;
    // Messages taken by Collect that a test wants to inspect (binaries, commands, requests).
    std::vector<std::unique_ptr<TObject>> Kept;

    void SetUp() override {
        Peer.emplace();
        Parameters.Host = Peer->Host();
        Parameters.Port = Peer->Port();
        Parameters.LoginName = Login;
        Parameters.PassWord = Password;
        Parameters.UserName = User;
        Parameters.LoggingOn = true;
        Parameters.LoginHashingMode = hmMD5;
        Parameters.Parameters = &Params;
        Parameters.ActionMessageQueue = &Actions;
        Parameters.IncomingMessageQueue = &Incoming;
    }

    void TearDown() override { Finish(); }

    std::string Address() const { return Peer->Host() + ":" + std::to_string(Peer->Port()); }

    void Start() { Thread = std::make_unique<TTCPClientThread>(Parameters); }

    // Ends the thread (bounded) and frees it. A thread that does not end fails loudly instead of
    // hanging the test program.
    void Finish() {
        if (!Thread)
            return;
        Thread->Terminate();
        if (!WaitFinished()) {
            ADD_FAILURE() << "the connection thread did not end";
            std::fprintf(stderr, "connection thread hangs; aborting\n");
            std::abort();
        }
        Thread->WaitFor();
        Thread.reset();
    }

    bool WaitFinished(int TimeoutMs = WaitMs) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (!Thread->Finished()) {
            if (std::chrono::steady_clock::now() > Deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The next incoming message, or null after TimeoutMs.
    std::unique_ptr<TObject> Pop(int TimeoutMs = WaitMs) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            {
                std::lock_guard Guard(Incoming);
                if (Incoming.Count() > 0)
                    return Incoming.Pop();
            }
            if (std::chrono::steady_clock::now() > Deadline)
                return nullptr;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Describes incoming messages until one reads Last (included), skipping interim progress
    // reports. Binaries, commands and transfer requests are kept in Kept. Stops after TimeoutMs
    // with "<time-out>" as the last entry.
    std::vector<std::string> Collect(const std::string& Last, int TimeoutMs = WaitMs) {
        std::vector<std::string> Seen;
        for (;;) {
            auto Message = Pop(TimeoutMs);
            if (!Message) {
                Seen.push_back("<time-out>");
                return Seen;
            }
            const std::string Text = Describe(Message.get());
            if (auto* Terminated = dynamic_cast<TMessageTerminated*>(Message.get())) {
                EXPECT_TRUE(Terminated->Terminated);
                EXPECT_EQ(Terminated->OwnerThread, static_cast<const void*>(Thread.get()));
            }
            if (Text != "progress~")
                Seen.push_back(Text);
            if (dynamic_cast<TMessageBinary*>(Message.get()) || dynamic_cast<TMessageCommand*>(Message.get()) ||
                dynamic_cast<TMessageTransferRequest*>(Message.get()))
                Kept.push_back(std::move(Message));
            if (Text == Last)
                return Seen;
        }
    }

    // Everything that is in the incoming queue right now, described.
    std::vector<std::string> Drain() {
        std::vector<std::string> Seen;
        std::lock_guard Guard(Incoming);
        while (Incoming.Count() > 0) {
            const std::string Text = Describe(Incoming.Pop().get());
            if (Text != "progress~")
                Seen.push_back(Text);
        }
        return Seen;
    }

    // Waits until the thread has taken every queued action (bounded).
    bool WaitActionsTaken(int TimeoutMs = WaitMs) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Actions.Count() > 0) {
            if (std::chrono::steady_clock::now() > Deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::string Answer(const std::string& Challenge) const {
        return Parameters.LoginHashingMode == hmMD5 ? HashMD5Hex(Challenge + Password)
                                                    : HashSHA512Hex(Challenge + Password);
    }

    // The whole login from the server's side, with the user name exchange. Returns the messages
    // up to TMessageConnected true, then checks the user name exchange.
    void LogIn(const std::string& Challenge = "challenge-123") {
        ASSERT_TRUE(Peer->Accept());
        Peer->SendLine("Linkwell server");
        Peer->SendLine("511 Login name?");
        ASSERT_TRUE(Peer->ExpectLine(Login));
        Peer->SendLine(Challenge);
        ASSERT_TRUE(Peer->ExpectLine(Answer(Challenge)));
        Peer->SendLine("200 OK");
        Peer->SendLine("100 User name?");
        ASSERT_TRUE(Peer->ExpectLine(User));
        Peer->SendLine("200 OK");
        const std::vector<std::string> Expected = {"info: Connecting to server: " + Address(),
                                                   "log: Connected to server: Linkwell server",
                                                   "log: Login accepted. Succesfully connected.", "connected: true",
                                                   std::string("log: Succesfully set user name: ") + User};
        ASSERT_EQ(Collect(Expected.back()), Expected);
    }

    void StartAndLogIn() {
        Start();
        LogIn();
    }

    // The messages of an end requested by the owner, from TMessageConnected false on.
    static std::vector<std::string> OwnerEnd() {
        return {"connected: false", "log: Disconnected from server.", "terminated",
                "log: Client connection thread terminated."};
    }

    // Terminates the thread and checks the end sequence.
    void EndByOwner() {
        Thread->Terminate();
        EXPECT_EQ(Collect("log: Client connection thread terminated."), OwnerEnd());
        Finish();
    }

    void Queue(std::unique_ptr<TObject> Action) { Actions.Add(std::move(Action)); }

    template <class T> T* KeptAs(std::size_t Index) {
        return Index < Kept.size() ? dynamic_cast<T*>(Kept[Index].get()) : nullptr;
    }
};

} // namespace linkwell::test
