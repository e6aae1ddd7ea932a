// linkwell-tutorial: the tutorial window. Without options it opens the window and runs until it
// is closed. With --demo-autopilot PNG it also presses Connect and Send by itself, saves a picture
// of the window to PNG, prints the window's texts and quits (the demo runs it so on a machine
// without a display).

#include <cstdio>
#include <exception>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QPlainTextEdit>

#include "DemoAutopilot.h"
#include "Unit1.h"

namespace {

// Each toLocal8Bit() result is a temporary that lives until its printf call ends, so the pointer
// from constData() stays valid just long enough. The flush pushes the text out at once even when
// stdout is a pipe or a file.
void PrintTexts(const TForm1& Form) {
    std::printf("--- Memo1 (log, chat, commands, arrivals)\n%s\n", Form.Memo1->toPlainText().toLocal8Bit().constData());
    std::printf("--- Memo2 (other clients)\n%s\n", Form.Memo2->toPlainText().toLocal8Bit().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    try {
        // Has to exist before the first widget is created, and Parser.process below reads its
        // arguments from it.
        QApplication Application(argc, argv);
        QApplication::setApplicationName(QStringLiteral("linkwell-tutorial"));

        QCommandLineParser Parser;
        Parser.setApplicationDescription(QStringLiteral(
            "The Linkwell client tutorial window. Connect logs in to the Linkwell server on this machine's first "
            "IPv4 address (port 2013, or LINKWELL_PORT) with the password from LINKWELL_PASSWORD, or asks for it."));
        Parser.addHelpOption();
        QCommandLineOption Autopilot(QStringLiteral("demo-autopilot"),
                                     QStringLiteral("Press Connect and Send unattended, save a picture of the window "
                                                    "to <png>, print the window's texts and quit."),
                                     QStringLiteral("png"));
        QCommandLineOption Chat(QStringLiteral("demo-chat"), QStringLiteral("The chat line the autopilot sends."),
                                QStringLiteral("text"));
        QCommandLineOption Linger(QStringLiteral("demo-seconds"),
                                  QStringLiteral("Seconds the autopilot waits after Send (default 6)."),
                                  QStringLiteral("seconds"));
        Parser.addOption(Autopilot);
        Parser.addOption(Chat);
        Parser.addOption(Linger);
        // Ends the program itself on --help or an unknown option, so in those cases no window is
        // ever created.
        Parser.process(Application);

        // Declared before Pilot, so it is destroyed after Pilot, which is built on this form.
        TForm1 Form1;
        Form1.show();

        std::unique_ptr<TDemoAutopilot> Pilot;
        // --demo-chat and --demo-seconds are read only inside this branch; without
        // --demo-autopilot they are accepted but have no effect.
        if (Parser.isSet(Autopilot)) {
            TDemoAutopilot::TOptions Options;
            Options.ScreenshotPath = Parser.value(Autopilot);
            if (Parser.isSet(Chat)) {
                Options.ChatText = Parser.value(Chat);
            }
            if (Parser.isSet(Linger)) {
                bool Ok = false;
                double Seconds = Parser.value(Linger).toDouble(&Ok);
                if (!Ok || Seconds < 0 || Seconds > 3600) {
                    std::fprintf(stderr, "linkwell-tutorial: --demo-seconds wants a number of seconds (0-3600)\n");
                    return 2;
                }
                // Fractions of a second count: 2.5 becomes 2500 ms. The upper limit of 3600 gives
                // 3,600,000, which fits an int.
                Options.LingerMs = static_cast<int>(Seconds * 1000);
            }
            Pilot = std::make_unique<TDemoAutopilot>(Form1, Options);
            // The lambda captures main's locals by reference. They outlive the event loop, because
            // exec returns before they are destroyed.
            QObject::connect(Pilot.get(), &TDemoAutopilot::Finished, &Application, [&](int ExitCode) {
                PrintTexts(Form1);
                if (ExitCode != 0) {
                    std::fprintf(stderr, "linkwell-tutorial: autopilot failed: %s\n",
                                 Pilot->Failure().toLocal8Bit().constData());
                } else {
                    std::printf("linkwell-tutorial: picture saved to %s\n",
                                Parser.value(Autopilot).toLocal8Bit().constData());
                }
                // Makes the running exec return ExitCode, which becomes the process's exit status.
                QApplication::exit(ExitCode);
            });
            Pilot->Start();
        }
        return QApplication::exec();
    } catch (const std::exception& Error) {
        // Reached by errors thrown during setup, such as from the form's constructor. Status 1
        // keeps them apart from the 2 returned for a bad --demo-seconds.
        std::fprintf(stderr, "linkwell-tutorial: %s\n", Error.what());
        return 1;
    }
}
