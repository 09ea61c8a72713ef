// The window's token operations, run one at a time on a thread of their own.
#pragma once

#include <QThread>
#include <functional>

#include "card/card.h"

// Runs one operation at a time on its thread, so that the window stays painted and movable
// meanwhile (the operations share process-wide state: never two at once). Once the operation
// has returned, operationDone is emitted from that thread; the window connects it queued.
// Lives on the window's thread; Start and Finish are called there.
class OperationRunner : public QThread {
    Q_OBJECT
public:
    explicit OperationRunner(QObject* parent = nullptr);
    // Waits for an operation still running.
    ~OperationRunner() override;

    // Runs `operation` on the thread. False, and nothing started, while one is busy.
    bool Start(std::function<void()> operation);
    // From Start until Finish: the operation runs, or its end is not taken in yet.
    bool Busy() const { return busy_; }
    // Once operationDone has come: returns when the thread has ended; another may start.
    void Finish();
    // For an operation that waits inside PC/SC, where nothing breaks the wait off, and that no
    // one waits for any more: the runner deletes itself once the thread ends, whenever that is.
    void Abandon();

signals:
    // From the operation's thread, when the operation has returned.
    void operationDone();
    // What the card layer says of the running operation's wait for a token that another
    // program holds (card.h: CardWait), on this object's thread.
    void tokenWait(CardWaitEvent event);

protected:
    void run() override;

private:
    // CardWait's hook: called on the card layer's threads, it hands the news to this one's.
    static void HearWait(CardWaitEvent event);

    std::function<void()> operation_;
    bool busy_ = false;
};
