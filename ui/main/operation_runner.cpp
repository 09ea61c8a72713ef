// The operations' thread.
#include "ui/main/operation_runner.h"

#include <QCoreApplication>
#include <QPointer>
#include <utility>

namespace {

// The runner whose operation runs; read and written on the windows' thread only.
QPointer<OperationRunner>& Current() {
    static QPointer<OperationRunner> runner;
    return runner;
}

}  // namespace

OperationRunner::OperationRunner(QObject* parent) : QThread(parent) {
    setObjectName(QStringLiteral("token operation"));
}

OperationRunner::~OperationRunner() { wait(); }

bool OperationRunner::Start(std::function<void()> operation) {
    if (busy_) return false;
    busy_ = true;
    operation_ = std::move(operation);
    Current() = this;
    CardWait = HearWait;
    start();
    return true;
}

void OperationRunner::Finish() {
    wait();
    operation_ = nullptr;
    busy_ = false;
}

void OperationRunner::Abandon() {
    setParent(nullptr);
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    // Ended meanwhile, before the connection was there: nothing will say so any more.
    if (isFinished()) deleteLater();
}

void OperationRunner::run() {
    operation_();
    emit operationDone();
}

void OperationRunner::HearWait(CardWaitEvent event) {
    QMetaObject::invokeMethod(
        qApp,
        [event] {
            if (OperationRunner* runner = Current()) emit runner->tokenWait(event);
        },
        Qt::QueuedConnection);
}
