// TARVO_OPENCL_LIBRARY names the only candidate. Each entry of this program
// points it at something that is no usable driver, while the system's own
// ICD loader may well be installed: nothing may be opened, and every
// manager fails through its own messages.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"

namespace {

using cltest::CheckFailed;
using cltest::Dump;
using cltest::LoggedOnce;
using cltest::Said;

// Counts the calls of ExpectNothingUsable. The managers are process-wide singletons, so a second
// scenario would meet objects already set up by the first.
int g_scenarios = 0;

// A filter that selects no scenario must not pass quietly.
class OneScenarioEnvironment : public ::testing::Environment {
public:
    // Runs after all selected tests, so a filter that matched none is caught here with a count of
    // 0.
    void TearDown() override { EXPECT_EQ(g_scenarios, 1) << "select exactly one scenario with GTEST_FILTER"; }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new OneScenarioEnvironment);

// Walks from the wrapper through the context to the memory and kernel managers, taking the log
// after each stage so that a message is tied to the step that caused it. pathExists selects the
// expected wrapper log: one failed load for a file that is there, silence for a path that is not.
void ExpectNothingUsable(bool pathExists)
{
    ASSERT_EQ(++g_scenarios, 1) << "one scenario per process: select it with GTEST_FILTER";
    const char* path = getenv("TARVO_OPENCL_LIBRARY");
    ASSERT_NE(path, nullptr);
    struct stat status = {};
    // Guards against a wrong setup: the variable must name a path that matches the scenario, or
    // the checks below would test the other one.
    ASSERT_EQ(stat(path, &status) == 0, pathExists) << path;

    // The capture has to start before the first GetInstance, or messages from opening the library
    // would be missed.
    platform::HiLogCapture capture;
    tarvo::OpenclWrapper& wrapper = tarvo::OpenclWrapper::GetInstance();
    auto records = capture.Take();
    if (pathExists) {
        EXPECT_EQ(records.size(), 1U) << Dump(records);
        // Stops before records[0] is read from an empty list.
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records[0].text.find("load lib failed,errmsg ["), std::string::npos) << records[0].text;
    } else {
        EXPECT_TRUE(records.empty()) << "the wrapper itself logs nothing\n" << Dump(records);
    }

    EXPECT_EQ(wrapper.GetSymbol("clGetPlatformIDs"), nullptr);
    records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records, {cltest::ERROR, "INFRA", cltest::LOADER, "GetSymbol", "\"file not loaded.\""}));

    // The installed ICD loader is not a fallback.
    for (size_t i = 0; i < tarvo::g_opencl_lib_path_count; ++i) {
        // Would fail if the wrapper went on to the built-in paths after the named candidate proved
        // unusable.
        EXPECT_FALSE(cltest::IsLoadedInProcess(tarvo::g_opencl_lib_paths[i])) << tarvo::g_opencl_lib_paths[i];
    }

    tarvo::OpenclContextMngr& context = tarvo::OpenclContextMngr::GetInstance();
    records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records,
        CheckFailed(cltest::CONTEXT, "OpenclContextMngr", "err == CL_SUCCESS", "false, return.", cltest::WARN)));
    EXPECT_EQ(context.GetContext(), nullptr);
    EXPECT_EQ(context.GetDevice(), nullptr);
    EXPECT_EQ(context.GetCommandQueue(), nullptr);
    EXPECT_EQ(context.GetMaxImageShape(), std::make_pair(0U, 0U));

    // The three requests run before the log is taken again, so their messages arrive together and
    // each is looked for by its own source and function.
    tarvo::clImage image;
    EXPECT_EQ(tarvo::OpenclMemoryMngr::GetInstance().AllocImage2D({4, 4}, image), vexa::FAILURE);
    tarvo::clBuffer buffer;
    EXPECT_EQ(tarvo::OpenclMemoryMngr::GetInstance().AllocCLBuffer(64, buffer), vexa::FAILURE);
    cl_kernel kernel = nullptr;
    EXPECT_EQ(tarvo::OpenclKernelMngr::GetInstance().GetKernel("Bilinear", kernel), vexa::FAILURE);
    records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records, CheckFailed(cltest::MEMORY, "AllocImage2D", "err == CL_SUCCESS")));
    EXPECT_TRUE(LoggedOnce(records, Said(cltest::ERROR, cltest::MEMORY, "AllocCLBuffer", "OpenclCreateBuffer failed")));
    EXPECT_TRUE(LoggedOnce(records, CheckFailed(cltest::KERNEL, "BuildProgram", "ret == CL_SUCCESS")));
    EXPECT_TRUE(LoggedOnce(records, cltest::MissingEntryPoint("clCreateBuffer")));
}

TEST(NoDriverTest, NonexistentLibrary)
{
    ExpectNothingUsable(false);
}

TEST(NoDriverTest, NotALibrary)
{
    // The variable must name a file that exists but cannot be loaded.
    ExpectNothingUsable(true);
}

} // namespace
