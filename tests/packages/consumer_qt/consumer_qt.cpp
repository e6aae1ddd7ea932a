// A Qt program built only against the installed Linkwell packages: it logs in to the server at
// HOST PORT (password in LINKWELL_PASSWORD) through the Qt adapter, which wakes it without a
// timer, and prints whether the login was accepted. Exit status 0 when it was, 1 when the
// connection ended first or nothing came within 30 s.

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "linkwell/qt/LinkwellQt.h"

int main(int argc, char** argv) {
    QCoreApplication Application(argc, argv);
    if (argc != 3 || std::getenv("LINKWELL_PASSWORD") == nullptr) {
        std::fprintf(stderr, "usage: LINKWELL_PASSWORD=... %s HOST PORT\n", argv[0]);
        return 2;
    }
    linkwell::TLinkwellQtClient Link;
    Link.Client().SetHost(argv[1]);
    Link.Client().SetPort(static_cast<uint32_t>(std::stoul(argv[2])));
    Link.Client().SetPassWord(std::getenv("LINKWELL_PASSWORD"));
    Link.Client().SetUserName("consumer-qt");
    QObject::connect(&Link, &linkwell::TLinkwellQtClient::connected, [] { QCoreApplication::exit(0); });
    QObject::connect(&Link, &linkwell::TLinkwellQtClient::terminated, [] { QCoreApplication::exit(1); });
    QTimer::singleShot(30000, [] { QCoreApplication::exit(1); });
    Link.Connect();
    const int Status = Application.exec();
    std::printf("logged in through Qt: %s\n", Status == 0 ? "yes" : "no");
    return Status;
}
