// An attacker on the same machine against the secret operations, through the real pcscd: six
// programs of another user (nobody) that know no secret send CHANGE REFERENCE DATA with a value
// of their own over and over (race_spinner), while tirva-token and the window change the user
// PIN, unblock it setting a new one, and change the administrator password. Each of our
// programs pauses 150 ms right after its transaction ends (pause_shim.cpp: preloaded into
// tirva-token, linked into this program for the window), as a loaded machine may pause it
// between the end of its transaction and its disconnect. The token must never hold the
// spinners' value, no spinner's command may be accepted, and every result must be true to
// what the token holds. pcsc-lite keeps its count of a reader's connections without a lock
// on every path, and under this storm it can let a connection in beside an exclusive one or
// power the card down beneath one: an operation may then fail outright. That is true too
// when the token holds what it held; the pcscd log's unusual lines are printed then. Runs inside
// scripts/pcsc-world.sh, as root (the spinners drop to nobody), off-screen.
//
// Two kinds of spinners: patient ones, which pause 20 ms between commands, and eager ones, which
// send as fast as pcscd answers (as the attack was first seen). The operations need the card to
// themselves; with eager spinners they mostly find it taken and say so, having sent nothing.
//
// TIRVA_RACE_ROUNDS=N runs N rounds with each kind (default 6 patient, 2 eager); a round is
// the three operations through tirva-token and one through the window. The figures are
// printed on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "sim.h"
#include "ui/credentials/credentials.h"
#include "ui/main/main_dialog.h"
#include "ui/main/profile.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;

const std::string kReader = e2e::kReader0;
constexpr int kSpinners = 6;

// What the spinners try to set.
const std::array<std::uint8_t, 8> kSpinnersPin = sim::PaddedPin("6666");
const std::array<std::uint8_t, 16> kSpinnersKey = [] {
    std::array<std::uint8_t, 16> key{};
    key.fill(0x37);
    return key;
}();

// Our secrets, in turn.
const std::string kPins[] = {std::string(sim::kFactoryUserPin), "8642"};
const std::string kAdmins[] = {std::string(sim::kFactoryAdminPassword), "Qwerty-12345678!"};

constexpr char kInUse[] =
    "Токен занят другой программой: закройте её и повторите (на токен ничего не отправлено).";
constexpr char kInUseAdvice[] =
    " Если эту программу запустили не вы, завершить её может администратор компьютера.";
constexpr char kPinChanged[] = "ПИН Пользователя успешно изменен.";
constexpr char kUnblockedAndSet[] = "ПИН Пользователя успешно разблокирован и установлен";
constexpr char kAdminChanged[] = "Пароль Администратора успешно изменен.";
constexpr char kFailed[] = "Ошибка выполнения команды";
// The start of every text that says a change was sent and no answer came.
constexpr char kUnanswered[] = "не получен";

// One spinner: a child process, its standard output read when it has ended.
class Spinner {
public:
    Spinner(int pauseMs) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            const std::string pause = std::to_string(pauseMs);
            execl(RACE_SPINNER, RACE_SPINNER, "--user", "nobody", "--pause-ms", pause.c_str(),
                  kReader.c_str(), "connect", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Spinner() { Stop(); }

    // Ends it (SIGTERM) and returns what it said: "uid U sent N accepted A refused R lost L".
    std::string Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            char buffer[256] = {};
            const ssize_t n = read(out_, buffer, sizeof buffer - 1);
            said_ = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
            close(out_);
        }
        return said_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string said_;
};

struct SpinnerCounts {
    unsigned long uid = 0, sent = 0, accepted = 0, refused = 0, lost = 0;
    bool read = false;
};

SpinnerCounts Parse(const std::string& line) {
    SpinnerCounts c;
    std::istringstream in(line);
    std::string word;
    in >> word >> c.uid >> word >> c.sent >> word >> c.accepted >> word >> c.refused >> word >>
        c.lost;
    c.read = static_cast<bool>(in);
    return c;
}

enum class Op { ChangePin, Unblock, ChangeAdmin };
const char* Name(Op op) {
    return op == Op::ChangePin ? "change-pin" : op == Op::Unblock ? "unblock" : "change-admin";
}

// What an operation said of itself.
enum class Said { Done, InUse, Failed, MayHaveChanged, Other };

struct Figures {
    int operations = 0;
    int succeeded = 0;
    int inUse = 0;
    int failed = 0;          // failed outright, the token as it was
    int mayHaveChanged = 0;  // a change sent and not answered
    int takeovers = 0;
    SpinnerCounts spinners;
};

class RaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
        bridge_ = std::make_unique<sim::VpcdBridge>(sim::Applet(sim::Protocol::T1));
        ASSERT_TRUE(bridge_->Start(10s)) << "vpcd did not accept the token";
        ASSERT_TRUE(e2e::WaitForCard(kReader, true, 10s)) << "pcscd did not see the token";
        // tirva-token pauses after each transaction, as this program does (linked in).
        setenv("LD_PRELOAD", PAUSE_SHIM, 1);
    }
    void TearDown() override {
        unsetenv("LD_PRELOAD");
        if (bridge_) bridge_->Stop();
    }

    sim::TokenState State() {
        return bridge_->With([](sim::Applet& applet) { return applet.state(); });
    }

    // The rounds with `spinners` running; returns what came of them.
    Figures Race(int rounds, int pauseMs);

private:
    // Runs `op` once through tirva-token or the window and says what it reported.
    Said RunCli(Op op, const std::string& next);
    Said RunWindow(Op op, const std::string& next);
    // What the token must hold now.
    void ExpectOurs(const char* what);

    QTemporaryDir dir_;
    std::unique_ptr<sim::VpcdBridge> bridge_;
    std::unique_ptr<CUnblockPKCS11Dlg> window_;
    std::string pin_ = kPins[0];
    std::string admin_ = kAdmins[0];
};

Said RaceTest::RunCli(Op op, const std::string& next) {
    const std::string current = op == Op::ChangePin ? pin_ : admin_;
    std::vector<std::string> args = {"--reader", kReader, "--stdin", Name(op)};
    if (op == Op::Unblock) args.push_back("--new-pin");
    const clitest::Finished run = clitest::Run(TIRVA_TOKEN, args, current + "\n" + next + "\n");
    const char* success = op == Op::ChangePin ? kPinChanged
                          : op == Op::Unblock ? kUnblockedAndSet
                                              : kAdminChanged;
    // A change of the administrator key also tells the new key's check value.
    const std::string said = std::string(success) + "\n";
    const bool told = op == Op::ChangeAdmin
                          ? run.out.rfind(said + "Контрольное значение ключа: ", 0) == 0
                          : run.out == said;
    if (run.exit == 0 && told) return Said::Done;
    if (run.exit == 14 && run.err == std::string("tirva-token: ") + kInUse + kInUseAdvice + "\n") {
        return Said::InUse;
    }
    if (run.exit == 1 && run.err == std::string("tirva-token: ") + kFailed + "\n") {
        return Said::Failed;
    }
    if (run.exit == 13 && run.err.find(kUnanswered) != std::string::npos) {
        return Said::MayHaveChanged;
    }
    std::cout << Name(op) << " through tirva-token: exit " << run.exit << ", " << run.out
              << run.err;
    return Said::Other;
}

Said RaceTest::RunWindow(Op op, const std::string& next) {
    if (!window_) {
        window_ = std::make_unique<CUnblockPKCS11Dlg>(
            ProfileLocation{QString::fromUtf8(kProfileOrganisation), "race_e2e_test"});
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    EXPECT_EQ(window_->GetSelectedReaderName(), kReader);
    ui::ModalHook hook;
    const QString current = QString::fromStdString(op == Op::ChangePin ? pin_ : admin_);
    const QString fresh = QString::fromStdString(next);
    hook.OnNextDialog([&](QDialog& dialog) {
        auto* pin = qobject_cast<CGetUserPIN*>(&dialog);
        if (pin == nullptr) return 2;
        QTest::keyClicks(ui::FindControl(pin, 1006), current);
        if (op == Op::Unblock) QTest::mouseClick(ui::FindControl(pin, 1017), Qt::LeftButton);
        QTest::keyClicks(ui::FindControl(pin, 1007), fresh);
        QTest::keyClicks(ui::FindControl(pin, 1008), fresh);
        qobject_cast<QPushButton*>(ui::FindControl(pin, 1009))->click();
        return pin->result();
    });
    const int button = op == Op::ChangePin ? 1002 : op == Op::Unblock ? 1004 : 1003;
    qobject_cast<QPushButton*>(window_->GetDlgItem(button))->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window_->OperationRunning(); }, 60000));
    const QString status = window_->StatusText();
    const char* success = op == Op::ChangePin ? kPinChanged
                          : op == Op::Unblock ? kUnblockedAndSet
                                              : kAdminChanged;
    if (status == QString::fromUtf8(success) && hook.boxes().empty()) return Said::Done;
    if (hook.boxes().size() == 1) {
        if (status == QString::fromUtf8(kInUse)) return Said::InUse;
        if (status == QString::fromUtf8(kFailed)) return Said::Failed;
        if (status.contains(QString::fromUtf8(kUnanswered))) return Said::MayHaveChanged;
    }
    std::cout << Name(op) << " through the window: " << status.toStdString() << "\n";
    return Said::Other;
}

void RaceTest::ExpectOurs(const char* what) {
    const sim::TokenState s = State();
    EXPECT_EQ(s.userPin, sim::PaddedPin(pin_)) << what;
    EXPECT_EQ(s.adminKey, sim::AdminKey(admin_)) << what;
}

// The pcscd log's lines counted by kind (its timings left out), the rarest last: what pcscd
// went through when an operation failed outright.
void PrintPcscdLog() {
    const char* dir = std::getenv("PCSC_WORLD_DIR");
    if (dir == nullptr) return;
    std::ifstream log(std::string(dir) + "/pcscd.log");
    std::map<std::string, int> kinds;
    for (std::string line; std::getline(log, line);) {
        const std::size_t text = line.find(' ');
        if (text != std::string::npos) ++kinds[line.substr(text + 1)];
    }
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [kind, count] : kinds) sorted.emplace_back(count, kind);
    std::sort(sorted.rbegin(), sorted.rend());
    std::cout << "pcscd's log, by kind:\n";
    for (std::size_t i = 0; i < sorted.size() && i < 40; ++i) {
        std::cout << "  " << sorted[i].first << " " << sorted[i].second << "\n";
    }
}

Figures RaceTest::Race(int rounds, int pauseMs) {
    Figures figures;
    std::vector<std::unique_ptr<Spinner>> spinners;
    for (int i = 0; i < kSpinners; ++i) spinners.push_back(std::make_unique<Spinner>(pauseMs));
    std::this_thread::sleep_for(300ms);  // under way

    const Op ops[] = {Op::ChangePin, Op::Unblock, Op::ChangeAdmin};
    for (int round = 0; round < rounds; ++round) {
        for (int step = 0; step < 4; ++step) {
            // The three through tirva-token, then one of them through the window.
            const Op op = step < 3 ? ops[step] : ops[round % 3];
            const bool pinChanges = op != Op::ChangeAdmin;
            const std::string& next = pinChanges ? (pin_ == kPins[0] ? kPins[1] : kPins[0])
                                                 : (admin_ == kAdmins[0] ? kAdmins[1] : kAdmins[0]);
            const Said said = step < 3 ? RunCli(op, next) : RunWindow(op, next);
            ++figures.operations;
            std::string& secret = pinChanges ? pin_ : admin_;
            switch (said) {
                case Said::Done:
                    ++figures.succeeded;
                    secret = next;
                    break;
                case Said::InUse:
                    ++figures.inUse;
                    break;
                case Said::Failed:
                    ++figures.failed;
                    break;
                case Said::MayHaveChanged: {
                    // Either may be in force; the next operation starts from what is.
                    ++figures.mayHaveChanged;
                    const sim::TokenState now = State();
                    if (pinChanges ? now.userPin == sim::PaddedPin(next)
                                   : now.adminKey == sim::AdminKey(next)) {
                        secret = next;
                    }
                    break;
                }
                case Said::Other:
                    ADD_FAILURE() << Name(op) << ": a result neither true nor expected (above)";
                    break;
            }
            const sim::TokenState s = State();
            if (s.userPin == kSpinnersPin || s.adminKey == kSpinnersKey) {
                ++figures.takeovers;
                // Put ours back, so that the race goes on.
                bridge_->With([&](sim::Applet& applet) {
                    applet.state().userPin = sim::PaddedPin(pin_);
                    applet.state().adminKey = sim::AdminKey(admin_);
                });
            }
            static constexpr const char* kSaid[] = {": done", ": token in use", ": failed",
                                                    ": may have changed", ": said something else"};
            const std::string what = std::string(Name(op)) +
                                     (step < 3 ? " (tirva-token)" : " (window)") + ", round " +
                                     std::to_string(round + 1) + kSaid[static_cast<int>(said)];
            ExpectOurs(what.c_str());
        }
    }

    for (auto& spinner : spinners) {
        const SpinnerCounts c = Parse(spinner->Stop());
        EXPECT_TRUE(c.read) << "a spinner said nothing";
        EXPECT_EQ(c.uid, 65534u) << "a spinner ran as another user than nobody";
        EXPECT_GT(c.refused, 0u) << "a spinner never reached the token";
        figures.spinners.sent += c.sent;
        figures.spinners.accepted += c.accepted;
        figures.spinners.refused += c.refused;
        figures.spinners.lost += c.lost;
    }
    ExpectOurs("after the race");
    if (figures.failed + figures.mayHaveChanged > 0) PrintPcscdLog();
    return figures;
}

int Rounds(int fallback) {
    const char* text = std::getenv("TIRVA_RACE_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : fallback;
}

void Print(const char* kind, const Figures& f) {
    std::printf(
        "race, %s spinners: %d operations, %d done, %d refused (token in use), %d failed, %d "
        "may have changed, %d takeovers; spinners' commands: %lu sent, %lu accepted, %lu "
        "refused by the token, %lu not answered\n",
        kind, f.operations, f.succeeded, f.inUse, f.failed, f.mayHaveChanged, f.takeovers,
        f.spinners.sent, f.spinners.accepted, f.spinners.refused, f.spinners.lost);
    std::fflush(stdout);
}

// Spinners that pause between commands leave the card free now and then: the operations go
// through, each paused after its transaction, and still no command of theirs lands.
TEST_F(RaceTest, PatientSpinnersNeverFindASecretOfOursInForce) {
    const Figures f = Race(Rounds(6), 20);
    Print("patient", f);
    EXPECT_EQ(f.takeovers, 0);
    EXPECT_EQ(f.spinners.accepted, 0u) << "a spinner's command was accepted";
    EXPECT_GT(f.succeeded, 0) << "no operation went through: nothing was raced";
}

// Spinners that never pause: the card is hardly ever free, and an operation that cannot have
// it to itself gives up after two seconds with nothing sent.
TEST_F(RaceTest, EagerSpinnersNeverFindASecretOfOursInForce) {
    const Figures f = Race(Rounds(2), 0);
    Print("eager", f);
    EXPECT_EQ(f.takeovers, 0);
    EXPECT_EQ(f.spinners.accepted, 0u) << "a spinner's command was accepted";
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
