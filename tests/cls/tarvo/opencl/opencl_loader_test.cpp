/*
 * These tests drive the search for an OpenCL library and the small parsers around it. The fixture
 * fills a temporary directory with candidates, hands their paths to the loader, then checks which
 * index was chosen, what got loaded and what was logged. The probe function in the opened library
 * returns a number that tells the copies apart. The wrapper tests are tables of input and expected
 * result, and need no driver. One of them changes the process environment and clears its variable
 * again at the end.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"
#include "tests/cls/tarvo/returns_in_time.h"

namespace {

using ProbeFn = int (*)();

// Inserting the stream buffer copies the bytes without changing the state of the input stream, so
// in.good() reports whether the source opened. An empty source inserts nothing, which sets failbit
// on the output, and the result is false.
bool CopyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return in.good() && out.good();
}

// Candidate files in a fresh directory: copies of the two probe libraries and
// a file that exists but is no library. Every case gets its own copies, so a
// library opened by one case never hides a missing open in another.
class LoaderPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tarvo_cl_loader_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        // The entries go first because rmdir removes only an empty directory. remove() also
        // deletes the FIFO and the empty subdirectory.
        for (const std::string& file : files_) {
            remove(file.c_str());
        }
        rmdir(dir_.c_str());
    }

    // kind: "a", "b" (probe copies), "junk" (not a library), "fifo", "dir",
    // "none" (absent).
    std::string Make(const std::string& kind)
    {
        // The count of entries made so far keeps names distinct across the cases of one test:
        // {"none", "b"} gives none0.so and b0.so, then {"a", "b"} gives a1.so and b2.so.
        const std::string path = dir_ + "/" + kind + std::to_string(files_.size()) + ".so";
        if (kind == "a") {
            EXPECT_TRUE(CopyFile(PROBE_A_PATH, path));
        } else if (kind == "b") {
            EXPECT_TRUE(CopyFile(PROBE_B_PATH, path));
        } else if (kind == "junk") {
            // The temporary stream is destroyed at the end of the statement, so the text is
            // written out before the path is used.
            std::ofstream(path) << "not a shared object\n";
        } else if (kind == "fifo") {
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (kind == "dir") {
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            // An absent path is not recorded, so TearDown has nothing to delete for it. Two "none"
            // entries in a row share one name, which does no harm as neither exists.
            return path;
        }
        files_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(LoaderPathTest, FirstExistingCandidateDecides)
{
    struct Case {
        const char* what;
        std::vector<std::string> kinds;
        size_t expectedIndex; // candidate handed to the helper; size() when none
        int expectedProbe;    // 0: nothing open
    };
    // Existence decides, not whether the file can be loaded: {"junk", "b"} expects index 0 with
    // nothing open, although the second file is a good library.
    const Case cases[] = {
        {"only the second exists", {"none", "b"}, 1, 2},
        {"both exist", {"a", "b"}, 0, 1},
        {"first exists but is no library", {"junk", "b"}, 0, 0},
        {"first is a FIFO", {"fifo", "b"}, 0, 0},
        {"first is a directory", {"dir", "b"}, 0, 0},
        {"none exists", {"none", "none"}, 2, 0},
        {"empty list", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> candidates;
        for (const std::string& kind : c.kinds) {
            candidates.push_back(Make(kind));
        }
        platform::HiLogCapture capture;
        vexa::DynamicLoadHelper helper;
        size_t chosen = 0;
        // A loader waiting for a FIFO's writer is given one.
        const auto openWriters = [&candidates] {
            // O_NONBLOCK makes opening a FIFO that has no reader fail at once instead of blocking
            // here. If a reader is waiting, the open succeeds and releases it. Without O_CREAT, an
            // absent candidate stays absent.
            for (const std::string& path : candidates) {
                const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    (void)close(fd);
                }
            }
        };
        EXPECT_TRUE(tarvo_test::ReturnsInTime(std::chrono::seconds(10),
            [&] { chosen = tarvo::OpenFirstExistingLibrary(candidates, helper); }, openWriters))
            << "the loader waited on a FIFO";
        EXPECT_EQ(chosen, c.expectedIndex);
        EXPECT_EQ(helper.IsValid(), c.expectedProbe != 0);
        if (c.expectedProbe != 0) {
            // Both probe libraries export the same symbol, so only the returned value shows which
            // was opened: 1 for "a", 2 for "b".
            auto probe = reinterpret_cast<ProbeFn>(helper.GetSymbol("TarvoClProbeValue"));
            ASSERT_NE(probe, nullptr);
            EXPECT_EQ(probe(), c.expectedProbe);
        }
        // Nothing after the chosen candidate is ever opened.
        for (size_t i = c.expectedIndex + 1; i < candidates.size(); ++i) {
            // For {"junk", "b"} this checks index 1, proving that the failed open did not lead on
            // to the next file. With no candidate chosen the loop does not run.
            EXPECT_FALSE(cltest::IsLoadedInProcess(candidates[i])) << candidates[i];
        }
        // The size test must come first, since the empty list has no kinds[0]. An absent first
        // candidate is left out because no open is then expected to fail.
        if (c.kinds.size() > 0 && c.kinds[0] != "none" && c.expectedProbe == 0) {
            EXPECT_TRUE(capture.Contains("load lib failed,errmsg")) << "the failed open is logged";
        }
        helper.Deinit();
    }
}

TEST(OpenclWrapperTest, BuiltInCandidatesStartWithTheVendorPaths)
{
    // This has to be an ASSERT: the next lines read entries 0 and 1.
    ASSERT_GE(tarvo::g_opencl_lib_path_count, 2U);
    EXPECT_STREQ(tarvo::g_opencl_lib_paths[0], "/system/vendor/lib64/libOpenCL.so");
    EXPECT_STREQ(tarvo::g_opencl_lib_paths[1], "/vendor/lib64/libOpenCL.so");
#ifndef __OHOS__
    // Off OHOS the whole list is compared, so adding, dropping or reordering a path there means
    // changing this table too.
    const std::vector<std::string> expected = {"/system/vendor/lib64/libOpenCL.so", "/vendor/lib64/libOpenCL.so",
        "/usr/lib/x86_64-linux-gnu/libOpenCL.so.1", "/usr/lib/aarch64-linux-gnu/libOpenCL.so.1",
        "/usr/lib64/libOpenCL.so.1", "/usr/lib/libOpenCL.so.1"};
    EXPECT_EQ(std::vector<std::string>(tarvo::g_opencl_lib_paths,
                  tarvo::g_opencl_lib_paths + tarvo::g_opencl_lib_path_count),
        expected);
#endif
}

TEST(OpenclWrapperTest, LibraryVariableReplacesTheWholeList)
{
    const std::vector<std::string> builtIn(
        tarvo::g_opencl_lib_paths, tarvo::g_opencl_lib_paths + tarvo::g_opencl_lib_path_count);
    struct Case {
        const char* value; // null: unset
        std::vector<std::string> expected;
    };
    // An empty value counts as unset. A given path comes back unchanged as the only entry,
    // relative or not, and need not exist.
    const Case cases[] = {
        {nullptr, builtIn},
        {"", builtIn},
        {"/opt/drivers/libMyCL.so", {"/opt/drivers/libMyCL.so"}},
        {"relative/libOpenCL.so", {"relative/libOpenCL.so"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            unsetenv("TARVO_OPENCL_LIBRARY");
        } else {
            // The final 1 overwrites the value left by the previous row; with 0 the first value
            // set would stay.
            setenv("TARVO_OPENCL_LIBRARY", c.value, 1);
        }
        EXPECT_EQ(tarvo::GetOpenclLibraryCandidates(), c.expected);
    }
    unsetenv("TARVO_OPENCL_LIBRARY");
}

TEST(OpenclWrapperTest, DeviceTypeNames)
{
    struct Case {
        const char* value;
        bool known;
        cl_device_type type;
    };
    // Names match exactly, so upper case or a trailing space makes them unknown. An unknown name
    // returns false but still sets the type to GPU.
    const Case cases[] = {
        {nullptr, true, CL_DEVICE_TYPE_GPU},
        {"", true, CL_DEVICE_TYPE_GPU},
        {"gpu", true, CL_DEVICE_TYPE_GPU},
        {"cpu", true, CL_DEVICE_TYPE_CPU},
        {"accelerator", true, CL_DEVICE_TYPE_ACCELERATOR},
        {"all", true, CL_DEVICE_TYPE_ALL},
        {"GPU", false, CL_DEVICE_TYPE_GPU},
        {"cpu ", false, CL_DEVICE_TYPE_GPU},
        {"default", false, CL_DEVICE_TYPE_GPU},
    };
    for (const Case& c : cases) {
        // No row expects CUSTOM, so a parser that leaves the output untouched fails every row.
        cl_device_type type = CL_DEVICE_TYPE_CUSTOM;
        EXPECT_EQ(tarvo::ParseOpenclDeviceType(c.value, type), c.known) << (c.value ? c.value : "null");
        EXPECT_EQ(type, c.type) << (c.value ? c.value : "null");
    }
}

TEST(OpenclWrapperTest, ExtensionMustBeAWholeWord)
{
    struct Case {
        const char* list;
        bool has;
    };
    // The false rows cover a longer word that starts with the name, one that ends with it, and a
    // word that is only its beginning.
    const Case cases[] = {
        {"cl_khr_fp16", true},
        {"cl_khr_fp64 cl_khr_fp16 cl_khr_gl_sharing", true},
        {"  cl_khr_fp16  ", true},
        {"cl_khr_byte_addressable_store cl_khr_fp16", true},
        {"cl_khr_fp16x cl_khr_fp64", false},
        {"xcl_khr_fp16", false},
        {"cl_khr_fp1", false},
        {"cl_khr_fp64", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        // A null char pointer must not be streamed, hence the substitute text.
        EXPECT_EQ(tarvo::ExtensionListHas(c.list, "cl_khr_fp16"), c.has) << (c.list ? c.list : "null");
    }
}

} // namespace
