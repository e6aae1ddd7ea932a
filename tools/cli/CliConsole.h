#pragma once

#ifdef _WIN32

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// linkwell-cli's side of a Windows console and of pipes there: UTF-8 in and out whatever the
// console's code page, the command line and the environment read through the wide API, and
// standard input read on a thread of its own (a console or pipe handle cannot be polled beside a
// timeout the way a POSIX descriptor can).

namespace linkwell::cli {

std::wstring WideText(std::string_view Utf8);
std::string Utf8Text(std::wstring_view Wide);

// The program's arguments as UTF-8, from the wide command line (argv holds them in the ANSI code
// page, which cannot hold every name).
std::vector<std::string> Utf8Arguments();
// The value of an environment variable as UTF-8; false when it is not set.
bool Utf8Environment(const wchar_t* Name, std::string& Value);
// UTF-8 for the console's output and input, and the standard streams in binary mode (what is
// written is what arrives, through a pipe too: no CR is added before LF).
void SetUpStandardStreams();
// True when standard input is a console (not a pipe or a file).
bool InputIsConsole();
// A line typed at the console without echoing it (the console's echo is restored after).
std::string ReadHiddenLine();

// Standard input, read by a thread of its own: a console through ReadConsoleW (as UTF-8), a pipe
// or file as bytes. The thread blocks in its read for as long as the input is quiet; it is left
// behind when the program ends, which ends it with the process.
class TInputReader {
public:
    TInputReader();
    ~TInputReader();
    TInputReader(const TInputReader&) = delete;
    TInputReader& operator=(const TInputReader&) = delete;
    // Bytes read since the last call, waiting at most TimeoutMs for the first: the count placed in
    // Buffer (at most Size), 0 once the input has ended and everything was taken, -1 when nothing
    // came in time.
    long Read(char* Buffer, std::size_t Size, int TimeoutMs);

private:
    struct TState;
    std::shared_ptr<TState> FState;
};

} // namespace linkwell::cli

#endif
