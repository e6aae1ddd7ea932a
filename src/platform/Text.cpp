/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, and splits or joins line lists stored in
 * those encodings. DecodeUtf8 is the one reader of UTF-8: callers advance by the Length it sets,
 * which is at least 1, so their loops end on malformed input too. AppendUtf8 is the matching
 * writer. Bad input becomes a replacement character, or '?' in Windows-1252, and raises no error.
 * Loading picks an encoding by its byte-order mark, while saving writes Windows-1252 without a
 * mark.
 */
#include "linkwell/platform/Text.h"

#include <array>

namespace linkwell {

namespace {

constexpr char32_t ReplacementCharacter = 0xFFFD;

// Decodes one code point at Text[Index]. On a valid sequence returns it and sets Length to its
// byte count. On an invalid one returns U+FFFD and sets Length to the maximal subpart (the longest
// prefix that could have begun a valid sequence, at least 1 byte), so each invalid subsequence
// becomes exactly one replacement character.
char32_t DecodeUtf8(std::string_view Text, std::size_t Index, std::size_t& Length) {
    // Index must lie inside Text. Example: E2 82 AC starts with 2, then (2 << 6) | 0x02 = 0x82 and
    // (0x82 << 6) | 0x2C = 0x20AC, with Length 3.
    const auto Byte = [&](std::size_t I) { return static_cast<uint8_t>(Text[I]); };
    const uint8_t B0 = Byte(Index);
    Length = 1;
    if (B0 < 0x80)
        return B0;

    std::size_t Need;
    char32_t Code;
    uint8_t Low = 0x80, High = 0xBF; // allowed range of the second byte
    if (B0 >= 0xC2 && B0 <= 0xDF) {
        Need = 1;
        Code = B0 & 0x1F;
    } else if (B0 >= 0xE0 && B0 <= 0xEF) {
        Need = 2;
        Code = B0 & 0x0F;
        if (B0 == 0xE0)
            Low = 0xA0; // no overlong forms
        else if (B0 == 0xED)
            High = 0x9F; // no surrogates
    } else if (B0 >= 0xF0 && B0 <= 0xF4) {
        Need = 3;
        Code = B0 & 0x07;
        if (B0 == 0xF0)
            Low = 0x90;
        else if (B0 == 0xF4)
            High = 0x8F; // nothing above U+10FFFF
    } else {
        return ReplacementCharacter;
    }

    for (std::size_t K = 1; K <= Need; ++K) {
        if (Index + K >= Text.size())
            return ReplacementCharacter;
        const uint8_t B = Byte(Index + K);
        const uint8_t Lo = K == 1 ? Low : 0x80;
        const uint8_t Hi = K == 1 ? High : 0xBF;
        if (B < Lo || B > Hi)
            return ReplacementCharacter;
        Code = (Code << 6) | (B & 0x3F);
        // Length grows only after a byte is accepted, so a rejected byte is read again as the
        // start of the next character: E2 82 41 gives one U+FFFD with Length 2, then 'A'.
        Length = K + 1;
    }
    return Code;
}

// Code must be a Unicode scalar value; callers pass decoded values or have replaced stray
// surrogates beforehand. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendUtf8(std::string& Out, char32_t Code) {
    if (Code < 0x80) {
        Out += static_cast<char>(Code);
    } else if (Code < 0x800) {
        Out += static_cast<char>(0xC0 | (Code >> 6));
        Out += static_cast<char>(0x80 | (Code & 0x3F));
    } else if (Code < 0x10000) {
        Out += static_cast<char>(0xE0 | (Code >> 12));
        Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Code & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (Code >> 18));
        Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Code & 0x3F));
    }
}

// Windows-1252 bytes 0x80..0x9F. The five bytes the code page leaves undefined (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) map to the C1 control of the same value, so every byte decodes and round-trips.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// U+20AC sits at index 0 of the table and gives 0x80. U+0080 itself is not in the table, so it
// becomes '?', while U+0081 maps back to 0x81.
char EncodeCp1252(char32_t Code) {
    if (Code < 0x80 || (Code >= 0xA0 && Code <= 0xFF))
        return static_cast<char>(Code);
    for (std::size_t I = 0; I < Cp1252High.size(); ++I)
        if (Cp1252High[I] == Code)
            return static_cast<char>(0x80 + I);
    return '?';
}

std::string Utf16BytesToUtf8(std::string_view Bytes, bool BigEndian) {
    std::u16string Units;
    Units.reserve(Bytes.size() / 2);
    for (std::size_t I = 0; I + 1 < Bytes.size(); I += 2) {
        const auto A = static_cast<uint8_t>(Bytes[I]);
        const auto B = static_cast<uint8_t>(Bytes[I + 1]);
        Units += static_cast<char16_t>(BigEndian ? (A << 8) | B : (B << 8) | A);
    }
    std::string Out = Utf16ToUtf8(Units);
    if (Bytes.size() % 2 != 0)
        AppendUtf8(Out, ReplacementCharacter); // a lone trailing byte is not silently dropped
    return Out;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view Text) {
    std::u16string Out;
    Out.reserve(Text.size());
    for (std::size_t I = 0; I < Text.size();) {
        std::size_t Length;
        const char32_t Code = DecodeUtf8(Text, I, Length);
        I += Length;
        if (Code >= 0x10000) {
            // U+1F600 leaves V = 0xF600: the top ten bits 0x3D give D83D, the low ten 0x200 give
            // DE00.
            const char32_t V = Code - 0x10000;
            Out += static_cast<char16_t>(0xD800 | (V >> 10));
            Out += static_cast<char16_t>(0xDC00 | (V & 0x3FF));
        } else {
            Out += static_cast<char16_t>(Code);
        }
    }
    return Out;
}

std::string Utf16ToUtf8(std::u16string_view Text) {
    std::string Out;
    Out.reserve(Text.size());
    for (std::size_t I = 0; I < Text.size(); ++I) {
        const char16_t U = Text[I];
        // A high surrogate counts only with a low one right behind it; the pair uses up two units,
        // hence the extra ++I. A surrogate without its partner becomes U+FFFD, and the unit after
        // it is read on its own.
        if (U >= 0xD800 && U <= 0xDBFF && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 && Text[I + 1] <= 0xDFFF) {
            AppendUtf8(Out, 0x10000 + ((static_cast<char32_t>(U) - 0xD800) << 10) + (Text[I + 1] - 0xDC00));
            ++I;
        } else if (U >= 0xD800 && U <= 0xDFFF) {
            AppendUtf8(Out, ReplacementCharacter);
        } else {
            AppendUtf8(Out, U);
        }
    }
    return Out;
}

std::string SanitizeUtf8(std::string_view Bytes) {
    std::string Out;
    Out.reserve(Bytes.size());
    for (std::size_t I = 0; I < Bytes.size();) {
        std::size_t Length;
        const char32_t Code = DecodeUtf8(Bytes, I, Length);
        // A sequence cut off after three of its four bytes also has Length 3, so the bytes
        // themselves tell a real U+FFFD in the input from a decoding error.
        if (Code == ReplacementCharacter && !(Length == 3 && Bytes.substr(I, 3) == "\xEF\xBF\xBD"))
            AppendUtf8(Out, ReplacementCharacter);
        else
            Out.append(Bytes.substr(I, Length));
        I += Length;
    }
    return Out;
}

// Counts code points, not bytes or UTF-16 units: a four-byte emoji counts as 1, and so does each
// malformed subsequence.
std::size_t Utf8Length(std::string_view Text) {
    std::size_t Count = 0;
    for (std::size_t I = 0; I < Text.size(); ++Count) {
        std::size_t Length;
        DecodeUtf8(Text, I, Length);
        I += Length;
    }
    return Count;
}

std::string Cp1252ToUtf8(std::string_view Bytes) {
    std::string Out;
    Out.reserve(Bytes.size());
    for (const char C : Bytes) {
        const auto B = static_cast<uint8_t>(C);
        AppendUtf8(Out, B >= 0x80 && B <= 0x9F ? Cp1252High[B - 0x80] : B);
    }
    return Out;
}

std::string Utf8ToCp1252(std::string_view Text) {
    std::string Out;
    Out.reserve(Text.size());
    for (std::size_t I = 0; I < Text.size();) {
        std::size_t Length;
        Out += EncodeCp1252(DecodeUtf8(Text, I, Length));
        I += Length;
    }
    return Out;
}

void SaveStringsToStream(const TStrings& Lines, TStream& Stream) {
    std::string Bytes;
    // Each line gets its CR LF, the last one included.
    for (const auto& Line : Lines) {
        Bytes += Utf8ToCp1252(Line);
        Bytes += "\r\n";
    }
    Stream.Write(Bytes.data(), Bytes.size());
}

TStrings LoadStringsFromBytes(std::string_view Bytes) {
    std::string Text;
    // Splitting waits until the text is decoded, because in UTF-16 a byte 0x0A may be half of
    // another character, such as U+010A.
    if (Bytes.starts_with("\xEF\xBB\xBF"))
        Text = SanitizeUtf8(Bytes.substr(3));
    else if (Bytes.starts_with("\xFF\xFE"))
        Text = Utf16BytesToUtf8(Bytes.substr(2), false);
    else if (Bytes.starts_with("\xFE\xFF"))
        Text = Utf16BytesToUtf8(Bytes.substr(2), true);
    else
        Text = Cp1252ToUtf8(Bytes);

    TStrings Lines;
    std::size_t Start = 0;
    // A line ends at CR, LF or the pair CR LF, and empty lines count: "a\r\n\r\nb" gives "a", ""
    // and "b". A final break adds no empty line, since no text follows Start.
    for (std::size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] != '\r' && Text[I] != '\n')
            continue;
        Lines.emplace_back(Text, Start, I - Start);
        if (Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n')
            ++I;
        Start = I + 1;
    }
    if (Start < Text.size())
        Lines.emplace_back(Text, Start);
    return Lines;
}

TStrings LoadStringsFromStream(TStream& Stream) {
    // Rewinds first, so the whole stream is read even when the caller has just written it and the
    // position is at the end.
    Stream.Seek(0);
    std::string Bytes(static_cast<std::size_t>(Stream.Size()), '\0');
    Stream.ReadBuffer(Bytes.data(), Bytes.size());
    return LoadStringsFromBytes(Bytes);
}

} // namespace linkwell
