// Start-up of the desktop program against a bare Qt dialog of the same size, both under a
// private Xvfb and both with the same probe linked in (probe.cpp). Each launch is a
// fresh process; the two programs take turns.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "launch.h"
#include "stats.h"

namespace bench {
namespace {

// Launches each program repeatedly under one virtual display and prints how its start-up times and
// memory compare. RunStartup sets up the display and the optional session bus, runs the measured
// program once to learn its window size, then launches all programs in rotating order. RunProgram
// turns the probe's report from one process into a Launch, whose values go into that program's
// Column. The tables at the end are medians over those columns. A failed launch ends the whole
// benchmark before any table is printed.
struct Launch {
    double loadedMs = 0;
    double appMs = 0;
    double shownMs = 0;
    double exposedMs = 0;
    double paintedMs = 0;
    double residentMib = 0;
    double anonymousMib = 0;
    int width = 0;
    int height = 0;
};

// Reads the child's output until it closes, then collects the child and parses the probe's line.
// Returns false if the child does not start, its Wait fails or the report is missing or
// incomplete. By then `launch` may already hold a width or height, so use it only on true.
bool RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& errorLog, Launch& launch) {
    // Taken before the child exists, so creating the process counts towards every mark. It must
    // come from the same clock as the probe's stamps, since they are subtracted from each other.
    const std::int64_t start = NowNs();
    Child child(argv, env, errorLog);
    if (!child.started()) return false;
    const std::string out = ReadUntilClosed(child.out(), 30000);
    if (!child.Wait()) return false;
    // Searched for rather than expected at the start, so other output printed before the report
    // does no harm.
    const std::size_t at = out.find("tirva-startup-probe ");
    long long loaded = 0;
    long long app = 0;
    long long shown = 0;
    long long exposed = 0;
    long long painted = 0;
    long resident = 0;
    long anonymousKib = 0;
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at,
                    "tirva-startup-probe loaded=%lld app=%lld shown=%lld exposed=%lld "
                    "painted=%lld rss_kib=%ld anon_kib=%ld size=%dx%d",
                    &loaded, &app, &shown, &exposed, &painted, &resident, &anonymousKib,
                    &launch.width, &launch.height) != 9) {
        return false;
    }
    // Subtracts as integers before converting, so large clock values lose no precision: a mark
    // 412500000 ns after `start` gives 412.5.
    auto ms = [&](long long t) { return static_cast<double>(t - start) / 1e6; };
    launch.loadedMs = ms(loaded);
    launch.appMs = ms(app);
    launch.shownMs = ms(shown);
    launch.exposedMs = ms(exposed);
    launch.paintedMs = ms(painted);
    launch.residentMib = static_cast<double>(resident) / 1024.0;
    launch.anonymousMib = static_cast<double>(anonymousKib) / 1024.0;
    return true;
}

// Parallel vectors: index i is the same launch in all of them, which Between relies on. Add must
// therefore push to every one.
struct Column {
    std::vector<double> loaded, app, shown, exposed, painted, resident, anonymous;
    void Add(const Launch& l) {
        loaded.push_back(l.loadedMs);
        app.push_back(l.appMs);
        shown.push_back(l.shownMs);
        exposed.push_back(l.exposedMs);
        painted.push_back(l.paintedMs);
        resident.push_back(l.residentMib);
        anonymous.push_back(l.anonymousMib);
    }
};

// Each launch's own time between two of its marks.
std::vector<double> Between(const std::vector<double>& from, const std::vector<double>& to) {
    std::vector<double> d;
    // Pairs by index, so the later median is of differences, not a difference of medians. From
    // {10, 20, 90} to {15, 60, 95} gives {5, 40, 5}, median 5, while the medians themselves differ
    // by 40.
    for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) d.push_back(to[i] - from[i]);
    return d;
}

std::string Spread(const std::vector<double>& v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f..%.1f", Percentile(v, 10), Percentile(v, 90));
    return buffer;
}

// Median of `a` over median of `b`, followed by its bootstrap interval. Medians of 230 and 200
// print as 1.15, so above 1 means `a` is slower or larger.
std::string Ratio(const std::vector<double>& a, const std::vector<double>& b) {
    char buffer[48];
    const Interval ci = RatioOfMediansInterval(a, b);
    std::snprintf(buffer, sizeof buffer, "%.2f (%.2f..%.2f)", Median(a) / Median(b), ci.low,
                  ci.high);
    return buffer;
}

}  // namespace

bool RunStartup(const Options& options) {
    // Declared before the servers and so destroyed after them, as their logs lie in this
    // directory.
    ScratchDirectory scratch;
    if (scratch.path().empty()) return false;
    const std::string errorLog = scratch.path() + "/programs.log";

    Xvfb xvfb(scratch.path() + "/xvfb.log");
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "start-up: Xvfb did not start\n");
        return false;
    }
    // Held at function scope because the bus is optional but must outlive every launch that is
    // given its address.
    std::unique_ptr<SessionBus> bus;
    std::vector<std::string> extra;
    if (options.sessionBus) {
        bus = std::make_unique<SessionBus>(scratch.path(), scratch.path() + "/bus.log");
        if (bus->address().empty()) {
            std::fprintf(stderr, "start-up: dbus-daemon did not start\n");
            return false;
        }
        extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->address());
    }
    const std::vector<std::string> env = ProgramEnvironment(xvfb.display(), scratch.path(), extra);

    // The tool first, once, to learn the size of its main window.
    Launch first;
    if (!RunProgram({options.program}, env, errorLog, first)) {
        std::fprintf(stderr, "start-up: %s did not report its window\n", options.program.c_str());
        return false;
    }
    const std::string size = std::to_string(first.width) + "x" + std::to_string(first.height);

    // The tool, an earlier build of it when given, and the two yardsticks take turns, each
    // run starting with the next one.
    struct Program {
        const char* name;
        std::vector<std::string> argv;
        Column column;
    };
    // Order matters: the results below take the first entry as the measured program and the last
    // but one as the bare dialog.
    std::vector<Program> programs = {{"ours", {options.program}, {}},
                                     {"bare Qt", {options.bareProgram, size}, {}},
                                     {"label+button", {options.bareProgram, size, "text"}, {}}};
    if (!options.beforeProgram.empty()) {
        // Inserting at the second place keeps both of those positions valid.
        programs.insert(programs.begin() + 1, {"before", {options.beforeProgram}, {}});
    }
    const int count = static_cast<int>(programs.size());
    const int warmUp = 3;
    // Negative rounds are warm-up: they launch everything but are not recorded.
    for (int i = -warmUp; i < options.startupRuns; ++i) {
        for (int turn = 0; turn < count; ++turn) {
            // With three programs the rounds go 0 1 2, then 1 2 0, then 2 0 1, so none always
            // follows the same neighbour from the same place. Adding `warmUp` keeps the sum from
            // going negative, where % would give a negative index.
            Program& p = programs[static_cast<std::size_t>((i + warmUp + turn) % count)];
            Launch launch;
            if (!RunProgram(p.argv, env, errorLog, launch)) {
                std::fprintf(stderr, "start-up: run %d of %s failed\n", i, p.argv[0].c_str());
                return false;
            }
            if (i >= 0) p.column.Add(launch);
        }
    }
    const Column& ours = programs[0].column;
    // Index 1 of three programs, or 2 of four when the earlier build is included.
    const Column& bare = programs[programs.size() - 2].column;

    std::printf("\nStart-up under Xvfb, %s, %d launches each, interleaved; window %s px\n",
                options.sessionBus ? "with a session bus" : "without a session bus",
                options.startupRuns, size.c_str());
    std::printf("%-36s", "ms from process start (medians)");
    for (const Program& p : programs) std::printf(" %12s", p.name);
    std::printf("   %s\n", "ours/bare (95% CI)");
    // The member pointer picks one measure from every program's column. The ratio is against the
    // bare dialog only, not the label and button one.
    auto line = [&](const char* name, const std::vector<double> Column::*field) {
        std::printf("%-36s", name);
        for (const Program& p : programs) std::printf(" %12.1f", Median(p.column.*field));
        std::printf("   %s\n", Ratio(ours.*field, bare.*field).c_str());
    };
    line("libraries loaded (static init)", &Column::loaded);
    line("Qt connected to the display", &Column::app);
    line("window built, show event", &Column::shown);
    line("main window exposed", &Column::exposed);
    line("first frame painted, X synced", &Column::painted);
    std::printf("%-36s", "exposed p10..p90");
    for (const Program& p : programs) std::printf(" %12s", Spread(p.column.exposed).c_str());
    std::printf("\n");
    line("resident memory when painted, MiB", &Column::resident);
    line("  of it anonymous (not files), MiB", &Column::anonymous);
    std::printf("%-36s %s\n", "",
                "goal: exposed and painted at most 1.15, CI under 1.2; "
                "memory at most 1.15");

    // Where the time goes: each launch's own phases, so that one slow phase of a launch does
    // not blur the others.
    std::printf("\n%-36s", "phases, ms (medians per launch)");
    for (const Program& p : programs) std::printf(" %12s", p.name);
    std::printf("\n");
    // A null `from` means process start: the marks are already counted from there, so `to` is
    // itself the duration.
    auto phase = [&](const char* name, const std::vector<double> Column::*from,
                     const std::vector<double> Column::*to) {
        std::printf("%-36s", name);
        for (const Program& p : programs) {
            std::printf(" %12.1f", Median(from == nullptr ? p.column.*to
                                                          : Between(p.column.*from, p.column.*to)));
        }
        std::printf("\n");
    };
    // Each phase begins where the previous one ends, so within one launch they add up to the
    // painted time. Their medians need not.
    phase("start: libraries mapped, relocated", nullptr, &Column::loaded);
    phase("application object, display", &Column::loaded, &Column::app);
    phase("main window built", &Column::app, &Column::shown);
    phase("shown until exposed", &Column::shown, &Column::exposed);
    phase("first frame painted", &Column::exposed, &Column::painted);
    return true;
}

}  // namespace bench
