#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// The Linkwell wire codec: pure functions over strings, no socket. Lines are UTF-8; positions
/// that the protocol counts in characters are counted in code points here. Formatting functions
/// return the line without its CR LF (the transport appends it).

namespace linkwell::protocol {

/// Codes, compared as text ignoring ASCII letter case.
inline constexpr std::string_view CodeChat = "111";    ///< A chat line.
inline constexpr std::string_view CodeCommand = "700"; ///< A command or its answer.
inline constexpr std::string_view CodeOffer = "800";   ///< An offer of a transfer.
inline constexpr std::string_view CodeBlock = "802";   ///< A block of a transfer's bytes.
inline constexpr std::string_view CodeCancel = "809";  ///< A cancel or refusal of a transfer.
inline constexpr std::string_view CodeOK = "200";      ///< Acceptance in the login exchange.
inline constexpr std::string_view CodeAccept = "801";  ///< Acceptance of an offer.
/// A pace request for the blocks a server sends: "<id> 803 <rate>" asks it to send transfer id
/// (0: all transfers of the connection together) at rate payload bytes per second, 0 to hold it
/// (one transfer only), -1 for no limit; the server answers with the rate it applies (it may
/// raise a very low one). A server that does not know the code ignores the line, and a client
/// that never asks never receives it.
inline constexpr std::string_view CodePace = "803";
/// The rates of a pace request that are not a limit: hold the transfer, or send it freely.
/// @{
inline constexpr int64_t PaceHold = 0;
inline constexpr int64_t PaceFree = -1;
/// @}

/// Login exchange texts.
inline constexpr std::string_view LoginNamePrompt = "511 Login name?"; ///< The server's greeting.
inline constexpr std::string_view LoginOK = "200 OK";                  ///< A password accepted.
inline constexpr std::string_view UserNamePrompt = "100 User name?";   ///< The question for the user name.
inline constexpr std::string_view Ping = "PING";                      ///< The server's keep-alive probe.
inline constexpr std::string_view Pong = "PONG";                      ///< The client's answer to a probe.

/// Removes every leading and trailing character whose code is U+0020 or lower.
std::string_view Strip(std::string_view Line);
/// ASCII case-insensitive equality.
bool SameText(std::string_view A, std::string_view B);
/// True when the stripped line is "PING" in any letter case.
bool IsPing(std::string_view StrippedLine);

/// Cuts a stripped line into items: runs of U+0001..U+0020 separate items; an item that starts
/// with a double quote runs to the next lone double quote (doubled quotes stand for one; a
/// missing closing quote runs to the end of the line); other items run to the next separator.
/// U+0000 separates items as well. Consecutive separators never make an empty item; a quoted
/// empty item ("") is one.
std::vector<std::string> SplitItems(std::string_view StrippedLine);

/// File name and Arguments of a received offer or first-block header: the file name lies
/// strictly between the first and the second double quote; Arguments run from the second
/// character after the second double quote to the end (with no second quote: from the line's
/// second character).
struct TQuotedFields {
    std::string FileName;  ///< Between the first and the second double quote.
    std::string Arguments; ///< The rest of the line after the file name.
};
/// Cuts a received offer or first-block header into TQuotedFields.
TQuotedFields CutFileNameAndArguments(std::string_view StrippedLine);
/// Chat text: the line from one character after the code item (item 1) to its end; empty when
/// nothing follows. The code is found as an item, so an ID such as 2111 cannot shift the text.
std::string CutChatText(std::string_view StrippedLine);
/// Command arguments: the line from one character after the command item (item 2, which must
/// equal Command) to its end; empty when nothing follows. Found as an item, so a command such as
/// "1" after the ID 12 cannot shift the Arguments. When Command is not item 2, the Arguments
/// follow the first occurrence of Command's text in the line.
std::string CutCommandArguments(std::string_view StrippedLine, std::string_view Command);

/// Numbers: a field is a number only if the whole field is a valid integer of the width;
/// otherwise the default is returned. A valid integer is an optional '+' or '-', then one or more
/// ASCII decimal digits (leading zeros allowed), and nothing else (no spaces, no hexadecimal, no
/// separators), whose value lies in the range of the width. So "3000000000" as a 32-bit field
/// gives the default, "-2147483648" is read, "+7" is 7, "7x", "", "-" and " 7" are not numbers.
int32_t ReadInt32(std::string_view Field, int32_t Default);
/// The same for a 64-bit field (see ReadInt32).
int64_t ReadInt64(std::string_view Field, int64_t Default);
/// The item at Index read as a number, or Default when the item does not exist.
int32_t ItemInt32(const std::vector<std::string>& Items, std::size_t Index, int32_t Default);
/// A received size line (stripped) as a signed 64-bit integer; raises EConvertError naming the
/// text when it is not a valid integer. A negative value is returned as it is; the caller decides.
int64_t ParseSizeLine(std::string_view Line);

/// Text as one line: every CR and LF becomes a space, so that text taken from the application or
/// a peer cannot end a line early and forge further protocol lines. Text without line breaks is
/// returned unchanged.
std::string OneLine(std::string_view Text);

/// Lines the client writes. Line breaks in the text fields are sent as spaces (see OneLine).
std::string FormatChat(std::string_view Text);                                               ///< "0 111 <text>"
std::string FormatCommand(int32_t ID, std::string_view Command, std::string_view Arguments); ///< "<id> 700 <cmd> <args>"
std::string FormatOffer(int32_t ID, int32_t DataType, int64_t Size, std::string_view FileName,
                        std::string_view Arguments); ///< "<id> 800 <dt> <size> \"<name>\" <args>"
std::string FormatAcceptance(int32_t ID);            ///< "<id> 200 801"
std::string FormatCancel(int32_t ID);                ///< "<id> 809"
std::string FormatPace(int32_t ID, int64_t Rate);    ///< "<id> 803 <rate>"
std::string FormatFirstBlockHeader(int32_t ID, int32_t DataType, int64_t TotalSize, std::string_view FileName,
                                   std::string_view Arguments); ///< "<id> 802 <dt> <total> \"<name>\" <args>"
std::string FormatShortBlockHeader(int32_t ID);                 ///< "<id> 802"
std::string FormatSizeLine(int64_t Size);                       ///< "<n>"

/// Lines a server writes (the reference server and test peers).
std::string FormatOfferWithStart(int32_t ID, int32_t DataType, int64_t TotalSize, int64_t StartPosition,
                                 std::string_view FileName,
                                 std::string_view Arguments); ///< "<id> 800 <dt> <total> <start> \"<name>\" <args>"

} // namespace linkwell::protocol

LINKWELL_PUBLIC_END
