// The tutorial window on its own: its parts and settings at start, the results it shows (fed to
// its handler as the component would hand them on), the client-list lines, Send, and the OpenSSL
// warning. No network.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "TutorialTestSupport.h"
#include "linkwell/platform/Errors.h"

namespace linkwell::test {
namespace {

// Checks what the form shows and queues by calling its handlers directly. The result table pairs a
// message factory with the lines expected in Memo1, and one parameterized test runs each row on a
// new form. Client lists take a longer path, through the incoming queue and the timer handler,
// because the component must apply them before the form hears of joins and leaves. Send is checked
// from the other end, by popping the queue of outgoing actions.
struct TPart {
    const char* Name;
    QWidget* Widget;
    QWidget* Parent;
    // Relative to Parent, as QWidget::geometry reports it.
    QRect Geometry;
    // Read while the table is built, since group boxes, buttons and text boxes each give their
    // text through a different method.
    QString Text;
};

TEST(TutorialWindow, StartsWithTheDesignedPartsEmptyAndNotConnected) {
    TFormUnderTest Form;
    TForm1& F = *Form;

    EXPECT_EQ(F.windowTitle(), QStringLiteral("zelvar's Linkwell Client Tutorial"));
    EXPECT_EQ(F.size(), QSize(1188, 420));

    const TPart Parts[] = {
        {"GroupBox1", F.GroupBox1, &F, {0, 0, 1186, 419}, F.GroupBox1->title()},
        {"Memo1", F.Memo1, F.GroupBox1, {8, 16, 385, 329}, F.Memo1->toPlainText()},
        {"ConnectBn", F.ConnectBn, F.GroupBox1, {1000, 376, 80, 22}, F.ConnectBn->text()},
        {"DisconnectBn", F.DisconnectBn, F.GroupBox1, {1088, 376, 81, 22}, F.DisconnectBn->text()},
        {"Memo2", F.Memo2, F.GroupBox1, {400, 16, 777, 329}, F.Memo2->toPlainText()},
        {"GroupBox2", F.GroupBox2, &F, {8, 352, 977, 57}, F.GroupBox2->title()},
        {"EditChat", F.EditChat, F.GroupBox2, {16, 24, 857, 22}, F.EditChat->text()},
        {"SendBn", F.SendBn, F.GroupBox2, {880, 23, 80, 22}, F.SendBn->text()},
    };
    // Matched with Parts by index: entry 5 is the title of GroupBox2. A part added to one array
    // needs its text at the same place in the other.
    const QString Texts[] = {" Options: ", "", "Connect", "Disconnect", "", " Chat: ", "", "Send"};
    for (std::size_t I = 0; I < std::size(Parts); ++I) {
        SCOPED_TRACE(Parts[I].Name);
        EXPECT_EQ(Parts[I].Widget->parentWidget(), Parts[I].Parent);
        EXPECT_EQ(Parts[I].Widget->geometry(), Parts[I].Geometry);
        EXPECT_EQ(Parts[I].Text, Texts[I]);
    }

    EXPECT_TRUE(F.ConnectBn->isEnabled());
    EXPECT_FALSE(F.DisconnectBn->isEnabled());
    EXPECT_TRUE(F.SendBn->isEnabled());
    EXPECT_TRUE(F.TimerResults->isActive());
    EXPECT_EQ(F.TimerResults->interval(), 100);

    // The chat box lies over the lower left of the options box.
    QWidget* AtOverlap = F.childAt(20, 385);
    ASSERT_NE(AtOverlap, nullptr);
    // The point (20, 385) lies in both boxes: GroupBox1 reaches down to y 418, and GroupBox2
    // covers x 8 to 984 and y 352 to 408. They are siblings, so stacking order alone decides which
    // one is found. With GroupBox1 on top, the chat box could not be clicked.
    EXPECT_TRUE(AtOverlap == F.GroupBox2 || F.GroupBox2->isAncestorOf(AtOverlap));

    // Tab order: the options box's parts, then the chat box's.
    std::vector<QWidget*> Chain;
    // The focus chain is a ring that also holds widgets Tab skips, hence the filter and the stop
    // at six. With too few tab stops the walk comes round to Memo1 again, and the comparison fails
    // instead of the loop running on.
    for (QWidget* W = F.Memo1; Chain.size() < 6; W = W->nextInFocusChain()) {
        if (W->focusPolicy() & Qt::TabFocus) {
            Chain.push_back(W);
        }
    }
    EXPECT_EQ(Chain, (std::vector<QWidget*>{F.Memo1, F.ConnectBn, F.DisconnectBn, F.Memo2, F.EditChat, F.SendBn}));

    const TLinkwellClient& Client = *F.LinkwellClient1;
    EXPECT_EQ(Client.Host(), "127.0.0.1");
    EXPECT_EQ(Client.Port(), 2013u);
    EXPECT_EQ(Client.LoginName(), "zelvar");
    EXPECT_EQ(Client.UserName(), "zelvar");
    EXPECT_TRUE(Client.PassWord().empty());
    EXPECT_FALSE(Client.LoggingOn());
    EXPECT_FALSE(Client.SSLTLSUse());
    EXPECT_EQ(Client.LoginHashingMode(), hmMD5);
    EXPECT_FALSE(Client.Active());
    EXPECT_TRUE(F.findChildren<QMessageBox*>().isEmpty());
}

TEST(TutorialWindow, PortComesFromTheEnvironmentWhenItIsAPortNumber) {
    // Ports 1 to 65535 are taken. Empty text, 0 and 65536 fall back to the default 2013, and so
    // does 12ab, which must not be read as 12.
    const struct {
        const char* Value;
        uint32_t Port;
    } Cases[] = {{"4242", 4242}, {"65535", 65535}, {"", 2013}, {"0", 2013}, {"65536", 2013}, {"12ab", 2013}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Value);
        TScopedEnv Port("LINKWELL_PORT", std::string(Case.Value));
        // Built directly, because TFormUnderTest removes LINKWELL_PORT while it constructs its
        // form. The variable has to be set before this line, as the port is checked right after
        // construction.
        TForm1 Form;
        EXPECT_EQ(Form.LinkwellClient1->Port(), Case.Port);
    }
}

TEST(TutorialWindow, FirstLocalIPv4AddressIsADottedQuad) {
    // Whatever the machine lists first; loopback exists on every test machine.
    const std::string Address = TForm1::FirstLocalIPv4Address();
    ASSERT_FALSE(Address.empty());
    in_addr Parsed{};
    // inet_pton returns 1 only for a well-formed address of the given family; a host name or an
    // IPv6 address gives 0 here.
    EXPECT_EQ(::inet_pton(AF_INET, Address.c_str(), &Parsed), 1) << Address;
}

// ---- Results handed to the window

struct TResultCase {
    const char* Name;
    // A factory rather than a message: the handler takes ownership of what it gets, and the test
    // parameters are copied, which a unique_ptr member would forbid.
    std::function<std::unique_ptr<TTCPServerMessage>()> Make;
    std::vector<std::string> Memo1;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, a
// failure would show the struct's raw bytes.
void PrintTo(const TResultCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

// Callers name T, which lets a generic lambda convert to the std::function. Fill sees the concrete
// type and can set its fields, while the result is handed on as the base type, so the handler has
// to find the real type itself.
template <class T> std::unique_ptr<TTCPServerMessage> Make(const std::function<void(T&)>& Fill = {}) {
    auto Message = std::make_unique<T>();
    // Calling an empty std::function throws. The LoginRefused row passes none and keeps the
    // message's default values.
    if (Fill) {
        Fill(*Message);
    }
    return Message;
}

// Has a type of its own but adds nothing, so the ChatDescendant row fails if the handler compares
// exact types instead of accepting descendants of TMessageChat.
class TMyChat : public TMessageChat {};

// A row with an empty list is a message that must leave Memo1 empty. Names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
const TResultCase ResultCases[] = {
    {"LogLine",
     [] { return Make<TMessageLog>([](auto& M) { M.Text = "Connecting to server: x"; }); },
     {"Connecting to server: x"}},
    {"DebugLogLine",
     [] {
         return Make<TMessageLog>([](auto& M) {
             M.Text = "debug";
             // The flag does not hide the line: a debug message is shown like any other log text.
             M.Debug = true;
         });
     },
     {"debug"}},
    {"ChatWithoutSenderName",
     [] {
         return Make<TMessageChat>([](auto& M) {
             M.Text = "Bob: hi";
             // The text already carries the sender, so this name must not be put in front: the
             // line is "Bob: hi", not "bob: Bob: hi".
             M.UserName = "bob";
         });
     },
     {"Bob: hi"}},
    {"ChatDescendant", [] { return Make<TMyChat>([](auto& M) { M.Text = "derived"; }); }, {"derived"}},
    {"Command",
     [] {
         return Make<TMessageCommand>([](auto& M) {
             M.ID = 7;
             M.Command = "echo";
             M.Arguments = "a b";
         });
     },
     {"Command from server: 7 echo a b"}},
    {"CommandWithoutArguments",
     [] {
         return Make<TMessageCommand>([](auto& M) {
             // A negative ID keeps its sign, and the space before the arguments stays even when
             // there are none, so the expected line ends in a space.
             M.ID = -3;
             M.Command = "time";
         });
     },
     {"Command from server: -3 time "}},
    {"Picture", [] { return Make<TMessageBinaryMemory>([](auto& M) { M.DataType = 1; }); }, {"Received picture."}},
    {"File",
     [] {
         return Make<TMessageBinaryMemory>([](auto& M) {
             M.DataType = 2;
             M.FileName = "notes.txt";
         });
     },
     {"Received file: notes.txt"}},
    {"OtherDataType", [] { return Make<TMessageBinaryMemory>([](auto& M) { M.DataType = 5; }); }, {}},
    {"Offer",
     [] {
         // DataType 1 gives "Received picture." for a binary message, but an offer carries no data
         // yet and must not be reported as received.
         return Make<TMessageTransferRequest>([](auto& M) {
             M.ID = 9;
             M.DataType = 1;
         });
     },
     {}},
    {"Progress",
     [] {
         return Make<TMessageProgress>([](auto& M) {
             M.ID = 9;
             M.Progress = 50;
         });
     },
     {}},
    {"Terminated", [] { return Make<TMessageTerminated>([](auto& M) { M.Terminated = true; }); }, {}},
    {"LoginRefused", [] { return Make<TMessageLogIn>(); }, {}},
    {"TransferCancel", [] { return Make<TMessageTransferCancel>([](auto& M) { M.ID = 9; }); }, {}},
};

class TutorialResults : public ::testing::TestWithParam<TResultCase> {};

TEST_P(TutorialResults, ShowTheirLineInMemo1AndAnswerNothing) {
    TFormUnderTest Form;
    bool PendingEventRan = false;
    // A zero timer fires only when events are processed. The test never does that itself, so the
    // flag can be set only from inside the handler.
    QTimer::singleShot(0, Form.Form.get(), [&] { PendingEventRan = true; });

    Form->LinkwellClient1ReceiveMessage(Form->LinkwellClient1.get(), GetParam().Make());

    EXPECT_EQ(Lines(Form->Memo1), GetParam().Memo1);
    EXPECT_TRUE(Lines(Form->Memo2).empty());
    // Nothing goes back to the server (an offer in particular stays unanswered).
    EXPECT_EQ(Form->LinkwellClient1->ActionMessageQueue->Count(), 0);
    // A termination or a refused login does not touch the buttons either; they follow
    // TMessageConnected, which has its own test.
    EXPECT_TRUE(Form->ConnectBn->isEnabled());
    EXPECT_FALSE(Form->DisconnectBn->isEnabled());
    // Pending window events ran before the handler returned.
    EXPECT_TRUE(PendingEventRan);
}

INSTANTIATE_TEST_SUITE_P(, TutorialResults, ::testing::ValuesIn(ResultCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(TutorialWindow, ConnectionStateFlipsTheButtons) {
    TFormUnderTest Form;
    // The second true checks that the buttons flip back after a disconnect, not just away from
    // their starting state.
    for (bool Connected : {true, false, true}) {
        auto Message = std::make_unique<TMessageConnected>();
        Message->Connected = Connected;
        Form->LinkwellClient1ReceiveMessage(Form->LinkwellClient1.get(), std::move(Message));
        EXPECT_EQ(Form->ConnectBn->isEnabled(), !Connected);
        EXPECT_EQ(Form->DisconnectBn->isEnabled(), Connected);
    }
    EXPECT_TRUE(Lines(Form->Memo1).empty());
}

TEST(TutorialWindow, PictureStreamIsRewound) {
    TFormUnderTest Form;
    TMessageBinaryMemory Picture;
    Picture.DataType = 1;
    Picture.Data->Write("\x89PNG....", 8);
    // Writing leaves the position behind the last byte, at 8, where a reader would find nothing.
    // This makes sure the rewind below has something to do.
    ASSERT_EQ(Picture.Data->Position(), 8);
    // Called directly with a message the test keeps. The handler would take the message over, and
    // its position could not be read afterwards.
    Form->ArrivedBinary(Picture);
    EXPECT_EQ(Picture.Data->Position(), 0);
}

// A payload whose stream refuses to move.
class TStuckStream : public TMemoryStream {
public:
    // The form rewinds a picture through Seek, so throwing here makes the handler fail in the
    // middle of showing one.
    void Seek(int64_t Offset) override { throw EReadError("stuck stream cannot seek to " + std::to_string(Offset)); }
};

TEST(TutorialWindow, AnErrorWhileShowingLeavesTheHandlerWithoutRunningPendingEvents) {
    TFormUnderTest Form;
    bool PendingEventRan = false;
    // The form is the timer's context, so a shot that never fires is dropped together with the
    // form and cannot write to the local flag later.
    QTimer::singleShot(0, Form.Form.get(), [&] { PendingEventRan = true; });
    auto Picture = std::make_unique<TMessageBinaryMemory>();
    Picture->DataType = 1;
    Picture->Data = std::make_unique<TStuckStream>();

    EXPECT_THROW(Form->LinkwellClient1ReceiveMessage(Form->LinkwellClient1.get(), std::move(Picture)), EReadError);
    // The handler runs pending events as its last step, which the exception skips.
    EXPECT_FALSE(PendingEventRan);
    // The rewind comes before the line is added, so a picture that could not be rewound is not
    // announced as received.
    EXPECT_TRUE(Lines(Form->Memo1).empty());
}

TEST(TutorialWindow, ClientListDocumentsGiveJoinThenLeaveLinesInMemo2) {
    TFormUnderTest Form;
    // Lower-case hex digits go in and upper-case ones are expected in Memo2, because the line is
    // written from the parsed GUID and not copied from the document.
    const std::string A = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
    const std::string B = "{11111111-2222-3333-4444-555555555555}";
    auto Document = [](const TStrings& Lines) {
        auto Message = std::make_unique<TMessageBinaryMemory>(Lines);
        Message->DataType = TLinkwellClient::ClientListDataType;
        Message->Unannounced = true; // pushed by the server, whole
        Message->TotalSize = Message->Data->Size();
        return Message;
    };
    auto Feed = [&](const TStrings& Lines) {
        Form->LinkwellClient1->IncomingMessageQueue->Add(Document(Lines));
        // Polls by hand instead of waiting for the 100 ms timer, so one document is applied before
        // the next is queued.
        Form->TimerResultsTimer(Form->TimerResults);
    };

    Feed({A + ",LOGINNAME=alice,USERNAME=Alice A.,IPADDRESS=127.0.0.1",
          B + ",LOGINNAME=bob,USERNAME=Bob,IPADDRESS=::1"});
    // Each document is a full list, not a change. Alice is absent from this one and gets a "Left"
    // line; Bob is in both and must not be announced again.
    Feed({B + ",LOGINNAME=bob,USERNAME=Bob,IPADDRESS=::1"});

    EXPECT_EQ(Lines(Form->Memo2), (std::vector<std::string>{
                                      "New: {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}, alice, Alice A., 127.0.0.1",
                                      "New: {11111111-2222-3333-4444-555555555555}, bob, Bob, ::1",
                                      "Left: {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}, alice, Alice A., 127.0.0.1",
                                  }));
    EXPECT_TRUE(Lines(Form->Memo1).empty());
}

TEST(TutorialWindow, SendQueuesTheEditBoxTextEvenWhenEmptyAndNotConnected) {
    TFormUnderTest Form;
    for (const char* Text : {"hello there", ""}) {
        SCOPED_TRACE(Text);
        Form->EditChat->setText(QString::fromUtf8(Text));
        Form->SendBn->click();
        ASSERT_EQ(Form->LinkwellClient1->ActionMessageQueue->Count(), 1);
        // Popping empties the queue, which is why the count is 1 again in the second round. Action
        // owns the message, so Chat is valid only while Action lives.
        std::unique_ptr<TObject> Action = Form->LinkwellClient1->ActionMessageQueue->Pop();
        auto* Chat = dynamic_cast<TMessageChat*>(Action.get());
        ASSERT_NE(Chat, nullptr);
        EXPECT_EQ(Chat->Text, Text);
        // The form fills in the text alone; sender name and ID keep their defaults.
        EXPECT_TRUE(Chat->UserName.empty());
        EXPECT_EQ(Chat->ID, 0);
        EXPECT_EQ(Form->EditChat->text(), QString::fromUtf8(Text)); // not cleared
    }
    EXPECT_FALSE(Form->LinkwellClient1->Active());
}

TEST(TutorialWindow, OpenSSLWarningOnlyInTheOpenSSLModeWhenSHA512IsMissing) {
    const struct {
        TLinkwellHashingMode Mode;
        bool Available;
        // How often the form may look for OpenSSL. It is 0 for hmMD5, so the mode has to be tested
        // before the lookup is made.
        int Lookups;
        bool Warning;
    } Cases[] = {{hmMD5, false, 0, false}, {hmOpenSSL, true, 1, false}, {hmOpenSSL, false, 1, true}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(Case.Mode) << " available " << Case.Available);
        TFormUnderTest Form;
        int Lookups = 0;
        Form->OpenSSLAvailable = [&] {
            ++Lookups;
            return Case.Available;
        };
        Form->LinkwellClient1->SetLoginHashingMode(Case.Mode);
        // Called by hand once the lookup and the mode are in place; run any earlier, it would
        // judge the form's default settings.
        Form->FormCreate(Form.Form.get());

        EXPECT_EQ(Lookups, Case.Lookups);
        // FormCreate has returned while the box still exists as a child of the form, so the
        // warning does not wait for the user. A blocking box would hang the test here.
        const QList<QMessageBox*> Boxes = Form->findChildren<QMessageBox*>();
        ASSERT_EQ(Boxes.size(), Case.Warning ? 1 : 0);
        if (Case.Warning) {
            const QString Text = Boxes.front()->text();
            EXPECT_TRUE(Text.contains(QStringLiteral("OpenSSL libraries must be installed"))) << Text.toStdString();
            EXPECT_TRUE(Text.contains(QStringLiteral("every login will be rejected"))) << Text.toStdString();
            EXPECT_TRUE(Text.contains(QStringLiteral("missing on other machines"))) << Text.toStdString();
            EXPECT_EQ(Text.count(QStringLiteral("\n\n")), 1); // two paragraphs
            Boxes.front()->close();
        }
    }
}

} // namespace
} // namespace linkwell::test
