// tirva-token on the fake PC/SC: what a missing smart-card service comes to where readers are
// looked for and where one is named, on each platform; and a byte order mark on --stdin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/secrets.h"
#include "cli/tool.h"
#include "fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Finished {
    int status;
    std::string out;
    std::string err;
};

Finished Tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tirva-token");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = cli::Main(arguments);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, out, err};
}

class ServiceTest : public FakePcscTest {};

// Windows stops its smart-card service when the last reader is unplugged: where readers are
// looked for, that is "no readers" (exit 9). pcscd should always run: there its absence stays
// an error (exit 10), with how to start it. An operation on a named reader reports the
// missing service on both.
TEST_F(ServiceTest, AMissingServiceIsNoReadersWhereItStopsWithoutThem) {
    struct Case {
        std::vector<std::string> arguments;
        bool looksForReaders;
    };
    const Case cases[] = {
        {{"readers"}, true},       {{"--all", "serial"}, true},
        {{"serial"}, true},  // the one reader that holds a card
        {{"tries", "user"}, true}, {{"--reader", "Reader 0", "serial"}, false},
    };
    for (LONG code : {LONG(SCARD_E_NO_SERVICE), LONG(SCARD_E_SERVICE_STOPPED)}) {
        for (const Case& c : cases) {
            fake::Reset();
            fake::World().establishResult = code;
            const Finished run = Tool(c.arguments);
            const std::string what = c.arguments.front() + " " + std::to_string(code);
            const std::string shown = run.out + run.err;
            if (kPcscServiceStopsWithoutReaders && c.looksForReaders) {
                EXPECT_EQ(run.status, 9) << what;
                EXPECT_THAT(shown, HasSubstr("Считыватели отсутствуют")) << what;
            } else {
                EXPECT_EQ(run.status, 10) << what;
                EXPECT_THAT(shown, HasSubstr("Служба смарт-карт не найдена")) << what;
            }
            if (kPcscServiceStopsWithoutReaders) {
                EXPECT_THAT(run.err, Not(HasSubstr("pcscd"))) << what;
            } else {
                EXPECT_THAT(run.err, HasSubstr("sudo systemctl start pcscd.socket")) << what;
            }
            EXPECT_EQ(fake::Calls("SCardConnect"), 0) << what;
        }
    }
}

// A reader named in Cyrillic is found by that name, from the command line as typed.
TEST_F(ServiceTest, FindsAReaderByItsCyrillicName) {
    InsertCard("Считыватель Тирва 00 00");
    fake::World().readers.insert(fake::World().readers.begin(), "Reader A");
    Finished run = Tool({"readers"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Reader A\nСчитыватель Тирва 00 00\n");

    Script({{Hex("00 A4 04 0C 0C 54 49 52 56 41 5F 4D 49 4E 49 44 52"), Hex("90 00")},
            {Hex("80 FE 06 00 07"), Hex("12 34 56 78 9A BC DE 90 00")}});
    run = Tool({"--reader", "Считыватель", "serial"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Серийный номер: 123456789ABCDE\n");
    EXPECT_THAT(fake::World().connectedReaders, ::testing::ElementsAre("Считыватель Тирва 00 00"));
}

// ---- --stdin -------------------------------------------------------------------------------

// Lines as a pipe or file would hand them over.
class StdinTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override {
        if (file_ != nullptr) std::fclose(file_);
    }
    int Input(const std::string& bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::fflush(file_);
        std::rewind(file_);
        return fileno(file_);
    }
    std::FILE* file_ = nullptr;
};

// Windows PowerShell's UTF-8 encoders and Notepad put a byte order mark before the text; it
// is no part of the secret. "пин1" in Windows-1251 is EF E8 ED 31; U+FEFF, which
// Windows-1251 lacks, is refused inside a secret.
TEST_F(StdinTest, ALeadingByteOrderMarkIsDropped) {
    cli::LineReader reader(
        Input("\xEF\xBB\xBFпин1\r\n12\xEF\xBB\xBF"
              "34\n"));
    SecretBytes secret;
    ASSERT_EQ(reader.Next(secret), cli::ReadResult::Ok);
    EXPECT_EQ(Bytes(secret.data(), secret.data() + secret.size()), Hex("EF E8 ED 31"));
    EXPECT_EQ(reader.Next(secret), cli::ReadResult::NotWindows1251);
    EXPECT_EQ(reader.Next(secret), cli::ReadResult::Ended);
}

TEST_F(StdinTest, APartOfAByteOrderMarkIsNoUtf8) {
    cli::LineReader reader(
        Input("\xEF\xBB"
              "1234\n"));
    SecretBytes secret;
    EXPECT_EQ(reader.Next(secret), cli::ReadResult::NotWindows1251);
}

}  // namespace
