// linkwell-cli: a command-line Linkwell client built on the client component. It connects and
// logs in, reads one action per line from standard input (chat, /cmd, /send, /cancel, /quit) and
// writes one line per result to standard output, readable or as JSON. One thread runs everything:
// it waits for input with poll() for a few milliseconds at a time and polls the component between
// waits, so results keep flowing while standard input is quiet.
//
// Exit status: 0 after /quit or the end of input, 1 for a usage error, 2 when the connection could
// not be made (the login included: the server did not follow its exchange), 3 when the server
// rejected the login, 4 when the connection ended after the login without this program ending it
// (the server closed it, or sent what the client cannot follow and the client dropped it). With
// --reconnect a connection lost after the login is tried again instead (status 3 when the server
// then rejects the login); the end of input still ends the program as without it.
//
// When standard output is a terminal (and --json is off), the output goes through TTerminal
// (Terminal.h): progress lines redrawn in place, a prompt with the connection's state, and an
// input line edited with libedit when standard input is a terminal too. Otherwise every line is
// written as it comes, as a script expects.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <openssl/crypto.h>

#include "cli/CliLogic.h"
#include "cli/Terminal.h"
#include "linkwell/component/Linkwell.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Random.h"

namespace {

using namespace linkwell;
using namespace linkwell::cli;
using TClock = std::chrono::steady_clock;

enum : int { ExitOK = 0, ExitUsage = 1, ExitNoConnection = 2, ExitLoginRejected = 3, ExitServerClosed = 4 };

// How long one wait for standard input lasts before the component is polled again.
constexpr int PollIntervalMs = 5;
// The longest input line taken; the server refuses longer lines anyway.
constexpr std::size_t MaxInputLine = 16384;

volatile std::sig_atomic_t GSignal = 0;
volatile std::sig_atomic_t GResized = 0;

extern "C" void OnStopSignal(int Signal) {
    GSignal = Signal;
}

extern "C" void OnResize(int) {
    GResized = 1;
}

struct TOptions {
    std::string Host = "127.0.0.1";
    uint32_t Port = 2013;
    std::string LoginName = "zelvar";
    std::string UserName = "zelvar";
    std::string Hash = "md5";
    bool TLS = false;
    std::string CAFile;
    // TLS trust (see the TLS block of the options).
    std::vector<std::string> Pins;
    bool PinOnly = false;
    std::string CertFile;
    std::string KeyFile;
    std::string ServerName;
    bool Log = false;
    bool Json = false;
    bool AcceptMemory = false;
    std::string SaveDir;
    double ReplyTimeoutSeconds = 5;
    bool Reconnect = false;
    double ReconnectMinSeconds = TLinkwellClient::DefaultReconnectMinDelay / 1000.0;
    double ReconnectMaxSeconds = TLinkwellClient::DefaultReconnectMaxDelay / 1000.0;
    double ConnectTimeoutSeconds = 0;
    double IdleTimeoutSeconds = 0;
    double CommandTimeoutSeconds = 0;
    double StatsSeconds = 0; // --stats: 0 for none
    // The route to the server: a proxy URL (its password is never printed) and a family.
    std::string ProxyUrl;
    TProxySettings Proxy; // read from ProxyUrl
    bool IPv4Only = false;
    bool IPv6Only = false;
    std::string HistoryFile;
    bool NoColor = false;
};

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

// Reads a password from a terminal on standard input without echoing it.
std::string PromptPassword() {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    termios Saved{};
    bool Restore = ::tcgetattr(STDIN_FILENO, &Saved) == 0;
    if (Restore) {
        termios Quiet = Saved;
        Quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    }
    std::string Password;
    char C = 0;
    while (::read(STDIN_FILENO, &C, 1) == 1 && C != '\n') {
        Password += C;
    }
    if (!Password.empty() && Password.back() == '\r') {
        Password.pop_back();
    }
    if (Restore) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Saved);
    }
    std::fputc('\n', stderr);
    return Password;
}

// One transfer this program started or accepted, followed until it ends.
struct TTransfer {
    std::string Name;            // the announced or offered name
    std::string Path;            // downloads saved to a file: that file; else empty
    TClock::time_point LastSeen; // the last sign of life (start, progress report)
    // For the terminal's progress line and summary:
    int64_t Size = 0;            // bytes in all
    double Seconds = 0;          // the time the last progress report gave
    std::string Source;          // uploads: the local file
    struct stat Identity {};     // uploads: the local file when it was queued
};

// The file of an upload still as it was when it was queued (same file, size and modification
// time), so that its digest now is the digest of what was sent.
bool Unchanged(const std::string& Path, const struct stat& Then) {
    struct stat Now {};
    return ::stat(Path.c_str(), &Now) == 0 && Now.st_dev == Then.st_dev && Now.st_ino == Then.st_ino &&
           Now.st_size == Then.st_size && Now.st_mtim.tv_sec == Then.st_mtim.tv_sec &&
           Now.st_mtim.tv_nsec == Then.st_mtim.tv_nsec;
}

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

class TCli {
public:
    TCli(TOptions Options, const std::string& Password) : FOptions(std::move(Options)) {
        FClient.SetHost(FOptions.Host);
        FClient.SetPort(FOptions.Port);
        FClient.SetLoginName(FOptions.LoginName);
        FClient.SetUserName(FOptions.UserName);
        FClient.SetPassWord(Password);
        FClient.SetLoginHashingMode(FOptions.Hash == "sha512" ? hmOpenSSL : hmMD5);
        FClient.SetSSLTLSUse(FOptions.TLS);
        FClient.SetSSLCAFile(FOptions.CAFile);
        FClient.SetSSLPinnedKeys(FOptions.Pins);
        FClient.SetSSLPinOnly(FOptions.PinOnly);
        FClient.SetSSLClientCertFile(FOptions.CertFile);
        FClient.SetSSLClientKeyFile(FOptions.KeyFile);
        FClient.SetSSLServerName(FOptions.ServerName);
        // Always on: the connection error arrives only as a log line. --log decides what is shown.
        FClient.SetLoggingOn(true);
        FClient.SetReconnect(FOptions.Reconnect);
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
    }

    int Run() {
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

private:
    void Emit(const nlohmann::json& Event) {
        if (FTerminal) {
            FTerminal->Print(EventText(Event), ToneOf(Event));
            return;
        }
        std::string Line = FOptions.Json ? EventJson(Event) : EventText(Event);
        Line += '\n';
        std::fwrite(Line.data(), 1, Line.size(), stdout);
        std::fflush(stdout);
    }

    // --stats: the component's figures every StatsSeconds, the first right after the start.
    void EmitStatsWhenDue() {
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

    // Errors are events in JSON mode and lines on standard error otherwise.
    void Error(const std::string& Message, std::optional<int32_t> ID = std::nullopt) {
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

    void Poll() {
        try {
            FClient.CheckIncomingMessages();
        } catch (const std::exception& E) {
            // A malformed client list from the server, for example; the rest waits for the next poll.
            Error(std::string("cannot handle a result: ") + E.what());
        }
    }

    // ---- results

    void OnMessage(std::unique_ptr<TTCPServerMessage> Message) {
        FEndWatch.Observe(*Message);
        if (auto* Log = dynamic_cast<TMessageLog*>(Message.get())) {
            static constexpr std::string_view ConnectError = "Error connecting to server: ";
            if (std::string_view(Log->Text).substr(0, ConnectError.size()) == ConnectError) {
                FConnectError = Log->Text.substr(ConnectError.size());
            }
            if (FOptions.Log) {
                Emit(*MessageEvent(*Log));
            }
            return;
        }
        if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(Message.get())) {
            Emit(*MessageEvent(*Offer));
            Message.release();
            AnswerOffer(std::unique_ptr<TMessageTransferRequest>(Offer));
            return;
        }
        if (auto* Binary = dynamic_cast<TMessageBinary*>(Message.get())) {
            Message.release();
            Received(std::unique_ptr<TMessageBinary>(Binary));
            return;
        }
        if (auto* Failed = dynamic_cast<TMessageTransferFailed*>(Message.get())) {
            TransferFailed(*Failed);
            return;
        }
        if (auto* Progress = dynamic_cast<TMessageProgress*>(Message.get())) {
            // Shown for this program's own transfers only: the documents the server pushes
            // unannounced (the client list above all) would only add noise.
            if (auto It = FUploads.find(Progress->ID); It != FUploads.end()) {
                ShowProgress(*Progress, It->second, true);
                It->second.LastSeen = TClock::now();
                if (Progress->Progress >= 100) {
                    UploadDone(Progress->ID, It->second);
                    FUploads.erase(It);
                }
            } else if (auto Down = FDownloads.find(Progress->ID); Down != FDownloads.end()) {
                ShowProgress(*Progress, Down->second, false);
                Down->second.LastSeen = TClock::now();
            }
            return;
        }
        if (auto* Command = dynamic_cast<TMessageCommand*>(Message.get())) {
            FCommands.erase(Command->ID);
        } else if (auto* Unanswered = dynamic_cast<TMessageCommandFailed*>(Message.get())) {
            FCommands.erase(Unanswered->ID); // no answer will come: not waited for at the end
        } else if (auto* Connected = dynamic_cast<TMessageConnected*>(Message.get())) {
            FConnected = Connected->Connected;
            FEverConnected = FEverConnected || Connected->Connected;
            ShowState(FConnected ? "connected" : "disconnected", FConnected ? TTone::Good : TTone::Bad);
        } else if (auto* Again = dynamic_cast<TMessageReconnecting*>(Message.get())) {
            ShowState("reconnecting in " + HumanDuration(Again->DelayMs / 1000.0) + " (#" +
                          std::to_string(Again->Attempt) + ")",
                      TTone::Warning);
        } else if (dynamic_cast<TMessageReconnectGaveUp*>(Message.get()) != nullptr) {
            ShowState("gave up reconnecting", TTone::Bad);
        } else if (dynamic_cast<TMessageTerminated*>(Message.get()) != nullptr) {
            ShowState("disconnected", TTone::Bad);
        }
        if (auto Event = MessageEvent(*Message)) {
            Emit(*Event);
        }
        if (dynamic_cast<TMessageTerminated*>(Message.get()) != nullptr && !FLeaving) {
            // The component has already ended its thread.
            FEnded = true;
            const TConnectionEnd End = FEndWatch.End();
            Error(TConnectionEndWatch::Text(End));
            switch (End) {
            case TConnectionEnd::LoginRejected:
                FExitCode = ExitLoginRejected;
                break;
            case TConnectionEnd::DroppedDuringLogin:
                FExitCode = ExitNoConnection;
                break;
            case TConnectionEnd::ClientDropped:
            case TConnectionEnd::ServerClosed:
                FExitCode = ExitServerClosed;
                break;
            }
        }
    }

    // A transfer that failed on this side ends as a cancelled one does: it is no longer waited
    // for, and a download's partial file is removed once the connection thread has let it go.
    void TransferFailed(TMessageTransferFailed& Failed) {
        EndProgressLine(Failed.ID);
        std::string Path;
        if (Failed.Upload) {
            FUploads.erase(Failed.ID);
        } else if (auto It = FDownloads.find(Failed.ID); It != FDownloads.end()) {
            Path = It->second.Path;
            FDownloads.erase(It);
        } else if (auto Cancelled = FCancelledDownloads.find(Failed.ID); Cancelled != FCancelledDownloads.end()) {
            Path = Cancelled->second;
            FCancelledDownloads.erase(Cancelled);
        }
        Error(TransferFailedText(Failed), Failed.ID);
        Failed.Binary.reset(); // closes the file
        if (!Path.empty()) {
            RemovePartial(Path);
        }
    }

    void AnswerOffer(std::unique_ptr<TMessageTransferRequest> Offer) {
        if ((!FOptions.AcceptMemory && FOptions.SaveDir.empty()) || FQuit || FInputDone) {
            return; // left unanswered
        }
        const int32_t ID = Offer->ID;
        if (Offer->DataType == ClientListDataType) {
            Refuse(ID, "data type " + std::to_string(ClientListDataType) + " is reserved for the server's client list");
            return;
        }
        TTransfer Download;
        Download.Name = Offer->FileName;
        Download.LastSeen = TClock::now();
        Download.Size = Offer->TotalSize;
        if (!FOptions.SaveDir.empty()) {
            TSaveTarget Target = SaveTarget(FOptions.SaveDir, Offer->FileName);
            if (Target.Error.empty()) {
                Target.Error = CreateNewFile(Target.Path);
            }
            if (!Target.Error.empty()) {
                Refuse(ID, Target.Error);
                return;
            }
            // The file was just created, empty, by this program; Resume opens it for writing
            // instead of read-only.
            Offer->SaveToFile = true;
            Offer->SaveToFileName = Target.Path;
            Offer->Resume = true;
            Download.Path = Target.Path;
        }
        Offer->Accept = true;
        FDownloads[ID] = std::move(Download);
        FClient.ActionMessageQueue->Add(std::move(Offer));
    }

    // Declines an offer: says why and cancels it, so the server does not keep it waiting.
    void Refuse(int32_t ID, const std::string& Why) {
        Error("offer " + std::to_string(ID) + " refused: " + Why, ID);
        auto Cancel = std::make_unique<TMessageTransferCancel>();
        Cancel->ID = ID;
        FClient.ActionMessageQueue->Add(std::move(Cancel));
    }

    void Received(std::unique_ptr<TMessageBinary> Binary) {
        const int32_t ID = Binary->ID;
        TBinaryFacts Facts;
        EndProgressLine(ID);
        if (FUploads.erase(ID) != 0) {
            // One of ours, handed back because the server cancelled it.
            Facts.OwnUpload = true;
            Emit(*MessageEvent(*Binary, Facts));
            return;
        }
        std::string Path;
        double Seconds = 0;
        if (auto It = FDownloads.find(ID); It != FDownloads.end()) {
            Path = It->second.Path;
            Seconds = It->second.Seconds;
            FDownloads.erase(It);
        } else if (auto Cancelled = FCancelledDownloads.find(ID); Cancelled != FCancelledDownloads.end()) {
            // Completed before our cancel reached the connection thread.
            Path = Cancelled->second;
            FCancelledDownloads.erase(Cancelled);
        }
        const bool Complete = Binary->Data && Binary->Data->Size() == Binary->TotalSize;
        if (auto* File = dynamic_cast<TMessageBinaryFile*>(Binary.get()); File != nullptr && Complete) {
            Facts.SavedTo = File->LocalFileName;
        }
        if (FTerminal && Complete && Binary->Data) {
            // A completed download leaves one summary line at a terminal.
            FTerminal->Print(SummaryLine(false, PrintableText(Binary->FileName), Binary->TotalSize, Seconds,
                                         Sha256Hex(*Binary->Data), PrintableText(Facts.SavedTo.value_or(""))));
        } else {
            Emit(*MessageEvent(*Binary, Facts));
        }
        Binary.reset(); // closes the file
        if (!Complete && !Path.empty()) {
            RemovePartial(Path);
        }
    }

    // ---- the terminal

    // A transfer that ended, whichever way: its progress line goes.
    void EndProgressLine(int32_t ID) {
        if (FTerminal) {
            FTerminal->Finish(ID);
        }
    }

    void ShowState(const std::string& State, TTone Tone) {
        if (FTerminal) {
            FTerminal->SetStatus(FOptions.UserName + "@" + FOptions.Host + ":" + std::to_string(FOptions.Port) + " " +
                                     State,
                                 Tone);
        }
    }

    // At a terminal the transfer's line is redrawn in place; elsewhere each report is a line.
    void ShowProgress(const TMessageProgress& Progress, TTransfer& Transfer, bool Upload) {
        Transfer.Seconds = static_cast<double>(SpanToMilliseconds(Progress.ElapsedTime)) / 1000.0;
        if (!FTerminal) {
            Emit(*MessageEvent(Progress));
            return;
        }
        TTransferView View;
        View.Upload = Upload;
        View.Name = PrintableText(Transfer.Name);
        View.Total = Transfer.Size;
        View.Percent = Progress.Progress;
        View.Done = Transfer.Size * std::clamp(Progress.Progress, 0, 100) / 100;
        View.Rate = Progress.TransferRate;
        View.Remaining = static_cast<double>(SpanToMilliseconds(Progress.RemainingTime)) / 1000.0;
        FTerminal->ShowTransfer(Progress.ID, std::move(View));
    }

    // An upload's last progress report: at a terminal its line gives way to a summary, with the
    // digest of the file when it is still the file that was queued.
    void UploadDone(int32_t ID, const TTransfer& Upload) {
        if (!FTerminal) {
            return;
        }
        EndProgressLine(ID);
        std::string Digest;
        if (Unchanged(Upload.Source, Upload.Identity)) {
            try {
                TFileStream File(Upload.Source, TFileOpenMode::OpenReadOnly);
                Digest = Sha256Hex(File);
            } catch (const std::exception&) {
                Digest.clear();
            }
        }
        std::string Line = SummaryLine(true, PrintableText(Upload.Name), Upload.Size, Upload.Seconds, Digest);
        if (Digest.empty()) {
            Line += " (the file changed since it was queued: no digest)";
        }
        FTerminal->Print(Line);
    }

    void RemovePartial(const std::string& Path) {
        if (::unlink(Path.c_str()) == 0) {
            Error("removed the incomplete file \"" + Path + "\"");
        }
    }

    // Files of downloads that never completed, once the connection thread has let them go.
    void RemovePartialFiles() {
        for (auto& [ID, Download] : FDownloads) {
            if (!Download.Path.empty()) {
                RemovePartial(Download.Path);
            }
        }
        for (auto& [ID, Path] : FCancelledDownloads) {
            if (!Path.empty()) {
                RemovePartial(Path);
            }
        }
        FDownloads.clear();
        FCancelledDownloads.clear();
    }

    // ---- input

    void ReadInput() {
        pollfd Input{STDIN_FILENO, POLLIN, 0};
        int Ready = ::poll(&Input, 1, PollIntervalMs);
        if (Ready <= 0) {
            return; // nothing yet, or a signal
        }
        if (FTerminal && FTerminal->LineEditing()) {
            ReadEditedLine();
            return;
        }
        char Buffer[65536];
        ssize_t Got = ::read(STDIN_FILENO, Buffer, sizeof Buffer);
        if (Got < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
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
        for (std::size_t Lf = FPending.find('\n'); Lf != std::string::npos && FReading;
             Lf = FPending.find('\n', Start)) {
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

    // One key (or key sequence) from the line editor; a line once Enter is pressed.
    void ReadEditedLine() {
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

    void Act(std::string_view Line) {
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
        case TActionKind::Quit:
            FQuit = true;
            FReading = false;
            RequestFlush();
            return;
        }
    }

    void Send(const TAction& Action) {
        namespace fs = std::filesystem;
        struct stat Info {};
        if (::stat(Action.Path.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode)) {
            // Checked first: the file message would create a missing file.
            Error("cannot send \"" + Action.Path + "\": not an existing regular file");
            return;
        }
        if (Info.st_size == 0) {
            Error("cannot send \"" + Action.Path + "\": the file is empty");
            return;
        }
        // Announced under its own name only, never the local path.
        std::string Name = fs::path(Action.Path).filename().string();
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

    void EndOfInput() {
        FInputDone = true;
        FReading = false;
        RequestFlush();
    }

    // Transfer and command IDs made here are negative, like those the library makes, and unique
    // among this program's own.
    int32_t NewID() {
        for (;;) {
            auto ID = static_cast<int32_t>(-(RandomBelow(2147483646) + 1));
            if (FUsedIDs.insert(ID).second) {
                return ID;
            }
        }
    }

    void RequestFlush() {
        auto Marker = std::make_unique<TFlushMarker>();
        Marker->Sequence = ++FFlushRequested;
        FClient.ActionMessageQueue->Add(std::move(Marker));
    }

    // ---- leaving

    bool ReadyToLeave() {
        const auto Now = TClock::now();
        const bool Flushed = FFlushedSequence.load() >= FFlushRequested;
        if (!Flushed) {
            // /quit does not wait for a connection that is not there, and neither does the end of
            // input while a lost connection is being tried again.
            if (!FQuit && FOptions.Reconnect && FEverConnected && !FConnected) {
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

    void DropStale(std::map<int32_t, TTransfer>& Transfers, const char* What, TClock::time_point Now) {
        for (auto It = Transfers.begin(); It != Transfers.end();) {
            if (Now - It->second.LastSeen <= FStaleLimit) {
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

    int Leave(int Code) {
        FLeaving = true;
        FClient.Disconnect();
        Poll(); // what the ending thread posted
        return Finish(Code);
    }

    int Finish(int Code) {
        RemovePartialFiles();
        return Code;
    }

    TOptions FOptions;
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

} // namespace

int main(int argc, char** argv) {
    TOptions Options;
    CLI::App App{"Linkwell command-line client. Reads one action per line from standard input: a chat line, "
                 "/cmd NAME [ARGS], /send [--type N] [--sync] [--no-agree] PATH, /cancel ID or /quit. The password "
                 "comes from LINKWELL_PASSWORD, else from a prompt when standard input is a terminal, else it is "
                 "empty.",
                 "linkwell-cli"};
    App.add_option("--host", Options.Host, "Server address")->capture_default_str();
    App.add_option("--port", Options.Port, "Server TCP port")->check(CLI::Range(1, 65535))->capture_default_str();
    App.add_option("--login", Options.LoginName, "Login name")->capture_default_str();
    App.add_option("--user", Options.UserName, "User name shown to the others")->capture_default_str();
    App.add_option("--hash", Options.Hash, "Digest of the login answer")
        ->check(CLI::IsMember({"md5", "sha512"}))
        ->capture_default_str();
    auto* TLS = App.add_flag("--tls", Options.TLS, "Connect over TLS (the server's certificate is verified)");
    App.add_option("--ca", Options.CAFile, "PEM file of CA certificates to trust beside the system's")
        ->check(CLI::ExistingFile)
        ->needs(TLS);
    // TLS trust: pinned keys, a client certificate, the expected server name.
    auto* Pin = App.add_option("--pin", Options.Pins,
                               "sha256/BASE64 digest of the server's public key it must carry (repeatable)")
                    ->check(CLI::Validator(
                        [](std::string& Value) {
                            return linkwell::cli::LooksLikePin(Value) ? std::string()
                                                                       : "expected sha256/BASE64, not " + Value;
                        },
                        "sha256/BASE64"))
                    ->needs(TLS);
    App.add_flag("--pin-only", Options.PinOnly,
                 "Trust a server whose key matches a --pin even when its certificate does not verify")
        ->needs(Pin);
    auto* Cert = App.add_option("--cert", Options.CertFile, "PEM client certificate for servers that require one")
                     ->check(CLI::ExistingFile)
                     ->needs(TLS);
    auto* Key = App.add_option("--key", Options.KeyFile,
                               "Unencrypted PEM key of --cert (mode 600: not accessible by group or others)")
                    ->needs(Cert);
    Cert->needs(Key);
    App.add_option("--server-name", Options.ServerName,
                   "Name the server's certificate must carry (and sent as SNI), when it differs from --host")
        ->needs(TLS);
    App.add_flag("--log", Options.Log, "Show the library's log lines");
    auto* Json = App.add_flag("--json", Options.Json, "One JSON object per line");
    App.add_option("--stats", Options.StatsSeconds,
                   "Every SECONDS, a stats event with the connection's figures (bytes, lines, transfers, "
                   "reconnects, the incoming queue, time since the server's last byte)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.001, 86400.0))
        ->needs(Json);
    auto* Memory = App.add_flag("--accept-memory", Options.AcceptMemory, "Accept every offer into memory");
    auto* SaveDir = App.add_option("--save-dir", Options.SaveDir,
                                   "Accept every offer into a new file in DIR, named after the offered name's last "
                                   "component (existing files are never overwritten)")
                        ->check(CLI::ExistingDirectory);
    Memory->excludes(SaveDir);
    App.add_flag("--reconnect", Options.Reconnect,
                 "Connect again after a connection that had logged in is lost (not after a rejected login)");
    App.add_option("--reconnect-min", Options.ReconnectMinSeconds, "Seconds before the first reconnect attempt")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--reconnect-max", Options.ReconnectMaxSeconds, "Most seconds between reconnect attempts")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--connect-timeout", Options.ConnectTimeoutSeconds,
                   "Seconds each of the TCP connect (with a proxy's handshake), the TLS handshake and the login may take "
                   "(0: no limit)")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--idle-timeout", Options.IdleTimeoutSeconds,
                   "Drop the connection after this many seconds without a byte from the server (0: never); "
                   "use a few times the server's keep-alive period")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--command-timeout", Options.CommandTimeoutSeconds,
                   "Seconds a command may wait for its answer before a command_timeout (0: no limit)")
        ->check(CLI::Range(0.0, 4294967.0))
        ->capture_default_str();
    App.add_option("--proxy", Options.ProxyUrl,
                   "Reach the server through a proxy: http://[USER:PASS@]HOST:PORT (CONNECT) or "
                   "socks5://[USER:PASS@]HOST:PORT (the server's name is resolved by the proxy)");
    auto* Only4 = App.add_flag("-4", Options.IPv4Only, "Connect over IPv4 addresses only");
    App.add_flag("-6", Options.IPv6Only, "Connect over IPv6 addresses only")->excludes(Only4);
    App.add_option("--history", Options.HistoryFile,
                   "At a terminal, keep the input history in FILE across runs (a line typed with a blank first is "
                   "never kept)")
        ->type_name("FILE");
    App.add_flag("--no-color", Options.NoColor, "At a terminal, no colours (also when NO_COLOR is set)");
    App.add_option("--reply-timeout", Options.ReplyTimeoutSeconds,
                   "At the end of input, how many seconds to wait at most for answers to the commands sent")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    try {
        App.parse(argc, argv);
    } catch (const CLI::ParseError& Error) {
        return App.exit(Error) == 0 ? ExitOK : ExitUsage;
    }
    if (!Options.KeyFile.empty()) {
        const std::string Problem = linkwell::cli::PrivateKeyFileProblem(Options.KeyFile);
        if (!Problem.empty()) {
            std::fprintf(stderr, "linkwell-cli: --key: %s\n", Problem.c_str());
            return ExitUsage;
        }
    }
    if (!Options.ProxyUrl.empty()) {
        // The message says what is wrong with the URL without repeating it (it may hold a password).
        std::string Error;
        const std::optional<TProxySettings> Proxy = ParseProxyUrl(Options.ProxyUrl, &Error);
        if (!Proxy) {
            std::fprintf(stderr, "linkwell-cli: --proxy: %s\n", Error.c_str());
            return ExitUsage;
        }
        Options.Proxy = *Proxy;
    }
    if (!Options.SaveDir.empty()) {
        std::error_code Error;
        Options.SaveDir = std::filesystem::canonical(Options.SaveDir, Error).string();
        if (Error) {
            std::fprintf(stderr, "linkwell-cli: --save-dir: %s\n", Error.message().c_str());
            return ExitUsage;
        }
    }

    // Without SA_RESTART a signal also ends a wait for input (the password prompt included, which
    // then restores the terminal's echo before the program leaves).
    struct sigaction Action {};
    Action.sa_handler = OnStopSignal;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
    struct sigaction Resize {};
    Resize.sa_handler = OnResize;
    sigemptyset(&Resize.sa_mask);
    sigaction(SIGWINCH, &Resize, nullptr);

    std::string Password;
    if (const char* FromEnvironment = std::getenv("LINKWELL_PASSWORD")) {
        Password = FromEnvironment;
    } else if (::isatty(STDIN_FILENO)) {
        Password = PromptPassword();
        if (GSignal != 0) {
            return 128 + static_cast<int>(GSignal);
        }
    }

    try {
        TCli Cli(std::move(Options), Password);
        OPENSSL_cleanse(Password.data(), Password.size());
        return Cli.Run();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "linkwell-cli: %s\n", E.what());
        return ExitNoConnection;
    }
}
