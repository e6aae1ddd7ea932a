/*
 * Turns presence, chat and upload messages into tab-separated text for Redis, and checks such text
 * field by field when it is read back. The message parsers take the fields in order and stop at
 * the first that fails, with the reason in Problem, so a caller gets a fully checked structure or
 * nothing. The format functions check nothing themselves. A joining client travels as the same
 * two-field entry a presence hash holds, so both ways in end at ParseClientEntry. Nothing is
 * remembered between calls: comparing versions or recognising a node's own messages is left to the
 * caller.
 */
#include "server/NodeMessages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Guid.h"
#include "server/Names.h"
#include "server/ServerConnection.h"

namespace linkwell::server {

namespace {

// Matched exactly by ParseChatMessage, the space at its end included; the sender's name starts
// right after it.
constexpr std::string_view ChatPrefix = "0 111 ";

// Text cut at every tab: exactly Wanted fields, or nullopt.
std::optional<std::vector<std::string_view>> Fields(std::string_view Text, std::size_t Wanted) {
    // The fields are views into Text, so they are valid only as long as the caller's buffer is.
    std::vector<std::string_view> Out;
    std::size_t Start = 0;
    for (;;) {
        std::size_t Tab = Text.find('\t', Start);
        Out.push_back(Text.substr(Start, Tab == std::string_view::npos ? std::string_view::npos : Tab - Start));
        // Stops at the first field too many, so a text full of tabs costs no more than Wanted + 1
        // entries. Empty fields count: "a\t" has two, the second empty.
        if (Out.size() > Wanted) {
            return std::nullopt;
        }
        if (Tab == std::string_view::npos) {
            break;
        }
        Start = Tab + 1;
    }
    if (Out.size() != Wanted) {
        return std::nullopt;
    }
    return Out;
}

// A decimal number without sign, leading zeros (but "0") or anything else, at most Max.
std::optional<int64_t> Decimal(std::string_view Text, int64_t Max = INT64_MAX) {
    // Nineteen digits are as many as INT64_MAX has, and even nineteen nines fit in uint64_t, so
    // the loop below cannot overflow and one comparison with Max at the end is enough. Refusing
    // leading zeros leaves each number a single spelling: "7" passes, "07" does not.
    if (Text.empty() || Text.size() > 19 || (Text.size() > 1 && Text[0] == '0')) {
        return std::nullopt;
    }
    uint64_t Value = 0;
    for (char C : Text) {
        if (C < '0' || C > '9') {
            return std::nullopt;
        }
        Value = Value * 10 + static_cast<uint64_t>(C - '0');
    }
    if (Value > static_cast<uint64_t>(Max)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(Value);
}

// The text form here has its braces; IsNodeID adds them before asking.
bool IsClientID(std::string_view Text) {
    TGUID Guid;
    return TryStringToGUID(Text, Guid);
}

// A numeric IPv4 or IPv6 address, as the server writes a client's. Only the characters of one
// pass: the parser reads a C string, which would end at a NUL and take what follows unseen.
bool IsAddress(std::string_view Text) {
    // INET6_ADDRSTRLEN counts the closing NUL, so an address may have at most one character less.
    if (Text.empty() || Text.size() >= INET6_ADDRSTRLEN ||
        Text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
        return false;
    }
    std::string Copy(Text);
    in_addr V4{};
    in6_addr V6{};
    return inet_pton(AF_INET, Copy.c_str(), &V4) == 1 || inet_pton(AF_INET6, Copy.c_str(), &V6) == 1;
}

// Text as the server relays it from a client: unchanged by the repair.
bool Relayable(std::string_view Text) {
    // RelayableText repairs text; comparing its result with the input turns the repair into a
    // check, so a message that would need repair is refused rather than altered.
    return RelayableText(Text) == Text;
}

// Why Line cannot be the client-list line of ClientID named User, or empty. A node writes
// "<ID>,LOGINNAME=<login>,USERNAME=<user>,IPADDRESS=<address>" and CR LF; neither name may hold
// the keys, so the first ",USERNAME=" ends the login.
std::string ListLineProblem(std::string_view Line, std::string_view ClientID, std::string_view User) {
    std::string Head = std::string(ClientID) + ",LOGINNAME=";
    // The line must be long enough for the head and a separate CR LF; without that, the length
    // computed for Rest below could wrap around.
    if (Line.substr(0, Head.size()) != Head || Line.size() < Head.size() + 2 ||
        Line.substr(Line.size() - 2) != "\r\n") {
        return "list line not of a client-list line's shape";
    }
    std::string_view Rest = Line.substr(Head.size(), Line.size() - Head.size() - 2);
    std::size_t UserKey = Rest.find(",USERNAME=");
    if (UserKey == std::string_view::npos) {
        return "list line without a user name";
    }
    std::string_view Login = Rest.substr(0, UserKey);
    if (std::string Problem = NameProblem(Login); !Problem.empty()) {
        return "login name in the list line " + Problem;
    }
    // The user name is compared with the one given beside the line, so a client cannot appear
    // under one name in the list and another in the name rule.
    std::string After = std::string(User) + ",IPADDRESS=";
    Rest.remove_prefix(UserKey + std::string_view(",USERNAME=").size());
    if (Rest.substr(0, After.size()) != After) {
        return "list line names another user";
    }
    // Everything left must be the address, so no further keys can follow it.
    if (!IsAddress(Rest.substr(After.size()))) {
        return "list line without a numeric address";
    }
    return {};
}

} // namespace

// The length is that of a GUID's text without its two braces. It is tested first, so text that
// already has braces is refused and a long text is never copied.
bool IsNodeID(std::string_view Text) {
    if (Text.size() != 36) {
        return false;
    }
    return IsClientID("{" + std::string(Text) + "}");
}

// Drops the first and last character, the braces, which gives the form IsNodeID accepts. Upload
// IDs have this form too.
std::string NewNodeID() {
    std::string ID = GUIDToString(NewGUID());
    return ID.substr(1, ID.size() - 2);
}

// The tab is the only separator, so the entry reads back only if neither part contains one.
std::string FormatClientEntry(const TRemoteClient& Client) {
    return Client.UserName + "\t" + Client.ListLine;
}

// The checks build on each other: the list line is compared with the client ID and the user name,
// so both are checked before it. On success Problem is left empty by the last check.
std::optional<TRemoteClient> ParseClientEntry(std::string_view ClientID, std::string_view Value,
                                              std::string& Problem) {
    if (!IsClientID(ClientID)) {
        Problem = "client ID not of a GUID's shape";
        return std::nullopt;
    }
    auto Parts = Fields(Value, 2);
    if (!Parts) {
        Problem = "client entry not of two fields";
        return std::nullopt;
    }
    if (std::string Name = UserNameProblem((*Parts)[0]); !Name.empty()) {
        Problem = "user name " + Name;
        return std::nullopt;
    }
    if (Problem = ListLineProblem((*Parts)[1], ClientID, (*Parts)[0]); !Problem.empty()) {
        return std::nullopt;
    }
    return TRemoteClient{std::string((*Parts)[0]), std::string((*Parts)[1])};
}

std::optional<int64_t> ParseVersion(std::string_view Text) {
    return Decimal(Text);
}

// The client entry brings a tab of its own, so the message has the six fields ParsePresence
// expects of a 'J'.
std::string FormatJoin(const std::string& Node, int64_t Version, const std::string& ClientID,
                       const TRemoteClient& Client) {
    return "J\t" + Node + "\t" + std::to_string(Version) + "\t" + ClientID + "\t" + FormatClientEntry(Client);
}

std::string FormatLeave(const std::string& Node, int64_t Version, const std::string& ClientID) {
    return "L\t" + Node + "\t" + std::to_string(Version) + "\t" + ClientID;
}

std::string FormatNodeDone(const std::string& Node) {
    return "D\t" + Node;
}

std::optional<TPresenceMessage> ParsePresence(std::string_view Text, std::string& Problem) {
    // Without a tab the whole text becomes the kind; a bare "D" is then refused below for having
    // one field instead of two.
    std::size_t Tab = Text.find('\t');
    std::string_view Kind = Text.substr(0, Tab);
    // The kind decides the field count before anything is split; 0 marks an unknown kind.
    std::size_t Expected = Kind == "J" ? 6 : Kind == "L" ? 4 : Kind == "D" ? 2 : 0;
    if (Expected == 0) {
        Problem = "presence message of no known kind";
        return std::nullopt;
    }
    auto Parts = Fields(Text, Expected);
    if (!Parts) {
        Problem = "presence message of " + std::string(Kind) + " without " + std::to_string(Expected) + " fields";
        return std::nullopt;
    }
    TPresenceMessage Message;
    Message.Kind = Kind[0];
    if (!IsNodeID((*Parts)[1])) {
        Problem = "node ID not of a node ID's shape";
        return std::nullopt;
    }
    Message.Node = std::string((*Parts)[1]);
    // A 'D' carries only the node, so Version, ClientID and Client keep their defaults.
    if (Message.Kind == 'D') {
        return Message;
    }
    auto Version = Decimal((*Parts)[2]);
    if (!Version) {
        Problem = "version not a count";
        return std::nullopt;
    }
    Message.Version = *Version;
    Message.ClientID = std::string((*Parts)[3]);
    if (Message.Kind == 'L') {
        if (!IsClientID(Message.ClientID)) {
            Problem = "client ID not of a GUID's shape";
            return std::nullopt;
        }
        return Message;
    }
    // Puts the last two fields back into the form of a hash entry, so that a join passes exactly
    // the checks an entry read from a hash does. Neither field can contain a tab after the split,
    // so the entry splits again at the same place.
    std::string Entry = std::string((*Parts)[4]) + "\t" + std::string((*Parts)[5]);
    auto Client = ParseClientEntry(Message.ClientID, Entry, Problem);
    if (!Client) {
        return std::nullopt;
    }
    Message.Client = std::move(*Client);
    return Message;
}

std::string FormatChatMessage(const std::string& Node, const std::string& Line) {
    return Node + "\t" + Line;
}

std::optional<TChatMessage> ParseChatMessage(std::string_view Text, std::string& Problem) {
    // Only the first tab separates here; later ones stay in the line and are judged with the rest
    // of the text by Relayable.
    std::size_t Tab = Text.find('\t');
    if (Tab == std::string_view::npos || !IsNodeID(Text.substr(0, Tab))) {
        Problem = "chat message without a node ID";
        return std::nullopt;
    }
    std::string_view Line = Text.substr(Tab + 1);
    if (!FitsOneLine(Line)) {
        Problem = "chat line over the line limit";
        return std::nullopt;
    }
    if (Line.substr(0, ChatPrefix.size()) != ChatPrefix) {
        Problem = "chat line not of a chat line's shape";
        return std::nullopt;
    }
    std::string_view Said = Line.substr(ChatPrefix.size());
    // The first ": " ends the name: in "0 111 Ann: note: late" the sender is "Ann" and the text
    // "note: late".
    std::size_t Separator = Said.find(": ");
    if (Separator == std::string_view::npos) {
        Problem = "chat line without its sender";
        return std::nullopt;
    }
    if (std::string Name = UserNameProblem(Said.substr(0, Separator)); !Name.empty()) {
        Problem = "chat line whose sender's name " + Name;
        return std::nullopt;
    }
    // Covers name and text together; the prefix before them has already been matched exactly.
    if (!Relayable(Said)) {
        Problem = "chat text that is not relayable (a control or line character, or invalid UTF-8)";
        return std::nullopt;
    }
    return TChatMessage{std::string(Text.substr(0, Tab)), std::string(Line)};
}

// Rounds up: 0 bytes need no chunk, 1048576 need one and 1048577 need two. Size must not be
// negative, since the unsigned conversion would make it huge; for any other int64_t the sum fits.
std::size_t ChunkCount(int64_t Size) {
    auto Bytes = static_cast<uint64_t>(Size);
    return static_cast<std::size_t>((Bytes + NodeChunkBytes - 1) / NodeChunkBytes);
}

// For 2621440 bytes, chunks 0 and 1 are 1048576 long, chunk 2 is 524288, and any index past the
// end gives 0. Testing Offset first keeps the subtraction from wrapping.
std::size_t ChunkLength(int64_t Size, std::size_t Index) {
    auto Offset = static_cast<uint64_t>(Index) * NodeChunkBytes;
    auto Bytes = static_cast<uint64_t>(Size);
    return Offset >= Bytes ? 0 : static_cast<std::size_t>(std::min<uint64_t>(NodeChunkBytes, Bytes - Offset));
}

// Writes nine fields in the order ParseUploadMessage reads by index; a change to one needs the
// same change in the other. Message.Kind is not consulted.
std::string FormatUploadReady(const TUploadMessage& Message) {
    return "U\t" + Message.Node + "\t" + Message.Upload + "\t" + std::to_string(Message.Chunks) + "\t" +
           std::to_string(Message.Size) + "\t" + std::to_string(Message.DataType) + "\t" + Message.Login + "\t" +
           Message.FileName + "\t" + Message.Arguments;
}

std::string FormatUploadDone(const std::string& Upload) {
    return "X\t" + Upload;
}

std::optional<TUploadMessage> ParseUploadMessage(std::string_view Text, std::string& Problem) {
    TUploadMessage Message;
    if (Text.substr(0, 2) == "X\t") {
        if (!IsNodeID(Text.substr(2))) {
            Problem = "upload ID not of a node ID's shape";
            return std::nullopt;
        }
        Message.Kind = 'X';
        Message.Upload = std::string(Text.substr(2));
        return Message;
    }
    auto Parts = Fields(Text, 9);
    if (!Parts || (*Parts)[0] != "U") {
        Problem = "upload message of no known kind or not of 9 fields";
        return std::nullopt;
    }
    Message.Kind = 'U';
    if (!IsNodeID((*Parts)[1]) || !IsNodeID((*Parts)[2])) {
        Problem = "node or upload ID not of a node ID's shape";
        return std::nullopt;
    }
    Message.Node = std::string((*Parts)[1]);
    Message.Upload = std::string((*Parts)[2]);
    // Size is read before the chunk count, although it comes later in the text, because the count
    // is checked against it: 2621440 bytes must come with exactly 3 chunks.
    auto Size = Decimal((*Parts)[4]);
    if (!Size) {
        Problem = "size not a count";
        return std::nullopt;
    }
    Message.Size = *Size;
    auto Chunks = Decimal((*Parts)[3]);
    if (!Chunks || static_cast<uint64_t>(*Chunks) != ChunkCount(*Size)) {
        Problem = "chunk count does not agree with the size";
        return std::nullopt;
    }
    Message.Chunks = static_cast<std::size_t>(*Chunks);
    std::string_view Type = (*Parts)[5];
    bool Negative = !Type.empty() && Type[0] == '-';
    // The sign is taken off and the magnitude bounded by its side of the range: "-2147483648"
    // passes, "2147483648" does not. "-0" is refused below, so zero too has one spelling.
    auto Magnitude = Decimal(Negative ? Type.substr(1) : Type, Negative ? int64_t{INT32_MAX} + 1 : INT32_MAX);
    if (!Magnitude || (Negative && *Magnitude == 0)) {
        Problem = "data type not a 32-bit number";
        return std::nullopt;
    }
    // The negation is done in 64 bits, where 2147483648 can still be negated, and only then
    // narrowed.
    Message.DataType = static_cast<int32_t>(Negative ? -*Magnitude : *Magnitude);
    // Runs on the converted number, so it holds however the type was written.
    if (Message.DataType == ClientListDataType) {
        Problem = "data type reserved for the client list";
        return std::nullopt;
    }
    if (std::string Name = NameProblem((*Parts)[6]); !Name.empty()) {
        Problem = "login name " + Name;
        return std::nullopt;
    }
    Message.Login = std::string((*Parts)[6]);
    Message.FileName = std::string((*Parts)[7]);
    Message.Arguments = std::string((*Parts)[8]);
    if (!Relayable(Message.FileName) || !Relayable(Message.Arguments)) {
        Problem = "file name or arguments not relayable (a control or line character, or invalid UTF-8)";
        return std::nullopt;
    }
    // Builds the offer line itself to measure it, with the largest 32-bit value as its first
    // number, so that the names are known to fit before the upload is accepted.
    if (!FitsOneLine(protocol::FormatOfferWithStart(INT32_MAX, Message.DataType, Message.Size, 0, Message.FileName,
                                                    Message.Arguments))) {
        Problem = "file name and arguments too long for an offer";
        return std::nullopt;
    }
    return Message;
}

} // namespace linkwell::server
