// The real window, shown (on the offscreen platform, or on an X server under Xvfb), driven by the
// demo's autopilot against the reference server with another client present: it connects,
// exchanges chat lines and saves a picture of itself. Checks the window's texts, not its pixels.

#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "DemoAutopilot.h"
#include "TutorialTestSupport.h"

namespace linkwell::test {
namespace {

// Drives a form through the autopilot in two runs: a full one with a server, a guest and a
// password, and one that must give up because the password is absent. In the full run a wait loop
// polls the guest and makes it speak once, until the Finished signal stores an exit code. The chat
// lines, buttons and saved picture are checked only after that code is 0.
TEST(TutorialRealWindow, AutopilotConnectsChatsWithAGuestAndSavesAPicture) {
    const std::string Password = "real window pass";
    TTutorialServer Server(Password);
    TScopedEnv PassWord("LINKWELL_PASSWORD", Password);
    TGuest Guest(Server.Port(), Password);
    ASSERT_TRUE(Guest.WaitConnected());

    TFormUnderTest Form;
    Form->LinkwellClient1->SetPort(Server.Port());
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.Form.get(), WaitMs));

    QTemporaryDir Folder;
    ASSERT_TRUE(Folder.isValid());
    TDemoAutopilot::TOptions Options;
    Options.ScreenshotPath = Folder.filePath(QStringLiteral("tutorial.png"));
    Options.ChatText = QStringLiteral("autopilot says hello");
    Options.StartDelayMs = 50;
    Options.LingerMs = 300;
    TDemoAutopilot Pilot(*Form, Options);
    std::optional<int> ExitCode;
    // An empty optional means still running, which keeps a finish with code 0 apart from no finish
    // yet. The connection is made before Start, so a signal sent during Start is not missed.
    QObject::connect(&Pilot, &TDemoAutopilot::Finished, [&](int Code) { ExitCode = Code; });
    Pilot.Start();

    bool GuestSpoke = false;
    ASSERT_TRUE(WaitFor(
        [&] {
            Guest.Poll();
            // An enabled Disconnect button is the sign that the window is connected and can
            // receive the guest's line. The condition is polled many times; the flag keeps the
            // guest to one line.
            if (!GuestSpoke && Form->DisconnectBn->isEnabled()) {
                Guest.Say("guest says hello");
                GuestSpoke = true;
            }
            return ExitCode.has_value();
        },
        Options.ConnectTimeoutMs + WaitMs));
    ASSERT_EQ(*ExitCode, 0) << Pilot.Failure().toStdString();

    EXPECT_TRUE(Guest.WaitChat("zelvar: autopilot says hello"));
    EXPECT_TRUE(WaitFor([&] { return HasLine(Form->Memo1, "Guest: guest says hello"); }))
        << Form->Memo1->toPlainText().toStdString();
    ASSERT_EQ(Lines(Form->Memo2).size(), 1u);
    EXPECT_TRUE(Lines(Form->Memo2).front().starts_with("New: {"));
    EXPECT_FALSE(Form->ConnectBn->isEnabled());
    EXPECT_TRUE(Form->DisconnectBn->isEnabled());
    EXPECT_EQ(Form->EditChat->text(), QStringLiteral("autopilot says hello"));
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("zelvar's Linkwell Client Tutorial"));

    const QImage Picture(Options.ScreenshotPath);
    ASSERT_FALSE(Picture.isNull());
    // The picture is measured in device pixels: at a ratio of 2, a window of 1188 by 420 gives
    // 2376 by 840.
    EXPECT_EQ(Picture.size(), Form->size() * Form->devicePixelRatio());
}

TEST(TutorialRealWindow, AutopilotFailsAtOnceWithoutAPassword) {
    TScopedEnv NoPassWord("LINKWELL_PASSWORD", std::nullopt);
    TFormUnderTest Form;
    TDemoAutopilot Pilot(*Form, {});
    std::optional<int> ExitCode;
    QObject::connect(&Pilot, &TDemoAutopilot::Finished, [&](int Code) { ExitCode = Code; });
    Pilot.Start();
    ASSERT_TRUE(WaitFor([&] { return ExitCode.has_value(); }));
    EXPECT_EQ(*ExitCode, 1);
    // The autopilot must not fall back to the password dialog, which would leave an unattended run
    // waiting for a user.
    EXPECT_EQ(Form.PromptCount, 0);
    EXPECT_FALSE(Form->LinkwellClient1->Active());
}

} // namespace
} // namespace linkwell::test
