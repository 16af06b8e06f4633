// The dump's file writer and its string replacement, on private scratch
// directories: what lands on disk, what is refused, what is logged.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/util/common_util.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/returns_in_time.h"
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

// Drives CommonUtil::ReplaceAll through a table of strings and CommonUtil::WriteToFile against
// real directories. A writer test typically prepares a fresh TempDir, starts a HiLogCapture, calls
// Write, and then compares the captured lines, the bytes read back and the directory listings with
// what it expects. The capture has to exist before Write runs, because the log is compared as one
// complete list. SpecialFile and FileSizeLimit set up the states in which opening or writing
// fails, and the signal handler hands its finding back to the last test through two globals.
std::string NameLogged(const std::string& name)
{
    return "I TARVO common_util.cpp WriteToFile::\"Dump file name:" + name + "\"";
}

// The text must match to the last character, trailing blanks included: "realpath failed !!! " ends
// in a space, while "write op output file failed !!!" does not.
std::string ErrorLogged(const std::string& text)
{
    return "E TARVO common_util.cpp WriteToFile::\"" + text + "\"";
}

// The message carries the directory after resolution, so callers build the path from Resolved()
// and not from the form they passed to Write.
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
    // The last two rows tell the search order apart. "aaaa" becomes "baa" and then "bb", as pairs
    // are consumed from the left. "aab" becomes "ab" after one replacement, and the restarted
    // search turns that into "b"; a search that went on behind the replacement would stop at "ab".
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
    // Size 0 shows that an empty dump still creates a file. 4099 is neither a multiple of 8 nor of
    // 4096, so a writer that rounds to words or pages would leave the wrong length.
    const Case cases[] = {{0, 1}, {1, 2}, {8, 3}, {4099, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        TempDir dir;
        ASSERT_TRUE(dir.Ok());
        const std::vector<uint8_t> data = RandomBytes(c.size, c.seed);
        platform::HiLogCapture capture;
        Write(dir.Slash(), "out_1_0.dump", data);
        // Comparing the whole list also rules out any further line, such as an error or one that
        // gives away the directory.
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
    // Each form leads to the same directory, real. The directory sub has to exist for
    // "sub/../real/" to resolve, and alias points to a sibling, so its parent is again the
    // temporary directory.
    const char* const forms[] = {"real/", "real/./", "sub/../real/", "alias/", "alias/../real/"};
    uint32_t seed = 10;
    for (const char* form : forms) {
        SCOPED_TRACE(std::string("directory ") + form);
        // The file of the previous round is still there, so each round needs fresh bytes; with
        // equal data a write that did nothing would pass.
        const std::vector<uint8_t> data = RandomBytes(24, ++seed);
        platform::HiLogCapture capture;
        Write(dir / form, "n.dump", data);
        EXPECT_EQ(Lines(capture), Strings{NameLogged("n.dump")});
        EXPECT_TRUE(SameElements(ReadAll(dir / "real/n.dump"), data));
        // A file that landed beside real, or in sub, would show up in one of these listings.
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
    // The name is logged before the directory is resolved, so this failure yields two lines, in
    // this order.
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
        // This directory exists in both cases, so a writer that followed the dangling link could
        // really create the target, and the check at the end would notice.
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
        // lstat looks at the link itself. stat would follow it, failing for the dangling link and
        // reporting a regular file for the other.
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
    // The directory sub exists, so a missing directory cannot be the reason for a refusal.
    // "../n.dump" would land in outer and "sub/../n.dump" back in dump itself, yet both are
    // refused for their form. The empty name leaves a path that ends in the slash.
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
    // The old file is longer than the new data on purpose: without truncation, 90 of its 100 bytes
    // would remain behind the 10 new ones.
    ASSERT_TRUE(WriteAll(dir / "n.dump", RandomBytes(100, 50)));
    const std::vector<uint8_t> data = RandomBytes(10, 51);
    platform::HiLogCapture capture;
    Write(dir.Slash(), "n.dump", data);
    EXPECT_EQ(Lines(capture), Strings{NameLogged("n.dump")});
    EXPECT_TRUE(SameElements(ReadAll(dir / "n.dump"), data));
}

// What a FIFO, directory or socket under the file's name does to the writer.
// The writer runs on a thread of its own; one still inside after the deadline
// is released by opening the FIFO's read end, and counted as blocked.
class SpecialFile {
public:
    enum class Kind { FIFO, FIFO_WITH_READER, DIRECTORY, SOCKET };

    SpecialFile(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
    // Closes only the descriptors; the entry in the file system stays behind for the directory's
    // owner to remove.
    ~SpecialFile()
    {
        if (reader_ >= 0) {
            (void)close(reader_);
        }
        if (socket_ >= 0) {
            (void)close(socket_);
        }
    }
    // The object owns its descriptors, so a copy would close them a second time.
    SpecialFile(const SpecialFile&) = delete;
    SpecialFile& operator=(const SpecialFile&) = delete;

    // Creates the entry and keeps any descriptor it needs in reader_ or socket_. On failure it
    // returns false, and a descriptor opened up to then is still closed by the destructor.
    bool Make()
    {
        switch (kind_) {
            case Kind::FIFO:
                return mkfifo(path_.c_str(), 0600) == 0;
            case Kind::FIFO_WITH_READER:
                // Non-blocking, so the read end opens before any writer exists.
                return mkfifo(path_.c_str(), 0600) == 0 &&
                    (reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
            case Kind::DIRECTORY:
                return mkdir(path_.c_str(), 0700) == 0;
            case Kind::SOCKET: {
                sockaddr_un address {};
                address.sun_family = AF_UNIX;
                // Refusing an equal length keeps one byte for the terminating zero, which the
                // zero-initialised address already holds. With the 108 bytes of Linux, a path of
                // 107 characters fits and one of 108 is refused.
                if (path_.size() >= sizeof(address.sun_path)) {
                    return false;
                }
                std::copy(path_.begin(), path_.end(), address.sun_path);
                socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // bind alone creates the socket's entry in the directory; nothing has to listen on
                // it.
                return socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            }
        }
        return false;
    }

    // True when the writer returned by itself before the deadline; one still
    // waiting for a reader is given one.
    bool WriteReturns(const std::function<void()>& writeToFile)
    {
        return tarvo_test::ReturnsInTime(
            std::chrono::seconds(10),
            [&writeToFile] {
                // A write into a FIFO whose reader went away fails instead of
                // stopping the process.
                sigset_t pipe;
                sigemptyset(&pipe);
                // SIGPIPE is delivered to the thread whose write caused it, so blocking it in the
                // writer's own thread is enough, and the mask of the test's thread stays as it
                // was.
                sigaddset(&pipe, SIGPIPE);
                (void)pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                writeToFile();
            },
            [this] {
                // A reader opened by Make is kept, since overwriting its descriptor would leak it.
                // Opening the read end lets an open for writing that waits for a reader go
                // through.
                if (reader_ < 0) {
                    reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                }
            });
    }

    // What reached the FIFO's read end.
    size_t BytesInFifo() const
    {
        size_t total = 0;
        uint8_t chunk[4096];
        // The read end is non-blocking, so the loop cannot hang: read gives 0 when no writer is
        // left and -1 when one is still connected but has sent nothing, and both end it. Without a
        // reader the result is 0 and nothing is read.
        for (ssize_t n; reader_ >= 0 && (n = read(reader_, chunk, sizeof(chunk))) > 0;) {
            total += static_cast<size_t>(n);
        }
        return total;
    }

    // The type is checked as well as the name, so a writer that removed the entry and put a
    // regular file in its place would make this false.
    bool StillThere() const
    {
        struct stat st {};
        if (lstat(path_.c_str(), &st) != 0) {
            return false;
        }
        switch (kind_) {
            case Kind::FIFO:
            case Kind::FIFO_WITH_READER: return S_ISFIFO(st.st_mode);
            case Kind::DIRECTORY: return S_ISDIR(st.st_mode);
            case Kind::SOCKET: return S_ISSOCK(st.st_mode);
        }
        return false;
    }

private:
    Kind kind_;
    std::string path_;
    // -1 means that no descriptor is held; the destructor, WriteReturns and BytesInFifo all test
    // for it.
    int reader_ = -1;
    int socket_ = -1;
};

TEST(WriteToFileTest, OnlyARegularFileIsWrittenAndNothingWaitsForAFifo)
{
    struct Case {
        const char* what;
        SpecialFile::Kind kind;
    };
    // The two FIFO cases fail differently in a careless writer. With nobody reading, a plain open
    // for writing waits; with a reader it succeeds at once, so only a look at the file's type can
    // refuse it. Directories and sockets cannot be opened for writing in the first place.
    const Case cases[] = {
        {"FIFO nobody reads", SpecialFile::Kind::FIFO},
        {"FIFO with a reader", SpecialFile::Kind::FIFO_WITH_READER},
        {"directory", SpecialFile::Kind::DIRECTORY},
        {"socket", SpecialFile::Kind::SOCKET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(dir.Ok());
        SpecialFile special(c.kind, dir.Resolved() + "/n.dump");
        ASSERT_TRUE(special.Make()) << strerror(errno);
        const std::vector<uint8_t> data = RandomBytes(64, 60);
        platform::HiLogCapture capture;
        EXPECT_TRUE(special.WriteReturns([&] { Write(dir.Slash(), "n.dump", data); })) << "the writer blocked";
        EXPECT_EQ(Lines(capture), (Strings{NameLogged("n.dump"), OpenFailed(dir.Resolved() + "/n.dump")}));
        EXPECT_EQ(special.BytesInFifo(), 0U);
        EXPECT_TRUE(special.StillThere());
        EXPECT_EQ(Entries(dir.Path()), Strings{"n.dump"});
    }
}

// A process file-size limit below the data's size, so a write stops with
// EFBIG part way; SIGXFSZ goes to `handler`, or is ignored.
class FileSizeLimit {
public:
    // The signal action is replaced before the limit drops, because by default SIGXFSZ ends the
    // process. The previous action and limit are saved for the destructor. Ok() tells whether
    // every step worked.
    FileSizeLimit(rlim_t bytes, void (*handler)(int))
    {
        struct sigaction action {};
        action.sa_handler = handler != nullptr ? handler : SIG_IGN;
        sigemptyset(&action.sa_mask);
        ok_ = sigaction(SIGXFSZ, &action, &oldAction_) == 0 && getrlimit(RLIMIT_FSIZE, &oldLimit_) == 0;
        struct rlimit limit = oldLimit_;
        // Only the soft limit changes. The hard limit is carried over from oldLimit_, so an
        // unprivileged process may raise the soft one again afterwards.
        limit.rlim_cur = bytes;
        ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Undoes the steps in reverse: the limit rises first, so no write can meet the low limit once
    // the old signal action is back.
    ~FileSizeLimit()
    {
        (void)setrlimit(RLIMIT_FSIZE, &oldLimit_);
        (void)sigaction(SIGXFSZ, &oldAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool Ok() const { return ok_; }

private:
    bool ok_ = false;
    struct rlimit oldLimit_ {};
    struct sigaction oldAction_ {};
};

// The tests write 3 * 4096 = 12288 bytes against this limit, so the first 4096 can reach the file
// and the remaining 8192 are refused.
constexpr rlim_t SIZE_LIMIT = 4096;

TEST(WriteToFileTest, AFailedWriteLeavesNoFile)
{
    struct Case {
        const char* what;
        size_t earlierSize; // 0: no file under the name before
    };
    // The earlier file is well below the limit, so it can be made beforehand. After the failed
    // write, neither its old content nor a partial new one may remain under the name.
    const Case cases[] = {{"new file", 0}, {"file of an earlier run", 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(dir.Ok());
        if (c.earlierSize != 0) {
            ASSERT_TRUE(WriteAll(dir / "n.dump", RandomBytes(c.earlierSize, 70)));
        }
        platform::HiLogCapture capture;
        {
            // The limit applies to the whole process, so the inner block ends it before the checks
            // run and anything else needs to write. With no handler given, SIGXFSZ is ignored and
            // the writer sees just a failed write.
            FileSizeLimit limit(SIZE_LIMIT, nullptr);
            ASSERT_TRUE(limit.Ok());
            Write(dir.Slash(), "n.dump", RandomBytes(3 * SIZE_LIMIT, 71));
        }
        EXPECT_EQ(Lines(capture), (Strings{NameLogged("n.dump"), ErrorLogged("write op output file failed !!!")}));
        EXPECT_EQ(Entries(dir.Path()), Strings{}) << "a partial dump was left";
    }
}

// Filled by the SIGXFSZ handler, which runs on the writing thread while the
// file is still open: the descriptor flags of the file named g_watched.
char g_watched[PATH_MAX];
// -1 means the file has not been seen. A successful F_GETFD gives 0 or more, so 0 stands for
// "found, without close-on-exec". The type is one that a signal handler may set.
volatile sig_atomic_t g_watchedFlags = -1;

// Finds the descriptor by comparing the targets of the links in /proc/self/fd. As a signal handler
// it may interrupt code at a point where allocating or formatting with the library is not allowed,
// so it uses stack buffers and builds the link's name by hand.
void LookAtTheWatchedDescriptor(int)
{
    // Descriptors 0 to 2 are the standard streams. The loop ends at the first match, and a later
    // SIGXFSZ finds the flags already set and does nothing.
    for (int fd = 3; fd < 1024 && g_watchedFlags < 0; ++fd) {
        char link[32] = "/proc/self/fd/";
        char digits[12];
        int n = 0;
        // The digits come out lowest first: 27 gives '7', then '2'. The loop below takes them from
        // the back, which makes "/proc/self/fd/27".
        for (int v = fd; v > 0; v /= 10) {
            digits[n++] = static_cast<char>('0' + v % 10);
        }
        size_t at = strlen(link);
        while (n > 0) {
            link[at++] = digits[--n];
        }
        link[at] = '\0';
        char target[PATH_MAX];
        // readlink does not terminate its result, so one byte is held back for the zero added
        // below. Numbers that are not open descriptors fail here and are skipped.
        const ssize_t length = readlink(link, target, sizeof(target) - 1);
        if (length <= 0) {
            continue;
        }
        target[length] = '\0';
        // The kernel reports the absolute path with links resolved, which is why g_watched is
        // filled from Resolved(). It adds " (deleted)" once a file is unlinked, so a match also
        // shows that the file still has its name while it is written.
        if (strcmp(target, g_watched) == 0) {
            g_watchedFlags = fcntl(fd, F_GETFD);
        }
    }
}

TEST(WriteToFileTest, TheFileDescriptorIsClosedOnExec)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.Resolved() + "/n.dump";
    // Strictly less, so that the terminating zero fits as well.
    ASSERT_LT(path.size(), sizeof(g_watched));
    std::copy(path.begin(), path.end() + 1, g_watched);
    // Must be reset before the limit is set: with a value left from an earlier run in the same
    // process, the handler would not search again.
    g_watchedFlags = -1;
    platform::HiLogCapture capture;
    {
        FileSizeLimit limit(SIZE_LIMIT, LookAtTheWatchedDescriptor);
        ASSERT_TRUE(limit.Ok());
        Write(dir.Slash(), "n.dump", RandomBytes(3 * SIZE_LIMIT, 80));
    }
    // This has to stop the test before the next check, because -1 has every bit set and would pass
    // it as if FD_CLOEXEC had been found.
    ASSERT_GE(g_watchedFlags, 0) << "the writer never held the file open" << tarvo_test::DumpRecords(capture.Take());
    EXPECT_NE(g_watchedFlags & FD_CLOEXEC, 0) << "a child started meanwhile would inherit the dump file";
}

} // namespace
