#pragma once

// The server's log lines as a log collector reads them: one JSON object a line.

#include <string>
#include <string_view>

namespace linkwell::server {

// {"time":"<Time>","message":"<Message>"} with the message's invalid UTF-8 repaired and every
// character JSON needs escaped (quote, backslash, control characters), so one line is always one
// well-formed object.
std::string JsonLogLine(std::string_view Time, std::string_view Message);

} // namespace linkwell::server
