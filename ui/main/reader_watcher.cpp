// The reader watch's thread.
#include "ui/main/reader_watcher.h"

ReaderWatcher::ReaderWatcher(ReaderLook known, std::uint32_t pollMs, QObject* parent)
    : QThread(parent), watch_(pollMs), look_(std::move(known)) {
    setObjectName(QStringLiteral("reader watch"));
}

ReaderWatcher::~ReaderWatcher() { Stop(); }

void ReaderWatcher::Stop() {
    // A cancel that comes just before the wait begins finds nothing to cancel, so it is
    // repeated until the thread has ended.
    constexpr unsigned long kRecheckMs = 50;
    do {
        watch_.Cancel();
    } while (!wait(kRecheckMs));
}

void ReaderWatcher::run() {
    while (watch_.WaitForChange(look_)) emit readersChanged(look_);
}
