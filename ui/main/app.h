// The program: its application object, the about box and the main window.
#pragma once

#include <QApplication>
#include <QIcon>
#include <QString>
#include <string>

#include "ui/common/common.h"

class QComboBox;
class QKeyEvent;
class QPushButton;

// Where the one setting lives: QSettings' organisation and application names.
struct ProfileLocation {
    QString organisation;
    QString application;
};

inline constexpr char kProfileOrganisation[] =
    "Локальные приложения, созданные с помощью мастера приложений";

// The application name is the executable's file name without its extension, so a copy of
// the program under another name keeps its own setting.
ProfileLocation ProfileFor(const QString& executablePath);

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

// The about box, template 100.
class CAboutDlg : public ui::TemplateDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

protected:
    void OnInitDialog() override;
};

// The main window, template 102.
class CUnblockPKCS11Dlg : public ui::TemplateDialog {
    Q_OBJECT
public:
    explicit CUnblockPKCS11Dlg(ProfileLocation profile, QWidget* parent = nullptr);

    // The selected item's whole text as PC/SC named the reader; empty when none is selected.
    std::string GetSelectedReaderName() const;
    void EnableActionButtons(bool enable);
    void RefreshDeviceList();

    // The status line's exact text; a lone CR in it is shown as a line break.
    void SetStatusText(const QString& text);
    QString StatusText() const;

    // Sees each key press for this window before it is delivered; false: it is delivered.
    bool PreTranslateMessage(const QKeyEvent& event);
    // A system-menu command; 16 to 31 open the about box.
    void OnSysCommand(unsigned command);

    void OnDeviceSelChange();

    // The six actions.
    void OnChangeUserPin();
    void OnUnblockUserPin();
    void OnChangeAdminPassword();
    void OnUserPinTries();
    void OnAdminTries();
    void OnGetSerialNumber();

protected:
    void OnInitDialog() override;
    void keyPressEvent(QKeyEvent* event) override;
#ifdef Q_OS_WIN
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
#endif

private:
#ifdef Q_OS_WIN
    void AppendAboutItem();
#endif
    ProfileLocation profile_;
    QIcon icon_;
    QComboBox* deviceList_;
};
