#pragma once

// One run of linkwell-cli: it connects and logs in, reads one action per line from standard
// input (chat, /cmd, /send, /cancel, /quit) and writes one line per result to standard output,
// readable or as JSON, or through TTerminal when standard output is a terminal. One thread runs
// everything: it waits for input with poll() for a few milliseconds at a time and polls the
// component between waits, so results keep flowing while standard input is quiet.
// CliSession.cpp holds the run, the input and the leaving; CliResults.cpp what the connection
// posts (results, offers, received data, progress) and the terminal's lines for them.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cli/CliConsole.h"
#include "cli/CliFiles.h"
#include "cli/CliLogic.h"
#include "cli/CliOptions.h"
#include "cli/Terminal.h"
#include "linkwell/component/Linkwell.h"

namespace linkwell::cli {

// Set by the program's signal handlers, read by a session's run: the signal that stops the
// program (0: none yet), and whether the terminal changed its size since the last look.
extern volatile std::sig_atomic_t GSignal;
extern volatile std::sig_atomic_t GResized;

class TCliSession {
public:
    // Password: cleared by the caller once the session holds it.
    TCliSession(TCliOptions Options, const std::string& Password);
    TCliSession(const TCliSession&) = delete;
    TCliSession& operator=(const TCliSession&) = delete;

    // Runs until /quit, the end of input, a signal or the end of the connection; returns the
    // program's exit status.
    int Run();

private:
    using TClock = std::chrono::steady_clock;

    // One transfer this program started or accepted, followed until it ends.
    struct TTransfer {
        std::string Name;            // the announced or offered name
        std::string Path;            // downloads saved to a file: that file; else empty
        TClock::time_point LastSeen; // the last sign of life (start, progress report)
        // For the terminal's progress line and summary:
        int64_t Size = 0;        // bytes in all
        double Seconds = 0;      // the time the last progress report gave
        std::string Source;      // uploads: the local file
        TFileIdentity Identity;  // uploads: the local file when it was queued
        int64_t ResumedAt = -1;  // carried on after a break (--resume): from this byte
        bool Paused = false;     // paused, as the connection (or the server) confirmed
        int64_t Limit = 0;       // the limit /limit gave it, bytes per second; 0 for none
        std::optional<TTransferView> View; // the progress line as last drawn
    };

    // ---- output (CliSession.cpp)

    void Emit(const nlohmann::json& Event);
    // --stats: the component's figures every StatsSeconds, the first right after the start.
    void EmitStatsWhenDue();
    // Errors are events in JSON mode and lines on standard error otherwise.
    void Error(const std::string& Message, std::optional<int32_t> ID = std::nullopt);
    void Poll();

    // ---- results (CliResults.cpp)

    void OnMessage(std::unique_ptr<TTCPServerMessage> Message);
    // A transfer that failed on this side ends as a cancelled one does: it is no longer waited
    // for, and a download's partial file is removed once the connection thread has let it go.
    void TransferFailed(TMessageTransferFailed& Failed);
    void AnswerOffer(std::unique_ptr<TMessageTransferRequest> Offer);
    // Declines an offer: says why and cancels it, so the server does not keep it waiting.
    void Refuse(int32_t ID, const std::string& Why);
    void Received(std::unique_ptr<TMessageBinary> Binary);
    // /limit ID RATE for a transfer of this program.
    void LimitTransfer(const TAction& Action);

    // ---- the terminal (CliResults.cpp)

    // A transfer that ended, whichever way: its progress line goes.
    void EndProgressLine(int32_t ID);
    void ShowState(const std::string& State, TTone Tone);
    // At a terminal the transfer's line is redrawn in place; elsewhere each report is a line.
    void ShowProgress(const TMessageProgress& Progress, TTransfer& Transfer, bool Upload);
    // An upload's last progress report: at a terminal its line gives way to a summary, with the
    // digest of the file when it is still the file that was queued.
    void UploadDone(int32_t ID, const TTransfer& Upload);
    void RemovePartial(const std::string& Path);
    // Files of downloads that never completed, once the connection thread has let them go.
    void RemovePartialFiles();

    // ---- input (CliSession.cpp)

    void ReadInput();
    // One key (or key sequence) from the line editor; a line once Enter is pressed.
    void ReadEditedLine();
    void Act(std::string_view Line);
    void Send(const TAction& Action);
    void EndOfInput();
    // Transfer and command IDs made here are negative, like those the library makes, and unique
    // among this program's own.
    int32_t NewID();
    void RequestFlush();

    // ---- leaving (CliSession.cpp)

    bool ReadyToLeave();
    void DropStale(std::map<int32_t, TTransfer>& Transfers, const char* What, TClock::time_point Now);
    int Leave(int Code);
    int Finish(int Code);

    TCliOptions FOptions;
    TClock::time_point FNextStats{}; // --stats: when the next stats event is due
    TLinkwellClient FClient;
    std::unique_ptr<TTerminal> FTerminal; // standard output is a terminal and --json is off
    bool FErrorsOnTerminal = false;       // standard error is a terminal too: errors go above the prompt
    std::chrono::milliseconds FStaleLimit{0};

    bool FReading = true;    // standard input is still read
    bool FInputDone = false; // standard input has ended
    bool FQuit = false;      // /quit was read
    bool FLeaving = false;   // this program is ending the connection
    bool FEnded = false;     // the connection ended on its own; FExitCode says how
    int FExitCode = ExitOK;
    bool FConnected = false;
    bool FEverConnected = false;
    TConnectionEndWatch FEndWatch;
    std::string FConnectError;
    std::string FPending; // input read but not yet cut into lines
#ifdef _WIN32
    std::unique_ptr<TInputReader> FInput; // standard input, read on a thread of its own
#endif
    bool FSkippingLongLine = false;

    uint64_t FFlushRequested = 0;
    std::atomic<uint64_t> FFlushedSequence{0}; // written by the connection thread
    std::optional<TClock::time_point> FFlushedAt;

    std::set<int32_t> FUsedIDs;
    std::set<int32_t> FCommands;                        // sent, not answered yet
    std::map<int32_t, TTransfer> FUploads;              // queued or running
    std::map<int32_t, TTransfer> FDownloads;            // accepted, not received yet
    std::map<int32_t, std::string> FCancelledDownloads; // cancelled here: ID -> file, if any
};

} // namespace linkwell::cli
