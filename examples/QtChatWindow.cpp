/*
 * Builds the window and wires it to its Link: signals from the connection add chat lines and keep
 * People in step with joins and leaves, while Return in Input sends the text out.
 */
#include "QtChatWindow.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

using linkwell::TLinkwellQtPeer;

TQtChatWindow::TQtChatWindow(QWidget* Parent)
    : QWidget(Parent), ChatLines(new QListWidget), People(new QListWidget), Input(new QLineEdit) {
    auto* Lists = new QHBoxLayout;
    Lists->addWidget(ChatLines, 3);
    Lists->addWidget(People, 1);
    // Installed on the window, this layout makes it the parent of the three widgets, which were
    // created without one.
    auto* Layout = new QVBoxLayout(this);
    Layout->addLayout(Lists);
    Layout->addWidget(Input);

    // Every signal comes on this window's thread, when the component's descriptor says results wait.
    connect(&Link, &linkwell::TLinkwellQtClient::chatReceived, ChatLines, [this](const QString& Text) {
        ChatLines->addItem(Text);
    });
    connect(&Link, &linkwell::TLinkwellQtClient::connected, this, [this] { ChatLines->addItem("* connected"); });
    connect(&Link, &linkwell::TLinkwellQtClient::disconnected, this, [this] { ChatLines->addItem("* disconnected"); });
    connect(&Link, &linkwell::TLinkwellQtClient::clientJoined, this, [this](const TLinkwellQtPeer& Peer) {
        auto* Item = new QListWidgetItem(Peer.UserName, People);
        Item->setData(Qt::UserRole, Peer.ID);
    });
    connect(&Link, &linkwell::TLinkwellQtClient::clientLeft, this, [this](const TLinkwellQtPeer& Peer) {
        // Runs backwards because takeItem moves later rows up: removing row 1 of 3 shifts row 2,
        // already checked. The taken item belongs to the caller, hence the delete.
        for (int Row = People->count() - 1; Row >= 0; --Row)
            if (People->item(Row)->data(Qt::UserRole).toString() == Peer.ID)
                delete People->takeItem(Row);
    });
    connect(Input, &QLineEdit::returnPressed, this, [this] {
        // The typed line isn't added to ChatLines here; it shows only if chatReceived delivers it.
        Link.SendChat(Input->text());
        Input->clear();
    });
}
