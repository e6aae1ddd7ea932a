#include "cli/Terminal.h"

#include "cli/CliLogic.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <histedit.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace linkwell::cli {

namespace {

// How many input lines the history keeps.
constexpr int HistorySize = 1000;

// Marks the start and end of the colour codes in the prompt, which take no columns.
constexpr char PromptEscape = '\1';

TTerminal* Self(EditLine* Editor) {
    void* Data = nullptr;
    el_get(Editor, EL_CLIENTDATA, &Data);
    return static_cast<TTerminal*>(Data);
}

const char* ToneCode(TTone Tone) {
    switch (Tone) {
    case TTone::Quiet:
        return "2";
    case TTone::Good:
        return "32";
    case TTone::Warning:
        return "33";
    case TTone::Bad:
        return "31";
    case TTone::Plain:
        break;
    }
    return nullptr;
}

} // namespace

TTerminal::TTerminal(TTerminalSettings Settings) : FSettings(std::move(Settings)) {
    // The editor decodes the prompt and the keys in the terminal's character set.
    std::setlocale(LC_CTYPE, "");
    FColumns = Columns();
    SetStatus("", TTone::Quiet);
    if (!FSettings.LineEditing) {
        return;
    }
    FHistory = history_init();
    HistEvent Event{};
    history(FHistory, &Event, H_SETSIZE, HistorySize);
    history(FHistory, &Event, H_SETUNIQUE, 1);
    if (!FSettings.HistoryFile.empty()) {
        history(FHistory, &Event, H_LOAD, FSettings.HistoryFile.c_str()); // a missing file is an empty history
    }
    OpenEditor();
    if (FEditor == nullptr) {
        FSettings.LineEditing = false;
        return;
    }
    // The editor has shown its prompt on the cursor's row: that row is the live area now, so
    // that a line printed before the first refresh does not land behind the prompt.
    FDrawn = true;
    FDrawnRows = 0;
}

void TTerminal::OpenEditor() {
    FEditor = el_init("linkwell-cli", stdin, stdout, stderr);
    if (FEditor == nullptr) {
        return;
    }
    el_set(FEditor, EL_CLIENTDATA, this);
    el_set(FEditor, EL_EDITOR, "emacs");
    el_set(FEditor, EL_PROMPT_ESC, &TTerminal::PromptOf, PromptEscape);
    el_set(FEditor, EL_HIST, history, FHistory);
    // Named in wide strings the editor keeps as they are (it copies narrow ones and never frees
    // the copies).
    el_wset(FEditor, EL_ADDFN, L"linkwell-enter", L"Enter the line", &TTerminal::OnEnter);
    el_wset(FEditor, EL_ADDFN, L"linkwell-complete", L"Complete a / command or the file of /send",
            &TTerminal::OnComplete);
    // The keys as most line editors have them; the user's ~/.editrc, read last, may change them.
    static constexpr const char* Bindings[][2] = {
        {"^M", "linkwell-enter"},          {"^J", "linkwell-enter"},
        {"^I", "linkwell-complete"},       {"^W", "ed-delete-prev-word"},
        {"^U", "vi-kill-line-prev"},       {"\\e[A", "ed-prev-history"},
        {"\\e[B", "ed-next-history"},      {"\\eOA", "ed-prev-history"},
        {"\\eOB", "ed-next-history"},      {"\\e[C", "ed-next-char"},
        {"\\e[D", "ed-prev-char"},         {"\\eOC", "ed-next-char"},
        {"\\eOD", "ed-prev-char"},         {"\\e[H", "ed-move-to-beg"},
        {"\\e[F", "ed-move-to-end"},       {"\\eOH", "ed-move-to-beg"},
        {"\\eOF", "ed-move-to-end"},       {"\\e[1~", "ed-move-to-beg"},
        {"\\e[4~", "ed-move-to-end"},      {"\\e[3~", "ed-delete-next-char"},
        {"\\e[1;5D", "ed-prev-word"},      {"\\e[1;5C", "em-next-word"},
    };
    for (const auto& Binding : Bindings) {
        el_set(FEditor, EL_BIND, Binding[0], Binding[1], nullptr);
    }
    el_source(FEditor, nullptr);
    // Character by character: el_gets returns after every key, so the program's loop keeps
    // polling the connection while a line is typed.
    el_set(FEditor, EL_UNBUFFERED, 1);
}

TTerminal::~TTerminal() {
    Erase();
    std::fflush(stdout);
    if (FEditor != nullptr) {
        el_end(FEditor); // restores the terminal's settings
    }
    if (FHistory != nullptr) {
        history_end(FHistory);
    }
}

void TTerminal::Print(std::string_view Text, TTone Tone) {
    Erase();
    Write(Colored(Text, Tone, false));
    Write("\r\n");
    Draw();
}

void TTerminal::SetStatus(std::string Status, TTone Tone) {
    FStatus = std::move(Status);
    FStatusTone = Tone;
    // The editor takes a prompt it cannot decode badly (it fails on bytes that are not
    // characters in the locale's set), so the prompt is plain ASCII: the state is, and the
    // user and host names are shown with "?" for anything else.
    std::string Shown;
    for (char C : FStatus) {
        if ((static_cast<unsigned char>(C) & 0xC0) != 0x80) {
            Shown += static_cast<unsigned char>(C) < 0x80 ? C : '?';
        }
    }
    Shown = CutToWidth(Shown, std::max<std::size_t>(FColumns * 2 / 3, 8), "...");
    FPrompt = (Shown.empty() ? std::string() : Colored(Shown, FStatusTone, true)) + "> ";
    FChanged = true;
}

void TTerminal::ShowTransfer(int32_t ID, TTransferView View) {
    FTransfers[ID] = std::move(View);
    FChanged = true;
}

void TTerminal::Finish(int32_t ID) {
    FChanged = FTransfers.erase(ID) != 0 || FChanged;
}

void TTerminal::Refresh() {
    if (FChanged || !FDrawn) {
        Erase();
        Draw();
    }
}

void TTerminal::Resized() {
    const std::size_t Old = FColumns;
    FColumns = Columns();
    if (FEditor != nullptr) {
        el_resize(FEditor);
    }
    if (FDrawn && Old != FColumns) {
        // The rows the live area takes now that the terminal has laid its lines out again: a
        // progress line drawn one column short of the old width may wrap in a narrower window.
        std::size_t Rows = 0;
        const std::size_t Drawn = Old > 1 ? Old - 1 : 1;
        for (std::size_t I = 0; I < FDrawnProgress; ++I) {
            Rows += (Drawn + FColumns - 1) / FColumns;
        }
        FDrawnRows = Rows + (FEditor != nullptr ? InputRowsAboveCursor() : 0);
    }
    SetStatus(FStatus, FStatusTone); // the prompt's share of the width
    Erase();
    Draw();
}

TTerminal::TInput TTerminal::Read(std::string& Text) {
    if (FEditor == nullptr) {
        return TInput::End;
    }
    // Called when standard input is readable: nothing to read then means the terminal is gone.
    int Available = 0;
    if (::ioctl(STDIN_FILENO, FIONREAD, &Available) != 0 || Available <= 0) {
        return TInput::End;
    }
    FEntered = false;
    int Count = 0;
    const char* Got = el_gets(FEditor, &Count);
    if (!FCompletionList.empty()) {
        std::string List = std::move(FCompletionList);
        FCompletionList.clear();
        Print(List, TTone::Quiet);
    }
    if (!FEntered) {
        // Ctrl-D on an empty line arrives as that one character. (A key that leaves the line
        // empty, or that the editor refuses, returns no line at all: not an end.)
        return Got != nullptr && Count == 1 && Got[0] == '\x04' ? TInput::End : TInput::None;
    }
    Text.assign(Got != nullptr && Count > 0 ? Got : "", Count > 0 ? static_cast<std::size_t>(Count) : 0);
    // The entered line moves up into the output, without the state the prompt had then.
    Erase();
    Write(Colored("> " + Text, TTone::Quiet, false));
    Write("\r\n");
    // An empty input line for the next one, the history browsed from its newest line again.
    const LineInfo* Line = el_line(FEditor);
    el_cursor(FEditor, static_cast<int>(Line->lastchar - Line->cursor));
    el_deletestr(FEditor, static_cast<int>(Line->lastchar - Line->buffer));
    Remember(Text);
    el_set(FEditor, EL_HIST, history, FHistory); // browsing starts again from the newest line
    Draw();
    return TInput::Line;
}

char* TTerminal::PromptOf(EditLine* Editor) {
    return Self(Editor)->FPrompt.data();
}

unsigned char TTerminal::OnEnter(EditLine* Editor, int /*Key*/) {
    Self(Editor)->FEntered = true;
    return CC_NEWLINE;
}

unsigned char TTerminal::OnComplete(EditLine* Editor, int /*Key*/) {
    const LineInfo* Line = el_line(Editor);
    const std::string_view Before(Line->buffer, static_cast<std::size_t>(Line->cursor - Line->buffer));
    const TCompletion Completion = Complete(Before, ListDirectory);
    if (Completion.Candidates.empty()) {
        return CC_REFRESH_BEEP;
    }
    const std::string_view Typed = Before.substr(Completion.Start);
    const std::string Common = CommonPrefix(Completion.Candidates);
    if (Common.size() > Typed.size()) {
        el_insertstr(Editor, Common.substr(Typed.size()).c_str());
        return CC_REFRESH;
    }
    if (Completion.Candidates.size() > 1) {
        // Shown above the line once the key has been handled.
        std::string List;
        for (const std::string& Candidate : Completion.Candidates) {
            std::string_view Name = Candidate;
            if (const std::size_t Slash = Name.rfind('/', Name.size() >= 2 ? Name.size() - 2 : 0);
                Slash != std::string_view::npos && Name.front() != '/') {
                Name.remove_prefix(Slash + 1);
            }
            List += (List.empty() ? "" : "  ") + std::string(Name);
        }
        // File names may hold anything, control characters too.
        Self(Editor)->FCompletionList = PrintableText(List);
    }
    return CC_REFRESH;
}

std::string TTerminal::Colored(std::string_view Text, TTone Tone, bool ForPrompt) const {
    const char* Code = ToneCode(Tone);
    if (!FSettings.Color || Code == nullptr) {
        return std::string(Text);
    }
    const std::string Mark = ForPrompt ? std::string(1, PromptEscape) : std::string();
    return Mark + "\033[" + Code + "m" + Mark + std::string(Text) + Mark + "\033[0m" + Mark;
}

std::size_t TTerminal::Columns() const {
    winsize Size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 0) {
        return Size.ws_col;
    }
    return 80;
}

void TTerminal::Write(std::string_view Bytes) {
    std::fwrite(Bytes.data(), 1, Bytes.size(), stdout);
}

void TTerminal::Erase() {
    if (!FDrawn) {
        return;
    }
    Write("\r");
    if (FDrawnRows > 0) {
        Write("\033[" + std::to_string(FDrawnRows) + "A");
    }
    Write("\033[J");
    FDrawn = false;
    FDrawnRows = 0;
    FDrawnProgress = 0;
}

void TTerminal::Draw() {
    // One column spare: a line that fills the last column would leave the cursor in a state that
    // terminals handle differently.
    const std::size_t Width = FColumns > 1 ? FColumns - 1 : 1;
    for (const auto& [ID, View] : FTransfers) {
        Write(ProgressLine(View, Width));
        Write("\r\n");
    }
    FDrawnProgress = FTransfers.size();
    FDrawnRows = FDrawnProgress;
    std::fflush(stdout);
    if (FEditor != nullptr) {
        el_set(FEditor, EL_REFRESH);
        FDrawnRows += InputRowsAboveCursor();
    }
    std::fflush(stdout);
    FDrawn = true;
    FChanged = false;
}

std::size_t TTerminal::InputRowsAboveCursor() const {
    const LineInfo* Line = el_line(FEditor);
    std::string Visible;
    bool InEscape = false;
    for (char C : FPrompt) {
        if (C == PromptEscape) {
            InEscape = !InEscape;
        } else if (!InEscape) {
            Visible += C;
        }
    }
    const std::size_t Column =
        DisplayWidth(Visible) +
        DisplayWidth(std::string_view(Line->buffer, static_cast<std::size_t>(Line->cursor - Line->buffer)));
    return Column / std::max<std::size_t>(FColumns, 1);
}

void TTerminal::Remember(const std::string& Line) {
    // A line typed with a blank first is kept out of the history, as shells do.
    if (Line.empty() || Line.front() == ' ' || Line.front() == '\t') {
        return;
    }
    HistEvent Event{};
    history(FHistory, &Event, H_ENTER, Line.c_str());
    if (FSettings.HistoryFile.empty()) {
        return;
    }
    // Only the user may read it: it holds what was typed.
    const int Fd = ::open(FSettings.HistoryFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (Fd >= 0) {
        ::close(Fd);
    }
    history(FHistory, &Event, H_SAVE, FSettings.HistoryFile.c_str());
}

} // namespace linkwell::cli
