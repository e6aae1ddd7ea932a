#include "cli/CliLogic.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>

#include "cli/CliConsole.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#endif

#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Guid.h"

namespace linkwell::cli {

namespace {

bool IsBlank(char C) {
    return C == ' ' || C == '\t';
}

std::string_view SkipBlanks(std::string_view Text) {
    while (!Text.empty() && IsBlank(Text.front())) {
        Text.remove_prefix(1);
    }
    return Text;
}

std::string_view TrimRight(std::string_view Text) {
    while (!Text.empty() && IsBlank(Text.back())) {
        Text.remove_suffix(1);
    }
    return Text;
}

// Cuts the next blank-separated word off the front of Text.
std::string_view NextWord(std::string_view& Text) {
    Text = SkipBlanks(Text);
    std::size_t End = 0;
    while (End < Text.size() && !IsBlank(Text[End])) {
        ++End;
    }
    std::string_view Word = Text.substr(0, End);
    Text.remove_prefix(End);
    return Word;
}

bool ParseInt32(std::string_view Text, int32_t& Value) {
    if (Text.empty()) {
        return false;
    }
    auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return Error == std::errc() && End == Text.data() + Text.size();
}

TAction Invalid(std::string Why) {
    TAction Action;
    Action.Kind = TActionKind::Invalid;
    Action.Text = std::move(Why);
    return Action;
}

TAction ParseCommand(std::string_view Rest) {
    std::string_view Name = NextWord(Rest);
    if (Name.empty()) {
        return Invalid("/cmd needs a command name: /cmd NAME [ARGS]");
    }
    TAction Action;
    Action.Kind = TActionKind::Command;
    Action.Command = std::string(Name);
    // The arguments are the rest of the line after the name and one separator, as the receiving
    // side cuts them.
    if (!Rest.empty()) {
        Rest.remove_prefix(1);
    }
    Action.Arguments = std::string(Rest);
    return Action;
}

TAction ParseSend(std::string_view Rest) {
    TAction Action;
    Action.Kind = TActionKind::Send;
    for (;;) {
        Rest = SkipBlanks(Rest);
        std::string_view Probe = Rest;
        std::string_view Word = NextWord(Probe);
        if (Word == "--") {
            Rest = SkipBlanks(Probe);
            break;
        }
        if (Word.substr(0, 2) != "--") {
            break;
        }
        if (Word == "--sync") {
            Action.Synchronous = true;
        } else if (Word == "--no-agree") {
            Action.RequireAgreement = false;
        } else if (Word == "--type") {
            std::string_view Number = NextWord(Probe);
            if (!ParseInt32(Number, Action.DataType)) {
                return Invalid("/send --type needs a whole number, not \"" + std::string(Number) + "\"");
            }
            if (Action.DataType == ClientListDataType) {
                return Invalid("/send --type " + std::to_string(ClientListDataType) +
                               " is reserved for the server's client list");
            }
        } else {
            return Invalid("unknown /send option \"" + std::string(Word) +
                           "\" (options: --type N, --sync, --no-agree; \"--\" ends them)");
        }
        Rest = Probe;
    }
    if (Rest.empty()) {
        return Invalid("/send needs a file: /send [--type N] [--sync] [--no-agree] PATH");
    }
    Action.Path = std::string(Rest);
    return Action;
}

TAction ParseCancel(std::string_view Rest) {
    std::string_view Number = NextWord(Rest);
    TAction Action;
    Action.Kind = TActionKind::Cancel;
    if (!ParseInt32(Number, Action.ID) || Action.ID == 0 || !SkipBlanks(Rest).empty()) {
        return Invalid("/cancel needs one transfer ID (a non-zero whole number): /cancel ID");
    }
    return Action;
}

// "/pause ID", "/continue ID", "/limit ID RATE".
TAction ParseTransferAction(TActionKind Kind, std::string_view Verb, std::string_view Rest) {
    const bool WithRate = Kind == TActionKind::Limit;
    const std::string Usage = std::string(Verb) + (WithRate ? " ID RATE" : " ID");
    TAction Action;
    Action.Kind = Kind;
    std::string_view Number = NextWord(Rest);
    if (!ParseInt32(Number, Action.ID) || Action.ID == 0) {
        return Invalid(std::string(Verb) + " needs one transfer ID (a non-zero whole number): " + Usage);
    }
    if (WithRate) {
        std::string_view RateText = NextWord(Rest);
        std::optional<int64_t> Rate = ParseRate(RateText);
        if (!Rate) {
            return Invalid(std::string(Verb) +
                           " needs a rate in bytes per second such as 65536, 500K or 5M (0 lifts "
                           "the limit), not \"" +
                           std::string(RateText) + "\": " + Usage);
        }
        Action.Rate = *Rate;
    }
    if (!SkipBlanks(Rest).empty()) {
        return Invalid(std::string(Verb) + " takes nothing after " + (WithRate ? "the rate" : "the ID") + ": " + Usage);
    }
    return Action;
}

bool HasControlCharacter(std::string_view Text) {
    for (char C : Text) {
        auto Byte = static_cast<unsigned char>(C);
        if (Byte < 0x20 || Byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// The length in bytes of the character at the front of Text when it is one that must not reach
// the terminal as it is: a C0 control or DEL (one byte), a C1 control such as NEL U+0085 (two
// bytes), or the line and paragraph separators U+2028 and U+2029 (three bytes); else 0.
std::size_t UnprintableLength(std::string_view Text) {
    auto Byte = [&](std::size_t I) { return static_cast<unsigned char>(Text[I]); };
    if (Byte(0) < 0x20 || Byte(0) == 0x7F) {
        return 1;
    }
    if (Text.size() >= 2 && Byte(0) == 0xC2 && Byte(1) >= 0x80 && Byte(1) <= 0x9F) {
        return 2;
    }
    if (Text.size() >= 3 && Byte(0) == 0xE2 && Byte(1) == 0x80 && (Byte(2) == 0xA8 || Byte(2) == 0xA9)) {
        return 3;
    }
    return 0;
}

// Each such character becomes one "?", so that text from a peer can neither drive the terminal
// nor start a line of its own.
std::string Printable(const std::string& Text) {
    std::string Result;
    Result.reserve(Text.size());
    std::string_view Rest = Text;
    while (!Rest.empty()) {
        if (std::size_t Length = UnprintableLength(Rest); Length > 0) {
            Result += '?';
            Rest.remove_prefix(Length);
        } else {
            Result += Rest.front();
            Rest.remove_prefix(1);
        }
    }
    return Result;
}

std::string Str(const nlohmann::json& Event, const char* Key) {
    auto It = Event.find(Key);
    if (It == Event.end() || It->is_null()) {
        return {};
    }
    if (It->is_string()) {
        return It->get<std::string>();
    }
    return It->dump();
}

#ifdef _WIN32
// A SHA-256 digest from the system (CNG).
struct TDigestContext {
    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    BCRYPT_HASH_HANDLE Context = nullptr;
    TDigestContext() {
        if (::BCryptOpenAlgorithmProvider(&Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
            ::BCryptCreateHash(Algorithm, &Context, nullptr, 0, nullptr, 0, 0) < 0)
            Context = nullptr;
    }
    ~TDigestContext() {
        if (Context != nullptr)
            ::BCryptDestroyHash(Context);
        if (Algorithm != nullptr)
            ::BCryptCloseAlgorithmProvider(Algorithm, 0);
    }
    bool Update(const unsigned char* Data, std::size_t Count) {
        return ::BCryptHashData(Context, const_cast<PUCHAR>(Data), static_cast<ULONG>(Count), 0) >= 0;
    }
    bool Final(unsigned char* Result, unsigned int& Length) {
        Length = 32;
        return ::BCryptFinishHash(Context, Result, Length, 0) >= 0;
    }
};
constexpr std::size_t MaxDigestSize = 32;

// A name Windows would take for something else than a plain file in the folder: a device (CON,
// NUL, COM1, ...), a stream of another file (a colon), or one it would change (a trailing dot or
// space), or a character no Windows name may hold.
bool ReservedOnWindows(const std::string& Name) {
    if (Name.find_first_of("<>:\"|?*") != std::string::npos || Name.back() == '.' || Name.back() == ' ')
        return true;
    std::string Stem = Name.substr(0, Name.find('.'));
    for (char& C : Stem)
        C = static_cast<char>(C >= 'a' && C <= 'z' ? C - 'a' + 'A' : C);
    while (!Stem.empty() && Stem.back() == ' ')
        Stem.pop_back();
    static const char* const Devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* Device : Devices)
        if (Stem == Device)
            return true;
    if (!Stem.starts_with("COM") && !Stem.starts_with("LPT"))
        return false;
    // COM0 to COM9 and LPT0 to LPT9, and with the superscript digits one, two and three (U+00B9,
    // U+00B2, U+00B3 in UTF-8), which Windows takes for the same ports.
    const std::string_view Port = std::string_view(Stem).substr(3);
    return (Port.size() == 1 && Port[0] >= '0' && Port[0] <= '9') || Port == "\xC2\xB9" || Port == "\xC2\xB2" ||
           Port == "\xC2\xB3";
}
#else
struct TDigestContext {
    EVP_MD_CTX* Context = EVP_MD_CTX_new();
    ~TDigestContext() { EVP_MD_CTX_free(Context); }
    bool Update(const unsigned char* Data, std::size_t Count) { return EVP_DigestUpdate(Context, Data, Count) == 1; }
    bool Final(unsigned char* Result, unsigned int& Length) {
        return EVP_DigestFinal_ex(Context, Result, &Length) == 1;
    }
};
constexpr std::size_t MaxDigestSize = EVP_MAX_MD_SIZE;
#endif

} // namespace

TAction ParseAction(std::string_view Line) {
    if (!Line.empty() && Line.back() == '\r') {
        Line.remove_suffix(1);
    }
    if (Line.empty()) {
        return {};
    }
    if (Line.front() != '/' || Line.substr(0, 2) == "//") {
        TAction Action;
        Action.Kind = TActionKind::Chat;
        Action.Text = std::string(Line.front() == '/' ? Line.substr(1) : Line);
        return Action;
    }
    std::string_view Rest = Line;
    std::string_view Verb = NextWord(Rest);
    if (Verb == "/cmd") {
        return ParseCommand(Rest);
    }
    if (Verb == "/send") {
        return ParseSend(Rest);
    }
    if (Verb == "/cancel") {
        return ParseCancel(Rest);
    }
    if (Verb == "/pause") {
        return ParseTransferAction(TActionKind::Pause, Verb, Rest);
    }
    if (Verb == "/continue") {
        return ParseTransferAction(TActionKind::Continue, Verb, Rest);
    }
    if (Verb == "/limit") {
        return ParseTransferAction(TActionKind::Limit, Verb, Rest);
    }
    if (Verb == "/quit") {
        if (!TrimRight(Rest).empty()) {
            return Invalid("/quit takes no arguments");
        }
        TAction Action;
        Action.Kind = TActionKind::Quit;
        return Action;
    }
    return Invalid("unknown action \"" + std::string(Verb) +
                   "\" (actions: /cmd, /send, /cancel, /pause, /continue, /limit, /quit; start a chat line that begins "
                   "with / with //)");
}

std::optional<int64_t> ParseRate(std::string_view Text) {
    int64_t Unit = 1;
    if (!Text.empty()) {
        switch (Text.back()) {
        case 'K':
        case 'k':
            Unit = int64_t{1} << 10;
            break;
        case 'M':
        case 'm':
            Unit = int64_t{1} << 20;
            break;
        case 'G':
        case 'g':
            Unit = int64_t{1} << 30;
            break;
        default:
            break;
        }
        if (Unit != 1) {
            Text.remove_suffix(1);
        }
    }
    if (Text.empty() || Text.size() > 19) {
        return std::nullopt;
    }
    int64_t Value = 0;
    for (char C : Text) {
        if (C < '0' || C > '9') {
            return std::nullopt;
        }
        const int Digit = C - '0';
        if (Value > (INT64_MAX - Digit) / 10) {
            return std::nullopt;
        }
        Value = Value * 10 + Digit;
    }
    if (Value > INT64_MAX / Unit) {
        return std::nullopt;
    }
    return Value * Unit;
}

nlohmann::json PauseEvent(int32_t ID, bool Paused, bool Upload) {
    return nlohmann::json{
        {"event", Paused ? "paused" : "continued"}, {"id", ID}, {"direction", Upload ? "upload" : "download"}};
}

std::string LastPathComponent(std::string_view Name) {
    std::size_t Cut = Name.find_last_of("/\\");
    return std::string(Cut == std::string_view::npos ? Name : Name.substr(Cut + 1));
}

TSaveTarget SaveTarget(const std::string& Dir, std::string_view OfferedName) {
    TSaveTarget Target;
    std::string Name = LastPathComponent(OfferedName);
    std::string Quoted = "\"" + Printable(std::string(OfferedName)) + "\"";
    if (Name.empty()) {
        Target.Error = "the offered name " + Quoted + " has no file name to save under";
    } else if (Name == "." || Name == "..") {
        Target.Error = "the offered name " + Quoted + " would leave the save directory";
    } else if (HasControlCharacter(Name)) {
        Target.Error = "the offered name " + Quoted + " holds control characters";
    } else if (Name.size() > 255) {
        Target.Error = "the offered name " + Quoted + " is longer than a file name may be";
    }
#ifdef _WIN32
    else if (ReservedOnWindows(Name)) {
        Target.Error = "the offered name " + Quoted + " is not a plain file name on Windows";
    }
#endif
    if (!Target.Error.empty()) {
        return Target;
    }
    std::string Base = Dir;
    while (Base.size() > 1 && Base.back() == '/') {
        Base.pop_back();
    }
    Target.Path = Base == "/" ? "/" + Name : Base + "/" + Name;
    // Belt and braces: the file lies directly in Dir, whatever the name held.
    namespace fs = std::filesystem;
    const auto AsPath = [](const std::string& Text) { return fs::path(std::u8string(Text.begin(), Text.end())); };
    if (AsPath(Target.Path).lexically_normal().parent_path() != AsPath(Base).lexically_normal()) {
        Target.Error = "the offered name " + Quoted + " would leave the save directory";
        Target.Path.clear();
    }
    return Target;
}

std::string CreateNewFile(const std::string& Path) {
#ifdef _WIN32
    // CREATE_NEW fails on any existing name; a reparse point (a link) is opened as itself, never
    // followed.
    const HANDLE Handle = ::CreateFileW(WideText(Path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) {
        const DWORD Error = ::GetLastError();
        if (Error == ERROR_FILE_EXISTS || Error == ERROR_ALREADY_EXISTS) {
            return "\"" + Printable(Path) + "\" already exists; it is not overwritten";
        }
        return "cannot create \"" + Printable(Path) + "\": Windows error " + std::to_string(Error);
    }
    ::CloseHandle(Handle);
    return {};
#else
    // O_EXCL with O_CREAT fails on any existing name, a symbolic link included (dangling or not),
    // so nothing is overwritten and no link is followed.
    int Handle = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (Handle < 0) {
        int Error = errno;
        if (Error == EEXIST) {
            return "\"" + Printable(Path) + "\" already exists; it is not overwritten";
        }
        return "cannot create \"" + Printable(Path) + "\": " + std::strerror(Error);
    }
    ::close(Handle);
    return {};
#endif
}

std::string Sha256Hex(TStream& Stream) {
    TDigestContext Digest;
#ifdef _WIN32
    if (Digest.Context == nullptr) {
#else
    if (Digest.Context == nullptr || EVP_DigestInit_ex(Digest.Context, EVP_sha256(), nullptr) != 1) {
#endif
        throw ELinkwellError("SHA-256 digest unavailable");
    }
    int64_t Saved = Stream.Position();
    Stream.Seek(0);
    std::vector<unsigned char> Buffer(1048576);
    for (;;) {
        std::size_t Got = Stream.Read(Buffer.data(), Buffer.size());
        if (Got == 0) {
            break;
        }
        if (!Digest.Update(Buffer.data(), Got)) {
            Stream.Seek(Saved);
            throw ELinkwellError("SHA-256 digest failed");
        }
    }
    Stream.Seek(Saved);
    unsigned char Result[MaxDigestSize];
    unsigned int Length = 0;
    if (!Digest.Final(Result, Length)) {
        throw ELinkwellError("SHA-256 digest failed");
    }
    static const char Hex[] = "0123456789abcdef";
    std::string Text;
    for (unsigned int I = 0; I < Length; ++I) {
        Text += Hex[Result[I] >> 4];
        Text += Hex[Result[I] & 0x0F];
    }
    return Text;
}

int64_t SpanToMilliseconds(TDateTime Span) {
    return std::llround(Span * MSecsPerDay);
}

std::string TransferFailedText(const TMessageTransferFailed& Failed) {
    std::string Text = std::string(Failed.Upload ? "upload " : "download ") + std::to_string(Failed.ID);
    if (Failed.Binary) {
        Text += " \"" + Failed.Binary->FileName + "\"";
    }
    Text += " failed";
    if (!Failed.Reason.empty()) {
        Text += ": " + Failed.Reason;
    }
    return Text;
}

std::optional<nlohmann::json> MessageEvent(const TTCPServerMessage& Message, const TBinaryFacts& Facts) {
    using nlohmann::json;
    if (const auto* Failed = dynamic_cast<const TMessageTransferFailed*>(&Message)) {
        return ErrorEvent(TransferFailedText(*Failed), Failed->ID);
    }
    if (const auto* Paused = dynamic_cast<const TMessageTransferPaused*>(&Message)) {
        return PauseEvent(Paused->ID, Paused->Paused, Paused->Upload);
    }
    if (const auto* Progress = dynamic_cast<const TMessageProgress*>(&Message)) {
        return json{{"event", "progress"},
                    {"id", Progress->ID},
                    {"progress", Progress->Progress},
                    {"elapsed_ms", SpanToMilliseconds(Progress->ElapsedTime)},
                    {"estimated_ms", SpanToMilliseconds(Progress->EstimatedTime)},
                    {"remaining_ms", SpanToMilliseconds(Progress->RemainingTime)},
                    {"rate", Progress->TransferRate}};
    }
    if (const auto* Offer = dynamic_cast<const TMessageTransferRequest*>(&Message)) {
        return json{{"event", "offer"},
                    {"id", Offer->ID},
                    {"data_type", Offer->DataType},
                    {"total_size", Offer->TotalSize},
                    {"start_position", Offer->StartPosition},
                    {"file_name", Offer->FileName},
                    {"arguments", Offer->Arguments}};
    }
    if (const auto* Binary = dynamic_cast<const TMessageBinary*>(&Message)) {
        int64_t Size = Binary->Data ? Binary->Data->Size() : 0;
        json Event{{"event", "binary"},
                   {"id", Binary->ID},
                   {"direction", Facts.OwnUpload ? "upload" : "download"},
                   {"data_type", Binary->DataType},
                   {"file_name", Binary->FileName},
                   {"arguments", Binary->Arguments},
                   {"size", Size},
                   {"total_size", Binary->TotalSize},
                   {"complete", !Facts.OwnUpload && Binary->Data && Size == Binary->TotalSize},
                   {"sha256", nullptr},
                   {"saved_to", nullptr}};
        if (Binary->Data) {
            Event["sha256"] = Sha256Hex(*Binary->Data);
        }
        if (Facts.SavedTo) {
            Event["saved_to"] = *Facts.SavedTo;
        }
        return Event;
    }
    if (const auto* Chat = dynamic_cast<const TMessageChat*>(&Message)) {
        return json{{"event", "chat"}, {"text", Chat->Text}};
    }
    if (const auto* Command = dynamic_cast<const TMessageCommand*>(&Message)) {
        return json{{"event", "command"},
                    {"id", Command->ID},
                    {"command", Command->Command},
                    {"arguments", Command->Arguments}};
    }
    if (const auto* Log = dynamic_cast<const TMessageLog*>(&Message)) {
        return json{{"event", "log"}, {"text", Log->Text}, {"debug", Log->Debug}};
    }
    if (const auto* Connected = dynamic_cast<const TMessageConnected*>(&Message)) {
        json Event{{"event", "connected"}, {"connected", Connected->Connected}};
        if (Connected->Connected && !Connected->Address.empty()) {
            Event["address"] = Connected->Address;
        }
        return Event;
    }
    if (const auto* Login = dynamic_cast<const TMessageLogIn*>(&Message)) {
        return json{{"event", "login"}, {"successful", Login->Successfull}};
    }
    if (dynamic_cast<const TMessageTerminated*>(&Message) != nullptr) {
        return json{{"event", "terminated"}};
    }
    if (const auto* Unanswered = dynamic_cast<const TMessageCommandFailed*>(&Message)) {
        if (Unanswered->TimedOut) {
            return json{{"event", "command_timeout"}, {"id", Unanswered->ID}, {"command", Unanswered->Command}};
        }
        return ErrorEvent("command " + std::to_string(Unanswered->ID) + " " + Unanswered->Command +
                              " got no answer: " + Unanswered->Reason,
                          Unanswered->ID);
    }
    if (const auto* Again = dynamic_cast<const TMessageReconnecting*>(&Message)) {
        return json{{"event", "reconnecting"},
                    {"attempt", Again->Attempt},
                    {"delay_ms", Again->DelayMs},
                    {"reason", Again->Reason}};
    }
    if (const auto* Back = dynamic_cast<const TMessageReconnected*>(&Message)) {
        return json{{"event", "reconnected"}, {"attempts", Back->Attempts}};
    }
    if (const auto* GaveUp = dynamic_cast<const TMessageReconnectGaveUp*>(&Message)) {
        return json{{"event", "gave_up"}, {"attempts", GaveUp->Attempts}, {"reason", GaveUp->Reason}};
    }
    if (const auto* Resumed = dynamic_cast<const TMessageTransferResumed*>(&Message)) {
        json Event{{"event", "resumed"},
                   {"id", Resumed->ID},
                   {"direction", Resumed->Upload ? "upload" : "download"},
                   {"offset", Resumed->Offset},
                   {"reached", Resumed->Reached},
                   {"restarted", Resumed->Restarted}};
        if (Resumed->PreviousID != Resumed->ID) {
            Event["previous_id"] = Resumed->PreviousID;
        }
        if (!Resumed->Reason.empty()) {
            Event["reason"] = Resumed->Reason;
        }
        return Event;
    }
    return std::nullopt;
}

nlohmann::json ClientEvent(bool Joined, const TClient& Client) {
    return {{"event", Joined ? "join" : "leave"},
            {"id", GUIDToString(Client.ID)},
            {"login", Client.LoginName},
            {"user", Client.UserName},
            {"ip", Client.IPAddress}};
}

nlohmann::json UploadEvent(int32_t ID, const std::string& FileName, int64_t Size, int32_t DataType) {
    return {{"event", "upload"}, {"id", ID}, {"file_name", FileName}, {"size", Size}, {"data_type", DataType}};
}

nlohmann::json RequestEvent(int32_t ID, const std::string& Command, const std::string& Arguments) {
    return {{"event", "request"}, {"id", ID}, {"command", Command}, {"arguments", Arguments}};
}

nlohmann::json ErrorEvent(const std::string& Message, std::optional<int32_t> ID) {
    nlohmann::json Event{{"event", "error"}, {"message", Message}};
    if (ID) {
        Event["id"] = *ID;
    }
    return Event;
}

nlohmann::json StatsEvent(const TLinkwellStats& Stats) {
    return nlohmann::json{{"event", "stats"},
                          {"bytes_in", Stats.BytesIn},
                          {"bytes_out", Stats.BytesOut},
                          {"lines_in", Stats.LinesIn},
                          {"lines_out", Stats.LinesOut},
                          {"uploads_completed", Stats.UploadsCompleted},
                          {"uploads_failed", Stats.UploadsFailed},
                          {"uploads_cancelled", Stats.UploadsCancelled},
                          {"downloads_completed", Stats.DownloadsCompleted},
                          {"downloads_failed", Stats.DownloadsFailed},
                          {"downloads_cancelled", Stats.DownloadsCancelled},
                          {"reconnects", Stats.Reconnects},
                          {"queue_results", Stats.QueueResults},
                          {"queue_bytes", Stats.QueueBytes},
                          {"queue_dropped", Stats.QueueDropped},
                          {"queue_blocked", Stats.QueueBlocked},
                          {"queue_waits", Stats.QueueWaits},
                          // null before the first byte
                          {"ms_since_last_byte", Stats.MsSinceLastByte >= 0
                                                     ? nlohmann::json(Stats.MsSinceLastByte)
                                                     : nlohmann::json(nullptr)}};
}

std::string EventJson(const nlohmann::json& Event) {
    const std::string Dumped = Event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The dump is valid UTF-8 and holds these characters only inside strings, where an escape
    // stands for the same character.
    static constexpr std::pair<std::string_view, std::string_view> Escapes[] = {
        {"\xC2\x85", "\\u0085"}, {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"}};
    std::string Line;
    Line.reserve(Dumped.size());
    std::string_view Rest = Dumped;
    while (!Rest.empty()) {
        bool Escaped = false;
        for (const auto& [Raw, Escape] : Escapes) {
            if (Rest.substr(0, Raw.size()) == Raw) {
                Line += Escape;
                Rest.remove_prefix(Raw.size());
                Escaped = true;
                break;
            }
        }
        if (!Escaped) {
            Line += Rest.front();
            Rest.remove_prefix(1);
        }
    }
    return Line;
}

std::string EventText(const nlohmann::json& Event) {
    const std::string Kind = Str(Event, "event");
    std::string Line;
    if (Kind == "log" || Kind == "chat") {
        Line = Str(Event, "text");
    } else if (Kind == "connected") {
        Line = !Event.value("connected", false) ? "Disconnected."
               : Event.contains("address")      ? "Connected to " + Str(Event, "address") + "."
                                                : "Connected.";
    } else if (Kind == "login") {
        Line = Event.value("successful", false) ? "Login accepted." : "Login rejected.";
    } else if (Kind == "terminated") {
        Line = "Connection ended.";
    } else if (Kind == "command") {
        Line = "Command from server: " + Str(Event, "id") + " " + Str(Event, "command") + " " + Str(Event, "arguments");
    } else if (Kind == "request") {
        Line = "Command sent: " + Str(Event, "id") + " " + Str(Event, "command") + " " + Str(Event, "arguments");
    } else if (Kind == "offer") {
        Line = "Offer " + Str(Event, "id") + ": \"" + Str(Event, "file_name") + "\", " + Str(Event, "total_size") +
               " bytes, type " + Str(Event, "data_type");
    } else if (Kind == "paused" || Kind == "continued") {
        Line = std::string(Kind == "paused" ? "Paused " : "Continued ") + Str(Event, "direction") + " " +
               Str(Event, "id") + ".";
    } else if (Kind == "progress") {
        Line =
            "Progress " + Str(Event, "id") + ": " + Str(Event, "progress") + "% (" + Str(Event, "rate") + " bytes/s)";
    } else if (Kind == "upload") {
        Line = "Sending " + Str(Event, "id") + ": \"" + Str(Event, "file_name") + "\", " + Str(Event, "size") +
               " bytes, type " + Str(Event, "data_type");
    } else if (Kind == "binary") {
        std::string Details = Str(Event, "size") + " bytes, SHA-256 " + Str(Event, "sha256");
        if (!Str(Event, "saved_to").empty()) {
            Details += ", saved to " + Str(Event, "saved_to");
        }
        if (Event.value("complete", false)) {
            Line = Event.value("data_type", 0) == 1 ? "Received picture." : "Received file: " + Str(Event, "file_name");
            Line += " (" + Details + ")";
        } else if (Str(Event, "direction") == "upload") {
            Line = "Upload cancelled by the server: " + Str(Event, "id") + " " + Str(Event, "file_name");
        } else {
            Line = "Transfer cancelled by the server: " + Str(Event, "id") + " " + Str(Event, "file_name") + " (" +
                   Str(Event, "size") + " of " + Str(Event, "total_size") + " bytes arrived)";
        }
    } else if (Kind == "join" || Kind == "leave") {
        Line = std::string(Kind == "join" ? "New: " : "Left: ") + Str(Event, "id") + ", " + Str(Event, "login") + ", " +
               Str(Event, "user") + ", " + Str(Event, "ip");
    } else if (Kind == "error") {
        Line = Str(Event, "message");
    } else if (Kind == "command_timeout") {
        Line = "Command timed out: " + Str(Event, "id") + " " + Str(Event, "command");
    } else if (Kind == "reconnecting") {
        Line = "Reconnecting (attempt " + Str(Event, "attempt") + ") in " + Str(Event, "delay_ms") +
               " ms: " + Str(Event, "reason");
    } else if (Kind == "reconnected") {
        Line = "Reconnected after " + Str(Event, "attempts") + " attempt(s).";
    } else if (Kind == "resumed") {
        const std::string What = Str(Event, "direction") + " " + Str(Event, "id");
        Line = Event.value("restarted", false) ? "Restarted " + What + " from the start: " + Str(Event, "reason")
                                               : "Resumed " + What + " at byte " + Str(Event, "offset") +
                                                     " (it had reached byte " + Str(Event, "reached") + ")";
    } else if (Kind == "gave_up") {
        Line = "Gave up reconnecting after " + Str(Event, "attempts") + " attempt(s): " + Str(Event, "reason");
    } else {
        Line = EventJson(Event);
    }
    return Printable(Line);
}

std::string PrintableText(std::string_view Text) {
    return Printable(std::string(Text));
}

void TConnectionEndWatch::Observe(const TTCPServerMessage& Message) {
    if (const auto* Login = dynamic_cast<const TMessageLogIn*>(&Message)) {
        FLoginRejected = FLoginRejected || !Login->Successfull;
    } else if (const auto* Connected = dynamic_cast<const TMessageConnected*>(&Message)) {
        if (Connected->Connected) {
            FLoggedIn = true;
            FClosedReports = 0;
        } else {
            ++FClosedReports;
        }
    }
}

TConnectionEnd TConnectionEndWatch::End() const {
    if (FLoginRejected) {
        return TConnectionEnd::LoginRejected;
    }
    if (!FLoggedIn) {
        return TConnectionEnd::DroppedDuringLogin;
    }
    return FClosedReports >= 2 ? TConnectionEnd::ClientDropped : TConnectionEnd::ServerClosed;
}

std::string TConnectionEndWatch::Text(TConnectionEnd End) {
    switch (End) {
    case TConnectionEnd::LoginRejected:
        return "the server rejected the login";
    case TConnectionEnd::DroppedDuringLogin:
        return "the connection ended during the login: the server did not follow the login exchange, so the "
               "client dropped the connection";
    case TConnectionEnd::ClientDropped:
        return "the client dropped the connection: the server sent a line it cannot follow";
    case TConnectionEnd::ServerClosed:
        break;
    }
    return "the server closed the connection";
}

std::string PrivateKeyFileProblem(const std::string& Path) {
#ifdef _WIN32
    // Windows guards files with access lists, not modes: only that the key file is a file is
    // checked here.
    const DWORD Attributes = ::GetFileAttributesW(WideText(Path).c_str());
    if (Attributes == INVALID_FILE_ATTRIBUTES)
        return "cannot open the key file \"" + Path + "\": Windows error " + std::to_string(::GetLastError());
    if ((Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return "the key file \"" + Path + "\" is not a regular file";
    return {};
#else
    // The mode is read from the descriptor of the opened file, not the path, so the answer is
    // about the file that is there now, whatever a link points to.
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0)
        return "cannot open the key file \"" + Path + "\": " + std::strerror(errno);
    struct stat Info {};
    const int Stat = ::fstat(Fd, &Info);
    const int Saved = errno;
    ::close(Fd);
    if (Stat != 0)
        return "cannot inspect the key file \"" + Path + "\": " + std::strerror(Saved);
    if (!S_ISREG(Info.st_mode))
        return "the key file \"" + Path + "\" is not a regular file";
    if ((Info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char Mode[8];
        std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(Info.st_mode & 07777));
        return "the key file \"" + Path + "\" is accessible by group or others (mode " + Mode +
               "); restrict it to its owner, e.g. chmod 600";
    }
    return {};
#endif
}

bool LooksLikePin(std::string_view Text) {
    constexpr std::string_view Prefix = "sha256/";
    if (!Text.starts_with(Prefix) || Text.size() == Prefix.size())
        return false;
    Text.remove_prefix(Prefix.size());
    return Text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
           std::string_view::npos;
}

} // namespace linkwell::cli
