#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "linkwell/component/Linkwell.h"
#include "linkwell/component/LinkwellClientList.h"
#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/platform/Stream.h"

// The parts of linkwell-cli that do not touch the terminal or the connection: reading one action
// from a line of standard input, choosing (and safely creating) the file that a received offer is
// saved to, and turning results into output events, one JSON object or one readable line each.
// All of it runs on the program's one thread.

namespace linkwell::cli {

// ---------------------------------------------------------------------------------------------
// Actions read from standard input, one per line

enum class TActionKind : uint8_t {
    None,     // an empty line: nothing to do
    Chat,     // a chat line
    Command,  // /cmd NAME [ARGS]
    Send,     // /send [--type N] [--sync] [--no-agree] PATH
    Cancel,   // /cancel ID
    Pause,    // /pause ID
    Continue, // /continue ID
    Limit,    // /limit ID RATE
    Quit,     // /quit
    Invalid,  // a line that cannot be acted on; Text says why
};

struct TAction {
    TActionKind Kind = TActionKind::None;
    std::string Text;             // Chat: the text to send; Invalid: why the line was refused
    std::string Command;          // Command: the command name (one word)
    std::string Arguments;        // Command: everything after the name and one separator
    std::string Path;             // Send: the local file, the rest of the line after the options
    int32_t DataType = 0;         // Send: --type, default 0
    bool Synchronous = false;     // Send: --sync
    bool RequireAgreement = true; // Send: false with --no-agree
    int32_t ID = 0;               // Cancel, Pause, Continue, Limit: the transfer (never 0)
    int64_t Rate = 0;             // Limit: bytes per second, 0 to lift the transfer's own limit
};

// A rate in bytes per second: whole digits with an optional unit K (1024), M (1024 K) or G
// (1024 M), upper or lower case, nothing else ("500K", "5M", "65536"). Nullopt for anything
// else (signs, blanks, fractions, other units) and for rates beyond a 64-bit count.
std::optional<int64_t> ParseRate(std::string_view Text);

// The data type that marks the client-list document; the program neither sends it nor accepts an
// offer of it, since a receiving component would take such a payload for the server's list.
inline constexpr int32_t ClientListDataType = 1000;

// Reads one line of standard input (without its LF; a CR before it is ignored). A line that does
// not start with "/" is a chat line; "//" at the start sends a chat line that starts with "/".
TAction ParseAction(std::string_view Line);

// ---------------------------------------------------------------------------------------------
// Saving received files in a directory

// The last component of a name that a peer offers, after the last "/" or "\" (a peer may write
// either separator).
std::string LastPathComponent(std::string_view Name);

struct TSaveTarget {
    std::string Path;  // Dir + "/" + the file name, when Error is empty
    std::string Error; // why the name is refused
};

// Where a payload offered under OfferedName is saved inside Dir: under the last component of the
// name. Refused: an empty component, "." or "..", one holding control characters, one longer than
// a file name may be. The resulting path's parent is always Dir itself.
TSaveTarget SaveTarget(const std::string& Dir, std::string_view OfferedName);

// Creates Path as a new, empty file, failing when anything (a file, a directory, a symbolic link,
// even a dangling one) already has that name, so that no existing file is ever overwritten or
// followed. Returns an empty string on success, else the reason.
std::string CreateNewFile(const std::string& Path);

// ---------------------------------------------------------------------------------------------
// Output events

// The SHA-256 digest of the whole of Stream, in lower-case hexadecimal. The stream's position is
// restored afterwards. Raises ELinkwellError when the digest cannot be computed.
std::string Sha256Hex(TStream& Stream);

// A TDateTime span (days) in whole milliseconds, rounded to the nearest.
int64_t SpanToMilliseconds(TDateTime Span);

// What the program knows about a received binary beyond the message itself.
struct TBinaryFacts {
    bool OwnUpload = false;             // one of this program's uploads, handed back cancelled
    std::optional<std::string> SavedTo; // the file the payload was saved to, if it was kept
};

// The event for a result message ("log", "connected", "login", "terminated", "chat", "command",
// "offer", "progress", "binary", and "error" with the transfer's ID for a failed transfer), or nullopt for a message
// that has no event. A binary's sha256 is computed from its Data (null when it has none).
std::optional<nlohmann::json> MessageEvent(const TTCPServerMessage& Message, const TBinaryFacts& Facts = {});

// "join" or "leave" for another client: id (braced GUID), login, user, ip.
nlohmann::json ClientEvent(bool Joined, const TClient& Client);

// The line that reports a transfer that failed on this side (a write to the server failed, the
// upload's file shrank or became unreadable, the download's bytes could not be written): which
// way it went, its ID, its name and the reason. MessageEvent gives it as an "error" event.
std::string TransferFailedText(const TMessageTransferFailed& Failed);

// "paused" or "continued" for a transfer ("direction": "upload" or "download").
nlohmann::json PauseEvent(int32_t ID, bool Paused, bool Upload);

// The program's own notices: an upload queued, a command sent, an error (with the transfer or
// command ID it concerns, when there is one).
nlohmann::json UploadEvent(int32_t ID, const std::string& FileName, int64_t Size, int32_t DataType);
nlohmann::json RequestEvent(int32_t ID, const std::string& Command, const std::string& Arguments);
nlohmann::json ErrorEvent(const std::string& Message, std::optional<int32_t> ID = std::nullopt);
// "stats": the component's figures (--stats), every field of the snapshot under its own name.
nlohmann::json StatsEvent(const TLinkwellStats& Stats);

// One JSON object on one line (non-ASCII kept as UTF-8; invalid UTF-8 from a peer replaced, never
// fatal). The characters that some readers take for line ends (U+0085, U+2028, U+2029) are written
// as \u escapes, so that the object stays on one line for every reader.
std::string EventJson(const nlohmann::json& Event);

// The readable line for an event, in the wording of the tutorial window where it has one ("New: ",
// "Left: ", "Command from server: ", "Received picture.", "Received file: "). Control characters
// (C0, DEL and C1, NEL among them) and the line and paragraph separators U+2028 and U+2029 in text
// from the peer are shown as "?", one per character, so that they can neither drive the terminal
// nor start a line of their own.
std::string EventText(const nlohmann::json& Event);

// Text from a peer made fit for the terminal as EventText makes it: each control character and
// line or paragraph separator becomes one "?".
std::string PrintableText(std::string_view Text);

// ---------------------------------------------------------------------------------------------
// How a connection ended

// How a connection that this program did not end itself came to its end.
enum class TConnectionEnd : uint8_t {
    ServerClosed,       // after the login, the server closed the connection
    ClientDropped,      // after the login, the client dropped it: the server sent what it cannot follow
    DroppedDuringLogin, // the server did not follow the login exchange, so the client dropped it
    LoginRejected,      // the server rejected the login
};

// Tells how a connection ended from the results the connection thread posts, in their order. The
// thread reports the closed connection (TMessageConnected false) from its end sequence; when it
// dropped the connection itself (a line it cannot follow, a malformed block size, a wrong login
// prompt) the closing has already reported it once before. A server that closes the connection
// during the login ends the thread with a connect error and no termination notice at all, so a
// termination without a login, accepted or rejected, is always the client's drop.
class TConnectionEndWatch {
public:
    // Every result, in the order the poll hands them on.
    void Observe(const TTCPServerMessage& Message);
    // How the connection ended, once its termination notice has been observed.
    TConnectionEnd End() const;
    // What happened, as one line ("the server closed the connection", ...).
    static std::string Text(TConnectionEnd End);

private:
    bool FLoginRejected = false;
    bool FLoggedIn = false;
    int FClosedReports = 0; // since the last login
};

// ---------------------------------------------------------------------------------------------
// TLS options

// Why the private key file at Path must not be used: it cannot be opened, is not a regular file,
// or is accessible by group or others (a key others can read is no longer a secret). Empty when
// it is fine. Only looks at the file's type and mode; the content is never read or shown.
std::string PrivateKeyFileProblem(const std::string& Path);

// Whether Text has the form of a --pin value: "sha256/" followed by base64. The library checks
// the digest itself when connecting.
bool LooksLikePin(std::string_view Text);

} // namespace linkwell::cli
