// The tutorial window against the reference server on loopback: connecting flips the buttons,
// another client's joins and leaves show in Memo2, chat goes both ways, a chat queued while not
// connected goes out with the next connection, and the password comes from the environment or
// the dialog and is never shown.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "TutorialTestSupport.h"

namespace linkwell::test {
namespace {

const std::string Password = "tutorial-test pass";

bool StartsWith(const std::string& Text, const std::string& Prefix) {
    return Text.rfind(Prefix, 0) == 0;
}

bool ShowsText(const TForm1& Form, const std::string& Text) {
    return Form.Memo1->toPlainText().contains(QString::fromStdString(Text)) ||
           Form.Memo2->toPlainText().contains(QString::fromStdString(Text));
}

TEST(TutorialLive, ConnectsChatsBothWaysAndFollowsAnotherClient) {
    TTutorialServer Server(Password);
    TScopedEnv PassWord("LINKWELL_PASSWORD", Password);
    TGuest Guest(Server.Port(), Password);
    ASSERT_TRUE(Guest.WaitConnected());

    TFormUnderTest Form;
    Form->LinkwellClient1->SetPort(Server.Port());
    // Sent before any connection: the chat waits in the action queue.
    Form->EditChat->setText(QStringLiteral("queued while offline"));
    Form->SendBn->click();
    ASSERT_EQ(Form->LinkwellClient1->ActionMessageQueue->Count(), 1);

    Form->ConnectBn->click();
    EXPECT_TRUE(Form->LinkwellClient1->LoggingOn());
    EXPECT_EQ(Form->LinkwellClient1->Host(), "127.0.0.1");
    ASSERT_TRUE(WaitFor([&] { return Form->DisconnectBn->isEnabled(); })) << Form->Memo1->toPlainText().toStdString();
    EXPECT_FALSE(Form->ConnectBn->isEnabled());
    EXPECT_EQ(Form.PromptCount, 0); // the environment's password was used
    ASSERT_FALSE(Lines(Form->Memo1).empty());
    EXPECT_EQ(Lines(Form->Memo1).front(), "Connecting to server: 127.0.0.1:" + std::to_string(Server.Port()));

    EXPECT_TRUE(Guest.WaitChat("zelvar: queued while offline"));

    // The guest was there first: the window's first client list names it.
    ASSERT_TRUE(WaitFor([&] { return !Lines(Form->Memo2).empty(); }));
    const std::string Joined = Lines(Form->Memo2).front();
    ASSERT_TRUE(StartsWith(Joined, "New: {")) << Joined;
    const std::string Identity = Joined.substr(5);
    EXPECT_EQ(Identity.size(), 38 + std::string(", guest, Guest, 127.0.0.1").size()) << Joined;
    EXPECT_EQ(Identity.substr(38), ", guest, Guest, 127.0.0.1");
    EXPECT_EQ(Identity.substr(0, 38), QString::fromStdString(Identity.substr(0, 38)).toUpper().toStdString());

    Guest.Say("hi from the guest");
    EXPECT_TRUE(WaitFor([&] { return HasLine(Form->Memo1, "Guest: hi from the guest"); }))
        << Form->Memo1->toPlainText().toStdString();

    Form->EditChat->setText(QStringLiteral("hello guest"));
    Form->SendBn->click();
    EXPECT_TRUE(Guest.WaitChat("zelvar: hello guest"));

    Guest.Client.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return Lines(Form->Memo2).size() == 2; })) << Form->Memo2->toPlainText().toStdString();
    EXPECT_EQ(Lines(Form->Memo2).back(), "Left: " + Identity);

    Form->DisconnectBn->click();
    EXPECT_TRUE(WaitFor([&] { return Form->ConnectBn->isEnabled() && !Form->DisconnectBn->isEnabled(); }));
    EXPECT_FALSE(Form->LinkwellClient1->Active());
    EXPECT_FALSE(ShowsText(*Form, Password));
}

struct TPromptCase {
    const char* Name;
    std::optional<std::string> Answer;
    bool Accepted;
};
void PrintTo(const TPromptCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class TutorialPasswordPrompt : public ::testing::TestWithParam<TPromptCase> {};

TEST_P(TutorialPasswordPrompt, AsksWhenTheEnvironmentHasNone) {
    TTutorialServer Server(Password);
    TScopedEnv NoPassWord("LINKWELL_PASSWORD", std::nullopt);
    TFormUnderTest Form;
    Form->LinkwellClient1->SetPort(Server.Port());
    Form.PromptAnswer = GetParam().Answer;

    Form->ConnectBn->click();
    EXPECT_EQ(Form.PromptCount, 1);

    if (!GetParam().Answer) {
        // Cancelled: nothing was started or changed.
        EXPECT_FALSE(Form->LinkwellClient1->Active());
        EXPECT_FALSE(Form->LinkwellClient1->LoggingOn());
        EXPECT_TRUE(Form->LinkwellClient1->PassWord().empty());
        return;
    }
    if (GetParam().Accepted) {
        EXPECT_TRUE(WaitFor([&] { return Form->DisconnectBn->isEnabled() && !Form->ConnectBn->isEnabled(); }))
            << Form->Memo1->toPlainText().toStdString();
    } else {
        // Rejected: the log lines tell why, the thread ends by itself and the buttons stay put.
        EXPECT_TRUE(WaitFor([&] { return !Form->LinkwellClient1->Active(); }))
            << Form->Memo1->toPlainText().toStdString();
        EXPECT_GE(Lines(Form->Memo1).size(), 2u);
        EXPECT_TRUE(Form->ConnectBn->isEnabled());
        EXPECT_FALSE(Form->DisconnectBn->isEnabled());
    }
    EXPECT_FALSE(ShowsText(*Form, *GetParam().Answer));
}

INSTANTIATE_TEST_SUITE_P(, TutorialPasswordPrompt,
                         ::testing::Values(TPromptCase{"Right", Password, true},
                                           TPromptCase{"Wrong", std::string("not the password"), false},
                                           TPromptCase{"Cancelled", std::nullopt, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
} // namespace linkwell::test
