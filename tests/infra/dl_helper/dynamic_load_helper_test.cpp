/*
 * Runs vexa::DynamicLoadHelper on two real probe libraries and checks its results, its log
 * messages and whether the library stays mapped in the process. ProbeValue returns 1 in one
 * library and 2 in the other, so a call through the resolved address tells which one answered.
 * Captured log records are taken after the steps that should log, so that each check sees the
 * messages of its own step. The loader's reference counts outlive a test, so tests that leave a
 * library open close it themselves at the end.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "hilog_sink.h"
#include "infra/dl_helper/dynamic_load_helper.h"
#include "tests/infra/dl_helper/loaded_in_process.h"

namespace {

using ProbeFn = int (*)();

using tarvo_test::IsLoadedInProcess;

// The test framework builds a new fixture for each test, so each starts with its own log capture.
class DynamicLoadHelperTest : public ::testing::Test {
protected:
    // The single record, checked for tag, level and the message convention.
    void ExpectOneMessage(const std::string& function, const std::string& messagePattern)
    {
        // Taking the records also clears them; a message left untaken would be counted with the
        // next step's.
        auto records = capture_.Take();
        // The checks below read records[0], so any other count ends this helper, though not the
        // test that called it.
        ASSERT_EQ(records.size(), 1U) << "expected " << messagePattern;
        EXPECT_EQ(records[0].tag, "INFRA");
        EXPECT_EQ(records[0].level, 6);
        // The message is inserted as a regular expression, so callers must escape brackets
        // themselves. The line number is matched by digits alone, so edits to the helper's source
        // do not break the tests: Init(57)::"empty path" fits.
        const std::regex pattern("dynamic_load_helper\\.cpp " + function + "\\(\\d+\\)::\"" + messagePattern + "\"");
        EXPECT_TRUE(std::regex_match(records[0].text, pattern)) << records[0].text;
    }

    void ExpectNoMessage() { EXPECT_TRUE(capture_.Take().empty()); }

    platform::HiLogCapture capture_;
};

TEST_F(DynamicLoadHelperTest, InitRejectsBadPathsAndStaysUnloaded)
{
    vexa::DynamicLoadHelper helper;
    EXPECT_FALSE(helper.Init("", true));
    ExpectOneMessage("Init", "empty path");

    // This path is well formed, so the refusal comes from the loader, whose own error text must
    // appear in the message.
    EXPECT_FALSE(helper.Init("/nonexistent/dir/libnothing.so", true));
    ExpectOneMessage("Init", R"(load lib failed,errmsg \[.*libnothing\.so.*\])");

    // Too long for the path buffer: refused before the loader is asked.
    EXPECT_FALSE(helper.Init("/" + std::string(4095, 'x'), true));
    ExpectOneMessage("Init", "invalid file");
    // A name without a slash is held to the length limit as well.
    EXPECT_FALSE(helper.Init(std::string(5000, 'y'), true));
    ExpectOneMessage("Init", "invalid file");

    // A slash and a backslash: resolved first, and a path that does not exist fails there.
    EXPECT_FALSE(helper.Init("/nonexistent\\dir/lib.so", true));
    ExpectOneMessage("Init", "invalid file");
    EXPECT_FALSE(helper.IsValid());

    // The message shows that the helper stops the call itself. On glibc a null handle passed to
    // dlsym would search the default scope instead of failing.
    EXPECT_EQ(helper.GetSymbol("ProbeValue"), nullptr);
    ExpectOneMessage("GetSymbol", "file not loaded.");
}

TEST_F(DynamicLoadHelperTest, PathWithBackslashIsResolvedAndLoaded)
{
    // mkdtemp writes the unique suffix into this array, so it must be writable and not a pointer
    // to a literal.
    char dirTemplate[] = "/tmp/dlhelperXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = std::string(dirTemplate) + "/odd\\name";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string copy = dir + "/libprobe_copy.so";
    {
        // The inner scope closes both streams, so the copy is fully written before the loader
        // opens it.
        std::ifstream in(PROBE_B_PATH, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    vexa::DynamicLoadHelper helper;
    // "./" keeps a slash in the path; the backslash is part of a directory name.
    EXPECT_TRUE(helper.Init(dir + "/../odd\\name/libprobe_copy.so", true));
    ExpectNoMessage();
    auto fn = reinterpret_cast<ProbeFn>(helper.GetSymbol("ProbeValue"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 2);
    helper.Deinit();
    // rmdir removes only empty directories, so the file goes first, then the inner directory, then
    // the outer one.
    unlink(copy.c_str());
    rmdir(dir.c_str());
    rmdir(dirTemplate);
}

TEST_F(DynamicLoadHelperTest, LoadResolveCacheAndClose)
{
    vexa::DynamicLoadHelper helper;
    ASSERT_TRUE(helper.Init(PROBE_A_PATH, true));
    EXPECT_TRUE(helper.IsValid());
    ExpectNoMessage();

    // A second Init does not replace the loaded library: it fails, and ProbeValue still answers 1
    // below.
    EXPECT_FALSE(helper.Init(PROBE_B_PATH, true));
    ExpectOneMessage("Init", "alread loaded.");
    auto fn = reinterpret_cast<ProbeFn>(helper.GetSymbol("ProbeValue"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 1) << "the first library must stay loaded";
    // A repeated lookup must give the same address and log nothing.
    EXPECT_EQ(helper.GetSymbol("ProbeValue"), reinterpret_cast<void*>(fn));
    ExpectNoMessage();

    // A missing name is resolved once; the cached miss is silent.
    EXPECT_EQ(helper.GetSymbol("NoSuchSymbol"), nullptr);
    ExpectOneMessage("GetSymbol", R"(dlsym failed,errmsg \[.*NoSuchSymbol.*\])");
    EXPECT_EQ(helper.GetSymbol("NoSuchSymbol"), nullptr);
    ExpectNoMessage();

    helper.Deinit();
    EXPECT_FALSE(helper.IsValid());
    // The loader itself is asked, since IsValid tells only what the helper believes.
    EXPECT_FALSE(IsLoadedInProcess(PROBE_A_PATH)) << "close-on-deinit set: the library must be closed";
    EXPECT_EQ(helper.GetSymbol("ProbeValue"), nullptr);
    ExpectOneMessage("GetSymbol", "file not loaded.");

    helper.Deinit(); // unloaded: nothing happens
    ExpectNoMessage();
}

TEST_F(DynamicLoadHelperTest, NoStaleAddressAfterReopeningAnotherLibrary)
{
    vexa::DynamicLoadHelper helper;
    ASSERT_TRUE(helper.Init(PROBE_A_PATH, true));
    auto fromA = reinterpret_cast<ProbeFn>(helper.GetSymbol("ProbeValue"));
    ASSERT_NE(fromA, nullptr);
    // Both names are now resolved from the first library, so an entry that outlived Deinit would
    // show up after the second Init.
    ASSERT_NE(helper.GetSymbol("OnlyInA"), nullptr);
    helper.Deinit();

    ASSERT_TRUE(helper.Init(PROBE_B_PATH, true));
    auto fromB = reinterpret_cast<ProbeFn>(helper.GetSymbol("ProbeValue"));
    ASSERT_NE(fromB, nullptr);
    // An address kept from the first library would point into unmapped code; 2 shows that the name
    // was resolved again.
    EXPECT_EQ(fromB(), 2);
    // A name only the closed library had is looked up anew, and missed.
    EXPECT_EQ(helper.GetSymbol("OnlyInA"), nullptr);
    ExpectOneMessage("GetSymbol", R"(dlsym failed,errmsg \[.*OnlyInA.*\])");
    helper.Deinit();
}

TEST_F(DynamicLoadHelperTest, DeinitWithoutCloseLeavesTheLibraryLoaded)
{
    vexa::DynamicLoadHelper helper;
    ASSERT_TRUE(helper.Init(PROBE_B_PATH, false));
    // With false given to Init, Deinit drops the handle but leaves the loader's reference in
    // place.
    helper.Deinit();
    EXPECT_FALSE(helper.IsValid());
    EXPECT_TRUE(IsLoadedInProcess(PROBE_B_PATH));
    ExpectNoMessage();

    // The helper may load again; this time it closes the library.
    ASSERT_TRUE(helper.Init(PROBE_B_PATH, true));
    EXPECT_TRUE(helper.IsValid());
    helper.Deinit();
    // Our first open is still outstanding.
    EXPECT_TRUE(IsLoadedInProcess(PROBE_B_PATH));
    // The loader counts opens. The first Init left one reference, the second Init and Deinit
    // cancel out, and this query adds one, so two dlclose calls are needed to reach zero.
    // RTLD_NOLOAD returns a handle only if the library is already mapped.
    void* leftover = dlopen(PROBE_B_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(leftover, nullptr);
    dlclose(leftover);
    dlclose(leftover); // the reference the first Init left behind
    EXPECT_FALSE(IsLoadedInProcess(PROBE_B_PATH));
}

TEST_F(DynamicLoadHelperTest, DestructorDoesNotClose)
{
    {
        vexa::DynamicLoadHelper helper;
        // The close flag is set, yet it takes effect in Deinit alone; leaving the scope without
        // that call keeps the library open.
        ASSERT_TRUE(helper.Init(PROBE_A_PATH, true));
    }
    EXPECT_TRUE(IsLoadedInProcess(PROBE_A_PATH));
    void* leftover = dlopen(PROBE_A_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(leftover, nullptr);
    dlclose(leftover);
    // One close is for the query above and one for the reference Init took, so the library is
    // unmapped for whatever test comes next.
    dlclose(leftover);
    EXPECT_FALSE(IsLoadedInProcess(PROBE_A_PATH));
}

} // namespace
