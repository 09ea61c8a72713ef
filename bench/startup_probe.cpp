// Linked into benchmark builds of a Qt program (never into the shipped one): reports on stdout
// when the program's first top-level window is exposed and painted, and how much memory is
// resident by then, and ends the program. Times are CLOCK_MONOTONIC nanoseconds, the clock the
// benchmark read just before it started the process.
//
//   tirva-startup-probe loaded=NS app=NS exposed=NS painted=NS rss_kib=N size=WxH
//
// loaded: static initialisation, all shared libraries mapped and relocated; app: the
// application object's start-up routines, run once Qt has connected to the display; exposed:
// the window system tells Qt that the window is visible; painted: the first frame drawn, and
// the X server synced after it.
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWindow>
#include <cstdint>
#include <cstdio>

namespace {

std::int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

const std::int64_t g_loaded = Now();
std::int64_t g_app = 0;

long ResidentKib() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class ExposeWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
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
        std::printf(
            "tirva-startup-probe loaded=%lld app=%lld exposed=%lld painted=%lld "
            "rss_kib=%ld size=%dx%d\n",
            static_cast<long long>(g_loaded), static_cast<long long>(g_app),
            static_cast<long long>(exposed_), static_cast<long long>(painted), ResidentKib(),
            size_.width(), size_.height());
        std::fflush(stdout);
        QCoreApplication::exit(0);  // leaves every event loop, the modal one included
    }

    bool seen_ = false;
    std::int64_t exposed_ = 0;
    QSize size_;
};

void InstallProbe() {
    g_app = Now();
    QCoreApplication::instance()->installEventFilter(new ExposeWatch(QCoreApplication::instance()));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallProbe)
