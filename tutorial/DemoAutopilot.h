#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class TForm1;

// TDemoAutopilot drives the tutorial window without a user, for the demo on a machine without a
// display and for the window test: it presses Connect, waits for the connection, types a chat line
// and presses Send, lets the results arrive for a while, saves a picture of the window
// (QWidget::grab) and reports the outcome through Finished.
//
// Owned by whoever starts it (it must not outlive the form); runs on the GUI thread, driven by
// timers, so the window stays live throughout. Connect takes the password from LINKWELL_PASSWORD;
// without it Start fails at once rather than open a dialog nobody can answer.
class TDemoAutopilot : public QObject {
    Q_OBJECT

public:
    struct TOptions {
        QString ScreenshotPath; // where the PNG goes; empty: no picture
        QString ChatText = QStringLiteral("Hello from the tutorial window");
        int StartDelayMs = 500;       // lets the window appear first
        int ConnectTimeoutMs = 20000; // the login must have succeeded by then
        int LingerMs = 6000;          // time for results to arrive after Send
    };

    TDemoAutopilot(TForm1& Form, TOptions Options, QObject* Parent = nullptr);

    void Start();
    // Why the run failed; empty after a successful one.
    const QString& Failure() const { return FFailure; }

signals:
    // 0 when the window connected, sent its chat line and (if asked) saved its picture; 1 else.
    void Finished(int ExitCode);

private:
    void PressConnect();
    void CheckConnected();
    void PressSend();
    void Finish();
    void Fail(const QString& Why);

    TForm1& FForm;
    TOptions FOptions;
    QTimer FPoll;
    QElapsedTimer FSinceConnect;
    QString FFailure;
    bool FDone = false;
};
