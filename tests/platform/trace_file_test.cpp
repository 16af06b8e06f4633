// The trace file is chosen once per process, so these tests live in their own
// executable: the suite names the file before anything touches the engine.
#include "trace_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Orvel::ProFiling::TraceEngine;

// Four characters plus the terminating zero; the suite writes and compares just the four, so the
// first item may start at offset 4.
constexpr char HEAD[] = "HEAD"; // written before the engine opens the file: must survive

// One item as decoded from the file. The length field is not kept, since bytes.size() equals it.
struct Tlv {
    uint32_t tag;
    std::vector<uint8_t> bytes;
};

// Gives the whole file as bytes. A file that cannot be opened looks the same as an empty one, so
// SetUp checks the size before it compares the head.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::vector<uint8_t> data;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return data;
    }
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        data.insert(data.end(), chunk, chunk + n);
    }
    std::fclose(f);
    return data;
}

// Builds the value byte by byte, so the result does not depend on the host's byte order: 04 03 02
// 01 gives 0x01020304. Each byte is widened to uint32_t first, because shifting a promoted int
// left by 24 could run into its sign bit.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
        static_cast<uint32_t>(p[3]) << 24;
}

// Parses data[from..] into items; false when an item is cut short.
bool Parse(const std::vector<uint8_t>& data, size_t from, std::vector<Tlv>& items)
{
    size_t at = from;
    while (at < data.size()) {
        // A header is 8 bytes, tag then length. Stopping exactly at the end of the data is the
        // only way to succeed; 1 to 7 leftover bytes count as a cut item.
        if (data.size() - at < 8) {
            return false;
        }
        const uint32_t tag = Le32(&data[at]);
        const uint32_t length = Le32(&data[at + 4]);
        at += 8;
        // Compared as what remains, not as at + length, so a huge length from a damaged header
        // cannot wrap around. The header check above keeps at within data.size(), so the
        // subtraction cannot wrap either.
        if (data.size() - at < length) {
            return false;
        }
        items.push_back({tag, std::vector<uint8_t>(data.begin() + at, data.begin() + at + length)});
        at += length;
    }
    return true;
}

// All tests of the suite share one growing file. SetUp notes its size before each test and
// NewItems parses only from there, so a test sees its own items whatever ran before it.
class TraceFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/trace_file_test.XXXXXX";
        // mkstemp replaces the X characters in place, so it needs a writable, zero-terminated
        // copy; the name it settled on is then stored back in path_.
        std::vector<char> name(path_.begin(), path_.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, HEAD, 4), 4);
        close(fd);
        path_ = name.data();
        setenv("TRACE_ENGINE_FILE", path_.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unlink(path_.c_str());
        unsetenv("TRACE_ENGINE_FILE");
    }

    void SetUp() override
    {
        const std::vector<uint8_t> data = ReadFile(path_);
        ASSERT_GE(data.size(), 4u);
        ASSERT_EQ(std::memcmp(data.data(), HEAD, 4), 0) << "the file was not appended to";
        // Must be taken before the test writes anything: it is the offset of the test's first
        // item.
        start_ = data.size();
    }

    // Reads the file through a separate handle without asking the engine to flush, so it relies on
    // an item being in the file once WriteTlv has returned.
    std::vector<Tlv> NewItems()
    {
        std::vector<Tlv> items;
        const std::vector<uint8_t> data = ReadFile(path_);
        EXPECT_EQ(std::memcmp(data.data(), HEAD, 4), 0);
        EXPECT_TRUE(Parse(data, start_, items)) << "an item was cut short";
        return items;
    }

    static std::string path_;
    size_t start_ = 0;
};

std::string TraceFileTest::path_;

TEST_F(TraceFileTest, EachItemIsAppendedAsLittleEndianTagLengthBytes)
{
    // A fixed seed gives the same 1000 bytes on every run.
    std::mt19937 rng(77u);
    std::vector<uint8_t> big(1000);
    for (uint8_t& b : big) {
        b = static_cast<uint8_t>(rng());
    }
    const uint8_t small[] = {0xAA, 0xBB, 0xCC};
    TraceEngine& engine = TraceEngine::Instance();
    ASSERT_EQ(engine.WriteTlv(0x01020304u, sizeof(small), small), 0);
    // A null pointer is accepted with length 0, while the same pointer with length 4 must be
    // refused below.
    ASSERT_EQ(engine.WriteTlv(0xFFFFFFFFu, 0, nullptr), 0);
    ASSERT_EQ(engine.WriteTlv(7, static_cast<unsigned int>(big.size()), big.data()), 0);
    ASSERT_NE(engine.WriteTlv(8, 4, nullptr), 0);

    // Byte-exact for the first item: tag and length in little-endian order.
    const std::vector<uint8_t> data = ReadFile(path_);
    // 4 bytes of tag, 4 of length and 3 of payload make 11; checked first so that the iterators
    // below stay inside the data.
    ASSERT_GE(data.size(), start_ + 11);
    const std::vector<uint8_t> first(data.begin() + start_, data.begin() + start_ + 11);
    EXPECT_EQ(first, std::vector<uint8_t>({0x04, 0x03, 0x02, 0x01, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC}));

    const std::vector<Tlv> items = NewItems();
    ASSERT_EQ(items.size(), 3u) << "the refused item must not reach the file";
    EXPECT_EQ(items[1].tag, 0xFFFFFFFFu);
    EXPECT_TRUE(items[1].bytes.empty());
    EXPECT_EQ(items[2].tag, 7u);
    EXPECT_EQ(items[2].bytes, big);
}

TEST_F(TraceFileTest, FileAndCaptureBothGetTheItem)
{
    const uint8_t payload[] = {1, 2};
    // Capturing must add a second destination, not divert the item, so the same write is looked
    // for in both places.
    platform::TraceStartCapture();
    ASSERT_EQ(TraceEngine::Instance().WriteTlv(42, sizeof(payload), payload), 0);
    platform::TraceStopCapture();
    const std::vector<platform::TraceItem> kept = platform::TraceTakeItems();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].tag, 42u);
    const std::vector<Tlv> items = NewItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].tag, 42u);
    EXPECT_EQ(items[0].bytes, std::vector<uint8_t>({1, 2}));
}

TEST_F(TraceFileTest, ConcurrentItemsStayWhole)
{
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t]() {
            for (int i = 0; i < PER_THREAD; ++i) {
                // Lengths vary so a torn item shifts every later header.
                std::vector<uint8_t> payload(static_cast<size_t>(1 + (i * 37 + t * 11) % 700),
                    static_cast<uint8_t>(t * 50 + i % 50));
                // The result is not checked here; a lost item shows up in the total of 800 after
                // the join.
                TraceEngine::Instance().WriteTlv(static_cast<unsigned int>(t),
                    static_cast<unsigned int>(payload.size()), payload.data());
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    const std::vector<Tlv> items = NewItems();
    ASSERT_EQ(items.size(), static_cast<size_t>(THREADS * PER_THREAD));
    // Threads may interleave freely, but the items of one thread must appear in the order it wrote
    // them. next[t] counts those seen so far and so recovers i, from which the payload is computed
    // again. For t = 3, i = 199 that is 397 bytes of value 199. Each thread has its own range of
    // 50 fill values, so mixed payloads would differ.
    std::vector<int> next(THREADS, 0);
    for (const Tlv& item : items) {
        // Guards the index into next, as a torn item could yield any tag.
        ASSERT_LT(item.tag, static_cast<uint32_t>(THREADS));
        const int t = static_cast<int>(item.tag);
        const int i = next[t]++;
        const std::vector<uint8_t> want(static_cast<size_t>(1 + (i * 37 + t * 11) % 700),
            static_cast<uint8_t>(t * 50 + i % 50));
        ASSERT_EQ(item.bytes, want) << "thread " << t << " item " << i;
    }
}

// Counts `needle` in what the code between Begin and End wrote to fd 2.
class StderrCounter {
public:
    StderrCounter()
    {
        // Text already buffered belongs to the old stderr and must leave before the descriptor is
        // switched.
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    int Count(const char* needle)
    {
        // Flushed while descriptor 2 still leads to the temporary file; after the next line the
        // text would escape the count.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        std::string text;
        // The duplicated descriptor shares its offset with file_, so after the writes it stands at
        // the end.
        std::rewind(file_);
        char chunk[1024];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), file_)) > 0) {
            text.append(chunk, n);
        }
        int count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++count;
        }
        std::fprintf(stderr, "%s", text.c_str()); // visible in the death test's message
        return count;
    }

private:
    std::FILE* file_;
    int saved_;
};

// Each case runs in a fresh process, so the engine reads the variable anew.
void ExpectFileErrorReportedOnceAndIgnored(const char* path, const char* report)
{
    // This style starts the test program again for the child instead of only forking, so an engine
    // already set up by earlier tests is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TRACE_ENGINE_FILE", path, 1);
            alarm(20); // an open that blocks fails the case instead of hanging it
            StderrCounter counter;
            const uint8_t byte = 1;
            int failures = 0;
            for (int i = 0; i < 3; ++i) {
                // Three writes, each of which must return 0 although the file is unusable; more
                // than one attempt is needed to show that the report is not repeated.
                failures += TraceEngine::Instance().WriteTlv(1, 1, &byte) != 0;
            }
            const int reports = counter.Count("trace engine");
            std::exit(failures == 0 && reports == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), report)
        << path;
}

TEST(TraceFileErrorDeathTest, WriteErrorsAreReportedOnceAndIgnored)
{
    // This device opens normally and fails each write as if the disk were full, so the error
    // arises after a successful open.
    ExpectFileErrorReportedOnceAndIgnored("/dev/full", "cannot write");
}

TEST(TraceFileErrorDeathTest, UnopenableFileIsReportedOnceAndIgnored)
{
    ExpectFileErrorReportedOnceAndIgnored("/nonexistent-dir/for/trace", "cannot open");
}

// A FIFO, with or without a reader, must not hold up the first item: it is
// refused at once, as is a directory.
TEST(TraceFileErrorDeathTest, FifoAndDirectoryAreRefusedWithoutBlocking)
{
    const char* dir = std::getenv("TMPDIR");
    std::string base = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/trace_fifo_test.XXXXXX";
    // Rewrites the X characters inside base, so the FIFO path can only be built afterwards.
    ASSERT_NE(mkdtemp(&base[0]), nullptr);
    const std::string fifo = base + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ExpectFileErrorReportedOnceAndIgnored(fifo.c_str(), "cannot open .*fifo: it is neither a regular file nor a "
                                                        "character device");
    // With a reader waiting, the open itself would succeed; the kind decides.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets the open above return although no writer exists. The descriptor stays open
    // through the next case, which needs the reader.
    ASSERT_GE(reader, 0);
    ExpectFileErrorReportedOnceAndIgnored(fifo.c_str(), "cannot open .*fifo: it is neither a regular file nor a "
                                                        "character device");
    close(reader);
    ExpectFileErrorReportedOnceAndIgnored(base.c_str(), "cannot open .*: Is a directory");
    // The FIFO goes first, because rmdir removes only an empty directory.
    unlink(fifo.c_str());
    rmdir(base.c_str());
}

// A character device takes the items without a word.
TEST(TraceFileErrorDeathTest, DevNullTakesTheItems)
{
    // Silence is judged inside the child: it exits with 0 only if the write succeeded and the
    // captured text never mentions the engine.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TRACE_ENGINE_FILE", "/dev/null", 1);
            StderrCounter counter;
            const uint8_t byte = 1;
            const int status = TraceEngine::Instance().WriteTlv(1, 1, &byte);
            std::exit(status == 0 && counter.Count("trace engine") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
