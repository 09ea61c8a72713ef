// The main window: device list, remembered reader, buttons' enabled state, status line, F5.
#include <QComboBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QSettings>
#include <array>

#include "card/card.h"
#include "ui/main/app.h"

namespace {

const QString kSettingsSection = QStringLiteral("Settings");
const QString kReaderEntry = QStringLiteral("Reader");

constexpr char kStartText[] = "Подключите токен и выберите действие\r(F5 - обновить список)";
constexpr char kListFailedText[] = "Ошибка поиска устройств (%1)! F5-обновить";
constexpr char kNoDevicesText[] = "Устройства не обнаружены! F5-обновить";
constexpr char kNoTokenText[] = "Токены PKCS#11 не обнаружены!";

constexpr unsigned kAboutCommand = 0x0010;

// The order in which the buttons are switched.
constexpr std::array kActionButtons = {res::kUserTries,           res::kAdminTries,
                                       res::kChangeUserPin,       res::kUnblockUserPin,
                                       res::kChangeAdminPassword, res::kSerialNumber};

// Each item keeps the reader's name as PC/SC gave it, byte for byte, beside the text shown.
constexpr int kReaderNameRole = Qt::UserRole;

QString GetProfileString(const ProfileLocation& p, const QString& section, const QString& entry) {
    const QSettings settings(p.organisation, p.application);
    return settings.value(section + u'/' + entry).toString();
}

// A profile that cannot be written is not reported.
void WriteProfileString(const ProfileLocation& p, const QString& section, const QString& entry,
                        const QString& value) {
    QSettings settings(p.organisation, p.application);
    settings.setValue(section + u'/' + entry, value);
    settings.sync();
}

}  // namespace

CUnblockPKCS11Dlg::CUnblockPKCS11Dlg(ProfileLocation profile, QWidget* parent)
    : TemplateDialog(res::kMainDialog, parent),
      profile_(std::move(profile)),
      icon_(res::ProgramIcon()),
      deviceList_(qobject_cast<QComboBox*>(GetDlgItem(res::kDeviceList))) {
    // Only a change the user makes counts, not one made from code.
    connect(deviceList_, &QComboBox::activated, this, &CUnblockPKCS11Dlg::OnDeviceSelChange);
    const std::pair<int, void (CUnblockPKCS11Dlg::*)()> handlers[] = {
        {res::kChangeUserPin, &CUnblockPKCS11Dlg::OnChangeUserPin},
        {res::kUnblockUserPin, &CUnblockPKCS11Dlg::OnUnblockUserPin},
        {res::kChangeAdminPassword, &CUnblockPKCS11Dlg::OnChangeAdminPassword},
        {res::kUserTries, &CUnblockPKCS11Dlg::OnUserPinTries},
        {res::kAdminTries, &CUnblockPKCS11Dlg::OnAdminTries},
        {res::kSerialNumber, &CUnblockPKCS11Dlg::OnGetSerialNumber},
    };
    for (const auto& [id, handler] : handlers) {
        connect(qobject_cast<QPushButton*>(GetDlgItem(id)), &QPushButton::clicked, this, handler);
    }
}

void CUnblockPKCS11Dlg::OnInitDialog() {
#ifdef Q_OS_WIN
    AppendAboutItem();
#endif
    setWindowIcon(icon_);
    RefreshDeviceList();
    SetStatusText(QString::fromUtf8(kStartText));
    deviceList_->setFocus();
}

std::string CUnblockPKCS11Dlg::GetSelectedReaderName() const {
    const int index = deviceList_->currentIndex();
    if (index < 0) return {};
    // The whole name: PC/SC knows a reader by nothing shorter, and names often carry a serial
    // number in parentheses.
    return deviceList_->itemData(index, kReaderNameRole).toByteArray().toStdString();
}

void CUnblockPKCS11Dlg::EnableActionButtons(bool enable) {
    for (int id : kActionButtons) GetDlgItem(id)->setEnabled(enable);
}

void CUnblockPKCS11Dlg::RefreshDeviceList() {
    // The list and the buttons belong to the operation until it is over.
    if (running_) {
        refreshWhenDone_ = true;
        return;
    }
    deviceList_->clear();
    std::vector<std::string> readers;
    const PcscCode rc = CardListReaders(readers);
    for (const std::string& name : readers) {
        const int index = ui::AddString(deviceList_, QString::fromStdString(name));
        deviceList_->setItemData(index, QByteArray::fromStdString(name), kReaderNameRole);
    }
    if (rc != 0) {
        const QString code = QString::number(rc, 16).toUpper().rightJustified(2, u'0');
        SetStatusText(QString::fromUtf8(kListFailedText).arg(code));
        EnableActionButtons(false);
        return;
    }
    const QString remembered = GetProfileString(profile_, kSettingsSection, kReaderEntry);
    int index = ui::FindStringPrefix(deviceList_, 0, remembered);
    deviceList_->setEnabled(true);
    if (index < 0) {
        if (deviceList_->count() == 0) {
            SetStatusText(QString::fromUtf8(kNoDevicesText));
            EnableActionButtons(false);
            return;
        }
        index = 0;
    }
    deviceList_->setCurrentIndex(index);
    EnableActionButtons(true);
}

void CUnblockPKCS11Dlg::SetStatusText(const QString& text) {
    ui::SetControlText(GetDlgItem(res::kStatusLine), text);
}

QString CUnblockPKCS11Dlg::StatusText() const {
    return ui::ControlText(GetDlgItem(res::kStatusLine));
}

void CUnblockPKCS11Dlg::OnDeviceSelChange() {
    const std::string name = GetSelectedReaderName();
    if (!name.empty()) {
        WriteProfileString(profile_, kSettingsSection, kReaderEntry, QString::fromStdString(name));
    }
    if (GetSelectedReaderName().empty()) {
        EnableActionButtons(false);
        SetStatusText(QString::fromUtf8(kNoTokenText));
    } else {
        EnableActionButtons(true);
    }
}

bool CUnblockPKCS11Dlg::PreTranslateMessage(const QKeyEvent& event) {
    if (event.type() != QEvent::KeyPress || event.key() != Qt::Key_F5) return false;
    // Alt+F5 is a system key on Windows and never seen as F5 there; with Ctrl held as well
    // (AltGr included) it is an ordinary key again.
    const Qt::KeyboardModifiers m = event.modifiers();
    if ((m & Qt::AltModifier) && !(m & Qt::ControlModifier)) return false;
    // While an operation runs the list is not touched, and its status text stays.
    if (running_) return false;
    SetStatusText({});
    // The status texts promise that F5 lists the devices again, so it does. A reader the
    // user is looking at stays selected if it is still there, rather than moving to another
    // one that the remembered name is merely a prefix of.
    const QByteArray selected = QByteArray::fromStdString(GetSelectedReaderName());
    RefreshDeviceList();
    const int stillThere = deviceList_->findData(selected, kReaderNameRole);
    if (!selected.isEmpty() && stillThere >= 0) deviceList_->setCurrentIndex(stillThere);
    EnableActionButtons(!GetSelectedReaderName().empty());
    update();
    return false;  // the focused control still gets the key
}

void CUnblockPKCS11Dlg::OnSysCommand(unsigned command) {
    if ((command & 0xFFF0u) != kAboutCommand) return;
    CAboutDlg about(this);
    ui::RunModal(about);
}

void CUnblockPKCS11Dlg::keyPressEvent(QKeyEvent* event) {
    // Every button is disabled while an operation runs: Enter would only close the window.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (running_ && enter) {
        event->accept();
        return;
    }
#ifndef Q_OS_WIN
    // Here the window manager owns the system menu, so the about box has F1 instead.
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        OnSysCommand(kAboutCommand);
        return;
    }
#endif
    TemplateDialog::keyPressEvent(event);
}

#ifdef Q_OS_WIN
#define NOMINMAX
#include <windows.h>

// The about item at the end of the system menu, after a separator.
void CUnblockPKCS11Dlg::AppendAboutItem() {
    HMENU menu = GetSystemMenu(reinterpret_cast<HWND>(winId()), FALSE);
    const char* text = res::String(res::kAboutItemString);
    if (menu == nullptr || text == nullptr || *text == '\0') return;
    const std::wstring item = QString::fromUtf8(text).toStdWString();
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kAboutCommand, item.c_str());
}

bool CUnblockPKCS11Dlg::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_SYSCOMMAND && (msg->wParam & 0xFFF0) == kAboutCommand) {
        OnSysCommand(static_cast<unsigned>(msg->wParam));
        *result = 0;
        return true;
    }
    return TemplateDialog::nativeEvent(eventType, message, result);
}
#endif
