/*
 * Builds a log line as one JSON object. JsonLogLine() writes the fixed keys and passes both values
 * through AppendJsonString(), which quotes and escapes them.
 */
#include "server/LogFormat.h"

#include <cstdio>

#include "linkwell/platform/Text.h"

namespace linkwell::server {

namespace {

void AppendJsonString(std::string& Out, std::string_view Text) {
    Out += '"';
    for (char C : SanitizeUtf8(Text)) {
        // Unsigned, since a UTF-8 byte from 0x80 up may be negative as a char and would then pass
        // for a control character below.
        auto U = static_cast<unsigned char>(C);
        if (C == '"' || C == '\\') {
            Out += '\\';
            Out += C;
        } else if (C == '\n') {
            Out += "\\n";
        } else if (C == '\t') {
            Out += "\\t";
        } else if (U < 0x20 || U == 0x7F) {
            char Buffer[8];
            std::snprintf(Buffer, sizeof Buffer, "\\u%04x", U);
            Out += Buffer;
        } else {
            Out += C;
        }
    }
    Out += '"';
}

} // namespace

std::string JsonLogLine(std::string_view Time, std::string_view Message) {
    std::string Out = "{\"time\":";
    AppendJsonString(Out, Time);
    Out += ",\"message\":";
    AppendJsonString(Out, Message);
    Out += '}';
    return Out;
}

} // namespace linkwell::server
