// tirva-sim: a virtual token in a vpcd reader until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sim.h"

namespace {

// Builds a token from the command line and hands it to a bridge, then alternates between
// reconnecting and waiting for a stop signal. Options are checked before anything connects, and a
// bad one ends the process with status 2. Commands are served on the bridge's own thread, so the
// main thread only supervises the link. The signal mask has to be set before the bridge starts
// that thread.
constexpr const char* kUsage =
    "Usage: tirva-sim [OPTION]...\n"
    "\n"
    "Connects a virtual Tirva token to pcscd's vpcd reader driver and serves it until\n"
    "interrupted (SIGINT or SIGTERM), reconnecting whenever vpcd goes away. The token\n"
    "starts with the factory values: user PIN 12345678 (3 tries), administrator password\n"
    "0123456789ABCDEF (10 tries). They protect nothing: this is a token for tests.\n"
    "\n"
    "Options:\n"
    "  --host HOST           vpcd's host (default 127.0.0.1)\n"
    "  --port PORT           vpcd's port: 35963 (the default) is the reader\n"
    "                        \"Virtual PCD 00 00\", 35964 \"Virtual PCD 00 01\"\n"
    "  --protocol t0|t1      the protocol the token offers (default t1)\n"
    "  --pin PIN             the user PIN instead of the factory one (1 to 8 characters)\n"
    "  --admin-password PASSWORD\n"
    "                        the administrator password instead of the factory one\n"
    "                        (16 characters)\n"
    "  -v, --verbose         print links, power events and command headers, never data\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n";

// An unset pin or adminPassword leaves the factory value of TokenState in place.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = sim::kVpcdPort;
    sim::Protocol protocol = sim::Protocol::T1;
    bool verbose = false;
    std::optional<std::string> pin;
    std::optional<std::string> adminPassword;
};

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "tirva-sim: %s\nTry 'tirva-sim --help'.\n", message.c_str());
    std::exit(2);
}

// Goes left to right, so a repeated option's last value wins, and --help exits before later
// arguments are checked.
Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string> value;
        // Splits at the first '=' only: "--host=a=b" gives the value "a=b".
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            value = std::string(arg.substr(eq + 1));
            arg = arg.substr(0, eq);
        }
        // An inline value wins, even an empty one; otherwise the next argument is consumed, and
        // advancing i keeps the loop from reading it as an option.
        auto take = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= argc) Fail(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--version" || arg == "-V") {
            std::printf("tirva-sim %s\n", TIRVA_VERSION);
            std::exit(0);
        } else if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--host") {
            options.host = take();
        } else if (arg == "--port") {
            const std::string port = take();
            char* end = nullptr;
            const long n = std::strtol(port.c_str(), &end, 10);
            // "80x" stops at the x and is refused. An empty string needs its own test, because end
            // then already points at the terminator. Overflow yields LONG_MAX, which the range
            // refuses.
            if (port.empty() || *end != '\0' || n < 1 || n > 65535) Fail("bad port: " + port);
            options.port = static_cast<std::uint16_t>(n);
        } else if (arg == "--protocol") {
            const std::string protocol = take();
            if (protocol == "t0" || protocol == "T0") {
                options.protocol = sim::Protocol::T0;
            } else if (protocol == "t1" || protocol == "T1") {
                options.protocol = sim::Protocol::T1;
            } else {
                Fail("protocol must be t0 or t1");
            }
        } else if (arg == "--pin") {
            options.pin = take();
            // Counts bytes, so a non-ASCII character may use several. PaddedPin would silently cut
            // a longer PIN to 8.
            if (options.pin->empty() || options.pin->size() > 8) Fail("the PIN has 1 to 8 bytes");
        } else if (arg == "--admin-password") {
            options.adminPassword = take();
            // AdminKey ignores extra bytes and reads missing ones as 00, so a wrong length would
            // quietly give another key.
            if (options.adminPassword->size() != 16) Fail("the admin password has 16 bytes");
        } else {
            Fail("unknown option " + std::string(arg));
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);

    sim::TokenState state;
    if (options.pin) state.userPin = sim::PaddedPin(*options.pin);
    if (options.adminPassword) state.adminKey = sim::AdminKey(*options.adminPassword);

    // The signals are taken by sigtimedwait below, on this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit this mask. Were it set after Start, a signal could reach the bridge's thread
    // and kill the process by default action.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The bridge keeps this one applet across reconnections, so the token's state outlives a
    // dropped link.
    sim::VpcdBridge bridge(sim::Applet(options.protocol, state), options.port, options.host);
    if (options.verbose) {
        bridge.SetTrace(
            [](const std::string& line) { std::fprintf(stderr, "tirva-sim: %s\n", line.c_str()); });
    }
    std::printf("tirva-sim: virtual token for vpcd at %s:%u, protocol T=%d\n", options.host.c_str(),
                options.port, options.protocol == sim::Protocol::T0 ? 0 : 1);
    // Redirected stdout is normally fully buffered, so a waiting script would not see the line
    // otherwise.
    std::fflush(stdout);

    for (;;) {
        // A failed Start is simply retried next round; after a drop, it also joins the old thread.
        if (!bridge.connected()) bridge.Start(std::chrono::milliseconds(200));
        const timespec poll{0, 200'000'000};
        // Doubles as the pause between link checks: after 200 ms without a signal it returns -1
        // and the loop goes round.
        const int signal = sigtimedwait(&stopSignals, nullptr, &poll);
        if (signal == SIGINT || signal == SIGTERM) break;
    }
    bridge.Stop();
    return 0;
}
