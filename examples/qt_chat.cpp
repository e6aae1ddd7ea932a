// The chat window on the Qt adapter. Usage: LINKWELL_PASSWORD=... linkwell-example-qt-chat HOST PORT NAME
#include <QApplication>
#include <cstdlib>
#include <iostream>

#include "QtChatWindow.h"

int main(int argc, char** argv) {
    QApplication Application(argc, argv);
    if (argc != 4 || !std::getenv("LINKWELL_PASSWORD"))
        return std::cerr << "usage: HOST PORT NAME\n", 2;
    TQtChatWindow Window;
    linkwell::TLinkwellClient& Client = Window.Link.Client();
    Client.SetHost(argv[1]);
    Client.SetPort(std::stoul(argv[2]));
    Client.SetUserName(argv[3]);
    Client.SetPassWord(std::getenv("LINKWELL_PASSWORD"));
    Window.setWindowTitle(QString("Linkwell chat: %1").arg(argv[3]));
    Window.resize(640, 400);
    Window.show();
    Window.Link.Connect(); // returns at once; the outcome comes as signals
    return Application.exec();
}
