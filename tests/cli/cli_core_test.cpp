// Cores of tirva-token, taken with gdb's gcore (tests/core/core_scan.sh) at each prompt
// after typing, and after the operation while its result waits to be written, searched for
// the secrets typed, in UTF-8, Windows-1251 and UTF-16. None may be found. A control that
// the program must hold in its heap at those moments (the reader's name as pcscd gave it)
// shows that the core could have found something. One more core is taken by gdb at a
// breakpoint in the middle of a key's derivation from a master secret, and its memory searched
// for the master secret and the HMAC states it gives as well. Runs inside
// scripts/pcsc-world.sh, as root.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// The test's own reckoning of the HMAC states needs SHA-256's context as it is.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../core/full_pipe.h"
#include "process.h"
#include "sim.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = TIRVA_TOKEN;
const std::string kScan = CORE_SCAN;
const std::string kGdb = GDB;
const std::string kReader = e2e::kReader0;

// Secrets unlike anything else in the program: Cyrillic and digits, 8 characters, so that
// each encoding gives a distinct byte string.
const std::string kCurrent = "Жб7щ5Ю2ф";
const std::string kNew = "Ёлк9Зя3ь";

class Token : public ::testing::Environment {
public:
    void SetUp() override {
        bridge = std::make_unique<sim::VpcdBridge>(sim::Applet(sim::Protocol::T1));
        ASSERT_TRUE(bridge->Start(10s)) << "vpcd did not accept the token";
        ASSERT_TRUE(e2e::WaitForCard(kReader, true, 10s)) << "pcscd did not see the token";
    }
    void TearDown() override { bridge->Stop(); }
    static inline std::unique_ptr<sim::VpcdBridge> bridge;
};

// The Windows-1251 bytes of the PIN, zero-filled to 8, as the token holds it.
std::array<std::uint8_t, 8> Held(const std::string& cp1251) {
    std::array<std::uint8_t, 8> pin{};
    std::copy(cp1251.begin(), cp1251.end(), pin.begin());
    return pin;
}
const std::string kCurrent1251 =
    "\xC6\xE1"
    "7\xF9"
    "5\xDE"
    "2\xF4";
const std::string kNew1251 =
    "\xA8\xEB\xEA"
    "9\xC7\xFF"
    "3\xFC";

struct Scan {
    int exit = -1;
    std::string report;
};

using Secrets = std::vector<std::pair<std::string, std::string>>;  // label, text
const Secrets kPins = {{"current PIN", kCurrent}, {"new PIN", kNew}};
using Bytes = std::vector<std::pair<std::string, std::string>>;  // label, bytes in hex

// An administrator password of 16 characters found nowhere else, as typed and as the token
// takes it.
const std::string kAdminPassword = "Ък7Ы2юЩ9ё4Жд8Лф1";
const std::string kAdminPassword1251 =
    "\xDA\xEA"
    "7\xDB"
    "2\xFE\xD9"
    "9\xB8"
    "4\xC6\xE4"
    "8\xCB\xF4"
    "1";

// core_scan.sh on the process, or on a core already taken ("--core FILE"), for texts
// (without single quotes, which the shell would take) and bytes; the control's hits are
// counted like a secret's and read back.
Scan RunScan(const std::string& target, const std::string& moment, const Secrets& secrets,
             const Bytes& bytes = {}) {
    std::string command = kScan + " " + target + " '" + moment + "'";
    for (const auto& [label, text] : secrets) command += " '" + label + "=" + text + "'";
    for (const auto& [label, hex] : bytes) command += " '%" + label + "=" + hex + "'";
    command += " 'control (the reader name)=" + kReader + "' 2>&1";
    Scan scan;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return scan;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) scan.report += buffer;
    scan.exit = WEXITSTATUS(pclose(pipe));
    return scan;
}

Scan ScanCore(pid_t pid, const std::string& moment, const Secrets& secrets = kPins) {
    return RunScan(std::to_string(pid), moment, secrets);
}

int Hits(const std::string& report, const std::string& label, const std::string& encoding) {
    const std::regex line("  " + label + ":.* " + encoding + " ([0-9]+)");
    std::smatch m;
    return std::regex_search(report, m, line) ? std::stoi(m[1]) : -1;
}

// The secrets appear in no encoding, nor the bytes, and the control does (so the heap was
// in the core).
void ExpectClean(const Scan& scan, const Secrets& secrets = kPins, const Bytes& bytes = {}) {
    std::printf("%s", scan.report.c_str());  // how the core looked
    for (const auto& [label, text] : secrets) {
        for (const char* encoding : {"UTF-16LE", "UTF-8", "WINDOWS-1251"}) {
            EXPECT_EQ(Hits(scan.report, label, encoding), 0) << label << " as " << encoding;
        }
    }
    for (const auto& [label, hex] : bytes) {
        EXPECT_EQ(Hits(scan.report, label, "bytes"), 0) << label;
    }
    EXPECT_GT(Hits(scan.report, "control \\(the reader name\\)", "UTF-8"), 0)
        << "the core holds not even the reader's name: it proves nothing\n"
        << scan.report;
}

using core_test::BlockedInWrite;
using core_test::FullPipe;

// tirva-token --reader kReader --stdin ARGS, its secrets in one block already on a pipe, its
// standard output the full pipe; -1 when it could not be started.
pid_t StartFromStandardInput(const std::string& input, const FullPipe& out,
                             const std::vector<std::string>& args) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    const bool written =
        write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(in[1]);
    const pid_t pid = written ? fork() : -1;
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out.write, STDOUT_FILENO);
        std::vector<char*> argv = {
            const_cast<char*>(kProgram.c_str()), const_cast<char*>("--reader"),
            const_cast<char*>(kReader.c_str()), const_cast<char*>("--stdin")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kProgram.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    return pid;
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

// What HMAC-SHA-256 under a key works with, each as good as the key: the key's block XOR
// ipad and XOR opad, and SHA-256's state after each (the inner and outer states, which give
// the HMAC under the key of any message).
struct HmacStates {
    std::uint8_t innerBlock[SHA256_CBLOCK];
    std::uint8_t outerBlock[SHA256_CBLOCK];
    SHA256_CTX inner;
    SHA256_CTX outer;
};

HmacStates HmacStatesOf(const std::string& key) {
    std::uint8_t block[SHA256_CBLOCK] = {};
    if (key.size() > sizeof block) {
        SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    } else {
        std::memcpy(block, key.data(), key.size());
    }
    HmacStates states{};
    for (std::size_t i = 0; i < sizeof block; ++i) {
        states.innerBlock[i] = block[i] ^ 0x36;
        states.outerBlock[i] = block[i] ^ 0x5C;
    }
    SHA256_Init(&states.inner);
    SHA256_Update(&states.inner, states.innerBlock, sizeof states.innerBlock);
    SHA256_Init(&states.outer);
    SHA256_Update(&states.outer, states.outerBlock, sizeof states.outerBlock);
    return states;
}

// The HMAC of `message` carried on from the states, in hex.
std::string HmacFrom(const HmacStates& states, const std::string& message) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX context = states.inner;
    SHA256_Update(&context, message.data(), message.size());
    SHA256_Final(digest, &context);
    context = states.outer;
    SHA256_Update(&context, digest, sizeof digest);
    SHA256_Final(digest, &context);
    return Hex(digest, sizeof digest);
}

// OpenSSL's own HMAC, in hex.
std::string HmacOf(const std::string& key, const std::string& message) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return Hex(digest, length);
}

// The bytes to search a core for: the padded blocks, and each state's eight words as a
// SHA-256 context holds them (the host's order) and as a digest spells them (big-endian).
Bytes Patterns(const HmacStates& states) {
    Bytes patterns = {{"key XOR ipad", Hex(states.innerBlock, sizeof states.innerBlock)},
                      {"key XOR opad", Hex(states.outerBlock, sizeof states.outerBlock)}};
    for (const auto& [name, context] :
         {std::pair{"inner", &states.inner}, {"outer", &states.outer}}) {
        std::uint8_t bigEndian[sizeof context->h];
        for (std::size_t w = 0; w < std::size(context->h); ++w) {
            for (std::size_t b = 0; b < 4; ++b) {
                bigEndian[4 * w + b] = static_cast<std::uint8_t>(context->h[w] >> (24 - 8 * b));
            }
        }
        patterns.emplace_back(
            std::string(name) + " state in memory",
            Hex(reinterpret_cast<const std::uint8_t*>(context->h), sizeof context->h));
        patterns.emplace_back(std::string(name) + " state big-endian",
                              Hex(bigEndian, sizeof bigEndian));
    }
    return patterns;
}

// tirva-token --reader kReader --stdin ARGS under gdb, its secrets on standard input, held
// at the NTH call of SHA256_Update: there gdb shows the stack (without the arguments, which
// hold the secrets) and writes a core to `core`, then lets the program run to its end.
// gdb's output, the program's among it, and how gdb ended.
clitest::Finished RunHeldAt(int nth, const std::string& core, const std::string& input,
                            const std::vector<std::string>& args) {
    const std::string commands[] = {"set disable-randomization off",
                                    "set print frame-arguments none",
                                    "set breakpoint pending on",
                                    "break SHA256_Update",
                                    "ignore 1 " + std::to_string(nth - 1),
                                    "run",
                                    "backtrace",
                                    "generate-core-file " + core,
                                    "delete",
                                    "continue"};
    std::vector<std::string> gdb = {"-nx", "-batch", "-q", "-iex", "set debuginfod enabled off"};
    for (const std::string& command : commands) gdb.insert(gdb.end(), {"-ex", command});
    gdb.insert(gdb.end(), {"--args", kProgram, "--reader", kReader, "--stdin"});
    gdb.insert(gdb.end(), args.begin(), args.end());
    return clitest::Run(kGdb, gdb, input);
}

class CliCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Token::bridge && Token::bridge->connected());
        Token::bridge->With([](sim::Applet& applet) {
            applet.state() = sim::TokenState{};
            applet.state().userPin = Held(kCurrent1251);
        });
    }
    static sim::TokenState State() {
        return Token::bridge->With([](sim::Applet& applet) { return applet.state(); });
    }
};

TEST_F(CliCoreTest, NoSecretAtThePromptsOrAfterTheOperation) {
    FullPipe out;
    ASSERT_GE(out.write, 0);
    clitest::Terminal terminal(kProgram, {"--reader", kReader, "change-pin"}, out.write);
    ASSERT_TRUE(terminal.WaitFor("Текущий ПИН пользователя: ")) << terminal.screen();
    terminal.Type(kCurrent);
    ASSERT_TRUE(terminal.WaitFor("Новый ПИН: ")) << terminal.screen();
    ExpectClean(ScanCore(terminal.pid(), "at the prompt for the new PIN, the current one typed"));
    terminal.Type(kNew);
    ASSERT_TRUE(terminal.WaitFor("Повторите новый ПИН: ")) << terminal.screen();
    ExpectClean(ScanCore(terminal.pid(), "at the repeat prompt, both typed"));
    terminal.Type(kNew);
    ASSERT_TRUE(BlockedInWrite(terminal.pid())) << terminal.screen();
    EXPECT_EQ(State().userPin, Held(kNew1251)) << "the operation ran";
    ExpectClean(ScanCore(terminal.pid(), "after the operation, its result not yet written"));
    out.Drain();
    const clitest::Finished run = terminal.Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
}

// A master secret and the key derived from it: the current password and the master secret
// come from standard input; after the key is set, neither is in the core.
TEST_F(CliCoreTest, NoMasterSecretAfterTheKeyDerivedFromItIsSet) {
    const std::string& password = kAdminPassword;
    const std::string master = "Мастер-секрет Ц7ъ5ы3 для ядра";
    const char* kMasterCheck = "59E5D1";  // its check value, computed elsewhere
    const std::string& password1251 = kAdminPassword1251;
    Token::bridge->With(
        [&](sim::Applet& applet) { applet.state().adminKey = sim::AdminKey(password1251); });
    FullPipe out;
    ASSERT_GE(out.write, 0);
    const pid_t pid = StartFromStandardInput(
        password + "\n" + master + "\n", out,
        {"change-admin", "--master", "--serial", "123456789ABCDE", "--master-check", kMasterCheck});
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(BlockedInWrite(pid));
    EXPECT_NE(State().adminKey, sim::AdminKey(password1251)) << "the operation ran";
    const Secrets secrets = {{"administrator password", password}, {"master secret", master}};
    ExpectClean(ScanCore(pid, "after the derived key was set, its result not yet written", secrets),
                secrets);
    out.Drain();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Inside the derivation of a key from a master secret, about a thousand rounds in: the core
// holds neither the master secret nor what HMAC under it works with, any of which gives
// PBKDF2 under the master secret for every salt, so every token's key.
TEST_F(CliCoreTest, NoMasterSecretNorHmacStateInsideTheDerivation) {
    const std::string master = "Ключ посреди расчёта: Ж3ц8Ъ";
    const char* kMasterCheck = "08B2DB";  // its check value, computed elsewhere
    const HmacStates states = HmacStatesOf(master);
    ASSERT_EQ(HmacFrom(states, kReader), HmacOf(master, kReader))
        << "the states searched for are not the ones HMAC works with";
    Token::bridge->With(
        [&](sim::Applet& applet) { applet.state().adminKey = sim::AdminKey(kAdminPassword1251); });
    std::string dir = (std::filesystem::temp_directory_path() / "cli-core-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string core = dir + "/core";
    // Each round calls SHA256_Update twice, for the inner hash and for the outer one.
    const clitest::Finished run = RunHeldAt(
        2001, core, kAdminPassword + "\n" + master + "\n",
        {"change-admin", "--master", "--serial", "123456789ABCDE", "--master-check", kMasterCheck});
    const Secrets secrets = {{"administrator password", kAdminPassword}, {"master secret", master}};
    const Bytes patterns = Patterns(states);
    const bool taken = std::filesystem::exists(core);
    // The core's memory: the registers it keeps too hold the state the thread computes with
    // (SHA-256 works on it there, and leaves its words in vector registers after).
    const Scan scan = taken ? RunScan("--memory --core " + core,
                                      "in the derivation, held at a breakpoint", secrets, patterns)
                            : Scan{};
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(taken) << "gdb took no core:\n" << run.out << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("DeriveAdminKey"))
        << "not held inside the derivation:\n"
        << run.out;
    ExpectClean(scan, secrets, patterns);
    EXPECT_THAT(run.out, ::testing::HasSubstr("exited normally")) << run.out << run.err;
    EXPECT_NE(State().adminKey, sim::AdminKey(kAdminPassword1251)) << "the operation ran";
}

TEST_F(CliCoreTest, NoSecretAfterAnOperationFromStandardInput) {
    // The secrets come in one block; what the reader took beyond each line is wiped too.
    FullPipe out;
    ASSERT_GE(out.write, 0);
    const pid_t pid = StartFromStandardInput(kCurrent + "\n" + kNew + "\n", out, {"change-pin"});
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(BlockedInWrite(pid));
    EXPECT_EQ(State().userPin, Held(kNew1251)) << "the operation ran";
    ExpectClean(
        ScanCore(pid, "after an operation from standard input, its result not yet written"));
    out.Drain();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Token);
    return RUN_ALL_TESTS();
}
