// The persistent program cache on the fake driver: every refusal falls back to
// a source build with one warning and leaves no half-written file; with no
// cache setting the driver sees exactly the calls it always saw.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_program_cache.h"
#include "cls/tarvo/opencl/opencl_program_entry.h"
#include "fake_cl_control.h"
#include "tests/cls/tarvo/opencl/fake_driver_test_util.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"
#include "tests/cls/tarvo/opencl/program_cache_test_util.h"
#include "tests/cls/tarvo/util/util_test_support.h"

// Drives the program cache directly, without the kernel manager, against a fake OpenCL driver and
// real files in temporary directories. A typical test points a cache at a directory, stores a
// built program, then damages the entry, changes the key or alters the directory, and checks what
// a later load or store returns, logs and leaves behind. The expected byte offsets and messages
// are worked out here, apart from the cache's own code, so a change to the entry layout or to a
// warning's wording must be repeated here. The fake driver's switches and the environment are
// shared by the whole process, so tests put them back after use.
extern char** environ;

namespace {

using tarvo::OpenclContextMngr;
using tarvo::OpenclKernelMngr;
using tarvo::OpenclProgramCache;
using tarvo::ProgramKey;
using util_test::TempDir;

// The cache's source file as log records name it; expected records match on it together with the
// function name and the quoted text.
constexpr const char* CACHE = "opencl_program_cache.cpp";
constexpr const char* PROGRAM = "buffer2image";
constexpr int INFO = 4;

// Registered during static initialisation because GoogleTest needs its environments before
// RUN_ALL_TESTS. GoogleTest owns the object and deletes it; the pointer exists only to make the
// call happen.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new cltest::FakeDriverEnvironment);

using cltest::BuiltProgram;

std::string Text(const std::string& program)
{
    return cltest::ProgramText(program);
}

// "/a/b/entry" gives "/a/b". A path with no slash comes back whole, since substr then receives
// npos as its length.
std::string DirectoryOf(const std::string& path)
{
    return path.substr(0, path.find_last_of('/'));
}

// Names come in readdir order, unsorted. A directory that cannot be opened gives an empty list,
// just as an empty one does.
std::vector<std::string> Listing(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(directory.c_str())) {
        for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

// Creates the file or cuts an existing one to nothing first; an empty vector therefore leaves a
// file of zero bytes. A failed ASSERT returns from this helper only, and the caller carries on.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(fclose(file), 0);
}

// A cache in its own directory, with the setting pointing at it while it decides.
class CacheInDirectory {
public:
    // The cache reads the setting when Enabled() is called, so that call has to come between
    // setenv and unsetenv. Clearing the variable afterwards keeps the directory from reaching
    // other caches in this process, while this one goes on using it.
    explicit CacheInDirectory(const std::string& directory) : directory_(directory)
    {
        setenv(tarvo::PROGRAM_CACHE_DIR_ENV, directory.c_str(), 1);
        enabled_ = cache_.Enabled();
        unsetenv(tarvo::PROGRAM_CACHE_DIR_ENV);
    }
    bool Enabled() const { return enabled_; }
    OpenclProgramCache& Get() { return cache_; }
    // Null build options become an empty string in the key.
    ProgramKey Key() const { return cache_.Key(PROGRAM, Text(PROGRAM), nullptr); }
    // Built from the directory as the test spelt it, so it serves tests that pass a plain absolute
    // path.
    std::string EntryPath() const { return directory_ + "/" + tarvo::ProgramEntryFileName(Key()); }

private:
    std::string directory_;
    OpenclProgramCache cache_;
    bool enabled_ = false;
};

// With the reason "it is truncated" the text ends in "refused, it is truncated; building from
// source". Log records hold the message in quotes, which callers add themselves.
std::string Warning(const ProgramKey& key, const std::string& reason)
{
    return std::string("program ") + PROGRAM + ": cache entry " + tarvo::ProgramEntryFileName(key) + " refused, " +
           reason + "; building from source";
}

// Where the binary starts in an entry for `key`: after the key's bytes and the two u64s.
size_t BinaryStart(const ProgramKey& key)
{
    // The fixed part is 28 bytes: 8 that identify the format, 4 of format version, then after the
    // strings 8 of binary length and 8 of checksum.
    size_t size = 8 + 4 + 8 + 8;
    for (const std::string* s : {&key.platformName, &key.platformVersion, &key.deviceName, &key.deviceVersion,
             &key.driverVersion, &key.programName, &key.programText, &key.buildOptions}) {
        // Each string carries a 4-byte length before its bytes. If all eight were 10 bytes long,
        // the binary would start at 28 + 8 * 14 = 140.
        size += 4 + s->size();
    }
    return size;
}

// Both readers are called directly, so the one a Linux build does not choose is covered as well.
// On the host a device parameter is played by an environment variable with the SYSPARAM_ prefix.
TEST(ProgramCacheSetting, EnvironmentOnLinuxParametersOnDevices)
{
    unsetenv(tarvo::PROGRAM_CACHE_DIR_ENV);
    unsetenv("SYSPARAM_persist_tarvo_program_cache_dir");
    EXPECT_EQ(tarvo::ReadProgramCacheDirFromEnvironment(), "");
    EXPECT_EQ(tarvo::ReadProgramCacheDirFromParameters(), "");
    // The two sources get different values, so the last check can tell which one the setting was
    // read from.
    setenv(tarvo::PROGRAM_CACHE_DIR_ENV, "/env/dir", 1);
    setenv("SYSPARAM_persist_tarvo_program_cache_dir", "/param/dir", 1);
    EXPECT_EQ(tarvo::ReadProgramCacheDirFromEnvironment(), "/env/dir");
    EXPECT_EQ(tarvo::ReadProgramCacheDirFromParameters(), "/param/dir");
    EXPECT_EQ(tarvo::ReadProgramCacheSetting(), "/env/dir") << "a Linux build reads the environment";
    unsetenv(tarvo::PROGRAM_CACHE_DIR_ENV);
    unsetenv("SYSPARAM_persist_tarvo_program_cache_dir");
}

TEST(ProgramCache, MissStoreHitAndTheEntryHoldsTheKey)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    // Neither "made" nor its children exist yet, so enabling the cache has to create each level of
    // the path.
    const std::string directory = dir / "made/on/demand";
    // Starts before the cache is constructed, because the "program cache in" message is logged
    // while the constructor runs.
    platform::HiLogCapture capture;
    CacheInDirectory cache(directory);
    ASSERT_TRUE(cache.Enabled()) << cltest::Dump(capture.Take());
    struct stat status = {};
    ASSERT_EQ(stat(directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U) << "created private";

    cl_program program = nullptr;
    uint64_t checksum = 0;
    // A miss is an ordinary FAILURE logged at info level, unlike a refused entry, which is a
    // warning.
    EXPECT_EQ(cache.Get().Load(cache.Key(), nullptr, program, checksum), vexa::FAILURE);
    cl_program built = BuiltProgram(PROGRAM);
    uint64_t stored = 0;
    ASSERT_TRUE(cache.Get().Store(cache.Key(), built, stored));
    // False here means that nothing new was written, not that something went wrong: the record
    // count below shows that no warning came with it.
    EXPECT_FALSE(cache.Get().Store(cache.Key(), built, stored)) << "the same binary is not written twice";
    auto records = capture.Take();
    EXPECT_TRUE(cltest::LoggedOnce(records, {INFO, "TARVO", CACHE, "Enabled", "\"program cache in " + directory + "\""}));
    EXPECT_TRUE(cltest::LoggedOnce(records, {INFO, "TARVO", CACHE, "Load",
        "\"program buffer2image: no cache entry " + tarvo::ProgramEntryFileName(cache.Key()) +
            ", building from source\""}));
    // One record from enabling and one from the miss. Neither the successful Store nor the
    // repeated one logs a line of its own.
    EXPECT_EQ(records.size(), 2U) << cltest::Dump(records);

    // The file is decoded by hand before any Load, so a mistake that Store and Load shared would
    // not hide itself.
    const std::vector<uint8_t> entry = util_test::ReadAll(cache.EntryPath());
    const uint8_t* binary = nullptr;
    size_t length = 0;
    ASSERT_EQ(tarvo::DecodeProgramEntry(entry.data(), entry.size(), cache.Key(), binary, length),
        tarvo::ProgramEntryProblem::NONE);
    // The fake driver's binaries contain the program's source text, which makes it possible to see
    // whose binary was stored. The length is passed explicitly because a binary need not end in a
    // zero byte.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(binary), length).find(Text(PROGRAM)), std::string::npos);
    ASSERT_EQ(stat(cache.EntryPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    EXPECT_EQ(Listing(directory).size(), 1U) << "no temporary file left";

    // Call counts add up over the process, so the check compares against a starting value rather
    // than with 1.
    const unsigned fromBinary = FakeClCallCount("clCreateProgramWithBinary");
    ASSERT_EQ(cache.Get().Load(cache.Key(), nullptr, program, checksum), vexa::SUCCESS);
    EXPECT_EQ(checksum, stored);
    EXPECT_EQ(FakeClCallCount("clCreateProgramWithBinary"), fromBinary + 1);
    cl_int err = CL_SUCCESS;
    // OpenCL refuses to create a kernel from a program that has not been built, so success shows
    // that Load also built the program it made from the binary.
    cl_kernel kernel = clCreateKernel(program, "NCHWBufferToImage", &err);
    EXPECT_EQ(err, CL_SUCCESS) << "the loaded program is built";
    EXPECT_TRUE(cltest::LoggedOnce(capture.Take(),
        {INFO, "TARVO", CACHE, "Load", "\"program buffer2image: loaded from the program cache\""}));
    EXPECT_EQ(clReleaseKernel(kernel), CL_SUCCESS);
}

// A valid entry, spoilt one way per case; every load refuses it with one
// warning naming why, and frees whatever it made.
TEST(ProgramCache, EveryBadEntryIsRefusedWithItsReason)
{
    // One way to make a good entry unusable. The callback gets the entry's path and a copy of its
    // bytes; it may replace the file, or leave it alone and switch the fake driver to failing.
    struct Case {
        const char* what;
        std::function<void(const std::string& path, std::vector<uint8_t>& entry)> spoil;
        std::string reason;
    };
    // Removes the old entry first, so the changed bytes go into a new file instead of the one
    // Store wrote.
    const auto rewrite = [](const std::string& path, const std::vector<uint8_t>& bytes) {
        (void)unlink(path.c_str());
        WriteBytes(path, bytes);
    };
    // Every cache below lives on the same device: one key for all.
    TempDir keyDir;
    ASSERT_TRUE(keyDir.Ok());
    const ProgramKey key = CacheInDirectory(keyDir.Path()).Key();
    // The cases use this offset to hit a chosen field: from 16 to 9 bytes before it lies the
    // binary's length, and in the last 8 its checksum.
    const size_t binaryStart = BinaryStart(key);
    const Case cases[] = {
        {"truncated", [&](const std::string& p, std::vector<uint8_t>& e) {
             // The header still promises the full length, so one missing byte at the end is
             // enough.
             e.resize(e.size() - 1);
             rewrite(p, e);
         }, "it is truncated"},
        {"empty", [&](const std::string& p, std::vector<uint8_t>& e) {
             e.clear();
             rewrite(p, e);
         }, "it is truncated"},
        {"flipped binary byte", [&](const std::string& p, std::vector<uint8_t>& e) {
             // Changes the binary but not the stored checksum; the wrong checksum case below does
             // the reverse and must give the same reason.
             e[binaryStart + 3] ^= 0x20;
             rewrite(p, e);
         }, "its binary does not match its checksum"},
        {"flipped key byte (program text)", [&](const std::string& p, std::vector<uint8_t>& e) {
             // Going back from the binary, 16 bytes of length and checksum and the 4-byte length
             // of the empty build options come first. The program text therefore ends 20 bytes
             // before the binary, and 40 back is the 20th byte from its end.
             e[binaryStart - 40] ^= 0x01;
             rewrite(p, e);
         }, "it was built for another platform, device, driver, program text or build options"},
        {"wrong checksum", [&](const std::string& p, std::vector<uint8_t>& e) {
             e[binaryStart - 1] ^= 0x80;
             rewrite(p, e);
         }, "its binary does not match its checksum"},
        {"wrong key: another driver version", [&](const std::string& p, std::vector<uint8_t>& e) {
             ProgramKey other = key;
             other.driverVersion = "fake driver 2.0";
             ASSERT_TRUE(tarvo::EncodeProgramEntry(other, e.data() + binaryStart, e.size() - binaryStart, e));
             rewrite(p, e);
         }, "it was built for another platform, device, driver, program text or build options"},
        {"another format version", [&](const std::string& p, std::vector<uint8_t>& e) {
             // The version follows the 8 identifying bytes, so it begins at offset 8.
             e[8] = 2;
             rewrite(p, e);
         }, "it has another format version"},
        {"not an entry", [&](const std::string& p, std::vector<uint8_t>& e) {
             e[0] = 'X';
             rewrite(p, e);
         }, "it is not a program cache entry"},
        {"bytes after the binary", [&](const std::string& p, std::vector<uint8_t>& e) {
             e.push_back(0);
             rewrite(p, e);
         }, "its binary length does not match its size"},
        {"symbolic link", [&](const std::string& p, std::vector<uint8_t>& e) {
             const std::string real = p + ".real";
             // The link's target is a perfectly valid entry, so the link itself is the only ground
             // for refusal.
             WriteBytes(real, e);
             (void)unlink(p.c_str());
             ASSERT_EQ(symlink(real.c_str(), p.c_str()), 0);
         }, "it is a symbolic link"},
        {"FIFO", [&](const std::string& p, std::vector<uint8_t>&) {
             (void)unlink(p.c_str());
             // Nobody opens the other end. An ordinary blocking open for reading would wait for a
             // writer forever, so this case also shows that Load returns.
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         }, "it is not a regular file"},
        {"directory", [&](const std::string& p, std::vector<uint8_t>&) {
             (void)unlink(p.c_str());
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         }, "it is not a regular file"},
        {"oversized", [&](const std::string& p, std::vector<uint8_t>&) {
             // Grows the file to one byte past the limit without writing data; on most file
             // systems the added part is a hole that takes no disk space.
             ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(tarvo::PROGRAM_ENTRY_MAX_BYTES) + 1), 0);
         }, "it is larger than the limit of 64 MiB"},
        {"driver refuses the binary", [&](const std::string&, std::vector<uint8_t>&) { FakeClSetBinariesRefused(1); },
            "the driver refused the binary (CL_INVALID_BINARY)"},
        {"binary does not build", [&](const std::string&, std::vector<uint8_t>&) {
             FakeClSetBuildFailure(1, "no such device");
         }, "the binary did not build (CL_BUILD_PROGRAM_FAILURE)"},
        {"another program's binary, key and checksum valid", [&](const std::string& p, std::vector<uint8_t>&) {
             // A second cache on the same directory stores over the good entry under the same key.
             // Key and checksum both hold, so only asking the program for its kernel can expose
             // the swap.
             CacheInDirectory forger(DirectoryOf(p));
             uint64_t stored = 0;
             ASSERT_TRUE(forger.Get().Store(key, BuiltProgram("image2buffer"), stored));
             // The binary builds, so its program was a built one when it is dropped.
             ++cltest::PendingExitExpectations().releasedBuiltPrograms;
         }, "its binary gives no kernel NCHWBufferToImage (CL_INVALID_KERNEL_NAME)"},
    };
    // Each case starts with a new directory and a valid entry, so no damage carries over to the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(dir.Ok());
        CacheInDirectory cache(dir.Path());
        ASSERT_TRUE(cache.Enabled());
        uint64_t checksum = 0;
        ASSERT_TRUE(cache.Get().Store(cache.Key(), BuiltProgram(PROGRAM), checksum));
        std::vector<uint8_t> entry = util_test::ReadAll(cache.EntryPath());
        ASSERT_GT(entry.size(), binaryStart);
        c.spoil(cache.EntryPath(), entry);

        // Read after the spoiling, because the forging case builds a program of its own that must
        // not count against Load.
        const unsigned liveBefore = FakeClLive("program");
        // Starts after Store and the spoiling, so that the records below come from Load alone.
        platform::HiLogCapture capture;
        cl_program program = reinterpret_cast<cl_program>(&capture);
        // The last argument lists kernels that the binary must provide. Without it a binary that
        // builds but belongs to another program could not be told apart.
        EXPECT_EQ(cache.Get().Load(cache.Key(), nullptr, program, checksum, {"NCHWBufferToImage"}), vexa::FAILURE);
        // Both switches go back whichever case ran; left on, they would spoil the build or the
        // load of the next case.
        FakeClSetBinariesRefused(0);
        FakeClSetBuildFailure(0, nullptr);
        const auto records = capture.Take();
        EXPECT_TRUE(cltest::LoggedOnce(records, {cltest::WARN, "TARVO", CACHE, "Load", "\"" + Warning(key, c.reason) + "\""}));
        EXPECT_EQ(records.size(), 1U) << cltest::Dump(records);
        EXPECT_EQ(FakeClLive("program"), liveBefore) << "a refused binary's program is released";
        EXPECT_EQ(FakeClLiveUnbuiltPrograms(), 0U);
    }
}

// Every field of the key, changed by one byte or cut or grown by one: the
// entry is for another key, and its file has another name.
TEST(ProgramCache, EveryKeyFieldDecidesTheEntryAndItsName)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    CacheInDirectory cache(dir.Path());
    ASSERT_TRUE(cache.Enabled());
    // Non-empty options are needed here: the changes below index into each field and remove its
    // last character, which an empty string does not allow.
    const ProgramKey key = cache.Get().Key(PROGRAM, Text(PROGRAM), "-DTARVO_HALF_FALLBACK");
    EXPECT_EQ(key.buildOptions, "-DTARVO_HALF_FALLBACK");
    EXPECT_EQ(key.deviceVersion, "OpenCL 1.2 fake");
    EXPECT_EQ(cache.Get().Key(PROGRAM, Text(PROGRAM), nullptr).buildOptions, "");
    // Encoding and decoding never reach the driver in this test, so four arbitrary bytes can stand
    // for a binary.
    const std::vector<uint8_t> binary = {1, 2, 3, 4};
    std::vector<uint8_t> entry;
    ASSERT_TRUE(tarvo::EncodeProgramEntry(key, binary.data(), binary.size(), entry));
    struct Field {
        const char* name;
        // A pointer to member lets one loop reach each string of the key.
        std::string ProgramKey::*member;
    };
    const Field fields[] = {
        {"platform name", &ProgramKey::platformName}, {"platform version", &ProgramKey::platformVersion},
        {"device name", &ProgramKey::deviceName}, {"device version", &ProgramKey::deviceVersion},
        {"driver version", &ProgramKey::driverVersion}, {"program name", &ProgramKey::programName},
        {"program text", &ProgramKey::programText}, {"build options", &ProgramKey::buildOptions},
    };
    struct Change {
        const char* name;
        void (*apply)(std::string&);
    };
    // For "OpenCL 1.2 fake", 15 characters long, the first change flips the low bit of character 7
    // and gives "OpenCL 0.2 fake"; the others give "OpenCL 1.2 fakex" and "OpenCL 1.2 fak". The
    // last two catch a comparison that stops at the shorter string.
    const Change changes[] = {
        {"one byte changed", [](std::string& v) { v[v.size() / 2] ^= 0x01; }},
        {"the stored one a prefix of it", [](std::string& v) { v += 'x'; }},
        {"it a prefix of the stored one", [](std::string& v) { v.pop_back(); }},
    };
    for (const Field& field : fields) {
        ASSERT_FALSE((key.*field.member).empty()) << field.name;
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(field.name) + ", " + change.name);
            // A fresh copy each time, so a mismatch comes from one change in one field.
            ProgramKey other = key;
            change.apply(other.*field.member);
            EXPECT_NE(tarvo::ProgramEntryFileName(other), tarvo::ProgramEntryFileName(key));
            const uint8_t* found = nullptr;
            size_t length = 0;
            // The entry is decoded against the altered key directly. Even if two keys shared a
            // file name, the entry's own copy of the key would still turn the wrong one away.
            EXPECT_EQ(tarvo::DecodeProgramEntry(entry.data(), entry.size(), other, found, length),
                tarvo::ProgramEntryProblem::KEY_MISMATCH);
        }
    }
    // The counterpart to the mismatches: without it, a decoder that refused everything would pass
    // the loop above.
    const uint8_t* found = nullptr;
    size_t length = 0;
    EXPECT_EQ(tarvo::DecodeProgramEntry(entry.data(), entry.size(), key, found, length),
        tarvo::ProgramEntryProblem::NONE) << "the key itself matches";
}

// An entry stored for one set of build options, or on a device or driver of
// another version, is not loaded for the other.
TEST(ProgramCache, AnotherOptionSetDeviceOrDriverVersionMissesTheEntry)
{
    // The options apply to the second cache only. A null change leaves the driver as it is, so
    // just the options differ.
    struct Case {
        const char* what;
        const char* options;
        void (*change)(const char*);
        const char* value;
    };
    const Case cases[] = {
        {"build options", "-DTARVO_HALF_FALLBACK", nullptr, nullptr},
        {"device version", nullptr, FakeClSetDeviceVersion, "OpenCL 1.2 fake, revised"},
        {"driver version", nullptr, FakeClSetDriverVersion, "fake driver 1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(dir.Ok());
        CacheInDirectory first(dir.Path());
        ASSERT_TRUE(first.Enabled());
        uint64_t checksum = 0;
        // Stored with no build options and the driver's usual versions.
        ASSERT_TRUE(first.Get().Store(first.Key(), BuiltProgram(PROGRAM), checksum));
        if (c.change != nullptr) {
            c.change(c.value);
        }
        // Created after the change, so its key is made from the new version strings. It shares the
        // directory, where the first cache's entry still lies.
        CacheInDirectory second(dir.Path());
        ASSERT_TRUE(second.Enabled());
        const ProgramKey key = second.Get().Key(PROGRAM, Text(PROGRAM), c.options);
        cl_program program = nullptr;
        uint64_t loaded = 0;
        EXPECT_EQ(second.Get().Load(key, c.options, program, loaded), vexa::FAILURE);
        EXPECT_EQ(program, nullptr);
        // Both versions are restored even if only one was changed; the next case and later tests
        // expect these values.
        FakeClSetDeviceVersion("OpenCL 1.2 fake");
        FakeClSetDriverVersion("fake driver 1.0");
    }
}

// Directories that are not safe to keep binaries in: the cache stays off.
TEST(ProgramCache, UnsafeDirectoriesTurnTheCacheOff)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string real = dir / "real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 0700), 0);
    // The mode is set by chmod because mkdir's is cut by the umask: with a umask of 022, asking
    // for 0777 would give 0755, which others cannot write to.
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "group").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir / "group").c_str(), 0770), 0);
    ASSERT_EQ(mkdir((dir / "theirs").c_str(), 0700), 0);
    // Somebody else's: as root a directory handed to nobody, otherwise the root directory.
    const std::string theirs = geteuid() == 0 ? dir / "theirs" : std::string("/");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    }
    WriteBytes(dir / "file", {1});
    struct Case {
        std::string directory;
        std::string message;
    };
    ASSERT_EQ(mkdir((dir / "x").c_str(), 0700), 0);
    // One byte for the slash and PATH_MAX letters. Where PATH_MAX is 4096 the name has 4097 bytes
    // and the message gives 4095 as the limit, since PATH_MAX counts the terminating zero.
    const std::string tooLong = "/" + std::string(PATH_MAX, 'a');
    // The messages show the name tidied up: "link//./" and "x/../link" both appear as "link". This
    // matters because a trailing slash or "/." makes the system follow the link, and a check of
    // the last component would then see the real directory.
    std::vector<Case> cases = {
        {dir / "link", "program cache off: " + (dir / "link") + " is a symbolic link"},
        // The same directory however the name is spelt.
        {dir / "link/", "program cache off: " + (dir / "link") + " is a symbolic link"},
        {dir / "link/.", "program cache off: " + (dir / "link") + " is a symbolic link"},
        {dir / "link//./", "program cache off: " + (dir / "link") + " is a symbolic link"},
        {dir / "x/../link", "program cache off: " + (dir / "link") + " is a symbolic link"},
        {dir / "shared/", "program cache off: " + (dir / "shared") + " is writable by others"},
        {dir / "file/sub", "program cache off: cannot open the directory " + (dir / "file/sub") +
                               " (Not a directory)"},
        {tooLong, "program cache off: the directory's name is " + std::to_string(tooLong.size()) +
                      " bytes long, the limit is " + std::to_string(PATH_MAX - 1)},
        {dir / "shared", "program cache off: " + (dir / "shared") + " is writable by others"},
        {dir / "group", "program cache off: " + (dir / "group") + " is writable by others"},
        {theirs, "program cache off: " + theirs + " is not owned by this user"},
        {"relative/dir", "program cache off: relative/dir is not an absolute path"},
        {dir / "file", "program cache off: cannot open the directory " + (dir / "file") + " (Not a directory)"},
    };
    if (geteuid() != 0) {
        // Root creates directories under any mode.
        ASSERT_EQ(mkdir((dir / "closed").c_str(), 0500), 0);
        cases.push_back({dir / "closed/sub", "program cache off: cannot create the directory " +
                                                 (dir / "closed/sub") + " (Permission denied)"});
        // Creation already fails at "closed/sub", yet the message names the whole directory that
        // was asked for.
        cases.push_back({dir / "closed/sub/deeper", "program cache off: cannot create the directory " +
                                                        (dir / "closed/sub/deeper") + " (Permission denied)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        platform::HiLogCapture capture;
        CacheInDirectory cache(c.directory);
        EXPECT_FALSE(cache.Enabled());
        const auto records = capture.Take();
        EXPECT_TRUE(cltest::LoggedOnce(records, {cltest::WARN, "TARVO", CACHE, "Open", "\"" + c.message + "\""}));
        // A second record would mean that the cache went on after refusing the directory, or
        // warned twice.
        EXPECT_EQ(records.size(), 1U) << cltest::Dump(records);
    }
    EXPECT_TRUE(Listing(real).empty()) << "nothing written through the link";
}

// A directory the user cannot write to: loads still work, a store fails with
// one warning and leaves no temporary file.
TEST(ProgramCache, UnwritableDirectoryStoresNothing)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string directory = dir / "cache";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    if (geteuid() == 0) {
        // Root writes through any mode: a read-only bind mount, in a mount namespace of our own.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        // Mounts are often shared between namespaces, and a new namespace inherits that; without
        // this step the bind mount would spread back to the original one.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        // A second call is needed because Linux ignores the read-only flag when a bind mount is
        // first made; only a remount applies it.
        ASSERT_EQ(mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << strerror(errno);
    } else {
        ASSERT_EQ(chmod(directory.c_str(), 0500), 0);
    }
    CacheInDirectory cache(directory);
    // Being unable to write does not turn the cache off, since existing entries can still be read.
    ASSERT_TRUE(cache.Enabled());
    platform::HiLogCapture capture;
    uint64_t checksum = 0;
    EXPECT_FALSE(cache.Get().Store(cache.Key(), BuiltProgram(PROGRAM), checksum));
    const auto records = capture.Take();
    // An ASSERT, because the lines below read the first record.
    ASSERT_EQ(records.size(), 1U) << cltest::Dump(records);
    EXPECT_EQ(records[0].level, cltest::WARN);
    // Only the start is compared: what follows depends on how creation failed, and a read-only
    // mount gives another error than a missing write permission.
    EXPECT_NE(records[0].text.find("program buffer2image: not stored in the program cache, cannot create " + directory),
        std::string::npos) << records[0].text;
    EXPECT_TRUE(Listing(directory).empty());
    if (geteuid() == 0) {
        EXPECT_EQ(umount2(directory.c_str(), MNT_DETACH), 0) << strerror(errno); // the cache still holds it open
    } else {
        EXPECT_EQ(chmod(directory.c_str(), 0700), 0);
    }
}

} // namespace
