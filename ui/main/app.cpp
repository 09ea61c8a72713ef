#include "ui/main/app.h"

#include <QFileInfo>
#include <QKeyEvent>

ProfileLocation ProfileFor(const QString& executablePath) {
    return {QString::fromUtf8(kProfileOrganisation), QFileInfo(executablePath).completeBaseName()};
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
