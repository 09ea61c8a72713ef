// The program's application object, and the options it answers before it exists.
#pragma once

#include <QApplication>
#include <optional>

// --help and --version, answered before the application object exists, so that they work
// without a display. Returns the exit status when one of them was asked for (the text is on
// standard output), nullopt when the window is to start. Other arguments are Qt's.
std::optional<int> AnswerInfoOptions(int argc, const char* const* argv);

// The one application object; main() creates it, as Qt needs the command line.
class CUnblockPKCS11App : public QApplication {
    Q_OBJECT
public:
    CUnblockPKCS11App(int& argc, char** argv);

    // The whole life of the user interface: runs the main window modally until it closes.
    // Returns false: there is no message loop to enter afterwards.
    bool InitInstance();

    // Hands every key press meant for the main window or one of its controls to the main
    // window before it is delivered, as a Windows message loop does.
    bool notify(QObject* receiver, QEvent* event) override;
};
