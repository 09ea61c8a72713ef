// The main window's token operation: run on its own thread, one at a time, with the window
// taking no input meanwhile; the wait for a token that another program holds; its result
// shown once it is over; closing the window while it runs.
#include <memory>
#include <utility>

#include "card/card.h"
#include "ui/main/main_dialog.h"
#include "ui/main/operation_runner.h"

namespace {

// Below kCardBusyText, in the status line's second line.
constexpr char kCloseToStopWaiting[] = "Закройте окно, чтобы прекратить ожидание.";

}  // namespace

// The window takes no input while an operation runs; no control is disabled, so the focus
// stays on the button that was pressed.
void CUnblockPKCS11Dlg::RunOperation(std::function<void()> operation, std::function<void()> done) {
    if (OperationRunning()) return;  // one at a time; the window takes no input meanwhile
    // Readers coming and going wait too: they would switch the buttons mid-operation.
    HoldReaderUpdates(true);
    inputBlock_ = std::make_unique<ui::InputBlock>(this);
    done_ = std::move(done);
    tokenBusy_ = false;
    runner_->Start(std::move(operation));
}

// No runner: the window is being destroyed, and one given up is no longer its own.
bool CUnblockPKCS11Dlg::OperationRunning() const { return runner_ != nullptr && runner_->Busy(); }

void CUnblockPKCS11Dlg::OnTokenWait(CardWaitEvent event) {
    if (!OperationRunning() || abandoned_) return;
    QWidget* statusLine = GetDlgItem(res::kStatusLine);
    if (event == CardWaitEvent::Busy) {
        tokenBusy_ = true;
        statusBeforeWait_ = StatusText();
        SetStatusText(QString::fromUtf8(kCardBusyText) + u'\r' +
                      QString::fromUtf8(kCloseToStopWaiting));
    } else if (tokenBusy_) {
        tokenBusy_ = false;
        SetStatusText(statusBeforeWait_);
    }
    statusLine->repaint();
}

void CUnblockPKCS11Dlg::done(int result) {
    if (OperationRunning() && tokenBusy_ && !abandoned_) {
        // Another program holds the token and nothing has been sent: the wait is given up and
        // the window closes now. Should the wait end meanwhile, the operation sends nothing.
        abandoned_ = true;
        CardWaitAbandoned = true;
        StopReaderWatch();
        TemplateDialog::done(result);
        return;
    }
    if (OperationRunning()) {
        closeWhenDone_ = result;
        return;
    }
    StopReaderWatch();
    TemplateDialog::done(result);
}

void CUnblockPKCS11Dlg::OnOperationDone() {
    runner_->Finish();
    tokenBusy_ = false;
    inputBlock_.reset();
    if (abandoned_) {
        // Closed already: the result of a wait given up is nobody's.
        done_ = nullptr;
        emit operationFinished();
        return;
    }
    if (refreshWhenDone_) {
        refreshWhenDone_ = false;
        RefreshDeviceList();
    }
    // The latest look at the readers, if one came meanwhile; the result is written after it.
    HoldReaderUpdates(false);
    const std::function<void()> show = std::move(done_);
    done_ = nullptr;
    resultPending_ = show != nullptr;
    if (show) show();
    resultPending_ = false;
    emit operationFinished();
    if (closeWhenDone_) {
        const int result = *closeWhenDone_;
        closeWhenDone_.reset();
        done(result);
    }
}
