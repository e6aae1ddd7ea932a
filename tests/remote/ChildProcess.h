/*
 * Starts a program and lets a test hold a dialogue with it line by line. The constructor makes the
 * pipes, starts the process and then the reader thread; from there ReadOutput moves finished lines
 * into FLines under FLock and signals FChanged, on which WaitLine sleeps. The input side and the
 * exit status have no lock. The destructor needs its order: the process ends first, which closes
 * its end of the output pipe, so that the reader runs out and can be joined before the output
 * handle is closed.
 */
#pragma once

// A program run by a remote test as a process of its own, on POSIX systems and on Windows: its
// standard input and output on pipes (output read by a thread of its own into lines), its
// standard error into a file, one extra environment variable. Every wait is bounded; the process
// is killed and waited for when the object goes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace linkwell::test::remote {

class TChildProcess {
public:
    // Runs Arguments[0] with the rest as its arguments (UTF-8), with Variable ("NAME=value")
    // added to the environment and standard error into ErrorFile.
    TChildProcess(const std::vector<std::string>& Arguments, const std::string& Variable, const std::string& ErrorFile);
    ~TChildProcess();
    // The reader thread holds this object's address, so the object must stay where it was made;
    // with copying deleted there is no implicit move either.
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Writes Text and a line feed to the program's standard input.
    void Line(const std::string& Text);
    // Closes its standard input (the end of its input).
    void CloseInput();
    // Waits until a line of its output satisfies Match, at most TimeoutMs; the line, or nothing.
    std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& Match, int TimeoutMs);
    // Waits at most TimeoutMs for the program to end; its exit status, or nothing (still running).
    std::optional<int> WaitExit(int TimeoutMs);
    // Every line of output so far.
    std::vector<std::string> Lines();

private:
    void ReadOutput();

    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FLines; // under FLock
    // Lets WaitLine give up as soon as no further line can come, before its timeout is over.
    bool FOutputEnded = false;       // under FLock
    // Started as the constructor's last step, when the output handle is in place. It must be
    // joined before it is destroyed, or std::thread ends the whole test program.
    std::thread FReader;
#ifdef _WIN32
    HANDLE FProcess = nullptr;
    HANDLE FInput = nullptr;
    HANDLE FOutput = nullptr;
#else
    pid_t FPid = -1;
    int FInput = -1;
    int FOutput = -1;
    // Kept because a successful waitpid reaps the child: its number may then pass to another
    // process and must not be waited for or killed again.
    std::optional<int> FStatus;
#endif
};

#ifdef _WIN32

// The first call only measures, the second fills a buffer of that size. Empty text returns early
// because MultiByteToWideChar fails on a length of 0.
inline std::wstring Widen(const std::string& Text) {
    if (Text.empty())
        return {};
    const int Count = ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring Wide(static_cast<std::size_t>(Count), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Wide.data(), Count);
    return Wide;
}

// One argument quoted the way CommandLineToArgvW reads it back.
inline std::wstring QuoteArgument(const std::wstring& Argument) {
    std::wstring Quoted = L"\"";
    std::size_t Backslashes = 0;
    for (const wchar_t C : Argument) {
        if (C == L'\\') {
            ++Backslashes;
            continue;
        }
        // Backslashes are special only before a quote. One backslash and a quote become 2 * 1 + 1
        // = 3 backslashes and the quote, read back as one of each; before any other character they
        // stay as they are.
        Quoted.append(C == L'"' ? 2 * Backslashes + 1 : Backslashes, L'\\');
        Backslashes = 0;
        Quoted += C;
    }
    Quoted.append(2 * Backslashes, L'\\');
    return Quoted + L"\"";
}

inline TChildProcess::TChildProcess(const std::vector<std::string>& Arguments, const std::string& Variable,
                                    const std::string& ErrorFile) {
    // Makes all pipe ends inheritable; the two ends kept here are then taken out again. A child
    // that inherited the write end of its own input would not see that input end after CloseInput.
    SECURITY_ATTRIBUTES Inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE ChildInput = nullptr;
    HANDLE ChildOutput = nullptr;
    if (!::CreatePipe(&ChildInput, &FInput, &Inherit, 0) || !::CreatePipe(&FOutput, &ChildOutput, &Inherit, 0))
        throw std::runtime_error("cannot make the pipes");
    ::SetHandleInformation(FInput, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(FOutput, HANDLE_FLAG_INHERIT, 0);
    const HANDLE Errors = ::CreateFileW(Widen(ErrorFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &Inherit,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW Startup{};
    Startup.cb = sizeof Startup;
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = ChildInput;
    Startup.hStdOutput = ChildOutput;
    Startup.hStdError = Errors;
    std::wstring CommandLine;
    for (const std::string& Argument : Arguments)
        CommandLine += (CommandLine.empty() ? L"" : L" ") + QuoteArgument(Widen(Argument));
    // The child's environment: this process's with Variable added.
    const std::size_t Equals = Variable.find('=');
    ::SetEnvironmentVariableW(Widen(Variable.substr(0, Equals)).c_str(), Widen(Variable.substr(Equals + 1)).c_str());
    // The null environment makes the child take over this process's environment, which is why
    // Variable is set just before the call and removed just after. CreateProcessW may write into
    // the command line, so it gets a mutable buffer.
    PROCESS_INFORMATION Started{};
    const BOOL Made = ::CreateProcessW(Widen(Arguments[0]).c_str(), CommandLine.data(), nullptr, nullptr, TRUE, 0,
                                       nullptr, nullptr, &Startup, &Started);
    ::SetEnvironmentVariableW(Widen(Variable.substr(0, Equals)).c_str(), nullptr);
    ::CloseHandle(ChildInput);
    ::CloseHandle(ChildOutput);
    if (Errors != INVALID_HANDLE_VALUE)
        ::CloseHandle(Errors);
    if (!Made)
        throw std::runtime_error("cannot start " + Arguments[0] + ": error " + std::to_string(::GetLastError()));
    ::CloseHandle(Started.hThread);
    FProcess = Started.hProcess;
    FReader = std::thread([this] { ReadOutput(); });
}

inline TChildProcess::~TChildProcess() {
    // TerminateProcess returns before the process is gone, hence the wait after it. 137 is 128 +
    // 9, the value the POSIX WaitExit gives for SIGKILL.
    if (!WaitExit(0))
        ::TerminateProcess(FProcess, 137);
    ::WaitForSingleObject(FProcess, 10000);
    CloseInput();
    FReader.join(); // the pipe ends with the process
    ::CloseHandle(FOutput);
    ::CloseHandle(FProcess);
}

inline void TChildProcess::Line(const std::string& Text) {
    const std::string Bytes = Text + "\n";
    DWORD Written = 0;
    ::WriteFile(FInput, Bytes.data(), static_cast<DWORD>(Bytes.size()), &Written, nullptr);
}

inline void TChildProcess::CloseInput() {
    if (FInput != nullptr) {
        ::CloseHandle(FInput);
        // Clearing the handle makes a second call harmless: a test may close the input itself, and
        // the destructor calls this again.
        FInput = nullptr;
    }
}

// Can be asked repeatedly, since the open process handle keeps the exit code after the end.
inline std::optional<int> TChildProcess::WaitExit(int TimeoutMs) {
    if (::WaitForSingleObject(FProcess, static_cast<DWORD>(TimeoutMs)) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD Code = 0;
    ::GetExitCodeProcess(FProcess, &Code);
    return static_cast<int>(Code);
}

inline void TChildProcess::ReadOutput() {
    // A read may stop in the middle of a line; the beginning waits here until a later read brings
    // its line feed.
    std::string Pending;
    char Buffer[65536];
    DWORD Got = 0;
    while (::ReadFile(FOutput, Buffer, sizeof Buffer, &Got, nullptr) && Got > 0) {
        Pending.append(Buffer, Got);
        // Locked only after the read has returned, so a silent child does not block WaitLine or
        // Lines.
        std::lock_guard Guard(FLock);
        for (std::size_t End = Pending.find('\n'); End != std::string::npos; End = Pending.find('\n')) {
            FLines.push_back(Pending.substr(0, End));
            Pending.erase(0, End + 1);
        }
        FChanged.notify_all();
    }
    std::lock_guard Guard(FLock);
    FOutputEnded = true;
    FChanged.notify_all();
}

#else

inline TChildProcess::TChildProcess(const std::vector<std::string>& Arguments, const std::string& Variable,
                                    const std::string& ErrorFile) {
    int In[2];
    int Out[2];
    if (::pipe(In) != 0 || ::pipe(Out) != 0)
        throw std::runtime_error("cannot make the pipes");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
    posix_spawn_file_actions_addopen(&Actions, 2, ErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added, so the copies on 0 and 1 exist before the
    // originals are closed. If the child kept In[1], it would hold its own input open and not see
    // its end.
    for (const int Fd : {In[0], In[1], Out[0], Out[1]})
        posix_spawn_file_actions_addclose(&Actions, Fd);
    std::vector<std::string> Environment;
    for (char** Entry = environ; *Entry != nullptr; ++Entry)
        Environment.emplace_back(*Entry);
    Environment.push_back(Variable);
    // Env points into the strings of Environment, so that vector must be complete before the first
    // pointer is taken; a later push_back could move them.
    std::vector<char*> Env;
    for (std::string& Entry : Environment)
        Env.push_back(Entry.data());
    Env.push_back(nullptr);
    std::vector<std::string> Copy = Arguments;
    std::vector<char*> Argv;
    for (std::string& Argument : Copy)
        Argv.push_back(Argument.data());
    Argv.push_back(nullptr);
    // There is no search through PATH, so Arguments[0] must be a path to the program. Failure
    // comes back as the result, not in errno.
    const int Error = ::posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), Env.data());
    // The child has its own copies now. Out[1] must be closed here, because read reports the end
    // only when no write end is left open.
    posix_spawn_file_actions_destroy(&Actions);
    ::close(In[0]);
    ::close(Out[1]);
    FInput = In[1];
    FOutput = Out[0];
    ::fcntl(FInput, F_SETFD, FD_CLOEXEC);
    ::fcntl(FOutput, F_SETFD, FD_CLOEXEC);
    if (Error != 0) {
        FPid = -1;
        ::close(FInput);
        ::close(FOutput);
        throw std::runtime_error("cannot start " + Arguments[0]);
    }
    FReader = std::thread([this] { ReadOutput(); });
}

inline TChildProcess::~TChildProcess() {
    // The poll also reaps a child that has already ended, so the kill goes only to a process still
    // running. The waitpid after it leaves no zombie behind.
    if (!WaitExit(0)) {
        ::kill(FPid, SIGKILL);
        int Status = 0;
        ::waitpid(FPid, &Status, 0);
    }
    CloseInput();
    FReader.join();
    ::close(FOutput);
}

inline void TChildProcess::Line(const std::string& Text) {
    const std::string Bytes = Text + "\n";
    if (FInput >= 0) [[maybe_unused]]
        const ssize_t Ignored = ::write(FInput, Bytes.data(), Bytes.size());
}

inline void TChildProcess::CloseInput() {
    if (FInput >= 0) {
        ::close(FInput);
        FInput = -1;
    }
}

// waitpid has no timeout, so this polls every 10 ms. The status is tried before the deadline is
// checked, so a timeout of 0 still asks once.
inline std::optional<int> TChildProcess::WaitExit(int TimeoutMs) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!FStatus) {
        int Status = 0;
        if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
            // An exit with 3 gives 3; an end by signal 9 gives 128 + 9 = 137.
            FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
            break;
        }
        if (std::chrono::steady_clock::now() >= Deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FStatus;
}

inline void TChildProcess::ReadOutput() {
    std::string Pending;
    char Buffer[65536];
    for (;;) {
        const ssize_t Got = ::read(FOutput, Buffer, sizeof Buffer);
        // 0 means that the last write end is closed.
        if (Got <= 0)
            break;
        Pending.append(Buffer, static_cast<std::size_t>(Got));
        std::lock_guard Guard(FLock);
        for (std::size_t End = Pending.find('\n'); End != std::string::npos; End = Pending.find('\n')) {
            FLines.push_back(Pending.substr(0, End));
            Pending.erase(0, End + 1);
        }
        FChanged.notify_all();
    }
    std::lock_guard Guard(FLock);
    FOutputEnded = true;
    FChanged.notify_all();
}

#endif

// Lines are not used up: each call searches from the first line on, so a line that answered an
// earlier call can answer again. Match runs with FLock held and must not call Lines or WaitLine on
// this object, which would deadlock.
inline std::optional<std::string> TChildProcess::WaitLine(const std::function<bool(const std::string&)>& Match,
                                                          int TimeoutMs) {
    std::unique_lock Guard(FLock);
    std::optional<std::string> Found;
    FChanged.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), [&] {
        for (const std::string& Line : FLines)
            if (Match(Line)) {
                Found = Line;
                return true;
            }
        return FOutputEnded;
    });
    return Found;
}

inline std::vector<std::string> TChildProcess::Lines() {
    std::lock_guard Guard(FLock);
    // A copy, so the caller can walk through it while the reader goes on adding lines.
    return FLines;
}

} // namespace linkwell::test::remote
