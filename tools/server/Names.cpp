#include "server/Names.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include "linkwell/platform/Text.h"

namespace linkwell::server {

namespace {

// The separator between the sender's user name and the text of a relayed chat line.
constexpr std::string_view ChatSeparator = ": ";

// Why a name may not hold Char, or null.
const char* CharacterProblem(UChar32 Char) {
    if (Char < 0x20 || (Char >= 0x7F && Char <= 0x9F)) {
        return "holds a control character";
    }
    if (Char == 0x2028 || Char == 0x2029) {
        // Shown as a line break by many terminals and widgets: the name would split the lines it
        // heads.
        return "holds a line or paragraph separator";
    }
    if (u_charType(Char) == U_FORMAT_CHAR) {
        // Invisible: bidirectional controls reorder the rest of the line they stand in, and
        // zero-width characters make names that look alike and compare different.
        return "holds an invisible format character";
    }
    return nullptr;
}

} // namespace

std::string NameProblem(std::string_view Name) {
    if (Name.empty()) {
        return "is empty";
    }
    if (Name.size() > MaxNameBytes) {
        return "is longer than " + std::to_string(MaxNameBytes) + " bytes";
    }
    if (SanitizeUtf8(Name) != Name) {
        return "is not valid UTF-8";
    }
    std::u16string Text = Utf8ToUtf16(Name);
    for (std::size_t I = 0; I < Text.size();) {
        UChar32 Char = 0;
        U16_NEXT(Text.data(), I, Text.size(), Char);
        if (const char* Problem = CharacterProblem(Char)) {
            return Problem;
        }
    }
    if (Name.find(",USERNAME=") != std::string_view::npos || Name.find(",IPADDRESS=") != std::string_view::npos) {
        return "holds a reserved key";
    }
    return {};
}

std::string UserNameProblem(std::string_view Name) {
    std::string Problem = NameProblem(Name);
    if (Problem.empty() && Name.find(ChatSeparator) != std::string_view::npos) {
        // A relayed chat line is "<user name>: text"; the first separator must end the name.
        Problem = "holds \"" + std::string(ChatSeparator) + "\", which ends the sender's name in a chat line";
    }
    return Problem;
}

std::optional<std::string> NameKey(std::string_view Name) {
    UErrorCode Status = U_ZERO_ERROR;
    const UNormalizer2* Normalizer = unorm2_getNFCInstance(&Status);
    if (U_FAILURE(Status)) {
        return std::nullopt;
    }
    std::u16string Text = Utf8ToUtf16(Name);
    // Normal form C is rarely longer than its input (composition exclusions decompose); ICU
    // then tells the length needed and the call is repeated.
    std::u16string Out(Text.size() + 1, u'\0');
    int32_t Length = unorm2_normalize(Normalizer, Text.data(), static_cast<int32_t>(Text.size()), Out.data(),
                                      static_cast<int32_t>(Out.size()), &Status);
    if (Status == U_BUFFER_OVERFLOW_ERROR) {
        Status = U_ZERO_ERROR;
        Out.assign(static_cast<std::size_t>(Length) + 1, u'\0');
        Length = unorm2_normalize(Normalizer, Text.data(), static_cast<int32_t>(Text.size()), Out.data(),
                                  static_cast<int32_t>(Out.size()), &Status);
    }
    if (U_FAILURE(Status)) {
        return std::nullopt;
    }
    Out.resize(static_cast<std::size_t>(Length));
    return Utf16ToUtf8(Out);
}

} // namespace linkwell::server
