/*
 * Runs the server with its output in a log file and learns from that file what the server has
 * done. The port, a marker and the effect of a reload are all found the same way: the whole log is
 * read again every 20 ms until the text is there or a time limit passes. Starting, stopping and
 * the liveness check are left to the child process object.
 */
#pragma once

// linkwell-server as a process of its own for tests that signal it or read its log: its output
// (standard output and error) goes to a log file, which the test reads; stopped when it goes away.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HttpProbe.h"
#include "support/TempDir.h"

namespace linkwell::test {

using namespace std::chrono_literals;

inline std::string ServerProgram() {
    const char* Build = std::getenv("LINKWELL_BUILD_DIR");
    if (Build != nullptr) {
        return std::string(Build) + "/tools/server/linkwell-server";
    }
    char Self[PATH_MAX] = {};
    ssize_t Length = ::readlink("/proc/self/exe", Self, sizeof Self - 1);
    std::string Dir(Self, static_cast<std::size_t>(std::max<ssize_t>(Length, 0)));
    return Dir.substr(0, Dir.rfind('/')) + "/../tools/server/linkwell-server";
}

// A file that cannot be opened reads as empty text, so the waiting loops just try again.
inline std::string ReadAll(const std::string& Path) {
    std::ifstream In(Path);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

class TServerProcess {
public:
    TServerProcess(const TTempDir& Dir, const std::vector<std::string>& Extra,
                   const std::vector<std::string>& Environment = {})
        : FLog(Dir.File("server.log")) {
        std::vector<std::string> Args = {ServerProgram(), "--listen", "127.0.0.1", "--port", "0", "--ping-interval",
                                         "3600"};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        FProcess = std::make_unique<TChildProcess>(Args, FLog, Environment);
        auto Deadline = std::chrono::steady_clock::now() + 60s;
        std::smatch Match;
        const std::regex Listening(R"(listening 127\.0\.0\.1 (\d+))");
        std::string Text;
        // A server that exits early ends the wait at once instead of using up the 60 s.
        while (std::chrono::steady_clock::now() < Deadline && FProcess->Alive()) {
            Text = ReadAll(FLog);
            if (std::regex_search(Text, Match, Listening)) {
                FPort = static_cast<uint16_t>(std::stoi(Match[1]));
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        // FProcess is a finished member by now, so the throw destroys it and that stops the child.
        throw std::runtime_error("the server did not start: " + Text);
    }
    uint16_t Port() const { return FPort; }
    std::string Log() const { return ReadAll(FLog); }
    // Sends SIGTERM and waits (bounded) for the process to end.
    void Stop() { FProcess->Stop(); }
    // Waits (bounded) until the log holds Marker.
    bool WaitForLog(const std::string& Marker, std::chrono::seconds Limit = 60s) const {
        auto Deadline = std::chrono::steady_clock::now() + Limit;
        // Searches the log from its start, so a marker written before the call counts too. The log
        // is looked at before the clock, so even a zero Limit gets one look.
        while (Log().find(Marker) == std::string::npos) {
            if (std::chrono::steady_clock::now() > Deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool Alive() { return FProcess->Alive(); }
    // Sends SIGHUP and waits (bounded) until the log has one more line containing Marker.
    bool ReloadAndWait(const std::string& Marker) {
        // Must come before the signal: a quick reload could otherwise write its line first and be
        // counted as old.
        std::size_t Before = Count(Marker);
        ::kill(FProcess->Pid(), SIGHUP);
        auto Deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < Deadline) {
            if (Count(Marker) > Before) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    // Counts occurrences, not lines, and overlapping ones too, as the search moves on by one
    // character: "aa" is found twice in "aaa".
    std::size_t Count(const std::string& Marker) const {
        std::string Text = Log();
        std::size_t Found = 0;
        for (std::size_t At = Text.find(Marker); At != std::string::npos; At = Text.find(Marker, At + 1)) {
            ++Found;
        }
        return Found;
    }
    std::string FLog;
    // Destroying this stops the server, so the class needs no destructor of its own. It also makes
    // the class impossible to copy.
    std::unique_ptr<TChildProcess> FProcess;
    uint16_t FPort = 0;
};

} // namespace linkwell::test
