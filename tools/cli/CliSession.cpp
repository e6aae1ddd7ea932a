#include "cli/CliSession.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Random.h"

namespace linkwell::cli {

volatile std::sig_atomic_t GSignal = 0;
volatile std::sig_atomic_t GResized = 0;

namespace {

// How long one wait for standard input lasts before the component is polled again.
constexpr int PollIntervalMs = 5;
// The longest input line taken; the server refuses longer lines anyway.
constexpr std::size_t MaxInputLine = 16384;

// Seconds as the component's milliseconds (0 stays "none").
uint32_t Milliseconds(double Seconds) {
    return static_cast<uint32_t>(std::llround(std::clamp(Seconds, 0.0, 4294967.0) * 1000.0));
}

// An action of the program's own class: the connection thread hands it to OnCustomSend when it
// reaches it in the action queue, so once it has been seen, every action queued before it has
// been written to the connection.
class TFlushMarker : public TObject {
public:
    uint64_t Sequence = 0;
};

// How an event is coloured at a terminal.
TTone ToneOf(const nlohmann::json& Event) {
    const std::string Kind = Event.value("event", "");
    if (Kind == "chat") {
        return TTone::Plain;
    }
    if (Kind == "error" || Kind == "gave_up" || Kind == "command_timeout" ||
        (Kind == "login" && !Event.value("successful", false))) {
        return TTone::Bad;
    }
    if (Kind == "reconnecting") {
        return TTone::Warning;
    }
    if (Kind == "log" || Kind == "join" || Kind == "leave" || Kind == "connected" || Kind == "login" ||
        Kind == "terminated" || Kind == "request" || Kind == "upload" || Kind == "reconnected") {
        return TTone::Quiet;
    }
    return TTone::Plain;
}

} // namespace

TCliSession::TCliSession(TCliOptions Options, const std::string& Password) : FOptions(std::move(Options)) {
    FClient.SetHost(FOptions.Host);
    FClient.SetPort(FOptions.Port);
    FClient.SetLoginName(FOptions.LoginName);
    FClient.SetUserName(FOptions.UserName);
    FClient.SetPassWord(Password);
    FClient.SetLoginHashingMode(FOptions.Hash == "sha512" ? hmOpenSSL : hmMD5);
    FClient.SetTLS(FOptions.TLS);
    // Always on: the connection error arrives only as a log line. --log decides what is shown.
    FClient.SetLoggingOn(true);
    FClient.SetReconnect(FOptions.Reconnect);
    FClient.SetResumeTransfers(FOptions.Resume);
    FClient.SetReconnectMinDelay(Milliseconds(FOptions.ReconnectMinSeconds));
    FClient.SetReconnectMaxDelay(Milliseconds(FOptions.ReconnectMaxSeconds));
    // One limit for every step of getting connected: the TCP connect, TLS and the login.
    FClient.SetConnectTimeout(Milliseconds(FOptions.ConnectTimeoutSeconds));
    FClient.SetHandshakeTimeout(Milliseconds(FOptions.ConnectTimeoutSeconds));
    FClient.SetLoginTimeout(Milliseconds(FOptions.ConnectTimeoutSeconds));
    FClient.SetIdleTimeout(Milliseconds(FOptions.IdleTimeoutSeconds));
    FClient.SetCommandTimeout(Milliseconds(FOptions.CommandTimeoutSeconds));
    // Every address of the host, staggered, IPv6 first; -4 / -6 keep one family.
    FClient.SetConnectAttemptDelay(250);
    FClient.SetAddressFamily(FOptions.IPv4Only   ? TAddressFamily::IPv4Only
                             : FOptions.IPv6Only ? TAddressFamily::IPv6Only
                                                 : TAddressFamily::Any);
    FClient.SetProxy(FOptions.Proxy);
    if (FOptions.LimitRate > 0) {
        FClient.SetRateLimits({.Upload = FOptions.LimitRate, .Download = FOptions.LimitRate});
    }
    FClient.SetOnReceiveMessage(
        [this](TObject*, std::unique_ptr<TTCPServerMessage> Message) { OnMessage(std::move(Message)); });
    FClient.SetOnClientConnected([this](TObject*, TClient* Client) { Emit(ClientEvent(true, *Client)); });
    FClient.SetOnClientDisconnected([this](TObject*, TClient* Client) { Emit(ClientEvent(false, *Client)); });
    // Runs on the connection thread: it only records how far the actions have been written.
    FClient.SetOnCustomSend([this](TObject*, TTCPClient*, TTextEncoding, std::unique_ptr<TObject> Action) {
        if (auto* Marker = dynamic_cast<TFlushMarker*>(Action.get())) {
            FFlushedSequence.store(Marker->Sequence);
        }
    });
    const auto& Parameters = *FClient.Parameters();
    // An upload or download without any sign of life for this long has been dropped by the
    // connection thread's purge or by the server; waiting for it any longer is pointless.
    FStaleLimit = std::chrono::milliseconds(int64_t{Parameters.TransferDataInvalidInterval()} +
                                            Parameters.TransferDataPurgeInterval());
#ifdef _WIN32
    // No terminal mode on Windows: lines as they come, at a console and through pipes alike.
    FInput = std::make_unique<TInputReader>();
#else
    if (!FOptions.Json && ::isatty(STDOUT_FILENO)) {
        const char* NoColor = std::getenv("NO_COLOR");
        const char* Term = std::getenv("TERM");
        TTerminalSettings Settings;
        Settings.LineEditing = ::isatty(STDIN_FILENO) != 0;
        Settings.Color = !FOptions.NoColor && (NoColor == nullptr || *NoColor == '\0') &&
                         (Term == nullptr || std::string_view(Term) != "dumb");
        Settings.HistoryFile = FOptions.HistoryFile;
        FTerminal = std::make_unique<TTerminal>(std::move(Settings));
        FErrorsOnTerminal = ::isatty(STDERR_FILENO) != 0;
        ShowState("connecting", TTone::Warning);
    }
#endif
}

int TCliSession::Run() {
    FClient.Connect();
    for (;;) {
        if (FReading) {
            ReadInput();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(PollIntervalMs));
        }
        Poll();
        EmitStatsWhenDue();
        if (FTerminal) {
            if (GResized != 0) {
                GResized = 0;
                FTerminal->Resized();
            }
            FTerminal->Refresh();
        }
        if (FEnded) {
            return Finish(FExitCode);
        }
        if (GSignal != 0) {
            Error("stopped by signal " + std::to_string(static_cast<int>(GSignal)));
            return Leave(128 + static_cast<int>(GSignal));
        }
        // With reconnect on, the component takes up the end of every connection after the first
        // login (a failed attempt included) in its poll.
        const bool Reconnecting = FOptions.Reconnect && FEverConnected;
        if (!Reconnecting && FClient.TCPClientThread && FClient.TCPClientThread->Finished()) {
            // Everything the thread posted is queued by now; a termination notice among it
            // ends the run above. Without one, the connection attempt itself failed.
            Poll();
            if (FEnded) {
                return Finish(FExitCode);
            }
            if (FConnectError.empty() && FEverConnected) {
                Error("the connection ended");
                return Leave(ExitServerClosed);
            }
            Error(FConnectError.empty() ? "cannot connect to " + FOptions.Host + ":" + std::to_string(FOptions.Port)
                                        : "cannot connect: " + FConnectError);
            return Leave(ExitNoConnection);
        }
        if ((FQuit || FInputDone) && ReadyToLeave()) {
            return Leave(ExitOK);
        }
    }
}

void TCliSession::Emit(const nlohmann::json& Event) {
    if (FTerminal) {
        FTerminal->Print(EventText(Event), ToneOf(Event));
        return;
    }
    std::string Line = FOptions.Json ? EventJson(Event) : EventText(Event);
    Line += '\n';
    std::fwrite(Line.data(), 1, Line.size(), stdout);
    std::fflush(stdout);
}

void TCliSession::EmitStatsWhenDue() {
    if (FOptions.StatsSeconds <= 0) {
        return;
    }
    const auto Now = TClock::now();
    if (Now < FNextStats) {
        return;
    }
    Emit(StatsEvent(FClient.Stats()));
    const auto Period =
        std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(FOptions.StatsSeconds));
    FNextStats = std::max(FNextStats + Period, Now);
}

void TCliSession::Error(const std::string& Message, std::optional<int32_t> ID) {
    if (FOptions.Json) {
        Emit(ErrorEvent(Message, ID));
        return;
    }
    if (FTerminal && FErrorsOnTerminal) {
        FTerminal->Print("linkwell-cli: " + EventText(ErrorEvent(Message, ID)), TTone::Bad);
        return;
    }
    std::string Line = "linkwell-cli: " + EventText(ErrorEvent(Message, ID)) + "\n";
    std::fwrite(Line.data(), 1, Line.size(), stderr);
    std::fflush(stderr);
}

void TCliSession::Poll() {
    try {
        FClient.CheckIncomingMessages();
    } catch (const std::exception& E) {
        // A malformed client list from the server, for example; the rest waits for the next poll.
        Error(std::string("cannot handle a result: ") + E.what());
    }
}

void TCliSession::ReadInput() {
    char Buffer[65536];
#ifdef _WIN32
    const long Got = FInput->Read(Buffer, sizeof Buffer, PollIntervalMs);
    if (Got < 0) {
        return; // nothing yet
    }
#else
    pollfd Input{STDIN_FILENO, POLLIN, 0};
    int Ready = ::poll(&Input, 1, PollIntervalMs);
    if (Ready <= 0) {
        return; // nothing yet, or a signal
    }
    if (FTerminal && FTerminal->LineEditing()) {
        ReadEditedLine();
        return;
    }
    ssize_t Got = ::read(STDIN_FILENO, Buffer, sizeof Buffer);
    if (Got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
#endif
    if (Got <= 0) {
        if (!FPending.empty()) {
            Act(FPending);
            FPending.clear();
        }
        EndOfInput();
        return;
    }
    FPending.append(Buffer, static_cast<std::size_t>(Got));
    std::size_t Start = 0;
    for (std::size_t Lf = FPending.find('\n'); Lf != std::string::npos && FReading; Lf = FPending.find('\n', Start)) {
        Act(std::string_view(FPending).substr(Start, Lf - Start));
        Start = Lf + 1;
    }
    FPending.erase(0, Start);
    if (FPending.size() > MaxInputLine) {
        Error("input line longer than " + std::to_string(MaxInputLine) + " bytes ignored");
        FPending.clear();
        FSkippingLongLine = true;
    }
}

void TCliSession::ReadEditedLine() {
    std::string Line;
    switch (FTerminal->Read(Line)) {
    case TTerminal::TInput::None:
        return;
    case TTerminal::TInput::End:
        EndOfInput();
        return;
    case TTerminal::TInput::Line:
        Act(Line);
        return;
    }
}

void TCliSession::Act(std::string_view Line) {
    if (!FReading) {
        return;
    }
    if (FSkippingLongLine) {
        FSkippingLongLine = false; // the tail of an over-long line
        return;
    }
    if (Line.size() > MaxInputLine) {
        Error("input line longer than " + std::to_string(MaxInputLine) + " bytes ignored");
        return;
    }
    TAction Action = ParseAction(Line);
    switch (Action.Kind) {
    case TActionKind::None:
        return;
    case TActionKind::Invalid:
        Error(Action.Text);
        return;
    case TActionKind::Chat: {
        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = Action.Text;
        FClient.ActionMessageQueue->Add(std::move(Chat));
        return;
    }
    case TActionKind::Command: {
        auto Command = std::make_unique<TMessageCommand>();
        Command->ID = NewID();
        Command->Command = Action.Command;
        Command->Arguments = Action.Arguments;
        Emit(RequestEvent(Command->ID, Command->Command, Command->Arguments));
        FCommands.insert(Command->ID);
        FClient.ActionMessageQueue->Add(std::move(Command));
        return;
    }
    case TActionKind::Send:
        Send(Action);
        return;
    case TActionKind::Cancel: {
        auto Cancel = std::make_unique<TMessageTransferCancel>();
        Cancel->ID = Action.ID;
        FClient.ActionMessageQueue->Add(std::move(Cancel));
        // A transfer cancelled here ends without any further message.
        FUploads.erase(Action.ID);
        EndProgressLine(Action.ID);
        if (auto It = FDownloads.find(Action.ID); It != FDownloads.end()) {
            FCancelledDownloads[Action.ID] = It->second.Path;
            FDownloads.erase(It);
        }
        return;
    }
    case TActionKind::Pause:
    case TActionKind::Continue:
    case TActionKind::Limit:
        if (FUploads.count(Action.ID) == 0 && FDownloads.count(Action.ID) == 0) {
            Error("no transfer " + std::to_string(Action.ID) + " of this program is in flight", Action.ID);
            return;
        }
        if (Action.Kind == TActionKind::Limit) {
            LimitTransfer(Action);
            return;
        }
        {
            auto Pause = std::make_unique<TMessageTransferPause>();
            Pause->ID = Action.ID;
            Pause->Pause = Action.Kind == TActionKind::Pause;
            FClient.ActionMessageQueue->Add(std::move(Pause));
        }
        return; // shown when the connection (for a download: the server) confirms it
    case TActionKind::Quit:
        FQuit = true;
        FReading = false;
        RequestFlush();
        return;
    }
}

void TCliSession::LimitTransfer(const TAction& Action) {
    auto Limit = std::make_unique<TMessageTransferLimit>();
    Limit->ID = Action.ID;
    Limit->BytesPerSecond = Action.Rate;
    FClient.ActionMessageQueue->Add(std::move(Limit));
    for (auto* Transfers : {&FUploads, &FDownloads}) {
        if (auto It = Transfers->find(Action.ID); It != Transfers->end()) {
            It->second.Limit = Action.Rate;
        }
    }
}

void TCliSession::Send(const TAction& Action) {
    TFileIdentity Info;
    if (!IdentifyRegularFile(Action.Path, Info)) {
        // Checked first: the file message would create a missing file.
        Error("cannot send \"" + Action.Path + "\": not an existing regular file");
        return;
    }
    if (Info.Size == 0) {
        Error("cannot send \"" + Action.Path + "\": the file is empty");
        return;
    }
    // Announced under its own name only, never the local path.
    std::string Name = FileNameOf(Action.Path);
    // The name travels inside a protocol line between double quotes, which have no escape.
    if (std::any_of(Name.begin(), Name.end(), [](char C) {
            auto Byte = static_cast<unsigned char>(C);
            return C == '"' || Byte < 0x20 || Byte == 0x7F;
        })) {
        Error("cannot send \"" + Action.Path +
              "\": a name holding a double quote or a control character cannot be announced");
        return;
    }
    std::unique_ptr<TMessageBinaryFile> Upload;
    try {
        Upload = std::make_unique<TMessageBinaryFile>(Action.Path, false);
    } catch (const ELinkwellError& E) {
        Error("cannot send \"" + Action.Path + "\": " + E.what());
        return;
    }
    Upload->ID = NewID();
    Upload->FileName = Name;
    Upload->DataType = Action.DataType;
    Upload->TransferType = Action.Synchronous ? ttSynchronous : ttAsynchronous;
    Upload->RequireAgreement = Action.RequireAgreement ? raTrue : raFalse;
    Emit(UploadEvent(Upload->ID, Name, Upload->Data->Size(), Upload->DataType));
    TTransfer Transfer;
    Transfer.Name = Name;
    Transfer.LastSeen = TClock::now();
    Transfer.Size = Upload->Data->Size();
    Transfer.Source = Action.Path;
    Transfer.Identity = Info;
    FUploads[Upload->ID] = std::move(Transfer);
    FClient.ActionMessageQueue->Add(std::move(Upload));
}

void TCliSession::EndOfInput() {
    FInputDone = true;
    FReading = false;
    RequestFlush();
}

int32_t TCliSession::NewID() {
    for (;;) {
        auto ID = static_cast<int32_t>(-(RandomBelow(2147483646) + 1));
        if (FUsedIDs.insert(ID).second) {
            return ID;
        }
    }
}

void TCliSession::RequestFlush() {
    auto Marker = std::make_unique<TFlushMarker>();
    Marker->Sequence = ++FFlushRequested;
    FClient.ActionMessageQueue->Add(std::move(Marker));
}

bool TCliSession::ReadyToLeave() {
    const auto Now = TClock::now();
    const bool Flushed = FFlushedSequence.load() >= FFlushRequested;
    if (!Flushed) {
        // /quit does not wait for a connection that is not there, and neither does the end of
        // input while a lost connection is being tried again.
        if (!FQuit && FOptions.Reconnect && FEverConnected && !FConnected) {
            // With --resume, transfers a break cut carry on once the reconnect succeeds: the end
            // of input waits for them, each as long as it may show no sign of life.
            if (FOptions.Resume) {
                DropStale(FUploads, "upload", Now);
                DropStale(FDownloads, "download", Now);
                if (!FUploads.empty() || !FDownloads.empty()) {
                    return false;
                }
            }
            Error("input ended while reconnecting: what was queued since the connection was lost is not sent");
            return true;
        }
        return FQuit && !FConnected;
    }
    if (!FFlushedAt) {
        FFlushedAt = Now;
    }
    if (FQuit) {
        return true;
    }
    DropStale(FUploads, "upload", Now);
    DropStale(FDownloads, "download", Now);
    if (!FUploads.empty() || !FDownloads.empty()) {
        return false;
    }
    auto ReplyTimeout =
        std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(FOptions.ReplyTimeoutSeconds));
    return FCommands.empty() || Now - *FFlushedAt >= ReplyTimeout;
}

void TCliSession::DropStale(std::map<int32_t, TTransfer>& Transfers, const char* What, TClock::time_point Now) {
    for (auto It = Transfers.begin(); It != Transfers.end();) {
        // A paused transfer shows no sign of life by design: the connection keeps it alive.
        if (It->second.Paused || Now - It->second.LastSeen <= FStaleLimit) {
            ++It;
            continue;
        }
        Error(std::string(What) + " " + std::to_string(It->first) + " \"" + It->second.Name +
                  "\" given up: no progress for too long",
              It->first);
        if (!It->second.Path.empty()) {
            FCancelledDownloads[It->first] = It->second.Path;
        }
        EndProgressLine(It->first);
        It = Transfers.erase(It);
    }
}

int TCliSession::Leave(int Code) {
    FLeaving = true;
    FClient.Disconnect();
    Poll(); // what the ending thread posted
    return Finish(Code);
}

int TCliSession::Finish(int Code) {
    RemovePartialFiles();
    return Code;
}
} // namespace linkwell::cli
