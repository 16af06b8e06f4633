/*
 * Drives HiLogPrintDictNew and checks its two outputs: the line echoed to stderr and the record
 * kept while a capture is on. Both are switched by process-wide state, so the fixture ends capture
 * and echo after each test, and the check of the default echo runs in a process of its own. Echo
 * is observed by pointing fd 2 at a temporary file, logging, and calling Finish() before
 * comparing. Capture is observed by starting it, logging, and taking the records, which also
 * empties the store. The threaded tests put the thread number in the message so that loss, mixing
 * and reordering become visible.
 */
#include "hilog_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// Sends fd 2 to a temporary file until Finish(), which returns what was written.
class StderrToFile {
public:
    StderrToFile()
    {
        // Text still buffered in stderr has to go to the old target first, or it would turn up in
        // the file.
        std::fflush(stderr);
        file_ = std::tmpfile();
        // This duplicate is the only way back to the original stderr once dup2 has replaced fd 2.
        saved_ = dup(STDERR_FILENO);
        // If either resource is missing, fd 2 stays as it was and Ok() returns false, so a test
        // can stop before it logs.
        if (file_ != nullptr && saved_ >= 0) {
            dup2(fileno(file_), STDERR_FILENO);
        }
    }
    // Puts fd 2 back when a failed ASSERT leaves the test early. After an explicit Finish() this
    // does nothing, because saved_ is already -1.
    ~StderrToFile() { (void)Finish(); }

    std::string Finish()
    {
        std::string out;
        // saved_ doubles as the "still redirected" flag, so a second call returns an empty string
        // and does not touch fd 2.
        if (saved_ < 0) {
            return out;
        }
        // The flush must come while fd 2 still points at the file, otherwise buffered output would
        // miss it.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        if (file_ != nullptr) {
            // Descriptors made by dup2 share one file offset, and the writes through fd 2 left it
            // at the end. Without the rewind the read would find nothing.
            std::rewind(file_);
            char chunk[4096];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof(chunk), file_)) > 0) {
                out.append(chunk, n);
            }
            std::fclose(file_);
            file_ = nullptr;
        }
        return out;
    }

    bool Ok() const { return file_ != nullptr && saved_ >= 0; }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

constexpr char PUBLIC_S[] = "%{public}s";

class HiLogTest : public ::testing::Test {
protected:
    // Capture stops before the leftovers are taken and dropped, so the next test starts with no
    // records from this one.
    void TearDown() override
    {
        platform::HiLogStopCapture();
        (void)platform::HiLogTakeRecords();
        platform::HiLogSetEcho(false);
    }
};

TEST_F(HiLogTest, EchoLineShowsLevelLetterDomainTagAndText)
{
    struct Case {
        int level;
        unsigned int domain;
        const char* tag;
        const char* text;
        const char* line;
    };
    // Levels 3 to 7 map to D, I, W, E and F; 2 and 8 lie just outside and give '?'. The domain is
    // upper-case hex without padding, and an empty text still leaves the space after the colon.
    const Case cases[] = {
        {3, 0xD002150, "TARVO", "debug text", "D 0xD002150 TARVO: debug text\n"},
        {4, 0x1, "t", "info", "I 0x1 t: info\n"},
        {5, 0xD002150, "TARVO", "text", "W 0xD002150 TARVO: text\n"},
        {6, 0xABCDEF, "Err", "bad thing", "E 0xABCDEF Err: bad thing\n"},
        {7, 0xFFFFFFFF, "F", "dead", "F 0xFFFFFFFF F: dead\n"},
        {2, 0x0, "low", "x", "? 0x0 low: x\n"},
        {8, 0x10, "high", "", "? 0x10 high: \n"},
    };
    platform::HiLogSetEcho(true);
    for (const Case& c : cases) {
        // A new redirect for each case means the file holds one line, which can be compared whole.
        StderrToFile redirect;
        ASSERT_TRUE(redirect.Ok());
        const int n = HiLogPrintDictNew(3, c.level, c.domain, c.tag, 0, 0, PUBLIC_S, c.text);
        const std::string written = redirect.Finish();
        EXPECT_EQ(written, c.line) << "level " << c.level;
        // The result counts the message text alone, without prefix or newline: "debug text" gives
        // 10 although the echoed line is longer.
        EXPECT_EQ(n, static_cast<int>(std::string(c.text).size())) << "level " << c.level;
    }
}

TEST_F(HiLogTest, CaptureRecordsEveryArgument)
{
    platform::HiLogStartCapture();
    EXPECT_EQ(HiLogPrintDictNew(3, 6, 0xD002150, "TARVO", 0x12345678u, 0x9ABCu, PUBLIC_S, "load failed"), 11);
    // The result is the formatted length, not the format's: "n=42 s=x" has 8 characters. The
    // values also differ from those of the first call, so fixed or swapped fields would show.
    EXPECT_EQ(HiLogPrintDictNew(0, 4, 7, "other", 1, 2, "n=%d s=%s", 42, "x"), 8);
    const std::vector<platform::HiLogRecord> records = platform::HiLogTakeRecords();
    ASSERT_EQ(records.size(), 2u);
    const platform::HiLogRecord& r = records[0];
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ(r.level, 6);
    EXPECT_EQ(r.domain, 0xD002150u);
    EXPECT_EQ(r.tag, "TARVO");
    EXPECT_EQ(r.buildIdWord, 0x12345678u);
    EXPECT_EQ(r.formatOffset, 0x9ABCu);
    EXPECT_EQ(r.format, PUBLIC_S); // kept as passed, not rewritten
    EXPECT_EQ(r.text, "load failed");
    EXPECT_EQ(records[1].type, 0);
    EXPECT_EQ(records[1].level, 4);
    EXPECT_EQ(records[1].domain, 7u);
    EXPECT_EQ(records[1].tag, "other");
    EXPECT_EQ(records[1].buildIdWord, 1u);
    EXPECT_EQ(records[1].formatOffset, 2u);
    EXPECT_EQ(records[1].text, "n=42 s=x");
    EXPECT_TRUE(platform::HiLogTakeRecords().empty()) << "Take must clear";
}

TEST_F(HiLogTest, PublicMarkerIsRewrittenBeforeFormatting)
{
    // Dropping the marker leaves flags, width and precision attached to the percent sign:
    // "%{public}.2s%{public}03d" acts as "%.2s%03d", so "abc" and 7 give "ab007".
    struct Case {
        const char* format;
        const char* text;
    };
    // Every format is given the arguments ("abc", 7).
    const Case cases[] = {
        {"%{public}s", "abc"},
        {"[%{public}s|%{public}d]", "[abc|7]"},
        {"%{public}.2s%{public}03d", "ab007"},
        {"%s %{public}d", "abc 7"},
        {"100%% %{public}s", "100% abc"},
        {"%%{public}s", "%{public}s"}, // an escaped percent is not a conversion
        {"{public}s %s", "{public}s abc"},
        {"", ""},
    };
    platform::HiLogStartCapture();
    for (const Case& c : cases) {
        // Formats with fewer than two conversions are fine here, since printf-style formatting
        // ignores surplus arguments.
        const int n = HiLogPrintDictNew(3, 4, 1, "T", 0, 0, c.format, "abc", 7);
        EXPECT_EQ(n, static_cast<int>(std::string(c.text).size())) << "format \"" << c.format << "\"";
    }
    const std::vector<platform::HiLogRecord> records = platform::HiLogTakeRecords();
    // Records come back in call order, so index i pairs a record with its case. This check must
    // stop the test on a mismatch, or the loop could index past cases.
    ASSERT_EQ(records.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].text, cases[i].text) << "format \"" << cases[i].format << "\"";
        EXPECT_EQ(records[i].format, cases[i].format);
    }

    // A format too long for the sink's stack buffer takes the other path.
    const std::string dashes(300, '-');
    // The first marker is rewritten to "%s", while "%%" prints one percent sign and leaves
    // "{public}d" as plain text. The result is 300 + 3 + 10 + 300 = 613 characters.
    const std::string longFormat = dashes + "%{public}s%%{public}d" + dashes;
    const std::string want = dashes + "abc%{public}d" + dashes;
    EXPECT_EQ(HiLogPrintDictNew(3, 4, 1, "T", 0, 0, longFormat.c_str(), "abc", 7), static_cast<int>(want.size()));
    const std::vector<platform::HiLogRecord> more = platform::HiLogTakeRecords();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].text, want);
}

TEST_F(HiLogTest, BadArgumentsAreRefusedAndNotRecorded)
{
    // Capture is on, so finding no records shows that the calls were refused rather than simply
    // not captured.
    platform::HiLogStartCapture();
    EXPECT_EQ(HiLogPrintDictNew(3, 4, 1, nullptr, 0, 0, PUBLIC_S, "x"), -1);
    EXPECT_EQ(HiLogPrintDictNew(3, 4, 1, "T", 0, 0, nullptr, "x"), -1);
    EXPECT_TRUE(platform::HiLogTakeRecords().empty());
}

TEST_F(HiLogTest, LongTextIsCutToTheBuffer)
{
    const std::string longText(5000, 'q');
    platform::HiLogStartCapture();
    // The result is the length that was kept, 4095, not the 5000 that snprintf would report for
    // the same text.
    EXPECT_EQ(HiLogPrintDictNew(3, 4, 1, "T", 0, 0, PUBLIC_S, longText.c_str()), 4095);
    const std::vector<platform::HiLogRecord> records = platform::HiLogTakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, longText.substr(0, 4095));
}

TEST_F(HiLogTest, CaptureStartsClearedAndStops)
{
    platform::HiLogStartCapture();
    HiLogPrintDictNew(3, 4, 1, "T", 0, 0, PUBLIC_S, "before restart");
    // Starting again without a stop drops "before restart".
    platform::HiLogStartCapture();
    HiLogPrintDictNew(3, 4, 1, "T", 0, 0, PUBLIC_S, "kept");
    // Stopping keeps what was recorded: the take below comes after it and still finds "kept".
    platform::HiLogStopCapture();
    HiLogPrintDictNew(3, 4, 1, "T", 0, 0, PUBLIC_S, "after stop");
    const std::vector<platform::HiLogRecord> records = platform::HiLogTakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "kept");
}

TEST_F(HiLogTest, CaptureObjectCoversItsScope)
{
    {
        // Constructing the object starts the capture and leaving the block ends it, so no explicit
        // start or stop is needed.
        platform::HiLogCapture capture;
        HiLogPrintDictNew(3, 5, 1, "T", 0, 0, PUBLIC_S, "device lost: code 7");
        EXPECT_TRUE(capture.Contains("code 7"));
        EXPECT_FALSE(capture.Contains("code 8"));
        const std::vector<platform::HiLogRecord> records = capture.Take();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 5);
        // Contains() searches only the records still held, so it no longer finds a message once
        // Take() has handed it out.
        EXPECT_FALSE(capture.Contains("code 7")) << "taken records are gone";
    }
    HiLogPrintDictNew(3, 5, 1, "T", 0, 0, PUBLIC_S, "outside");
    EXPECT_TRUE(platform::HiLogTakeRecords().empty()) << "capture must end with the object";
}

TEST_F(HiLogTest, ConcurrentMessagesAreAllRecordedInThreadOrder)
{
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 500;
    platform::HiLogStartCapture();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing its own copy while the threads
        // run.
        threads.emplace_back([t]() {
            for (int i = 0; i < PER_THREAD; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                // The domain carries the thread number and the text carries "thread:index", so
                // each record can be checked without knowing how the threads interleaved.
                HiLogPrintDictNew(3, 4, static_cast<unsigned int>(t), "T", 0, 0, PUBLIC_S, text.c_str());
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    const std::vector<platform::HiLogRecord> records = platform::HiLogTakeRecords();
    ASSERT_EQ(records.size(), static_cast<size_t>(THREADS * PER_THREAD));
    // next[t] is the index expected from thread t. Records of different threads may mix freely,
    // but those of one thread must count up from 0 without gaps.
    std::vector<int> next(THREADS, 0);
    for (const platform::HiLogRecord& r : records) {
        // Guards the index into next; a corrupted domain would otherwise read outside the vector.
        ASSERT_LT(r.domain, static_cast<unsigned int>(THREADS));
        const int t = static_cast<int>(r.domain);
        const std::string expected = std::to_string(t) + ":" + std::to_string(next[t]);
        ASSERT_EQ(r.text, expected) << "thread " << t << " out of order or corrupted";
        ++next[t];
    }
}

TEST_F(HiLogTest, ConcurrentEchoLinesDoNotInterleave)
{
    constexpr int THREADS = 6;
    constexpr int PER_THREAD = 300;
    platform::HiLogSetEcho(true);
    // fd 2 belongs to the whole process, so one redirect serves all threads. It must exist before
    // they start and be finished only after they are joined.
    StderrToFile redirect;
    ASSERT_TRUE(redirect.Ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t]() {
            // Long enough that a split write would show.
            const std::string text = std::string(200, static_cast<char>('a' + t)) + std::to_string(t);
            for (int i = 0; i < PER_THREAD; ++i) {
                HiLogPrintDictNew(3, 6, 0xD002150, "TARVO", 0, 0, PUBLIC_S, text.c_str());
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    const std::string written = redirect.Finish();
    platform::HiLogSetEcho(false);

    // Holds the six complete lines that may occur. A line pieced together from two threads matches
    // none of them.
    std::set<std::string> valid;
    for (int t = 0; t < THREADS; ++t) {
        valid.insert("E 0xD002150 TARVO: " + std::string(200, static_cast<char>('a' + t)) + std::to_string(t));
    }
    std::vector<int> counts(THREADS, 0);
    size_t start = 0;
    int lines = 0;
    while (start < written.size()) {
        const size_t end = written.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        const std::string line = written.substr(start, end - start);
        ASSERT_TRUE(valid.count(line) == 1) << "mixed line " << lines << ": " << line;
        // The text ends in the thread number, which is a single digit as long as THREADS is at
        // most 10. The membership check above ensures that the character is a digit.
        ++counts[line.back() - '0'];
        ++lines;
        start = end + 1;
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(counts[t], PER_THREAD) << "thread " << t;
    }
}

// A captured message below the echo level is recorded, not echoed.
TEST_F(HiLogTest, EchoLevelHidesLowerMessagesFromStderrOnly)
{
    platform::HiLogCapture capture;
    platform::HiLogSetEcho(true);
    // The level is an inclusive lower bound: 5 and 6 are echoed and 4 is not, while all three are
    // still recorded.
    platform::HiLogSetEchoLevel(5);
    StderrToFile redirect;
    ASSERT_TRUE(redirect.Ok());
    HiLogPrintDictNew(3, 4, 0xD002150, "TARVO", 0, 0, PUBLIC_S, "info below");
    HiLogPrintDictNew(3, 5, 0xD002150, "TARVO", 0, 0, PUBLIC_S, "warning at");
    HiLogPrintDictNew(3, 6, 0xD002150, "TARVO", 0, 0, PUBLIC_S, "error above");
    const std::string written = redirect.Finish();
    // Reset here because TearDown() does not touch the echo level.
    platform::HiLogSetEchoLevel(0);
    platform::HiLogSetEcho(false);
    EXPECT_EQ(written, "W 0xD002150 TARVO: warning at\nE 0xD002150 TARVO: error above\n");
    const std::vector<platform::HiLogRecord> records = capture.Take();
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0].text, "info below");
}

// The echo default depends on HILOG_STDERR and on the capture; run in a fresh
// process so no earlier HiLogSetEcho() overrides it.
TEST(HiLogEchoDefaultDeathTest, EnvironmentAndCaptureSilenceTheEcho)
{
    // The threadsafe style starts the test binary again for the child, so echo state set by
    // earlier tests is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable changes between calls within one process, so the expected lines require its
    // current value to count each time. Unset means echo on, and an active capture then silences
    // that default. The empty pattern accepts any stderr text, so the exit code alone decides.
    EXPECT_EXIT(
        {
            StderrToFile redirect;
            setenv("HILOG_STDERR", "0", 1);
            HiLogPrintDictNew(3, 4, 1, "T", 0, 0, PUBLIC_S, "off by environment");
            setenv("HILOG_STDERR", "1", 1);
            HiLogPrintDictNew(3, 4, 1, "T", 0, 0, PUBLIC_S, "on by environment");
            unsetenv("HILOG_STDERR");
            HiLogPrintDictNew(3, 5, 2, "T", 0, 0, PUBLIC_S, "on by default");
            platform::HiLogStartCapture();
            HiLogPrintDictNew(3, 4, 1, "T", 0, 0, PUBLIC_S, "quiet while capturing");
            platform::HiLogStopCapture();
            const std::string written = redirect.Finish();
            const std::string expected = "I 0x1 T: on by environment\nW 0x2 T: on by default\n";
            if (written != expected) {
                // Finish() has already given fd 2 back, so this text reaches the death test's
                // output instead of the temporary file.
                std::fprintf(stderr, "unexpected echo:\n%s", written.c_str());
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
