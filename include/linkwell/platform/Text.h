#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "linkwell/platform/Stream.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// Text conversions. Strings inside the program are UTF-8 std::string. Where a rule is defined on
/// UTF-16 code units we convert explicitly. The "ANSI code page" of the system is Windows-1252 in
/// both directions (undefined bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D map to the C1 controls of the same
/// value, so every byte decodes).

namespace linkwell {

/// A list of lines, each UTF-8.
using TStrings = std::vector<std::string>;

/// UTF-8 <-> UTF-16. Invalid UTF-8 decodes to U+FFFD per maximal invalid subsequence; unpaired
/// surrogates in UTF-16 encode as U+FFFD.
std::u16string Utf8ToUtf16(std::string_view Text);
/// UTF-16 to UTF-8; see Utf8ToUtf16.
std::string Utf16ToUtf8(std::u16string_view Text);
/// Replaces every invalid UTF-8 sequence by U+FFFD (valid text comes back unchanged).
std::string SanitizeUtf8(std::string_view Bytes);
/// Number of code points in valid UTF-8 text.
std::size_t Utf8Length(std::string_view Text);

/// Windows-1252 <-> UTF-8. Characters without a Windows-1252 byte encode as '?'.
std::string Cp1252ToUtf8(std::string_view Bytes);
/// UTF-8 to Windows-1252; characters without a Windows-1252 byte become '?'.
std::string Utf8ToCp1252(std::string_view Text);

/// Saves a string list as a fresh list does: every line, the last included, followed by CR LF,
/// in Windows-1252, without a byte-order mark.
void SaveStringsToStream(const TStrings& Lines, TStream& Stream);

/// Decodes a whole text document: a byte-order mark selects UTF-8 (EF BB BF), UTF-16 LE (FF FE)
/// or UTF-16 BE (FE FF), tested in that order; without a mark the bytes are Windows-1252. Lines are
/// cut at CR LF, lone CR and lone LF; a break at the very end adds no empty line.
TStrings LoadStringsFromBytes(std::string_view Bytes);
/// The same for the whole of a stream, read from its start.
TStrings LoadStringsFromStream(TStream& Stream);

} // namespace linkwell

LINKWELL_PUBLIC_END
