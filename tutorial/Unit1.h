#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "linkwell/component/Linkwell.h"

class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// TForm1: the tutorial's main window. It shows how an application uses TLinkwellClient: Connect
// points the component at the machine's first IPv4 address and connects, Send queues a chat line,
// a 100 ms timer polls the component, and every result is shown as a line in one of two text
// boxes (log lines, chat, commands and arrivals in Memo1; other clients joining and leaving in
// Memo2); a character that would break such a line shows as "?". The buttons follow the
// connection state.
//
// Owns its widgets (as their Qt parent) and the component (std::unique_ptr). Everything here runs
// on the GUI thread; the component's thread-side events are not used.
//
// The password never lives in the program: it comes from the environment (LINKWELL_PASSWORD) or
// from a dialog without echo when Connect is pressed, and is kept only in the component's memory.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Creates the parts in layout order, applies their settings, starts the timer, then runs
    // FormCreate. LINKWELL_PORT, when it holds a port number, replaces the default port 2013.
    explicit TForm1(QWidget* Parent = nullptr);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // ---- Parts (owned by the window through Qt's parent chain, except the component)
    QGroupBox* GroupBox1 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* ConnectBn = nullptr;
    QPushButton* DisconnectBn = nullptr;
    QPlainTextEdit* Memo2 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLineEdit* EditChat = nullptr;
    QPushButton* SendBn = nullptr;
    QTimer* TimerResults = nullptr;
    std::unique_ptr<linkwell::TLinkwellClient> LinkwellClient1;

    // ---- Handlers, bound to the parts' events in the constructor
    void DisconnectBnClick(QObject* Sender);
    void ConnectBnClick(QObject* Sender);
    void SendBnClick(QObject* Sender);
    void TimerResultsTimer(QObject* Sender);
    // Shows one result, then frees it. An offer (TMessageTransferRequest) is dropped unanswered.
    // Pending window events run afterwards (a nested poll may take over the remaining results),
    // except when showing the message raised; the error then leaves this handler.
    void LinkwellClient1ReceiveMessage(linkwell::TObject* Sender,
                                       std::unique_ptr<linkwell::TTCPServerMessage> TCPClientMessage);
    // In the hmOpenSSL hashing mode, warns (non-modal message box) when SHA-512 is unavailable.
    void FormCreate(QObject* Sender);
    void LinkwellClient1ClientConnected(linkwell::TObject* Sender, linkwell::TClient* Client);
    void LinkwellClient1ClientDisconnected(linkwell::TObject* Sender, linkwell::TClient* Client);

    // ---- One method per kind of result; the message stays with the caller.
    void ArrivedConnected(linkwell::TMessageConnected& MessageConnected);
    void ArrivedLog(linkwell::TMessageLog& MessageLog);
    void ArrivedChat(linkwell::TMessageChat& MessageChat);
    void ArrivedBinary(linkwell::TMessageBinary& MessageBinary);
    void ArrivedCommand(linkwell::TMessageCommand& MessageCommand);

    // ---- Replaceable services (tests pin them; the defaults are the real ones)

    // The host that Connect uses. Default: FirstLocalIPv4Address.
    std::function<std::string()> LocalIPv4Address;
    // Asks the user for the password when LINKWELL_PASSWORD is not set; nullopt when cancelled
    // (Connect then does nothing). Default: a dialog without echo.
    std::function<std::optional<std::string>(QWidget* Parent)> PasswordPrompt;
    // Whether SHA-512 can be used, asked by FormCreate in the hmOpenSSL mode only.
    // Default: linkwell::LoadOpenSSLOnce.
    std::function<bool()> OpenSSLAvailable;

    // The first IPv4 address among the machine's local addresses, in the order the operating
    // system lists its interfaces (loopback included); empty text when there is none or the list
    // cannot be read.
    static std::string FirstLocalIPv4Address();

private:
    // Runs a handler bound to a Qt signal. Qt cannot carry an exception through its event loop, so
    // an error is shown in a message box here (the window stays usable) instead of ending the
    // program.
    void Guarded(const std::function<void()>& Handler);
    // Shows Text in a message box that blocks no window; while one is open, Text goes to Memo1 as
    // a line instead ("Title: Text").
    void ShowMessageBox(QMessageBox::Icon Icon, const QString& Title, const QString& Text);

    QPointer<QMessageBox> FMessageBox; // the box on screen, if any (owned by the window as its child)
};
