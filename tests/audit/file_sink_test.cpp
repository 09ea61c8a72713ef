// The audit file on Linux: appended to, never created, one whole line per record even when
// processes write at once; what is not a regular file is refused without waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "audit/audit.h"
#include "audit/texts.h"

namespace {

namespace fs = std::filesystem;

audit::Record Sample(int n) {
    audit::Record record;
    record.event = audit::Event::Attempt;
    record.operation = "op-" + std::to_string(n);
    record.time = "2009-02-13T23:31:30.123Z";
    record.identity = {"host", "user", "0", true};
    record.details.action = audit::Action::ChangePin;
    // Long enough that a line cut in pieces by two writers would show.
    record.details.reader = std::string(3000, 'r') + "«Считыватель»";
    return record;
}

std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class FileSinkTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/file-sink-test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir / "audit.jsonl";
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    fs::path path;
};

TEST_F(FileSinkTest, AppendsOneLinePerRecord) {
    std::ofstream(path) << "{\"earlier\":true}\n";
    const auto sink = audit::FileSink(path);
    std::string problem;
    ASSERT_TRUE(sink->Write(Sample(1), problem)) << problem;
    ASSERT_TRUE(sink->Write(Sample(2), problem)) << problem;
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"earlier\":true}");
    EXPECT_EQ(lines[1], audit::RecordJson(Sample(1)));
    EXPECT_EQ(lines[2], audit::RecordJson(Sample(2)));
}

TEST_F(FileSinkTest, NeverCreatesTheFile) {
    const auto sink = audit::FileSink(path);
    std::string problem;
    EXPECT_FALSE(sink->Write(Sample(1), problem));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(problem,
              std::string(audit::texts::kFile) + path.string() + ": " + audit::texts::kNoFile);
}

// A directory, a FIFO nobody reads (which would hold a plain open) and a device that would
// swallow the records are no audit file.
TEST_F(FileSinkTest, OnlyARegularFile) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& target : {dir, fifo, fs::path("/dev/null")}) {
        std::string problem;
        EXPECT_FALSE(audit::FileSink(target)->Write(Sample(1), problem)) << target;
        EXPECT_EQ(problem, std::string(audit::texts::kFile) + target.string() + ": " +
                               audit::texts::kNotRegular);
    }
}

// O_APPEND and one write(2) per record: lines from processes writing at once never mix.
TEST_F(FileSinkTest, WritersAtOnceLeaveWholeLines) {
    std::ofstream(path).close();
    constexpr int kWriters = 4, kRecords = 100;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto sink = audit::FileSink(path);
            std::string problem;
            for (int i = 0; i < kRecords; ++i) {
                if (!sink->Write(Sample(w * kRecords + i), problem)) _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> expected, seen;
    for (int n = 0; n < kWriters * kRecords; ++n) expected.insert(audit::RecordJson(Sample(n)));
    const std::vector<std::string> lines = Lines(path);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kRecords));
    seen.insert(lines.begin(), lines.end());
    EXPECT_EQ(seen, expected);
}

}  // namespace
