#include "Unit1.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/opensslv.h>

#include <QCoreApplication>
#include <QGroupBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "linkwell/engine/HashFunctions.h"
#include "linkwell/platform/Guid.h"

using namespace linkwell;

namespace {

QString FromUtf8(const std::string& Text) {
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

// Whether the text box would start a new line or paragraph at C, or C is a control character
// that it shows as nothing: the line and paragraph separators (U+2028, U+2029), every control
// character (C0 with CR, LF, VT and FF, DEL, C1 with NEL U+0085) except the tab, and the two
// characters the text document uses to mark the start and end of a frame, at which inserted
// text starts a new block.
bool BreaksOrHides(QChar C) {
    switch (C.category()) {
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    case QChar::Other_Control:
        return C != QLatin1Char('\t');
    default:
        return C.unicode() == 0xFDD0 || C.unicode() == 0xFDD1;
    }
}

// Adds Text as exactly one line. Text comes from peers too (chat, names, file names, commands),
// so every character that would break the line shows as "?": a peer cannot forge a line of its
// own ("Login rejected.", "Left: ...") below its text.
void AddLine(QPlainTextEdit* Memo, const std::string& Text) {
    QString Line = FromUtf8(Text);
    for (QChar& C : Line) {
        if (BreaksOrHides(C)) {
            C = QLatin1Char('?');
        }
    }
    Memo->appendPlainText(Line);
}

// A multi-line text box that shows lines; Tab moves the focus on instead of typing a tab.
QPlainTextEdit* NewMemo(QWidget* Parent, const char* Name) {
    auto* Memo = new QPlainTextEdit(Parent);
    Memo->setObjectName(QString::fromLatin1(Name));
    Memo->setReadOnly(true);
    Memo->setTabChangesFocus(true);
    Memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    return Memo;
}

QPushButton* NewButton(QWidget* Parent, const char* Name, const char* Text) {
    auto* Button = new QPushButton(QString::fromLatin1(Text), Parent);
    Button->setObjectName(QString::fromLatin1(Name));
    Button->setAutoDefault(false);
    return Button;
}

// The port given by LINKWELL_PORT, or Default when it is unset; a value that is not a port
// number is reported and ignored.
uint32_t PortFromEnvironment(uint32_t Default) {
    const char* Text = std::getenv("LINKWELL_PORT");
    if (Text == nullptr || *Text == '\0') {
        return Default;
    }
    char* End = nullptr;
    errno = 0;
    long Value = std::strtol(Text, &End, 10);
    if (errno != 0 || *End != '\0' || Value < 1 || Value > 65535) {
        std::fprintf(stderr, "linkwell-tutorial: LINKWELL_PORT=\"%s\" is not a port number (1-65535); using %u\n", Text,
                     static_cast<unsigned>(Default));
        return Default;
    }
    return static_cast<uint32_t>(Value);
}

std::optional<std::string> AskPassword(QWidget* Parent) {
    bool Ok = false;
    QString Text =
        QInputDialog::getText(Parent, QStringLiteral("Linkwell password"),
                              QStringLiteral("Password for the Linkwell server:"), QLineEdit::Password, QString(), &Ok);
    if (!Ok) {
        return std::nullopt;
    }
    return Text.toStdString();
}

} // namespace

TForm1::TForm1(QWidget* Parent) : QWidget(Parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("zelvar's Linkwell Client Tutorial"));
    resize(1188, 420);

    LocalIPv4Address = &TForm1::FirstLocalIPv4Address;
    PasswordPrompt = &AskPassword;
    OpenSSLAvailable = &LoadOpenSSLOnce;

    // The parts, in layout order. GroupBox2 is created after GroupBox1 and so lies over it.
    GroupBox1 = new QGroupBox(QStringLiteral(" Options: "), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(0, 0, 1186, 419);
    Memo1 = NewMemo(GroupBox1, "Memo1");
    Memo1->setGeometry(8, 16, 385, 329);
    ConnectBn = NewButton(GroupBox1, "ConnectBn", "Connect");
    ConnectBn->setGeometry(1000, 376, 80, 22);
    DisconnectBn = NewButton(GroupBox1, "DisconnectBn", "Disconnect");
    DisconnectBn->setGeometry(1088, 376, 81, 22);
    DisconnectBn->setEnabled(false);
    Memo2 = NewMemo(GroupBox1, "Memo2");
    Memo2->setGeometry(400, 16, 777, 329);
    GroupBox2 = new QGroupBox(QStringLiteral(" Chat: "), this);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(8, 352, 977, 57);
    EditChat = new QLineEdit(GroupBox2);
    EditChat->setObjectName(QStringLiteral("EditChat"));
    EditChat->setGeometry(16, 24, 857, 22);
    SendBn = NewButton(GroupBox2, "SendBn", "Send");
    SendBn->setGeometry(880, 23, 80, 22);

    // Tab order: the first group box's parts, then the chat box's.
    QWidget::setTabOrder(Memo1, ConnectBn);
    QWidget::setTabOrder(ConnectBn, DisconnectBn);
    QWidget::setTabOrder(DisconnectBn, Memo2);
    QWidget::setTabOrder(Memo2, EditChat);
    QWidget::setTabOrder(EditChat, SendBn);

    TimerResults = new QTimer(this);
    TimerResults->setObjectName(QStringLiteral("TimerResults"));
    TimerResults->setInterval(100);

    LinkwellClient1 = std::make_unique<TLinkwellClient>();
    LinkwellClient1->SetHost("127.0.0.1");
    LinkwellClient1->SetPort(PortFromEnvironment(2013));
    LinkwellClient1->SetLoginName("zelvar");
    LinkwellClient1->SetUserName("zelvar");
    LinkwellClient1->SetLoggingOn(false);
    LinkwellClient1->SetOnReceiveMessage([this](TObject* Sender, std::unique_ptr<TTCPServerMessage> Message) {
        LinkwellClient1ReceiveMessage(Sender, std::move(Message));
    });
    LinkwellClient1->SetOnClientConnected(
        [this](TObject* Sender, TClient* Client) { LinkwellClient1ClientConnected(Sender, Client); });
    LinkwellClient1->SetOnClientDisconnected(
        [this](TObject* Sender, TClient* Client) { LinkwellClient1ClientDisconnected(Sender, Client); });

    connect(ConnectBn, &QPushButton::clicked, this, [this] { Guarded([this] { ConnectBnClick(ConnectBn); }); });
    connect(DisconnectBn, &QPushButton::clicked, this,
            [this] { Guarded([this] { DisconnectBnClick(DisconnectBn); }); });
    connect(SendBn, &QPushButton::clicked, this, [this] { Guarded([this] { SendBnClick(SendBn); }); });
    connect(TimerResults, &QTimer::timeout, this, [this] { Guarded([this] { TimerResultsTimer(TimerResults); }); });
    TimerResults->start();

    FormCreate(this);
}

TForm1::~TForm1() {
    TimerResults->stop();
    // Ends a running connection and waits for its thread before the widgets go.
    LinkwellClient1.reset();
}

void TForm1::DisconnectBnClick(QObject* /*Sender*/) {
    LinkwellClient1->Disconnect();
}

void TForm1::ConnectBnClick(QObject* /*Sender*/) {
    // The password is asked first, so that cancelling the dialog leaves everything as it was.
    std::optional<std::string> PassWord;
    if (const char* FromEnvironment = std::getenv("LINKWELL_PASSWORD"); FromEnvironment != nullptr) {
        PassWord = FromEnvironment;
    } else if (PasswordPrompt) {
        PassWord = PasswordPrompt(this);
    }
    if (!PassWord) {
        return;
    }
    LinkwellClient1->SetPassWord(*PassWord);

    LinkwellClient1->SetLoggingOn(true);
    LinkwellClient1->SetHost(LocalIPv4Address ? LocalIPv4Address() : std::string());
    // Returns at once; the buttons change when the outcome arrives through the poll.
    LinkwellClient1->Connect();
}

void TForm1::SendBnClick(QObject* /*Sender*/) {
    // Queued whatever the connection state: a connection made later takes it from the queue.
    auto Chat = std::make_unique<TMessageChat>();
    Chat->Text = EditChat->text().toStdString();
    LinkwellClient1->ActionMessageQueue->Add(std::move(Chat));
}

void TForm1::TimerResultsTimer(QObject* /*Sender*/) {
    LinkwellClient1->CheckIncomingMessages();
}

void TForm1::LinkwellClient1ReceiveMessage(TObject* /*Sender*/, std::unique_ptr<TTCPServerMessage> TCPClientMessage) {
    TTCPServerMessage* Message = TCPClientMessage.get();
    // An offer is never accepted: dropping it leaves the server without an answer.
    if (dynamic_cast<TMessageTransferRequest*>(Message) == nullptr) {
        // Independent tests: a message reaches every method whose class it is or derives from.
        if (auto* Connected = dynamic_cast<TMessageConnected*>(Message)) {
            ArrivedConnected(*Connected);
        }
        if (auto* Log = dynamic_cast<TMessageLog*>(Message)) {
            ArrivedLog(*Log);
        }
        if (auto* Chat = dynamic_cast<TMessageChat*>(Message)) {
            ArrivedChat(*Chat);
        }
        if (auto* Binary = dynamic_cast<TMessageBinary*>(Message)) {
            ArrivedBinary(*Binary);
        }
        if (auto* Command = dynamic_cast<TMessageCommand*>(Message)) {
            ArrivedCommand(*Command);
        }
    }
    // Freed here, or by the unique_ptr when a method above raised (the events then wait).
    TCPClientMessage.reset();
    // A timer tick in here polls again and simply takes over the remaining results.
    QCoreApplication::processEvents();
}

void TForm1::FormCreate(QObject* /*Sender*/) {
    if (LinkwellClient1->LoginHashingMode() != hmOpenSSL) {
        return;
    }
    if (OpenSSLAvailable && OpenSSLAvailable()) {
        return;
    }
    ShowMessageBox(QMessageBox::Warning, QStringLiteral("OpenSSL not available"),
                   QStringLiteral("For the password hashing to work in the OpenSSL hashing mode (SHA-512), the "
                                  "OpenSSL libraries must be installed on this machine in the version this "
                                  "program was built with (%1), or every login will be rejected.\n\n"
                                  "The libraries are present on a development machine, where the program is "
                                  "built, but may be missing on other machines: install them with the program.")
                       .arg(QStringLiteral(OPENSSL_VERSION_TEXT)));
}

void TForm1::LinkwellClient1ClientConnected(TObject* /*Sender*/, TClient* Client) {
    AddLine(Memo2, "New: " + GUIDToString(Client->ID) + ", " + Client->LoginName + ", " + Client->UserName + ", " +
                       Client->IPAddress);
}

void TForm1::LinkwellClient1ClientDisconnected(TObject* /*Sender*/, TClient* Client) {
    AddLine(Memo2, "Left: " + GUIDToString(Client->ID) + ", " + Client->LoginName + ", " + Client->UserName + ", " +
                       Client->IPAddress);
}

void TForm1::ArrivedConnected(TMessageConnected& MessageConnected) {
    ConnectBn->setEnabled(!MessageConnected.Connected);
    DisconnectBn->setEnabled(MessageConnected.Connected);
}

void TForm1::ArrivedLog(TMessageLog& MessageLog) {
    AddLine(Memo1, MessageLog.Text);
}

void TForm1::ArrivedChat(TMessageChat& MessageChat) {
    AddLine(Memo1, MessageChat.Text);
}

void TForm1::ArrivedBinary(TMessageBinary& MessageBinary) {
    switch (MessageBinary.DataType) {
    case 1: // a picture; shown only as a line, its stream rewound for whoever reads it next
        if (MessageBinary.Data) {
            MessageBinary.Data->Seek(0);
        }
        AddLine(Memo1, "Received picture.");
        break;
    case 2: // a file
        AddLine(Memo1, "Received file: " + MessageBinary.FileName);
        break;
    default:
        break;
    }
}

void TForm1::ArrivedCommand(TMessageCommand& MessageCommand) {
    // The separator before the arguments is written even when they are empty.
    AddLine(Memo1, "Command from server: " + std::to_string(MessageCommand.ID) + " " + MessageCommand.Command + " " +
                       MessageCommand.Arguments);
}

std::string TForm1::FirstLocalIPv4Address() {
    ifaddrs* List = nullptr;
    if (::getifaddrs(&List) != 0) {
        return {};
    }
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> Release(List, &::freeifaddrs);
    for (const ifaddrs* Entry = List; Entry != nullptr; Entry = Entry->ifa_next) {
        if (Entry->ifa_addr == nullptr || Entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char Text[INET_ADDRSTRLEN] = {};
        const auto* Address = reinterpret_cast<const sockaddr_in*>(Entry->ifa_addr);
        if (::inet_ntop(AF_INET, &Address->sin_addr, Text, sizeof Text) != nullptr) {
            return Text;
        }
    }
    return {};
}

void TForm1::Guarded(const std::function<void()>& Handler) {
    try {
        Handler();
    } catch (const std::exception& Error) {
        ShowMessageBox(QMessageBox::Critical, QStringLiteral("Error"), FromUtf8(Error.what()));
    }
}

void TForm1::ShowMessageBox(QMessageBox::Icon Icon, const QString& Title, const QString& Text) {
    // One box at a time: errors can come as fast as a peer sends what raises them (a malformed
    // client list with every update), so while a box is open the next ones go to the log box.
    if (FMessageBox && FMessageBox->isVisible()) {
        AddLine(Memo1, (Title + QStringLiteral(": ") + Text).toStdString());
        return;
    }
    // Shown, not run: the window, its timer and its buttons (Disconnect above all) keep working
    // while the box is open, and the box blocks input to no window. The text may hold a peer's
    // words, so it is never read as rich text.
    auto* Box = new QMessageBox(Icon, Title, Text, QMessageBox::Ok, this);
    Box->setAttribute(Qt::WA_DeleteOnClose);
    Box->setTextFormat(Qt::PlainText);
    Box->setWindowModality(Qt::NonModal);
    Box->show();
    FMessageBox = Box;
}
