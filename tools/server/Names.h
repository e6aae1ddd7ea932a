#pragma once

// The one check every login and user name passes before the server shows it to anyone: the
// names of its own clients when they log in and the names other nodes announce. Names end up in
// every client-list document and at the head of every relayed chat line, so they must not be
// able to break, reorder or disguise those lines.

#include <optional>
#include <string>
#include <string_view>

namespace linkwell::server {

// The longest login or user name, in bytes.
inline constexpr std::size_t MaxNameBytes = 256;

// Why Name cannot be a login name, or empty when it can: it is empty or longer than MaxNameBytes,
// not valid UTF-8, or holds a control character (C0, DEL, C1), a line or paragraph separator
// (U+2028, U+2029), a format character (general category Cf: bidirectional controls, zero-width
// characters, the byte order mark, soft hyphen, tags) or a key of the client-list line.
std::string NameProblem(std::string_view Name);

// Why Name cannot be a user name, or empty: what NameProblem refuses, and ": ", which ends the
// sender's name in a relayed chat line.
std::string UserNameProblem(std::string_view Name);

// Name in Unicode normal form C, the form in which user names are compared (a precomposed letter
// and the letter with a combining mark are one name); nullopt when the normaliser fails.
std::optional<std::string> NameKey(std::string_view Name);

} // namespace linkwell::server
