/*
 * Plays one run as a chain in which each step starts the next, mostly through timers: Start arms
 * the delay, PressConnect clicks and starts the poll, CheckConnected goes on to PressSend, and
 * Finish closes the run. Finish and Fail both check and set FDone, so Finished is emitted at most
 * once and an object serves for one run.
 */
#include "DemoAutopilot.h"

#include <cstdlib>

#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "Unit1.h"

TDemoAutopilot::TDemoAutopilot(TForm1& Form, TOptions Options, QObject* Parent)
    : QObject(Parent), FForm(Form), FOptions(std::move(Options)) {
    FPoll.setInterval(100);
    connect(&FPoll, &QTimer::timeout, this, &TDemoAutopilot::CheckConnected);
}

void TDemoAutopilot::Start() {
    if (std::getenv("LINKWELL_PASSWORD") == nullptr) {
        // Deferred so that a caller connected to Finished after Start still hears it.
        QTimer::singleShot(0, this, [this] { Fail(QStringLiteral("LINKWELL_PASSWORD is not set")); });
        return;
    }
    QTimer::singleShot(FOptions.StartDelayMs, this, &TDemoAutopilot::PressConnect);
}

void TDemoAutopilot::PressConnect() {
    FForm.ConnectBn->click();
    FSinceConnect.start();
    FPoll.start();
}

void TDemoAutopilot::CheckConnected() {
    // The form enables this button when a message reports the connection. It is tested before the
    // clock, so a login first seen on a late tick still counts.
    if (FForm.DisconnectBn->isEnabled()) {
        FPoll.stop();
        PressSend();
    } else if (FSinceConnect.elapsed() > FOptions.ConnectTimeoutMs) {
        FPoll.stop();
        Fail(QStringLiteral("not connected after %1 ms").arg(FOptions.ConnectTimeoutMs));
    }
}

void TDemoAutopilot::PressSend() {
    FForm.EditChat->setText(FOptions.ChatText);
    FForm.SendBn->click();
    QTimer::singleShot(FOptions.LingerMs, this, &TDemoAutopilot::Finish);
}

void TDemoAutopilot::Finish() {
    if (FDone) {
        return;
    }
    // FDone must still be false here, or Fail would return without emitting.
    if (!FOptions.ScreenshotPath.isEmpty() && !FForm.grab().save(FOptions.ScreenshotPath, "PNG")) {
        Fail(QStringLiteral("cannot write the picture to %1").arg(FOptions.ScreenshotPath));
        return;
    }
    FDone = true;
    emit Finished(0);
}

void TDemoAutopilot::Fail(const QString& Why) {
    if (FDone) {
        return;
    }
    // Stored before Finished is emitted, so a connected slot can read Failure().
    FFailure = Why;
    // A picture of a failed run still shows what went wrong (the log lines in Memo1).
    if (!FOptions.ScreenshotPath.isEmpty()) {
        FForm.grab().save(FOptions.ScreenshotPath, "PNG");
    }
    FDone = true;
    emit Finished(1);
}
