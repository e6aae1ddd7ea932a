#include "linkwell/engine/Protocol.h"

#include <charconv>
#include <limits>

#include "linkwell/platform/Errors.h"

namespace linkwell::protocol {

namespace {

// A character is a separator (or strippable) when its code is U+0020 or lower. In UTF-8 every
// byte of a multi-byte sequence is 0x80 or above, so the test can be made byte by byte.
bool IsControlOrSpace(char C) {
    return static_cast<unsigned char>(C) <= 0x20;
}

// The byte length of the code point that starts at Text[Pos]. Invalid input (a stray
// continuation byte, a truncated sequence) counts one byte per character, so that positions
// stay defined for any bytes.
std::size_t CodePointLength(std::string_view Text, std::size_t Pos) {
    const auto Lead = static_cast<unsigned char>(Text[Pos]);
    std::size_t Length = 1;
    if (Lead >= 0xF0 && Lead <= 0xF4)
        Length = 4;
    else if (Lead >= 0xE0)
        Length = Lead <= 0xEF ? 3 : 1;
    else if (Lead >= 0xC2)
        Length = 2;
    if (Pos + Length > Text.size())
        return 1;
    for (std::size_t I = 1; I < Length; ++I)
        if ((static_cast<unsigned char>(Text[Pos + I]) & 0xC0) != 0x80)
            return 1;
    return Length;
}

// The byte offset one character after Pos (or the end of the text).
std::size_t SkipOneCharacter(std::string_view Text, std::size_t Pos) {
    if (Pos >= Text.size())
        return Text.size();
    return Pos + CodePointLength(Text, Pos);
}

// One item of a line: its text (quotes removed, doubled quotes undone) and where it lies in the
// line (End is one past its last byte, after the closing quote of a quoted item).
struct TItemSpan {
    std::string Text;
    std::size_t Begin = 0;
    std::size_t End = 0;
};

// The item cutter. U+0000 counts as a separator as well, so that an embedded NUL can never make
// an empty item that does not advance.
std::vector<TItemSpan> ScanItems(std::string_view Line, std::size_t MaxItems) {
    std::vector<TItemSpan> Items;
    std::size_t Pos = 0;
    const std::size_t Size = Line.size();
    while (Items.size() < MaxItems) {
        while (Pos < Size && IsControlOrSpace(Line[Pos]))
            ++Pos;
        if (Pos >= Size)
            break;
        TItemSpan Item;
        Item.Begin = Pos;
        if (Line[Pos] == '"') {
            ++Pos;
            while (Pos < Size) {
                if (Line[Pos] == '"') {
                    if (Pos + 1 < Size && Line[Pos + 1] == '"') {
                        Item.Text.push_back('"');
                        Pos += 2;
                        continue;
                    }
                    ++Pos; // the closing quote
                    break;
                }
                Item.Text.push_back(Line[Pos]);
                ++Pos;
            }
        } else {
            const std::size_t Start = Pos;
            while (Pos < Size && !IsControlOrSpace(Line[Pos]))
                ++Pos;
            Item.Text.assign(Line.substr(Start, Pos - Start));
        }
        Item.End = Pos;
        Items.push_back(std::move(Item));
    }
    return Items;
}

template <class TInt> bool TryReadInteger(std::string_view Field, TInt& Value) {
    if (Field.empty())
        return false;
    bool Negative = false;
    if (Field.front() == '+' || Field.front() == '-') {
        Negative = Field.front() == '-';
        Field.remove_prefix(1);
    }
    if (Field.empty())
        return false;
    for (char C : Field)
        if (C < '0' || C > '9')
            return false;
    // Accumulate the magnitude as unsigned and check the range of the signed type, so that the
    // most negative value is accepted and nothing overflows.
    using TUnsigned = std::make_unsigned_t<TInt>;
    const TUnsigned Limit = Negative ? static_cast<TUnsigned>(std::numeric_limits<TInt>::max()) + 1u
                                     : static_cast<TUnsigned>(std::numeric_limits<TInt>::max());
    TUnsigned Magnitude = 0;
    for (char C : Field) {
        const auto Digit = static_cast<TUnsigned>(C - '0');
        if (Magnitude > (Limit - Digit) / 10u)
            return false;
        Magnitude = static_cast<TUnsigned>(Magnitude * 10u + Digit);
    }
    if (Negative)
        Value = Magnitude == Limit ? std::numeric_limits<TInt>::min() : -static_cast<TInt>(Magnitude);
    else
        Value = static_cast<TInt>(Magnitude);
    return true;
}

} // namespace

std::string_view Strip(std::string_view Line) {
    std::size_t Begin = 0;
    std::size_t End = Line.size();
    while (Begin < End && IsControlOrSpace(Line[Begin]))
        ++Begin;
    while (End > Begin && IsControlOrSpace(Line[End - 1]))
        --End;
    return Line.substr(Begin, End - Begin);
}

bool SameText(std::string_view A, std::string_view B) {
    if (A.size() != B.size())
        return false;
    for (std::size_t I = 0; I < A.size(); ++I) {
        char X = A[I];
        char Y = B[I];
        if (X >= 'a' && X <= 'z')
            X = static_cast<char>(X - 'a' + 'A');
        if (Y >= 'a' && Y <= 'z')
            Y = static_cast<char>(Y - 'a' + 'A');
        if (X != Y)
            return false;
    }
    return true;
}

bool IsPing(std::string_view StrippedLine) {
    return SameText(Strip(StrippedLine), Ping);
}

std::vector<std::string> SplitItems(std::string_view StrippedLine) {
    std::vector<std::string> Result;
    for (auto& Item : ScanItems(StrippedLine, std::numeric_limits<std::size_t>::max()))
        Result.push_back(std::move(Item.Text));
    return Result;
}

TQuotedFields CutFileNameAndArguments(std::string_view StrippedLine) {
    TQuotedFields Fields;
    const std::size_t Q1 = StrippedLine.find('"');
    const std::size_t Q2 = Q1 == std::string_view::npos ? std::string_view::npos : StrippedLine.find('"', Q1 + 1);
    std::size_t ArgumentsStart;
    if (Q2 == std::string_view::npos) {
        // No second quote: no file name, and the Arguments are the line from its second
        // character on.
        ArgumentsStart = SkipOneCharacter(StrippedLine, 0);
    } else {
        Fields.FileName.assign(StrippedLine.substr(Q1 + 1, Q2 - Q1 - 1));
        // After the closing quote and one separator character (which may be several bytes).
        ArgumentsStart = SkipOneCharacter(StrippedLine, Q2 + 1);
    }
    Fields.Arguments.assign(StrippedLine.substr(ArgumentsStart));
    return Fields;
}

// The chat text begins one character after the code item. The code is located as an item (not
// by searching the line for "111"), so an ID that contains "111" (for example 2111) cannot shift
// the text.
std::string CutChatText(std::string_view StrippedLine) {
    const auto Items = ScanItems(StrippedLine, 2);
    if (Items.size() < 2)
        return {};
    return std::string(StrippedLine.substr(SkipOneCharacter(StrippedLine, Items[1].End)));
}

// The Arguments begin one character after the command item (item 2). The command is located as
// an item rather than by searching the line for its text, so a command that also occurs inside
// the ID or the code (for example "1" after the ID 12) cannot shift the Arguments.
std::string CutCommandArguments(std::string_view StrippedLine, std::string_view Command) {
    const auto Items = ScanItems(StrippedLine, 3);
    if (Items.size() >= 3 && Items[2].Text == Command)
        return std::string(StrippedLine.substr(SkipOneCharacter(StrippedLine, Items[2].End)));
    // Command is not item 2 of this line: take the first occurrence of its text instead.
    const std::size_t Pos = StrippedLine.find(Command);
    if (Pos == std::string_view::npos)
        return {};
    return std::string(StrippedLine.substr(SkipOneCharacter(StrippedLine, Pos + Command.size())));
}

int32_t ReadInt32(std::string_view Field, int32_t Default) {
    int32_t Value = 0;
    return TryReadInteger(Field, Value) ? Value : Default;
}

int64_t ReadInt64(std::string_view Field, int64_t Default) {
    int64_t Value = 0;
    return TryReadInteger(Field, Value) ? Value : Default;
}

int32_t ItemInt32(const std::vector<std::string>& Items, std::size_t Index, int32_t Default) {
    if (Index >= Items.size())
        return Default;
    return ReadInt32(Items[Index], Default);
}

int64_t ParseSizeLine(std::string_view Line) {
    int64_t Value = 0;
    if (!TryReadInteger(Line, Value))
        throw EConvertError("'" + std::string(Line) + "' is not a valid integer value");
    return Value;
}

namespace {

std::string Number(int64_t Value) {
    char Buffer[24];
    const auto Result = std::to_chars(Buffer, Buffer + sizeof Buffer, Value);
    return std::string(Buffer, Result.ptr);
}

std::string Quoted(std::string_view Text) {
    std::string Result;
    Result.reserve(Text.size() + 2);
    Result.push_back('"');
    Result.append(OneLine(Text));
    Result.push_back('"');
    return Result;
}

} // namespace

std::string OneLine(std::string_view Text) {
    std::string Line(Text);
    for (char& C : Line)
        if (C == '\r' || C == '\n')
            C = ' ';
    return Line;
}

std::string FormatChat(std::string_view Text) {
    constexpr std::string_view Head = "0 111 ";
    std::string Line;
    Line.reserve(Head.size() + Text.size());
    Line.append(Head);
    for (const char C : Text)
        Line.push_back(C == '\r' || C == '\n' ? ' ' : C);
    return Line;
}

std::string FormatCommand(int32_t ID, std::string_view Command, std::string_view Arguments) {
    std::string Line = Number(ID);
    Line.append(" 700 ");
    Line.append(OneLine(Command));
    Line.push_back(' ');
    Line.append(OneLine(Arguments));
    return Line;
}

std::string FormatOffer(int32_t ID, int32_t DataType, int64_t Size, std::string_view FileName,
                        std::string_view Arguments) {
    return Number(ID) + " 800 " + Number(DataType) + " " + Number(Size) + " " + Quoted(FileName) + " " +
           OneLine(Arguments);
}

std::string FormatAcceptance(int32_t ID) {
    return Number(ID) + " 200 801";
}

std::string FormatCancel(int32_t ID) {
    return Number(ID) + " 809";
}

std::string FormatPace(int32_t ID, int64_t Rate) {
    return Number(ID) + " 803 " + Number(Rate);
}

std::string FormatFirstBlockHeader(int32_t ID, int32_t DataType, int64_t TotalSize, std::string_view FileName,
                                   std::string_view Arguments) {
    return Number(ID) + " 802 " + Number(DataType) + " " + Number(TotalSize) + " " + Quoted(FileName) + " " +
           OneLine(Arguments);
}

std::string FormatShortBlockHeader(int32_t ID) {
    return Number(ID) + " 802";
}

std::string FormatSizeLine(int64_t Size) {
    return Number(Size);
}

std::string FormatOfferWithStart(int32_t ID, int32_t DataType, int64_t TotalSize, int64_t StartPosition,
                                 std::string_view FileName, std::string_view Arguments) {
    return Number(ID) + " 800 " + Number(DataType) + " " + Number(TotalSize) + " " + Number(StartPosition) + " " +
           Quoted(FileName) + " " + OneLine(Arguments);
}

} // namespace linkwell::protocol
