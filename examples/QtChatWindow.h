// A minimal chat window on the Qt adapter: the chat lines, who is on, and a line edit whose
// lines go to the chat. Built as a small library so that tests/qt can drive the same window the
// program shows (examples/qt_chat.cpp).
#pragma once
#include <QListWidget>
#include <QLineEdit>
#include <QWidget>

#include "linkwell/qt/LinkwellQt.h"

class TQtChatWindow : public QWidget {
    Q_OBJECT
public:
    explicit TQtChatWindow(QWidget* Parent = nullptr);
    linkwell::TLinkwellQtClient Link; // owns the component; its signals fill the lists below
    QListWidget* ChatLines;           // children of the window
    QListWidget* People;              // one item per other client, its ID in Qt::UserRole
    QLineEdit* Input;
};
