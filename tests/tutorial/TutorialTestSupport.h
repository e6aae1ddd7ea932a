#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

#include "Unit1.h"
#include "support/QtLiveServer.h"

// Helpers for the tutorial window's tests: environment variables set for one test and the lines
// of a text box, beside the server and the guest of support/QtLiveServer.h.

namespace linkwell::test {

// The lines of a text box; none when it is empty.
inline std::vector<std::string> Lines(const QPlainTextEdit* Memo) {
    std::vector<std::string> Result;
    if (Memo->document()->isEmpty()) {
        return Result;
    }
    for (const QString& Line : Memo->toPlainText().split(QLatin1Char('\n'))) {
        Result.push_back(Line.toStdString());
    }
    return Result;
}

inline bool HasLine(const QPlainTextEdit* Memo, const std::string& Line) {
    for (const std::string& Each : Lines(Memo)) {
        if (Each == Line) {
            return true;
        }
    }
    return false;
}

// Sets (or with nullopt removes) one environment variable for the life of the object.
class TScopedEnv {
public:
    TScopedEnv(std::string Name, const std::optional<std::string>& Value) : FName(std::move(Name)) {
        if (const char* Old = std::getenv(FName.c_str())) {
            FOld = Old;
        }
        Set(Value);
    }
    ~TScopedEnv() { Set(FOld); }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    void Set(const std::optional<std::string>& Value) {
        if (Value) {
            ::setenv(FName.c_str(), Value->c_str(), 1);
        } else {
            ::unsetenv(FName.c_str());
        }
    }
    std::string FName;
    std::optional<std::string> FOld;
};

// A window built as the program builds it, without LINKWELL_PORT, with its address lookup pinned
// to loopback and a password dialog that only counts how often it was asked for.
struct TFormUnderTest {
    TFormUnderTest() {
        TScopedEnv NoPort("LINKWELL_PORT", std::nullopt);
        Form = std::make_unique<TForm1>();
        Form->LocalIPv4Address = [] { return std::string("127.0.0.1"); };
        Form->PasswordPrompt = [this](QWidget*) {
            ++PromptCount;
            return PromptAnswer;
        };
    }
    TForm1& operator*() { return *Form; }
    TForm1* operator->() { return Form.get(); }

    std::unique_ptr<TForm1> Form;
    int PromptCount = 0;
    std::optional<std::string> PromptAnswer;
};

using TTutorialServer = TLoopbackServer;

} // namespace linkwell::test
