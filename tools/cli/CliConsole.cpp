/*
 * Bridges Windows' wide-character console, command line and environment to UTF-8 strings, and
 * turns blocking standard input into reads with a timeout. WideText and Utf8Text do the
 * conversions that the other functions build on. TInputReader starts a detached thread that
 * appends input to a buffer under a lock, and Read takes bytes from it; two condition variables
 * signal arrival and free space. The thread and the reader share ownership of that state, so
 * either may go first.
 */
#include "cli/CliConsole.h"

#ifdef _WIN32

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace linkwell::cli {

std::wstring WideText(std::string_view Utf8) {
    if (Utf8.empty())
        return {};
    // The first call only measures. An explicit length means no terminator is counted, but a
    // length of 0 is an error to this API, hence the early return above. A failed conversion gives
    // an empty string.
    const int Count = ::MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
    std::wstring Wide(static_cast<std::size_t>(std::max(Count, 0)), L'\0');
    if (Count > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), Wide.data(), Count);
    return Wide;
}

std::string Utf8Text(std::wstring_view Wide) {
    if (Wide.empty())
        return {};
    const int Count =
        ::WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), nullptr, 0, nullptr, nullptr);
    std::string Utf8(static_cast<std::size_t>(std::max(Count, 0)), '\0');
    if (Count > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), Utf8.data(), Count, nullptr,
                              nullptr);
    return Utf8;
}

std::vector<std::string> Utf8Arguments() {
    int Count = 0;
    wchar_t** Wide = ::CommandLineToArgvW(::GetCommandLineW(), &Count);
    std::vector<std::string> Arguments;
    // Index 0 is the program's own name. If the command line cannot be split, the result is empty.
    for (int I = 0; Wide != nullptr && I < Count; ++I)
        Arguments.push_back(Utf8Text(Wide[I]));
    if (Wide != nullptr)
        ::LocalFree(Wide);
    return Arguments;
}

bool Utf8Environment(const wchar_t* Name, std::string& Value) {
    // The size counts the terminator, the second call's result does not: for "abc" Needed is 4 and
    // Got is 3. A variable set to nothing gives 1, so it still counts as set. Value is untouched
    // on false.
    const DWORD Needed = ::GetEnvironmentVariableW(Name, nullptr, 0);
    if (Needed == 0)
        return false;
    std::wstring Wide(Needed, L'\0');
    const DWORD Got = ::GetEnvironmentVariableW(Name, Wide.data(), Needed);
    Wide.resize(std::min<DWORD>(Got, Needed));
    Value = Utf8Text(Wide);
    return true;
}

void SetUpStandardStreams() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool InputIsConsole() {
    DWORD Mode = 0;
    // The mode query succeeds only on a console handle, which is what tells it from a pipe or
    // file.
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &Mode) != 0;
}

std::string ReadHiddenLine() {
    const HANDLE Input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD Saved = 0;
    const bool Restore = ::GetConsoleMode(Input, &Saved) != 0;
    // Only the echo bit is cleared, so line editing stays as it was.
    if (Restore)
        ::SetConsoleMode(Input, Saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::wstring Line;
    wchar_t Character = 0;
    DWORD Got = 0;
    // Enter arrives as CR LF: CR is dropped and LF ends the line. A failed read ends it too, with
    // whatever was typed so far.
    while (::ReadConsoleW(Input, &Character, 1, &Got, nullptr) && Got == 1 && Character != L'\n')
        if (Character != L'\r')
            Line += Character;
    if (Restore)
        ::SetConsoleMode(Input, Saved);
    const std::string Text = Utf8Text(Line);
    ::SecureZeroMemory(Line.data(), Line.size() * sizeof(wchar_t));
    return Text;
}

// What the reader keeps at most before it waits for the session to take some: input that comes
// faster than the session acts on it is left in the pipe, as on POSIX systems.
constexpr std::size_t MaxBuffered = std::size_t(1) << 20;

struct TInputReader::TState {
    std::mutex Lock;
    std::condition_variable Arrived;
    std::condition_variable Taken;
    std::string Buffer; // under Lock: read and not taken yet
    bool Ended = false; // under Lock
};

TInputReader::TInputReader() : FState(std::make_shared<TState>()) {
    std::thread([State = FState, Console = InputIsConsole()] {
        const HANDLE Input = ::GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            {
                // The lock covers only this wait, not the blocking read below, so Read can go on
                // meanwhile. The limit is checked before a read, so one more chunk may pass it:
                // 1048575 bytes held plus 65536 gives 1114111.
                std::unique_lock Guard(State->Lock);
                State->Taken.wait(Guard, [&] { return State->Buffer.size() < MaxBuffered; });
            }
            std::string Chunk;
            if (Console) {
                // The console hands over whole lines as UTF-16; Ctrl+Z at the start of a line ends
                // the input, as it does for every console program.
                wchar_t Wide[4096];
                DWORD Got = 0;
                if (!::ReadConsoleW(Input, Wide, static_cast<DWORD>(std::size(Wide)), &Got, nullptr) || Got == 0)
                    break;
                std::wstring_view Text(Wide, Got);
                if (Text.starts_with(L"\x1A"))
                    break;
                Chunk = Utf8Text(Text);
            } else {
                char Bytes[65536];
                DWORD Got = 0;
                if (!::ReadFile(Input, Bytes, sizeof Bytes, &Got, nullptr) || Got == 0)
                    break; // the end of a pipe (ERROR_BROKEN_PIPE) or a file, or a failure
                Chunk.assign(Bytes, Got);
            }
            std::lock_guard Guard(State->Lock);
            State->Buffer += Chunk;
            State->Arrived.notify_all();
        }
        // Every break above leads here, so a waiting Read wakes at the end of input instead of
        // sitting out its timeout.
        std::lock_guard Guard(State->Lock);
        State->Ended = true;
        State->Arrived.notify_all();
    }).detach();
}

// Does not stop or join the thread, which may be blocked in a read; its own share keeps the state
// alive.
TInputReader::~TInputReader() = default;

long TInputReader::Read(char* Buffer, std::size_t Size, int TimeoutMs) {
    std::unique_lock Guard(FState->Lock);
    FState->Arrived.wait_for(Guard, std::chrono::milliseconds(TimeoutMs),
                             [this] { return !FState->Buffer.empty() || FState->Ended; });
    // Ended counts only once the buffer is empty, so bytes that came before the end are still
    // delivered. With 10 bytes buffered and Size 4, calls return 4, 4 and 2, then 0 or -1. Size
    // must not be 0, as the returned 0 would read as the end.
    if (FState->Buffer.empty())
        return FState->Ended ? 0 : -1;
    const std::size_t Count = std::min(Size, FState->Buffer.size());
    std::memcpy(Buffer, FState->Buffer.data(), Count);
    FState->Buffer.erase(0, Count);
    FState->Taken.notify_all();
    return static_cast<long>(Count);
}

} // namespace linkwell::cli

#endif
