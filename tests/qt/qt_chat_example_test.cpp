// The example chat window (examples/QtChatWindow) against the reference server on loopback: a
// client that comes on appears in the window's list of who is on, a line typed into the window
// reaches that client, and the client's line appears in the window.

#include <gtest/gtest.h>

#include <QTest>

#include "QtChatWindow.h"
#include "support/QtLiveServer.h"

namespace linkwell::test {
namespace {

const std::string Password = "qt example pass";

bool Shows(const QListWidget& List, const QString& Text) {
    return !List.findItems(Text, Qt::MatchExactly).isEmpty();
}

TEST(QtChatExample, TypedLinesGoOutOtherLinesAndJoinsComeIn) {
    TLoopbackServer Server(Password);
    TQtChatWindow Window;
    TLinkwellClient& Client = Window.Link.Client();
    Client.SetPort(Server.Port());
    Client.SetUserName("Carol");
    Client.SetPassWord(Password);
    Window.show();
    Window.Link.Connect();
    ASSERT_TRUE(WaitFor([&] { return Shows(*Window.ChatLines, "* connected"); }));

    TGuest Guest(Server.Port(), Password);
    ASSERT_TRUE(Guest.WaitConnected());
    ASSERT_TRUE(WaitFor([&] { return Shows(*Window.People, "Guest"); }));
    EXPECT_EQ(Window.People->count(), 1);

    QTest::keyClicks(Window.Input, "hello from the window");
    QTest::keyClick(Window.Input, Qt::Key_Return);
    EXPECT_TRUE(Window.Input->text().isEmpty());
    EXPECT_TRUE(Guest.WaitChat("Carol: hello from the window"));

    Guest.Say("hello from the guest");
    EXPECT_TRUE(WaitFor([&] { return Shows(*Window.ChatLines, "Guest: hello from the guest"); }));

    Guest.Client.Disconnect();
    EXPECT_TRUE(WaitFor([&] { return Window.People->count() == 0; }));
}

} // namespace
} // namespace linkwell::test
