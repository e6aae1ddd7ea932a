// The tutorial window against what a hostile peer can send: text that would break a line, shown
// in either box, and errors that come faster than the user can close boxes. No network.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTextDocument>

#include "TutorialTestSupport.h"

namespace linkwell::test {
namespace {

const std::string AliceGUID = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

TEST(TutorialHostilePeer, CharactersThatBreakALineShowAsOneMarkInBothBoxes) {
    const struct {
        const char* Name;
        std::string Inside; // UTF-8
        std::string Shown;
    } Cases[] = {
        {"LF", "\n", "?"},
        {"CR", "\r", "?"},
        {"CR LF", "\r\n", "??"},
        {"VT", "\v", "?"},
        {"FF", "\f", "?"},
        {"file separator", "\x1c", "?"},
        {"NEL U+0085", "\xC2\x85", "?"},
        {"line separator U+2028", "\xE2\x80\xA8", "?"},
        {"paragraph separator U+2029", "\xE2\x80\xA9", "?"},
        {"frame start U+FDD0", "\xEF\xB7\x90", "?"},
        {"frame end U+FDD1", "\xEF\xB7\x91", "?"},
        {"both separators", "\xE2\x80\xA8\xE2\x80\xA9", "??"},
        // What does not break a line stays as it is.
        {"tab", "\t", "\t"},
        {"hyphenation point U+2027", "\xE2\x80\xA7", "\xE2\x80\xA7"},
        {"e acute", "\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFormUnderTest Form;
        const std::string Forged = "x" + Case.Inside + "Login rejected.";
        const std::string Shown = "x" + Case.Shown + "Login rejected.";

        auto Chat = std::make_unique<TMessageChat>();
        Chat->Text = "Bob: " + Forged;
        Form->LinkwellClient1ReceiveMessage(Form->LinkwellClient1.get(), std::move(Chat));
        auto Log = std::make_unique<TMessageLog>();
        Log->Text = "Connected to server: " + Forged;
        Form->LinkwellClient1ReceiveMessage(Form->LinkwellClient1.get(), std::move(Log));
        auto Command = std::make_unique<TMessageCommand>();
        Command->ID = 4;
        Command->Command = "echo";
        Command->Arguments = Forged;
        Form->LinkwellClient1ReceiveMessage(Form->LinkwellClient1.get(), std::move(Command));
        auto File = std::make_unique<TMessageBinaryMemory>();
        File->DataType = 2;
        File->FileName = Forged;
        Form->LinkwellClient1ReceiveMessage(Form->LinkwellClient1.get(), std::move(File));

        TClient Client;
        Client.ID = StringToGUID(AliceGUID);
        Client.LoginName = "alice" + Case.Inside + "Left: {00000000-0000-0000-0000-000000000000}";
        Client.UserName = Forged;
        Client.IPAddress = "127.0.0.1" + Case.Inside;
        Form->LinkwellClient1ClientConnected(Form->LinkwellClient1.get(), &Client);
        Form->LinkwellClient1ClientDisconnected(Form->LinkwellClient1.get(), &Client);

        const std::vector<std::string> Memo1 = {
            "Bob: " + Shown,
            "Connected to server: " + Shown,
            "Command from server: 4 echo " + Shown,
            "Received file: " + Shown,
        };
        const std::string ClientText = AliceGUID + ", alice" + Case.Shown +
                                       "Left: {00000000-0000-0000-0000-000000000000}, " + Shown + ", 127.0.0.1" +
                                       Case.Shown;
        const std::vector<std::string> Memo2 = {"New: " + ClientText, "Left: " + ClientText};
        EXPECT_EQ(Lines(Form->Memo1), Memo1);
        EXPECT_EQ(Lines(Form->Memo2), Memo2);
        // One block per line: nothing inside a line starts another.
        EXPECT_EQ(Form->Memo1->document()->blockCount(), static_cast<int>(Memo1.size()));
        EXPECT_EQ(Form->Memo2->document()->blockCount(), static_cast<int>(Memo2.size()));
    }
}

// A client-list document whose line does not start with a GUID: the component raises when it
// applies it.
std::unique_ptr<TMessageBinaryMemory> MalformedClientList(const std::string& Tag) {
    auto Message =
        std::make_unique<TMessageBinaryMemory>(TStrings{Tag + ",LOGINNAME=x,USERNAME=<b>y</b>,IPADDRESS=127.0.0.1"});
    Message->DataType = TLinkwellClient::ClientListDataType;
    Message->Unannounced = true; // pushed by the server, whole
    Message->TotalSize = Message->Data->Size();
    return Message;
}

std::vector<QMessageBox*> VisibleBoxes(const TForm1& Form) {
    std::vector<QMessageBox*> Boxes;
    for (QMessageBox* Box : Form.findChildren<QMessageBox*>()) {
        if (Box->isVisible()) {
            Boxes.push_back(Box);
        }
    }
    return Boxes;
}

TEST(TutorialHostilePeer, ErrorsOpenOneBoxAtATimeThatBlocksNoWindow) {
    TFormUnderTest Form;
    Form->show();
    // Each poll of the window's timer raises on one document; the rest wait for the next poll.
    for (const char* Tag : {"bad-1", "bad-2", "bad-3"}) {
        Form->LinkwellClient1->IncomingMessageQueue->Add(MalformedClientList(Tag));
    }
    ASSERT_TRUE(WaitFor([&] { return Lines(Form->Memo1).size() == 2; }));

    const std::vector<QMessageBox*> Boxes = VisibleBoxes(*Form);
    ASSERT_EQ(Boxes.size(), 1u);
    QMessageBox* Box = Boxes.front();
    EXPECT_NE(Box->text().indexOf(QStringLiteral("bad-1")), -1) << Box->text().toStdString();
    EXPECT_EQ(Box->textFormat(), Qt::PlainText);
    // Not modal: the window takes input (Disconnect) while the box is open.
    EXPECT_EQ(Box->windowModality(), Qt::NonModal);
    EXPECT_FALSE(Box->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The errors that came while it was open are lines of the log box.
    const std::vector<std::string> Memo1 = Lines(Form->Memo1);
    EXPECT_NE(Memo1[0].find("Error: "), std::string::npos) << Memo1[0];
    EXPECT_NE(Memo1[0].find("bad-2"), std::string::npos) << Memo1[0];
    EXPECT_NE(Memo1[1].find("bad-3"), std::string::npos) << Memo1[1];
    EXPECT_TRUE(Lines(Form->Memo2).empty());

    // Once the box is closed, the next error has a box of its own again.
    Box->close();
    ASSERT_TRUE(WaitFor([&] { return VisibleBoxes(*Form).empty(); }));
    Form->LinkwellClient1->IncomingMessageQueue->Add(MalformedClientList("bad-4"));
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<QMessageBox*> Now = VisibleBoxes(*Form);
        return Now.size() == 1 && Now.front()->text().indexOf(QStringLiteral("bad-4")) != -1;
    }));
    EXPECT_EQ(Lines(Form->Memo1).size(), 2u);
}

} // namespace
} // namespace linkwell::test
