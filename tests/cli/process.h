// Runs tirva-token as a child process: with pipes for scripts, or on a pseudo-terminal for
// the prompts. Every child is waited for (and killed by its pid after a time-out).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

namespace clitest {

struct Finished {
    int exit = -1;          // the exit status, or 128 + the signal that ended it
    bool signaled = false;  // ended by a signal rather than exiting
    std::string out;
    std::string err;
};

// Where the standard descriptors come from, when not from the collecting pipes.
struct Streams {
    int in = -1;   // instead of `input` through a pipe
    int out = -1;  // instead of collecting standard output
    bool closeIn = false;
    bool closeOut = false;
    bool closeErr = false;
};

// Runs PROGRAM ARGS with `input` on standard input, collects both outputs.
Finished Run(const std::string& program, const std::vector<std::string>& args,
             const std::string& input = {}, const Streams& streams = {});

// PROGRAM ARGS with a pseudo-terminal as its controlling terminal, standard input and
// standard error; standard output goes to a pipe.
class Terminal {
public:
    // `out`: the descriptor for standard output, instead of a pipe the terminal collects;
    // `ignored`: signals the program starts with ignored, as nohup or a shell's background
    // job starts it.
    Terminal(const std::string& program, const std::vector<std::string>& args, int out = -1,
             const std::vector<int>& ignored = {});
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Reads what the program writes to the terminal until `text` has appeared after what
    // the last call found; false after the time-out.
    bool WaitFor(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Types a line, as a person does after the prompt has shown.
    void Type(const std::string& line);
    // Sends bytes as typed, without an Enter.
    void Send(const std::string& bytes);
    pid_t pid() const { return pid_; }
    // Waits for the program to end, then collects the rest of both outputs.
    Finished Wait();
    // The terminal's settings as the program left them.
    termios Mode() const;
    // Everything the terminal showed: prompts, messages and whatever was echoed.
    const std::string& screen() const { return screen_; }

private:
    void Pump(int timeoutMs);

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;  // kept open, so that the settings can be read after the program ends
    int out_ = -1;
    std::string screen_;
    std::string stdout_;
    std::size_t seen_ = 0;
};

// PROGRAM ARGS with pipes on all three descriptors, for a conversation: read what it says,
// answer, read on. Killed by its pid when this goes, if it has not ended.
class Conversation {
public:
    Conversation(const std::string& program, const std::vector<std::string>& args);
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    void Say(const std::string& line);
    void EndInput();
    // The next line of standard output, waited for up to 20 s; empty when none came.
    std::string Line();
    // Waits for the end (up to `timeout`), then collects the rest of both outputs.
    Finished Wait(std::chrono::seconds timeout = std::chrono::seconds(30));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_text_;
};

}  // namespace clitest
