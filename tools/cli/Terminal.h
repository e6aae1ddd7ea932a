#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cli/TerminalText.h"

// linkwell-cli's screen when standard output is a terminal: lines of output scroll above a live
// area at the bottom, which holds one progress line per transfer in flight and, when standard
// input is a terminal too, the input line with its prompt (the connection's state). Printing a
// line first erases the live area and then draws it again below the new line, so output never
// lands in the middle of what is being typed. The input line is edited by libedit (keys, history,
// the Tab completion of TerminalText's Complete). Used from the program's one thread only.

struct editline;
struct history;

namespace linkwell::cli {

enum class TTone : uint8_t { Plain, Quiet, Good, Warning, Bad };

struct TTerminalSettings {
    bool LineEditing = false; // standard input is a terminal: edit the input line here
    bool Color = true;        // colour the prompt's state and the error lines
    std::string HistoryFile;  // load and keep the input history here; empty: for this run only
};

#ifdef _WIN32
// Windows has no terminal mode (libedit is a POSIX library): a session there never makes a
// TTerminal, writes every line as it comes, and leaves the editing of a typed line to the
// console itself. The class is declared so that the session's code reads the same on every
// system; it cannot be made, so none of its members is ever reached.
class TTerminal {
public:
    TTerminal() = delete;
    enum class TInput : uint8_t { None, Line, End };
    void Print(std::string_view, TTone = TTone::Plain) {}
    void SetStatus(std::string, TTone) {}
    void ShowTransfer(int32_t, TTransferView) {}
    void Finish(int32_t) {}
    void Refresh() {}
    void Resized() {}
    TInput Read(std::string&) { return TInput::End; }
    bool LineEditing() const { return false; }
};
#else
class TTerminal {
public:
    explicit TTerminal(TTerminalSettings Settings);
    ~TTerminal(); // leaves the terminal as it found it, below the last line drawn
    TTerminal(const TTerminal&) = delete;
    TTerminal& operator=(const TTerminal&) = delete;

    // A line of output, above the live area. Text is printed as it is: the caller makes text from
    // a peer printable first.
    void Print(std::string_view Text, TTone Tone = TTone::Plain);

    // The connection's state, shown in the prompt.
    void SetStatus(std::string Status, TTone Tone);

    // A transfer's progress line, added or updated; Finish removes it.
    void ShowTransfer(int32_t ID, TTransferView View);
    void Finish(int32_t ID);

    // Draws the live area again when something in it changed since it was last drawn. Called once
    // per turn of the program's loop, so that several progress reports in one turn draw once.
    void Refresh();

    // The window changed its size (SIGWINCH): everything is laid out again.
    void Resized();

    // With LineEditing: reads what standard input has (call when it is readable). Returns Line
    // with the entered line in Text, End at the end of input (Ctrl-D on an empty line), else None.
    enum class TInput : uint8_t { None, Line, End };
    TInput Read(std::string& Text);
    bool LineEditing() const { return FEditor != nullptr; }

private:
    static char* PromptOf(editline* Editor);
    static unsigned char OnEnter(editline* Editor, int Key);
    static unsigned char OnComplete(editline* Editor, int Key);

    void OpenEditor();
    std::string Colored(std::string_view Text, TTone Tone, bool ForPrompt) const;
    std::size_t Columns() const;
    void Write(std::string_view Bytes);
    void Erase();
    void Draw();
    std::size_t InputRowsAboveCursor() const;
    void Remember(const std::string& Line);

    TTerminalSettings FSettings;
    editline* FEditor = nullptr;
    history* FHistory = nullptr;
    std::string FStatus;
    TTone FStatusTone = TTone::Quiet;
    std::string FPrompt; // as libedit shows it, colours between \1 marks
    std::map<int32_t, TTransferView> FTransfers;
    std::size_t FColumns = 80;
    std::size_t FDrawnRows = 0;   // rows of the live area above the cursor
    std::size_t FDrawnProgress = 0; // progress lines in it
    bool FDrawn = false;          // the live area is on the screen
    bool FChanged = false;        // the live area changed since it was drawn
    bool FEntered = false;        // Enter was pressed during the last read
    std::string FCompletionList;  // candidates to show after the read that asked for them
};

#endif

} // namespace linkwell::cli
