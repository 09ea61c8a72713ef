// The main window's reader list: listing the readers (at start and on F5) and watching them
// come and go, the selection and the reader remembered in the profile, and the action
// buttons switched with them.
#include <QComboBox>
#include <QKeyEvent>
#include <QSettings>
#include <array>
#include <utility>
#include <vector>

#include "card/card.h"
#include "rules/readers.h"
#include "rules/texts.h"
#include "ui/main/main_dialog.h"
#include "ui/main/main_dialog_shared.h"
#include "ui/main/reader_watcher.h"

namespace {

const QString kSettingsSection = QStringLiteral("Settings");
const QString kReaderEntry = QStringLiteral("Reader");

constexpr char kListFailedText[] = "Ошибка поиска устройств (%1)! F5-обновить";
constexpr char kNoDevicesText[] = "Устройства не обнаружены! F5-обновить";
constexpr char kNoTokenText[] = "Токены PKCS#11 не обнаружены!";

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

void CUnblockPKCS11Dlg::StartReaderWatch() {
    if (updates_ != ReaderUpdates::Watched || watcher_ != nullptr) return;
    watcher_ = std::make_unique<ReaderWatcher>(shown_);
    const unsigned round = ++watchRound_;
    connect(
        watcher_.get(), &ReaderWatcher::readersChanged, this,
        [this, round](const ReaderLook& look) {
            // A look still queued from a watch that has stopped is of no use any more.
            if (watcher_ != nullptr && watchRound_ == round) OnReadersChanged(look);
        },
        Qt::QueuedConnection);
    watcher_->start();
}

void CUnblockPKCS11Dlg::StopReaderWatch() {
    if (watcher_ == nullptr) return;
    watcher_->Stop();
    watcher_.reset();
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
    if (OperationRunning()) {
        refreshWhenDone_ = true;
        return;
    }
    ReaderLook look;
    look.code = CardListReaderStates(look.readers);
    ShowReaders(look);
}

void CUnblockPKCS11Dlg::ShowReaders(const ReaderLook& look) {
    auto find = [&](const std::string& name) {
        return deviceList_->findData(QByteArray::fromStdString(name), kReaderNameRole);
    };
    const std::string selected = GetSelectedReaderName();

    // The items are rebuilt only when the names changed, so an open drop-down list stays open.
    bool sameNames = shown_.readers.size() == look.readers.size() &&
                     deviceList_->count() == static_cast<int>(look.readers.size());
    for (std::size_t i = 0; sameNames && i < look.readers.size(); ++i) {
        sameNames =
            shown_.readers[i].name == look.readers[i].name && find(look.readers[i].name) >= 0;
    }
    if (!sameNames) {
        deviceList_->clear();
        for (const ReaderState& reader : look.readers) {
            const int index = ui::AddString(deviceList_, QString::fromStdString(reader.name));
            deviceList_->setItemData(index, QByteArray::fromStdString(reader.name),
                                     kReaderNameRole);
        }
    }
    shown_ = look;

    // Where the service stops with its last reader, its absence is a list without readers.
    const bool noReaders = look.readers.empty() && NoServiceMeansNoReaders(look.code);
    if (look.code != 0 && !noReaders) {
        deviceList_->setCurrentIndex(-1);
        const QString code = QString::number(look.code, 16).toUpper().rightJustified(2, u'0');
        QString text = QString::fromUtf8(kListFailedText).arg(code);
        if (!kPcscServiceStopsWithoutReaders && MapPcscError(look.code) == TokenStatus::NoService) {
            text += u'\r' + QString::fromUtf8(texts::kStartService);
        }
        SetStatusText(text);
        EnableActionButtons(false);
        return;
    }
    deviceList_->setEnabled(true);
    // The readers as the list shows them (sorted), each with whether it holds a card.
    std::vector<ReaderState> listed;
    for (int i = 0; i < deviceList_->count(); ++i) {
        ReaderState item;
        item.name = deviceList_->itemData(i, kReaderNameRole).toByteArray().toStdString();
        for (const ReaderState& r : look.readers) {
            if (r.cardPresent && r.name == item.name) item.cardPresent = true;
        }
        listed.push_back(std::move(item));
    }
    const QString remembered = GetProfileString(profile_, kSettingsSection, kReaderEntry);
    const readers::ListSelection selection =
        readers::SelectListed(listed, selected, chosen_, remembered.toStdString());
    chosen_ = selection.chosen;
    if (!selection.index) {
        deviceList_->setCurrentIndex(-1);
        SetStatusText(QString::fromUtf8(kNoDevicesText));
        EnableActionButtons(false);
        return;
    }
    const int index = static_cast<int>(*selection.index);
    deviceList_->setCurrentIndex(index);
    EnableActionButtons(true);
}

void CUnblockPKCS11Dlg::OnReadersChanged(const ReaderLook& look) {
    if (held_) {
        heldLook_ = look;
        return;
    }
    const bool hadNone = shown_.code != 0 || shown_.readers.empty();
    ShowReaders(look);
    if (look.code != 0 || look.readers.empty()) return;
    if (hadNone) SetStatusText(QString::fromUtf8(main_dialog::kStartText));
    // As after F5: an item with an empty name leaves the buttons off.
    EnableActionButtons(!GetSelectedReaderName().empty());
}

void CUnblockPKCS11Dlg::HoldReaderUpdates(bool hold) {
    held_ = hold;
    if (hold || !heldLook_) return;
    const ReaderLook look = std::move(*heldLook_);
    heldLook_.reset();
    OnReadersChanged(look);
}

void CUnblockPKCS11Dlg::OnDeviceSelChange() {
    const std::string name = GetSelectedReaderName();
    chosen_ = true;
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
    if (OperationRunning()) return false;
    SetStatusText({});
    // The status texts promise that F5 lists the devices again, so it does. A reader the
    // user chose stays selected if it is still there, rather than moving to another one that
    // the remembered name is merely a prefix of.
    RefreshDeviceList();
    EnableActionButtons(!GetSelectedReaderName().empty());
    update();
    return false;  // the focused control still gets the key
}
