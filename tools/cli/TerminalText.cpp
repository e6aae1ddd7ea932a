/*
 * Turns sizes, times, transfer state and half-typed input into the text a terminal shows, and
 * keeps no state between calls. ProgressLine and SummaryLine build their lines from HumanBytes and
 * HumanDuration, and ProgressLine fits its own to a width with DisplayWidth and CutToWidth. For
 * the Tab key, the terminal's OnComplete hands Complete the text before the cursor and
 * ListDirectory as the lister, then inserts what CommonPrefix of the candidates adds to the typed
 * part. Complete reaches the file system through that lister alone.
 */
#include "cli/TerminalText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace linkwell::cli {

namespace {

// True for the second and later bytes of a UTF-8 character (binary 10xxxxxx); counting or cutting
// at the other bytes keeps characters whole.
bool Continues(char C) {
    return (static_cast<unsigned char>(C) & 0xC0) == 0x80;
}

std::string Fixed(double Value, int Decimals) {
    std::array<char, 64> Buffer{};
    std::snprintf(Buffer.data(), Buffer.size(), "%.*f", Decimals, Value);
    return Buffer.data();
}

bool IsBlank(char C) {
    return C == ' ' || C == '\t';
}

// The /send options that come before its path, as the action parser reads them; each one only
// once a blank follows it, so that a word still being typed is not taken for one.
std::size_t SkipSendOptions(std::string_view Line, std::size_t At) {
    // Each turn steps over one finished option. In "/send --type 5 fi", starting at the blank at
    // 5, it passes "--type" and its "5" and returns 15, where "fi" begins. The path is the whole
    // rest of the line, so blanks inside it need no quoting here.
    for (;;) {
        while (At < Line.size() && IsBlank(Line[At])) {
            ++At;
        }
        std::size_t End = At;
        while (End < Line.size() && !IsBlank(Line[End])) {
            ++End;
        }
        std::string_view Word = Line.substr(At, End - At);
        if (End == Line.size() || Word.substr(0, 2) != "--") {
            return At;
        }
        At = End;
        // After "--" the path starts at the next word even if that begins with dashes, so the loop
        // must not look at it again.
        if (Word == "--") {
            while (At < Line.size() && IsBlank(Line[At])) {
                ++At;
            }
            return At;
        }
        if (Word == "--type") {
            while (At < Line.size() && IsBlank(Line[At])) {
                ++At;
            }
            std::size_t NumberEnd = At;
            while (NumberEnd < Line.size() && !IsBlank(Line[NumberEnd])) {
                ++NumberEnd;
            }
            if (NumberEnd == Line.size()) {
                return Line.size(); // the type's number is being typed: nothing to complete
            }
            At = NumberEnd;
        }
    }
}

} // namespace

std::string HumanBytes(int64_t Bytes) {
    static constexpr std::array<const char*, 5> Units = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    // Negative counts leave here too, as plain bytes.
    if (Bytes < 1024) {
        return std::to_string(Bytes) + " B";
    }
    double Value = static_cast<double>(Bytes) / 1024.0;
    // The bound on Unit keeps the index inside the table: values past the last unit stay in PiB,
    // however large. 1048525 bytes is just over 1023.95 KiB and so becomes "1.0 MiB".
    std::size_t Unit = 0;
    // 1023.95 KiB would print as "1024.0 KiB": such a value moves up a unit.
    while (Value >= 1023.95 && Unit + 1 < Units.size()) {
        Value /= 1024.0;
        ++Unit;
    }
    return Fixed(Value, 1) + " " + Units[Unit];
}

std::string HumanDuration(double Seconds) {
    // Written as a negation so that NaN, which fails every comparison, becomes 0 along with
    // negative values.
    if (!(Seconds >= 0)) {
        Seconds = 0;
    }
    // From 9.95 on, one decimal would round to "10.0 s"; those values take the whole-second form,
    // "10 s".
    if (Seconds < 9.95) {
        return Fixed(Seconds, 1) + " s";
    }
    // Rounding comes before the unit is chosen, so no part can show 60: 59.6 becomes 60 and prints
    // as "1 min 00 s".
    auto Whole = static_cast<int64_t>(std::llround(Seconds));
    if (Whole < 60) {
        return std::to_string(Whole) + " s";
    }
    auto TwoDigits = [](int64_t Value) { return (Value < 10 ? "0" : "") + std::to_string(Value); };
    if (Whole < 3600) {
        return std::to_string(Whole / 60) + " min " + TwoDigits(Whole % 60) + " s";
    }
    // Rounded to whole minutes before the split into hours, for the same reason: 7170 seconds
    // gives 120 minutes, "2 h 00 min", not "1 h 60 min".
    int64_t Minutes = (Whole + 30) / 60;
    return std::to_string(Minutes / 60) + " h " + TwoDigits(Minutes % 60) + " min";
}

// Counts one column per UTF-8 character, whatever the width of its glyph: "é" is two bytes and
// counts 1.
std::size_t DisplayWidth(std::string_view Text) {
    return static_cast<std::size_t>(std::count_if(Text.begin(), Text.end(), [](char C) { return !Continues(C); }));
}

std::string CutToWidth(std::string_view Text, std::size_t Width, std::string_view Mark) {
    if (DisplayWidth(Text) <= Width) {
        return std::string(Text);
    }
    const std::size_t MarkWidth = DisplayWidth(Mark);
    // A mark wider than the whole width is dropped, which also keeps the unsigned subtraction
    // below from wrapping around.
    if (Width < MarkWidth) {
        Mark = {};
    }
    // Keep what leaves room for the mark.
    const std::size_t Keep = Width - DisplayWidth(Mark);
    std::size_t Kept = 0;
    std::size_t End = 0;
    while (End < Text.size()) {
        // The loop stops only at the first byte of a character, so the last one kept has all its
        // bytes. "linkwell" cut to 6 with "..." keeps 3 characters and gives "lin...".
        if (!Continues(Text[End])) {
            if (Kept == Keep) {
                break;
            }
            ++Kept;
        }
        ++End;
    }
    return std::string(Text.substr(0, End)) + std::string(Mark);
}

std::string ProgressLine(const TTransferView& View, std::size_t Width) {
    // The clamp also protects the bar below, where more than 100 percent would make Bar - Full
    // wrap around.
    const int32_t Percent = std::clamp(View.Percent, 0, 100);
    std::string Tail = (Percent < 10 ? "  " : Percent < 100 ? " " : "") + std::to_string(Percent) + "%  " +
                       HumanBytes(View.Done) + " of " + HumanBytes(View.Total) + "  " + HumanBytes(View.Rate) + "/s";
    if (View.Paused) {
        Tail += "  paused";
    } else if (View.Remaining > 0 && Percent < 100) {
        Tail += "  " + HumanDuration(View.Remaining) + " left";
    }
    if (View.Limit > 0 && !View.Paused) {
        Tail += "  limit " + HumanBytes(View.Limit) + "/s";
    }
    // Zero is a valid offset to resume from, so a negative value stands for a transfer that was
    // not resumed.
    if (View.ResumedAt >= 0) {
        Tail += "  resumed at " + HumanBytes(View.ResumedAt);
    }
    const std::string Head = View.Upload ? "sending " : "receiving ";
    // The name gets what the rest leaves, at least a few columns, and at most its own width.
    static constexpr std::size_t MinName = 8;
    static constexpr std::size_t MaxBar = 30;
    static constexpr std::size_t MinBar = 6;
    // The 1 is the blank after the name. This local hides the function Fixed for the rest of the
    // body.
    const std::size_t Fixed = DisplayWidth(Head) + DisplayWidth(Tail) + 1;
    std::size_t NameWidth = DisplayWidth(View.Name);
    std::size_t Spare = Width > Fixed ? Width - Fixed : 0;
    std::size_t Bar = 0;
    // The 3 is the bar's two brackets and the blank after it. With 35 columns to spare, a
    // 10-column name stays whole and the bar gets 22; a 40-column name is cut to 26 and the bar
    // gets its minimum of 6. This condition guarantees that minimum, so the subtractions below
    // cannot go under zero.
    if (Spare >= std::min(NameWidth, MinName) + MinBar + 3) {
        // The name first; the bar takes what is left, up to its own width.
        NameWidth = std::min(NameWidth, std::max(MinName, Spare - MinBar - 3));
        Bar = std::min(MaxBar, Spare - NameWidth - 3);
    } else {
        // No room for a bar. The name may still take MinName columns when fewer are spare; the cut
        // at the end then shortens the tail, so the line never exceeds Width.
        NameWidth = std::min(NameWidth, std::max(MinName, Spare));
    }
    std::string Line = Head + CutToWidth(View.Name, NameWidth) + " ";
    if (Bar > 0) {
        // Rounds down, so the bar is full only at 100 percent: 99 percent of 30 fills 29.
        const std::size_t Full = Bar * static_cast<std::size_t>(Percent) / 100;
        Line += "[" + std::string(Full, '#') + std::string(Bar - Full, '.') + "] ";
    }
    return CutToWidth(Line + Tail, Width);
}

std::string SummaryLine(bool Upload, const std::string& Name, int64_t Size, double Seconds, const std::string& Sha256,
                        const std::string& SavedTo) {
    std::string Line = std::string(Upload ? "sent " : "received ") + Name + ", " + HumanBytes(Size) + " in " +
                       HumanDuration(Seconds);
    // The average rate over the whole transfer, left out when no time was measured, as that would
    // divide by zero.
    if (Seconds > 0) {
        Line += ", " + HumanBytes(static_cast<int64_t>(static_cast<double>(Size) / Seconds)) + "/s";
    }
    if (!Sha256.empty()) {
        Line += ", SHA-256 " + Sha256;
    }
    if (!SavedTo.empty()) {
        Line += ", saved to " + SavedTo;
    }
    return Line;
}

TCompletion Complete(std::string_view Before, const TDirectoryLister& List) {
    // Commands that take an argument end in a blank, so completing one leaves the cursor ready for
    // it; "/quit" takes none.
    static constexpr std::array<const char*, 7> Commands = {"/cancel ", "/cmd ", "/continue ", "/limit ",
                                                            "/pause ",  "/quit", "/send "};
    TCompletion Result;
    if (Before.empty() || Before.front() != '/') {
        return Result;
    }
    const std::size_t FirstBlank = Before.find_first_of(" \t");
    if (FirstBlank == std::string_view::npos) {
        for (const char* Command : Commands) {
            if (std::string_view(Command).substr(0, Before.size()) == Before) {
                Result.Candidates.emplace_back(Command);
            }
        }
        return Result;
    }
    if (Before.substr(0, FirstBlank) != "/send") {
        return Result;
    }
    const std::size_t PathStart = SkipSendOptions(Before, FirstBlank);
    // "/send --type 1" puts PathStart at the end with a digit last, so nothing is offered. "/send
    // " reaches the end too, but its trailing blank lets the listing go on with an empty path.
    if (PathStart == Before.size() && Before.back() != ' ' && Before.back() != '\t') {
        return Result; // still in an option
    }
    std::string_view Path = Before.substr(PathStart);
    const std::size_t Slash = Path.rfind('/');
    // Directory keeps its slash and is put back before each name, so a candidate extends the typed
    // path as it stands: "src/ma" splits into "src/" and "ma" and can give "src/main.cpp".
    const std::string Directory = Slash == std::string_view::npos ? std::string() : std::string(Path.substr(0, Slash + 1));
    const std::string_view Partial = Slash == std::string_view::npos ? Path : Path.substr(Slash + 1);
    Result.Start = PathStart;
    for (const std::string& Name : List(Directory)) {
        // Hidden names only when asked for with a leading dot.
        if (Name.compare(0, Partial.size(), Partial) == 0 && (Name.front() != '.' || !Partial.empty())) {
            Result.Candidates.push_back(Directory + Name);
        }
    }
    // Directory iteration has no defined order; sorting keeps the displayed list stable.
    std::sort(Result.Candidates.begin(), Result.Candidates.end());
    return Result;
}

std::vector<std::string> ListDirectory(const std::string& Directory) {
    namespace fs = std::filesystem;
    std::vector<std::string> Names;
    // The error_code overloads report failures without throwing, which matters as this runs inside
    // a libedit callback. An unreadable directory gives an empty list, and an error midway ends it
    // with the names read so far.
    std::error_code Error;
    fs::directory_iterator It(Directory.empty() ? fs::path(".") : fs::path(Directory), Error);
    for (; !Error && It != fs::directory_iterator(); It.increment(Error)) {
        std::string Name = It->path().filename().string();
        // Kept apart from Error, so that an entry whose kind cannot be read is listed without a
        // slash and does not end the loop.
        std::error_code KindError;
        if (It->is_directory(KindError)) {
            Name += '/';
        }
        Names.push_back(std::move(Name));
    }
    return Names;
}

std::string CommonPrefix(const std::vector<std::string>& Candidates) {
    if (Candidates.empty()) {
        return {};
    }
    std::string Prefix = Candidates.front();
    for (const std::string& Candidate : Candidates) {
        std::size_t Same = 0;
        while (Same < Prefix.size() && Same < Candidate.size() && Prefix[Same] == Candidate[Same]) {
            ++Same;
        }
        // The prefix can only shrink, so after the last candidate it is common to all of them.
        Prefix.resize(Same);
    }
    // Never end in the middle of a UTF-8 character: a last character shorter than its lead byte
    // says is dropped.
    std::size_t Lead = Prefix.size();
    while (Lead > 0 && Continues(Prefix[Lead - 1])) {
        --Lead;
    }
    // Lead is now one past the last lead byte. "café" and "cafè" share "caf" and the first byte of
    // the accented letter: that byte asks for 2, only 1 is there, and the prefix goes back to
    // "caf".
    if (Lead > 0) {
        const auto Byte = static_cast<unsigned char>(Prefix[Lead - 1]);
        const std::size_t Needed = Byte >= 0xF0 ? 4 : Byte >= 0xE0 ? 3 : Byte >= 0xC0 ? 2 : 1;
        if (Prefix.size() - (Lead - 1) < Needed) {
            Prefix.resize(Lead - 1);
        }
    }
    return Prefix;
}

} // namespace linkwell::cli
