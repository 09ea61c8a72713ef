// The readers watched on a thread of their own.
#pragma once

#include <QMetaType>
#include <QThread>
#include <cstdint>

#include "card/card.h"

Q_DECLARE_METATYPE(ReaderLook)

// Watches the readers on a thread of its own, with a PC/SC context of its own, and reports
// every new look through a signal, which reaches the window queued.
class ReaderWatcher : public QThread {
    Q_OBJECT
public:
    // `known`: what the window shows already, so that only a change is reported.
    explicit ReaderWatcher(ReaderLook known, std::uint32_t pollMs = ReaderWatch::kDefaultPollMs,
                           QObject* parent = nullptr);
    ~ReaderWatcher() override;  // stops

    // Ends the wait (SCardCancel) and returns once the thread has ended.
    void Stop();

signals:
    void readersChanged(const ReaderLook& look);

protected:
    void run() override;

private:
    ReaderWatch watch_;
    ReaderLook look_;  // the watching thread's alone once it runs
};
