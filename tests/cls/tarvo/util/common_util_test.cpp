// The dump's file writer and its string replacement, on private scratch
// directories: what lands on disk, what is refused, what is logged.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/util/common_util.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/util/util_test_support.h"

namespace {

using tarvo::CommonUtil;
using tarvo_test::Lines;
using util_test::Entries;
using util_test::Exists;
using util_test::IsRegularFile;
using util_test::RandomBytes;
using util_test::ReadAll;
using util_test::SameElements;
using util_test::TempDir;
using util_test::WriteAll;
using Strings = std::vector<std::string>;

std::string NameLogged(const std::string& name)
{
    return "I TARVO common_util.cpp WriteToFile::\"Dump file name:" + name + "\"";
}

std::string ErrorLogged(const std::string& text)
{
    return "E TARVO common_util.cpp WriteToFile::\"" + text + "\"";
}

std::string OpenFailed(const std::string& resolvedPath)
{
    return ErrorLogged(resolvedPath + " open failed !!! ");
}

void Write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& data)
{
    // An empty vector may hold no storage; the writer is always handed a block.
    static const uint8_t EMPTY_BLOCK[1] = {0};
    CommonUtil::WriteToFile(dir, name, data.empty() ? EMPTY_BLOCK : data.data(), data.size());
}

// ---- ReplaceAll ----------------------------------------------------------

struct ReplaceCase {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
};

TEST(ReplaceAllTest, ReplacesEveryOccurrence)
{
    const ReplaceCase cases[] = {
        {"a/b/c", "/", "_", "a_b_c"},
        {"abc", "/", "_", "abc"},
        {"", "/", "_", ""},
        {"a//b", "/", "_", "a__b"},
        {"//", "/", "_", "__"},
        {"a.b.c", ".", "__", "a__b__c"},
        {"x/y", "/", "slash", "xslashy"},
        {"aaaa", "aa", "b", "bb"},
        // The search starts over from the beginning: the "ab" that a
        // replacement forms with the text before it is replaced too.
        {"aab", "ab", "b", "b"},
    };
    for (const ReplaceCase& c : cases) {
        EXPECT_EQ(CommonUtil::ReplaceAll(c.text, c.from, c.to), c.want)
            << "ReplaceAll(\"" << c.text << "\", \"" << c.from << "\", \"" << c.to << "\")";
    }
}

// ---- WriteToFile ---------------------------------------------------------

TEST(WriteToFileTest, CreatesTheFileWithExactlyTheBytesAndLogsTheNameOnly)
{
    struct Case {
        size_t size;
        uint32_t seed;
    };
    const Case cases[] = {{0, 1}, {1, 2}, {8, 3}, {4099, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        TempDir dir;
        ASSERT_TRUE(dir.Ok());
        const std::vector<uint8_t> data = RandomBytes(c.size, c.seed);
        platform::HiLogCapture capture;
        Write(dir.Slash(), "out_1_0.dump", data);
        EXPECT_EQ(Lines(capture), Strings{NameLogged("out_1_0.dump")});
        ASSERT_TRUE(IsRegularFile(dir / "out_1_0.dump"));
        EXPECT_TRUE(SameElements(ReadAll(dir / "out_1_0.dump"), data));
    }
}

TEST(WriteToFileTest, TheDirectoryIsResolvedBeforeTheNameIsAppended)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", (dir / "alias").c_str()), 0);
    const char* const forms[] = {"real/", "real/./", "sub/../real/", "alias/", "alias/../real/"};
    uint32_t seed = 10;
    for (const char* form : forms) {
        SCOPED_TRACE(std::string("directory ") + form);
        const std::vector<uint8_t> data = RandomBytes(24, ++seed);
        platform::HiLogCapture capture;
        Write(dir / form, "n.dump", data);
        EXPECT_EQ(Lines(capture), Strings{NameLogged("n.dump")});
        EXPECT_TRUE(SameElements(ReadAll(dir / "real/n.dump"), data));
        EXPECT_EQ(Entries(dir.Path()), (Strings{"alias", "real", "sub"}));
        EXPECT_EQ(Entries(dir / "real"), Strings{"n.dump"});
        EXPECT_EQ(Entries(dir / "sub"), Strings{});
    }
}

TEST(WriteToFileTest, MissingDirectoryWritesNothing)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    platform::HiLogCapture capture;
    Write(dir / "missing/", "n.dump", RandomBytes(16, 20));
    EXPECT_EQ(Lines(capture), (Strings{NameLogged("n.dump"), ErrorLogged("realpath failed !!! ")}));
    EXPECT_EQ(Entries(dir.Path()), Strings{});
}

TEST(WriteToFileTest, SymbolicLinkUnderTheNameIsNeverFollowed)
{
    struct Case {
        const char* what;
        bool targetExists;
    };
    const Case cases[] = {{"link to an existing file", true}, {"dangling link", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(dir.Ok());
        ASSERT_EQ(mkdir((dir / "dump").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
        const std::string target = dir / "elsewhere/precious";
        const std::vector<uint8_t> original = RandomBytes(40, 30);
        if (c.targetExists) {
            ASSERT_TRUE(WriteAll(target, original));
        }
        ASSERT_EQ(symlink(target.c_str(), (dir / "dump/n.dump").c_str()), 0);

        platform::HiLogCapture capture;
        Write(dir / "dump/", "n.dump", RandomBytes(8, 31));
        EXPECT_EQ(Lines(capture), (Strings{NameLogged("n.dump"), OpenFailed(dir.Resolved() + "/dump/n.dump")}));
        struct stat st {};
        ASSERT_EQ(lstat((dir / "dump/n.dump").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        if (c.targetExists) {
            EXPECT_TRUE(SameElements(ReadAll(target), original));
        } else {
            EXPECT_FALSE(Exists(target)) << "the link's target was created";
        }
    }
}

TEST(WriteToFileTest, NameWithADirectoryPartIsRefused)
{
    const char* const names[] = {"sub/n.dump", "../n.dump", "sub/../n.dump", ""};
    for (const char* name : names) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        TempDir outer;
        ASSERT_TRUE(outer.Ok());
        ASSERT_EQ(mkdir((outer / "dump").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((outer / "dump/sub").c_str(), 0700), 0);
        platform::HiLogCapture capture;
        Write(outer / "dump/", name, RandomBytes(8, 40));
        EXPECT_EQ(Lines(capture),
            (Strings{NameLogged(name), OpenFailed(outer.Resolved() + "/dump/" + name)}));
        EXPECT_EQ(Entries(outer.Path()), Strings{"dump"});
        EXPECT_EQ(Entries(outer / "dump"), Strings{"sub"});
        EXPECT_EQ(Entries(outer / "dump/sub"), Strings{});
    }
}

TEST(WriteToFileTest, ExistingFileIsTruncatedAndReplaced)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(WriteAll(dir / "n.dump", RandomBytes(100, 50)));
    const std::vector<uint8_t> data = RandomBytes(10, 51);
    platform::HiLogCapture capture;
    Write(dir.Slash(), "n.dump", data);
    EXPECT_EQ(Lines(capture), Strings{NameLogged("n.dump")});
    EXPECT_TRUE(SameElements(ReadAll(dir / "n.dump"), data));
}

// A writer thread pouring data into a FIFO planted under the file's name.
// This side holds the read end and does not read until told to, so the
// writer stays blocked inside the write with its descriptor open.
class FifoWrite {
public:
    FifoWrite(const TempDir& dir, const std::string& name, std::vector<uint8_t> data)
        : dir_(dir.Slash()), name_(name), fifo_(dir.Resolved() + "/" + name), data_(std::move(data))
    {
    }
    ~FifoWrite()
    {
        // A writer still blocked fails its write once the read end is gone.
        (void)WaitForWriteDescriptor();
        CloseReadEnd();
        Join();
    }
    FifoWrite(const FifoWrite&) = delete;
    FifoWrite& operator=(const FifoWrite&) = delete;

    bool Start()
    {
        if (mkfifo(fifo_.c_str(), 0600) != 0) {
            return false;
        }
        // Non-blocking, so the read end opens before any writer exists; the
        // writer's own open then does not block either.
        reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0) {
            return false;
        }
        writer_ = std::thread([this] {
            // A write after the read end closed fails with EPIPE instead of
            // stopping the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            (void)pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            CommonUtil::WriteToFile(dir_, name_, data_.data(), data_.size());
            done_ = true;
        });
        return true;
    }

    // The writer's descriptor on the FIFO, or -1 once the writer returned
    // without one.
    int WaitForWriteDescriptor()
    {
        while (reader_ >= 0 && !done_) {
            const int fd = FindWriteDescriptor();
            if (fd >= 0) {
                return fd;
            }
            std::this_thread::yield();
        }
        return -1;
    }

    std::vector<uint8_t> DrainAll()
    {
        std::vector<uint8_t> got;
        if (reader_ < 0 || fcntl(reader_, F_SETFL, 0) != 0) {
            return got;
        }
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = read(reader_, chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    void CloseReadEnd()
    {
        if (reader_ >= 0) {
            (void)close(reader_);
            reader_ = -1;
        }
    }

    void Join()
    {
        if (writer_.joinable()) {
            writer_.join();
        }
    }

private:
    int FindWriteDescriptor() const
    {
        DIR* fds = opendir("/proc/self/fd");
        if (fds == nullptr) {
            return -1;
        }
        int found = -1;
        for (dirent* entry = readdir(fds); entry != nullptr && found < 0; entry = readdir(fds)) {
            char* end = nullptr;
            const long fd = strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd == reader_ || fd == dirfd(fds)) {
                continue;
            }
            char target[PATH_MAX] = {0};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0 || fifo_ != std::string(target, static_cast<size_t>(n))) {
                continue;
            }
            const int flags = fcntl(static_cast<int>(fd), F_GETFL);
            if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) {
                found = static_cast<int>(fd);
            }
        }
        (void)closedir(fds);
        return found;
    }

    std::string dir_;
    std::string name_;
    std::string fifo_;
    std::vector<uint8_t> data_;
    int reader_ = -1;
    std::atomic<bool> done_{false};
    std::thread writer_;
};

// Far more than a pipe holds, so the writer blocks until this side reads.
constexpr size_t FIFO_PAYLOAD = 4U << 20;

TEST(WriteToFileTest, TheFileDescriptorIsClosedOnExec)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::vector<uint8_t> data = RandomBytes(FIFO_PAYLOAD, 60);
    platform::HiLogCapture capture;
    FifoWrite fifo(dir, "pipe.dump", data);
    ASSERT_TRUE(fifo.Start());
    const int fd = fifo.WaitForWriteDescriptor();
    ASSERT_GE(fd, 0) << "the writer never held the file open" << tarvo_test::DumpRecords(capture.Take());
    const int flags = fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "a child started meanwhile would inherit the dump file";
    EXPECT_TRUE(SameElements(fifo.DrainAll(), data));
    fifo.Join();
    EXPECT_EQ(Lines(capture), Strings{NameLogged("pipe.dump")});
}

TEST(WriteToFileTest, ShortWriteIsLogged)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    platform::HiLogCapture capture;
    FifoWrite fifo(dir, "pipe.dump", RandomBytes(FIFO_PAYLOAD, 70));
    ASSERT_TRUE(fifo.Start());
    ASSERT_GE(fifo.WaitForWriteDescriptor(), 0) << tarvo_test::DumpRecords(capture.Take());
    fifo.CloseReadEnd();
    fifo.Join();
    EXPECT_EQ(Lines(capture), (Strings{NameLogged("pipe.dump"), ErrorLogged("write op output file failed !!!")}));
}

} // namespace
