#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../fuzz/support/Loopback.h"
#include "linkwell/component/Linkwell.h"
#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/engine/HashFunctions.h"
#include "linkwell/engine/Protocol.h"

// Fault injection around one client component: the test plays the server on a loopback socket
// and drives the component's poll, recording every result as one line of text so that runs can
// be compared with each other.
//
// Threads: everything here runs on the test's thread; the component's connection thread is the
// only other thread.

namespace linkwell::test {

using fuzz::TPeerSocket;
using fuzz::TSteady;

inline constexpr const char* FaultPassword = "Fault-pw-31d!";
inline constexpr const char* FaultChallenge = "c4a11e9e";

// The server's side of the login, as the client reads it.
inline std::string LoginScript() {
    return "Welcome to the fault server\r\n511 Login name?\r\n" + std::string(FaultChallenge) +
           "\r\n200 OK\r\n100 User name?\r\n200 OK\r\n";
}

// One data block as a server writes it.
inline std::string Block(std::string_view Header, std::string_view Payload) {
    return std::string(Header) + "\r\n" + std::to_string(Payload.size()) + "\r\n" + std::string(Payload);
}

inline std::string Pattern(std::size_t Size, unsigned Seed) {
    std::string Bytes(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I)
        Bytes[I] = static_cast<char>((I * 131 + Seed * 17 + (I >> 8)) & 0xFF);
    return Bytes;
}

// The uploads a client sent, cut out of its byte stream: payload bytes by transfer ID, plus the
// lines that were not part of a block.
struct TClientOutput {
    std::map<int32_t, std::string> Payloads;
    std::vector<std::string> Lines;
    bool Complete = true; // false when the stream ended inside a block
};

inline TClientOutput ParseClientOutput(std::string_view Bytes) {
    TClientOutput Out;
    while (!Bytes.empty()) {
        std::size_t Lf = Bytes.find('\n');
        if (Lf == std::string_view::npos) {
            Out.Complete = false;
            break;
        }
        std::string Line(protocol::Strip(Bytes.substr(0, Lf)));
        Bytes.remove_prefix(Lf + 1);
        std::vector<std::string> Items = protocol::SplitItems(Line);
        if (Items.size() >= 2 && Items[1] == protocol::CodeBlock) {
            std::size_t SizeEnd = Bytes.find('\n');
            if (SizeEnd == std::string_view::npos) {
                Out.Complete = false;
                break;
            }
            int64_t Size = protocol::ReadInt64(protocol::Strip(Bytes.substr(0, SizeEnd)), -1);
            Bytes.remove_prefix(SizeEnd + 1);
            if (Size < 0 || static_cast<std::size_t>(Size) > Bytes.size()) {
                Out.Complete = false;
                break;
            }
            Out.Payloads[protocol::ReadInt32(Items[0], 0)].append(Bytes.substr(0, static_cast<std::size_t>(Size)));
            Bytes.remove_prefix(static_cast<std::size_t>(Size));
            continue;
        }
        Out.Lines.push_back(Line);
    }
    return Out;
}

// What the application saw: every result as text, in the order the poll handed it on.
struct TRun {
    std::vector<std::string> Results; // everything but log lines
    std::map<int32_t, std::string> Failures; // the reason of each failed transfer, by ID
    std::vector<std::string> Logs;
    bool ConnectFailed = false;              // the "Error connecting to server: " line came
    bool Ended = false;                      // TMessageTerminated came, or the connect attempt failed
    std::map<int32_t, std::string> Payloads; // the bytes of each binary handed on, by ID
    std::vector<std::string> ReconnectReasons; // of each reconnect step and of giving up, in order
};

// Results of one transfer ID (progress reports other than 0 % and 100 % depend on timing and are
// left out, as are log lines).
inline std::vector<std::string> ResultsOf(const TRun& Run, const std::string& Key) {
    std::vector<std::string> Out;
    for (const std::string& R : Run.Results)
        if (R.find(Key) != std::string::npos)
            Out.push_back(R);
    return Out;
}

// A component set up for these tests, talking to a listener of the test.
class TFaultClient {
public:
    explicit TFaultClient(uint16_t Port, int32_t PacketSize = 256) {
        Client.SetHost("127.0.0.1");
        Client.SetPort(Port);
        Client.SetLoginName("faulty");
        Client.SetUserName("Faulty User");
        Client.SetPassWord(FaultPassword);
        Client.SetLoggingOn(true);
        Client.SetLoginHashingMode(hmMD5);
        Client.Parameters()->SetDataTransferPacketSize(PacketSize);
        Client.SetOnReceiveMessage([this](TObject*, std::unique_ptr<TTCPServerMessage> Message) { Record(*Message); });
        Client.SetOnClientConnected([this](TObject*, TClient* C) { Run.Results.push_back("join " + C->LoginName); });
        Client.SetOnClientDisconnected(
            [this](TObject*, TClient* C) { Run.Results.push_back("leave " + C->LoginName); });
    }

    // Polls until the thread has ended (TMessageTerminated, or a failed connect attempt and the
    // thread finished), pumping Peer meanwhile; false when that takes longer than TimeoutMs.
    bool WaitEnd(TPeerSocket* Peer, int TimeoutMs) {
        auto Deadline = TSteady::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            if (Peer)
                Peer->Pump(1);
            Client.CheckIncomingMessages();
            if (Run.Ended)
                return true;
            if (TSteady::now() > Deadline)
                return false;
            if (!Peer)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Called for each offer; the default declines.
    std::function<void(const TMessageTransferRequest&)> OnOffer;

    // Answers every offer with an acceptance (into SaveToFileName when given, else into memory).
    void AcceptOffers(const std::string& SaveToFileName = {}) {
        OnOffer = [this, SaveToFileName](const TMessageTransferRequest& Offer) {
            auto Answer = std::make_unique<TMessageTransferRequest>();
            Answer->ID = Offer.ID;
            Answer->TotalSize = Offer.TotalSize;
            Answer->FileName = Offer.FileName;
            Answer->Accept = true;
            Answer->OfferedOn = Offer.OfferedOn;
            Answer->SaveToFile = !SaveToFileName.empty();
            Answer->SaveToFileName = SaveToFileName;
            Client.ActionMessageQueue->Add(std::move(Answer));
        };
    }

    TLinkwellClient Client;
    TRun Run;

private:
    void Record(TTCPServerMessage& M) {
        if (auto* Log = dynamic_cast<TMessageLog*>(&M)) {
            Run.Logs.push_back(Log->Text);
            if (Log->Text.rfind("Error connecting to server: ", 0) == 0) {
                Run.ConnectFailed = true;
                Run.Ended = true;
            }
            return;
        }
        std::string R;
        if (auto* C = dynamic_cast<TMessageConnected*>(&M)) {
            R = std::string("connected ") + (C->Connected ? "true" : "false");
        } else if (dynamic_cast<TMessageTerminated*>(&M)) {
            R = "terminated";
            Run.Ended = true;
        } else if (auto* L = dynamic_cast<TMessageLogIn*>(&M)) {
            R = std::string("login ") + (L->Successfull ? "true" : "false");
        } else if (auto* Chat = dynamic_cast<TMessageChat*>(&M)) {
            R = "chat " + Chat->Text;
        } else if (auto* Command = dynamic_cast<TMessageCommand*>(&M)) {
            R = "command " + std::to_string(Command->ID) + " " + Command->Command + " " + Command->Arguments;
        } else if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(&M)) {
            R = "offer #" + std::to_string(Offer->ID) + " " + std::to_string(Offer->TotalSize) + " " + Offer->FileName;
            if (OnOffer)
                OnOffer(*Offer);
        } else if (auto* P = dynamic_cast<TMessageProgress*>(&M)) {
            // Only the start report (nothing elapsed) and the end report (nothing estimated) are
            // kept: interim reports depend on timing, and one may say 100 % too when the last
            // block took long to arrive.
            const bool Start = P->Progress == 0 && P->ElapsedTime == 0 && P->EstimatedTime == 0;
            const bool End = P->Progress == 100 && P->EstimatedTime == 0 && P->RemainingTime == 0;
            if (!Start && !End)
                return;
            R = "progress #" + std::to_string(P->ID) + " " + std::to_string(P->Progress);
        } else if (auto* B = dynamic_cast<TMessageBinary*>(&M)) {
            std::string Bytes;
            if (B->Data) {
                B->Data->Seek(0);
                Bytes.resize(static_cast<std::size_t>(B->Data->Size()));
                if (!Bytes.empty())
                    B->Data->ReadBuffer(Bytes.data(), Bytes.size());
            }
            R = "binary #" + std::to_string(B->ID) + " " + B->FileName + " " + std::to_string(Bytes.size()) + " " +
                std::to_string(std::hash<std::string>{}(Bytes));
            Run.Payloads[B->ID] = std::move(Bytes);
        } else if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(&M)) {
            R = std::string("failed ") + (Failed->Upload ? "upload #" : "download #") + std::to_string(Failed->ID);
            Run.Failures[Failed->ID] = Failed->Reason;
        } else if (auto* Unanswered = dynamic_cast<TMessageCommandFailed*>(&M)) {
            R = "command failed " + std::to_string(Unanswered->ID) + " " + Unanswered->Command + " " +
                (Unanswered->TimedOut ? "timeout" : Unanswered->Reason);
        } else if (auto* Again = dynamic_cast<TMessageReconnecting*>(&M)) {
            R = "reconnecting " + std::to_string(Again->Attempt);
            Run.ReconnectReasons.push_back(Again->Reason);
        } else if (auto* Back = dynamic_cast<TMessageReconnected*>(&M)) {
            R = "reconnected " + std::to_string(Back->Attempts);
        } else if (auto* GaveUp = dynamic_cast<TMessageReconnectGaveUp*>(&M)) {
            R = "gave up " + std::to_string(GaveUp->Attempts);
            Run.ReconnectReasons.push_back(GaveUp->Reason);
        } else {
            R = "other";
        }
        Run.Results.push_back(R);
    }
};

} // namespace linkwell::test
