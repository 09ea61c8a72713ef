#include "ui/main/app.h"

#include <QKeyEvent>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ui/common/common.h"
#include "ui/main/console.h"
#include "ui/main/main_dialog.h"
#include "ui/main/profile.h"
#include "ui/res/res.h"

namespace {

constexpr char kHelp[] =
    "Usage: UnblockTirvaWindows [OPTION]...\n"
    "Looks after a Tirva security token: changes the user PIN, unblocks it with the\n"
    "administrator password, changes the administrator password, and shows the tries\n"
    "left and the token's serial number. Choose the token's reader, then an action.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "The standard options of Qt programs, such as -platform NAME or -style NAME, are\n"
    "accepted as well.\n"
    "\n"
    "Keys: F5 refreshes the list of readers, F1 shows the about box. Right-click the\n"
    "status line to copy its text.\n";

}  // namespace

std::optional<int> AnswerInfoOptions(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") break;
        if (argument == "-h" || argument == "--help") {
            ui::UseParentConsole();
            std::fputs(kHelp, stdout);
            std::fflush(stdout);
            return 0;
        }
        if (argument == "-V" || argument == "--version") {
            ui::UseParentConsole();
            std::printf("UnblockTirvaWindows %s\n", TIRVA_VERSION);
            std::fflush(stdout);
            return 0;
        }
    }
    return std::nullopt;
}

CUnblockPKCS11App::CUnblockPKCS11App(int& argc, char** argv) : QApplication(argc, argv) {
    const auto& v = res::kVersion.productVersion;
    setApplicationVersion(QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]));
}

bool CUnblockPKCS11App::InitInstance() {
    // Common controls, restart registration, shell and visual managers are Windows' own;
    // Qt needs none of them. What remains: the profile, then the main window.
    const ProfileLocation profile = ProfileFor(applicationFilePath());
    CUnblockPKCS11Dlg dialog(profile, nullptr, ReaderUpdates::Watched);
    ui::RunModal(dialog);
    if (dialog.OperationAbandoned()) {
        // Closed while the operation waited for a token another program holds: its thread
        // may wait inside PC/SC for as long as that program likes, and nothing stops it
        // there. Nothing was sent, and there is nothing left to save: the program ends now,
        // and the service drops its connection.
        std::_Exit(0);
    }
    return false;
}

bool CUnblockPKCS11App::notify(QObject* receiver, QEvent* event) {
    if (event->type() == QEvent::KeyPress && receiver->isWidgetType()) {
        // The window a key belongs to; a pop-up (an open drop-down list) belongs to its owner's.
        QWidget* window = static_cast<QWidget*>(receiver)->window();
        while (window->windowType() == Qt::Popup && window->parentWidget() != nullptr) {
            window = window->parentWidget()->window();
        }
        if (auto* main = qobject_cast<CUnblockPKCS11Dlg*>(window)) {
            if (main->PreTranslateMessage(*static_cast<QKeyEvent*>(event))) return true;
        }
    }
    return QApplication::notify(receiver, event);
}
