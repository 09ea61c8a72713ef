// The secret prompt's hold on a terminal (a pseudo-terminal here, as standard input), in
// process: a signal that the prompt's guard caught before its read began still breaks the
// read off, rather than waiting for the next Enter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "cli/terminal.h"

namespace {

// Standard input is a new pseudo-terminal's slave while one lives; the master is `master`.
class PseudoTerminalInput {
public:
    PseudoTerminalInput() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char* name = ptsname(master);
        const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
        if (slave < 0) return;
        savedInput_ = dup(STDIN_FILENO);
        ok_ = savedInput_ >= 0 && dup2(slave, STDIN_FILENO) == STDIN_FILENO;
        close(slave);
    }
    ~PseudoTerminalInput() {
        if (savedInput_ >= 0) {
            dup2(savedInput_, STDIN_FILENO);
            close(savedInput_);
        }
        if (master >= 0) close(master);
    }
    bool ok() const { return ok_; }

    int master = -1;

private:
    int savedInput_ = -1;
    bool ok_ = false;
};

TEST(PromptTest, ASignalCaughtBeforeTheReadBreaksTheReadOff) {
    PseudoTerminalInput terminal;
    ASSERT_TRUE(terminal.ok());
    bool interrupted = false;
    std::ptrdiff_t n = 0;
    char buffer[64];
    {
        const cli::EchoOff hold;
        ASSERT_TRUE(hold.held());
        // As if it came after the prompt looked for one and before the read began.
        std::raise(SIGUSR1);
        ASSERT_TRUE(hold.Interrupted());
        // Should the read wait for a line after all, one comes, so that the test ends.
        std::thread typist([&] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            [[maybe_unused]] const ssize_t written = write(terminal.master, "9\n", 2);
        });
        n = cli::ReadSome(STDIN_FILENO, buffer, sizeof buffer, interrupted);
        typist.join();
    }
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(n, -1);
}

// Once the prompt has let the terminal go, a read of standard input is an ordinary one.
TEST(PromptTest, AfterThePromptAReadTakesTheLineAsItComes) {
    PseudoTerminalInput terminal;
    ASSERT_TRUE(terminal.ok());
    {
        const cli::EchoOff hold;
        ASSERT_TRUE(hold.held());
        std::raise(SIGUSR1);
    }
    ASSERT_EQ(write(terminal.master, "7\n", 2), 2);
    bool interrupted = true;
    char buffer[64];
    const std::ptrdiff_t n = cli::ReadSome(STDIN_FILENO, buffer, sizeof buffer, interrupted);
    EXPECT_FALSE(interrupted);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::string(buffer, 2), "7\n");
}

}  // namespace
