// What scripts/wine-run hands a Windows program, printed back for wine_run_test.sh: each argument
// on a line of its own (read from the wide command line, in UTF-8), the variable LINKWELL_PROBE,
// and the number of bytes on standard input. Exits with the status its first argument names.

// <windows.h> first: <shellapi.h> needs its types.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string Utf8(const wchar_t* Text) {
    const int Bytes = ::WideCharToMultiByte(CP_UTF8, 0, Text, -1, nullptr, 0, nullptr, nullptr);
    std::string Out(Bytes > 0 ? static_cast<std::size_t>(Bytes - 1) : 0, '\0');
    if (Bytes > 1)
        ::WideCharToMultiByte(CP_UTF8, 0, Text, -1, Out.data(), Bytes, nullptr, nullptr);
    return Out;
}
} // namespace

int main() {
    int Count = 0;
    wchar_t** Arguments = ::CommandLineToArgvW(::GetCommandLineW(), &Count);
    if (Arguments == nullptr || Count < 2)
        return 2;
    for (int I = 1; I < Count; ++I)
        std::printf("arg %s\n", Utf8(Arguments[I]).c_str());
    const char* Variable = std::getenv("LINKWELL_PROBE");
    std::printf("env %s\n", Variable != nullptr ? Variable : "(none)");
    std::size_t Bytes = 0;
    char Buffer[4096];
    for (std::size_t Got; (Got = std::fread(Buffer, 1, sizeof Buffer, stdin)) > 0;)
        Bytes += Got;
    std::printf("stdin %zu\n", Bytes);
    std::fflush(stdout);
    const int Status = std::atoi(Utf8(Arguments[1]).c_str());
    ::LocalFree(Arguments);
    return Status;
}
