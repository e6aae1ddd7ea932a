#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The text of linkwell-cli's terminal mode, apart from the terminal itself: sizes and spans in
// human units, a transfer's progress line cut to the window's width, the summary line of a
// finished transfer, and what Tab completes. Pure functions over strings; Terminal.{h,cpp} puts
// them on the screen.

namespace linkwell::cli {

// 1023 -> "1023 B", 12'999'000 -> "12.4 MiB": binary units with one decimal.
std::string HumanBytes(int64_t Bytes);

// 3.14 -> "3.1 s", 42.4 -> "42 s", 125 -> "2 min 05 s", 7500 -> "2 h 05 min".
std::string HumanDuration(double Seconds);

// The columns a UTF-8 text takes: one per character (the bytes that continue a character take
// none). Wide characters are counted as one column; CutToWidth keeps one column spare for them
// where it matters (the progress lines).
std::size_t DisplayWidth(std::string_view Text);

// Text cut so that it takes at most Width columns, ending with Mark (one column or more) when it
// was cut; never cut in the middle of a UTF-8 character.
std::string CutToWidth(std::string_view Text, std::size_t Width, std::string_view Mark = "\xE2\x80\xA6");

// What a progress line shows of one transfer.
struct TTransferView {
    bool Upload = true;
    std::string Name;     // printable already (no control characters)
    int64_t Done = 0;     // bytes moved so far
    int64_t Total = 0;    // bytes in all
    int32_t Percent = 0;  // as the progress report says
    uint32_t Rate = 0;    // bytes per second
    double Remaining = 0; // seconds; 0 when not known yet
    int64_t ResumedAt = -1; // a transfer that carried on after a break: the byte it resumed at
    bool Paused = false;  // paused (shown instead of the time left)
    int64_t Limit = 0;    // bytes per second this program limits it to; 0 for none
};

// One line, at most Width columns: direction, name, a bar, percent, bytes done of total, rate and
// time remaining (or "paused"), and the limit when there is one. When the window is narrow the name is cut first, then
// the bar goes, then the whole line is cut.
std::string ProgressLine(const TTransferView& View, std::size_t Width);

// The line a finished transfer leaves: "sent report.pdf, 12.4 MiB in 3.1 s, 4.0 MiB/s, SHA-256 …",
// with ", saved to PATH" for a download kept in a file. An empty Sha256 is left out.
std::string SummaryLine(bool Upload, const std::string& Name, int64_t Size, double Seconds, const std::string& Sha256,
                        const std::string& SavedTo = {});

// What Tab offers for the text before the cursor: the "/" commands at the start of a line, and
// after "/send" (and its options) the names in the directory the typed path points into.
// Candidates replace Before.substr(Start); a directory ends with "/", a command with a space.
struct TCompletion {
    std::size_t Start = 0;
    std::vector<std::string> Candidates; // sorted
};
// Lists the names in a directory ("" for the current one), without "." and "..", directories
// with a "/" after their name.
using TDirectoryLister = std::function<std::vector<std::string>(const std::string& Directory)>;
TCompletion Complete(std::string_view Before, const TDirectoryLister& List);

// The directory lister of the file system.
std::vector<std::string> ListDirectory(const std::string& Directory);

// The longest text every candidate starts with.
std::string CommonPrefix(const std::vector<std::string>& Candidates);

} // namespace linkwell::cli
