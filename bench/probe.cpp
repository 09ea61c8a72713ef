// Linked into benchmark builds of a Qt program (never into the shipped one). Times are
// CLOCK_MONOTONIC nanoseconds, the clock the benchmark reads too. Two modes:
//
// Start-up (the default): reports on stdout when the program's first top-level window is
// shown, exposed and painted, and how much memory is resident by then, and ends the program.
//
//   tirva-startup-probe loaded=NS app=NS shown=NS exposed=NS painted=NS rss_kib=N
//                       anon_kib=N size=WxH
//
// loaded: static initialisation, all shared libraries mapped and relocated; app: the
// application object's start-up routines, run once Qt has connected to the display; shown:
// the window's show event arrives, its widgets built (its own show handler runs after this);
// exposed: the window system tells Qt that the window is visible; painted: the first frame
// drawn, and the X server synced after it. rss_kib: resident memory then; anon_kib: the part
// of it that is no file's (not the libraries' code and the fonts, which programs share).
//
// Watch (TIRVA_PROBE=watch): the program runs on, and the probe reports what the user would
// see, each line once the frame that shows it is painted and the X server synced after it:
//
//   tirva-probe window NS XID NAME           a top-level window shown; then its controls:
//   tirva-probe control XID X Y W H ID       (screen pixels; ID: the control's id, or
//   tirva-probe end XID                       "button:TEXT" for a button without one)
//   tirva-probe hidden NS XID                the window was hidden
//   tirva-probe shown NS ID TEXT             a label or list with a control id painted with
//                                            a text other than it last showed (\n, \r, \\)
//
// and answers lines on its stdin:
//
//   gap NS0 NS1    -> tirva-probe gap NS0 MAX_NS TURNS: the longest interval between two
//                     runs of a 1 ms timer on the window's thread that overlaps NS0..NS1,
//                     i.e. the longest the event loop was away, and the runs in between
//   arm NAME       the next call through gate NAME (probe.h) stops there
//   release        a call waiting at a gate goes on
//   quit (or end of input): every event loop ends, every gate opens
//
// Nothing typed into a secret field is ever read: only labels and lists report their text.
#include "probe.h"

#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

const std::int64_t g_loaded = Now();
std::int64_t g_app = 0;

bool WatchMode() {
    const char* mode = std::getenv("TIRVA_PROBE");
    return mode != nullptr && std::strcmp(mode, "watch") == 0;
}

long ResidentKib() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The process's anonymous memory: heap, stacks, the libraries' relocated data. What is left
// is pages of files (libraries' code, fonts) that any other program using them shares.
long AnonymousKib() {
    long kib = 0;
    if (std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "Anonymous: %ld kB", &kib) == 1) break;
        }
        std::fclose(f);
    }
    return kib;
}

// Lines come from the window's thread and from a gate's; each goes out whole.
std::mutex g_outputMutex;

void Print(const std::string& line) {
    std::lock_guard lock(g_outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string N(std::int64_t v) { return std::to_string(v); }

// ---- Start-up ----------------------------------------------------------------------------

class StartupWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (shown_ == 0 && event->type() == QEvent::Show) {
            auto* widget = qobject_cast<QWidget*>(receiver);
            if (widget != nullptr && widget->isWindow()) shown_ = Now();
        }
        if (!seen_ && event->type() == QEvent::Expose) {
            auto* window = qobject_cast<QWindow*>(receiver);
            if (window != nullptr && window->isTopLevel() && window->isExposed()) {
                seen_ = true;
                exposed_ = Now();
                size_ = window->size();
                // Queued: runs once this expose has been handled, which paints the window.
                QMetaObject::invokeMethod(
                    this, [this] { Painted(); }, Qt::QueuedConnection);
            }
        }
        return false;
    }

private:
    void Painted() {
        QGuiApplication::sync();
        const std::int64_t painted = Now();
        Print("tirva-startup-probe loaded=" + N(g_loaded) + " app=" + N(g_app) +
              " shown=" + N(shown_ != 0 ? shown_ : exposed_) + " exposed=" + N(exposed_) +
              " painted=" + N(painted) + " rss_kib=" + std::to_string(ResidentKib()) +
              " anon_kib=" + std::to_string(AnonymousKib()) +
              " size=" + std::to_string(size_.width()) + "x" + std::to_string(size_.height()));
        QCoreApplication::exit(0);  // leaves every event loop, the modal one included
    }

    bool seen_ = false;
    std::int64_t shown_ = 0;
    std::int64_t exposed_ = 0;
    QSize size_;
};

// ---- Gates -------------------------------------------------------------------------------

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::string armed;
    std::uint64_t passes = 0;
    std::uint64_t releases = 0;
    bool open = false;  // quitting: nothing waits any more
};

Gate& TheGate() {
    static Gate gate;
    return gate;
}

// ---- Watch -------------------------------------------------------------------------------

std::string Escaped(const QString& text) {
    std::string out;
    for (const char c : text.toStdString()) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// A control's id: its object name when that is a number (the dialog templates name every
// control so), else empty.
QString ControlId(const QWidget* widget) {
    bool number = false;
    widget->objectName().toInt(&number);
    return number ? widget->objectName() : QString();
}

class Watch : public QObject {
public:
    explicit Watch(QObject* parent) : QObject(parent), input_(STDIN_FILENO, QSocketNotifier::Read) {
        turns_.reserve(1 << 18);
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] { turns_.push_back(Now()); });
        timer_.start();
        connect(&input_, &QSocketNotifier::activated, this, [this] { ReadInput(); });
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Paint:
                if (auto* widget = qobject_cast<QWidget*>(receiver)) {
                    const bool shows = qobject_cast<QLabel*>(widget) != nullptr ||
                                       qobject_cast<QComboBox*>(widget) != nullptr;
                    if (shows && !ControlId(widget).isEmpty()) {
                        if (!painted_.contains(widget)) painted_.append(widget);
                        QueueReport();
                    }
                }
                break;
            case QEvent::Expose:
                if (auto* window = qobject_cast<QWindow*>(receiver)) {
                    if (window->isTopLevel() && window->isExposed()) {
                        for (QWidget* top : QApplication::topLevelWidgets()) {
                            if (top->windowHandle() == window && !reported_.contains(top) &&
                                !windows_.contains(top)) {
                                windows_.append(top);
                                QueueReport();
                            }
                        }
                    }
                }
                break;
            case QEvent::Hide:
                if (auto* widget = qobject_cast<QWidget*>(receiver)) {
                    if (widget->isWindow() && reported_.contains(widget)) {
                        Print("tirva-probe hidden " + N(Now()) + " " + N(reported_[widget]));
                        reported_.remove(widget);
                    }
                }
                break;
            default:
                break;
        }
        return false;
    }

private:
    // Queued: runs once the paint being delivered, and the flush to the window that
    // follows it, are done.
    void QueueReport() {
        if (queued_) return;
        queued_ = true;
        QMetaObject::invokeMethod(
            this, [this] { Report(); }, Qt::QueuedConnection);
    }

    void Report() {
        queued_ = false;
        QGuiApplication::sync();
        const std::int64_t now = Now();
        for (const QPointer<QWidget>& top : windows_) {
            if (top == nullptr || !top->isVisible()) continue;
            const auto xid = static_cast<std::int64_t>(top->winId());
            reported_[top] = xid;
            Print("tirva-probe window " + N(now) + " " + N(xid) + " " +
                  Escaped(top->objectName().isEmpty()
                              ? QString::fromUtf8(top->metaObject()->className())
                              : top->objectName()));
            for (QWidget* w : top->findChildren<QWidget*>()) {
                if (!w->isVisibleTo(top)) continue;
                QString id = ControlId(w);
                if (id.isEmpty()) {
                    auto* button = qobject_cast<QAbstractButton*>(w);
                    if (button == nullptr) continue;
                    id = QStringLiteral("button:") + button->text();
                }
                const QPoint at = w->mapToGlobal(QPoint(0, 0));
                Print("tirva-probe control " + N(xid) + " " + N(at.x()) + " " + N(at.y()) + " " +
                      N(w->width()) + " " + N(w->height()) + " " + Escaped(id));
            }
            Print("tirva-probe end " + N(xid));
        }
        windows_.clear();
        for (const QPointer<QWidget>& w : painted_) {
            if (w == nullptr) continue;
            QString text;
            if (auto* label = qobject_cast<QLabel*>(w.data())) text = label->text();
            if (auto* list = qobject_cast<QComboBox*>(w.data())) text = list->currentText();
            const QString id = ControlId(w);
            if (shown_.contains(id) && shown_[id] == text) continue;
            shown_[id] = text;
            Print("tirva-probe shown " + N(now) + " " + id.toStdString() + " " + Escaped(text));
        }
        painted_.clear();
    }

    void ReadInput() {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            Quit();
            return;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            Command(line);
        }
    }

    void Command(const std::string& line) {
        long long from = 0;
        long long to = 0;
        char name[64] = {};
        if (std::sscanf(line.c_str(), "gap %lld %lld", &from, &to) == 2) {
            std::int64_t longest = 0;
            std::int64_t turns = 0;
            for (std::size_t i = 1; i < turns_.size(); ++i) {
                if (turns_[i] < from || turns_[i - 1] > to) continue;
                longest = std::max(longest, turns_[i] - turns_[i - 1]);
                ++turns;
            }
            Print("tirva-probe gap " + N(from) + " " + N(longest) + " " + N(turns));
        } else if (std::sscanf(line.c_str(), "arm %63s", name) == 1) {
            Gate& gate = TheGate();
            std::lock_guard lock(gate.mutex);
            gate.armed = name;
        } else if (line == "release") {
            Gate& gate = TheGate();
            std::lock_guard lock(gate.mutex);
            ++gate.releases;
            gate.changed.notify_all();
        } else if (line == "quit") {
            Quit();
        }
    }

    void Quit() {
        input_.setEnabled(false);
        {
            Gate& gate = TheGate();
            std::lock_guard lock(gate.mutex);
            gate.open = true;
            gate.changed.notify_all();
        }
        QCoreApplication::exit(0);
    }

    QSocketNotifier input_;
    QTimer timer_;
    std::vector<std::int64_t> turns_;  // when the timer ran
    std::string pending_;
    bool queued_ = false;
    QList<QPointer<QWidget>> windows_;        // exposed, not yet reported
    QList<QPointer<QWidget>> painted_;        // painted since the last report
    QHash<QWidget*, std::int64_t> reported_;  // shown windows and their X ids
    QHash<QString, QString> shown_;           // each control's text as last reported
};

void InstallProbe() {
    g_app = Now();
    QObject* app = QCoreApplication::instance();
    if (WatchMode()) {
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        app->installEventFilter(new Watch(app));
    } else {
        app->installEventFilter(new StartupWatch(app));
    }
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallProbe)

namespace probe {

bool TakeGate(const char* name) {
    Gate& gate = TheGate();
    std::lock_guard lock(gate.mutex);
    if (gate.armed != name) return false;
    gate.armed.clear();
    return true;
}

void PassGate(const char* event, long value) {
    Gate& gate = TheGate();
    std::unique_lock lock(gate.mutex);
    const std::uint64_t pass = ++gate.passes;
    Print(std::string("tirva-probe ") + event + " " + N(Now()) + " " + std::to_string(value));
    gate.changed.wait(lock, [&] { return gate.open || gate.releases >= pass; });
}

}  // namespace probe
