// TARVO_OPENCL_LIBRARY names the only candidate. Each entry of this program
// points it at something that is no usable driver, while the system's own
// ICD loader may well be installed: nothing may be opened, and every
// manager fails through its own messages.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"

namespace {

using cltest::Check;
using cltest::Count;
using cltest::Dump;
using cltest::Quoted;

int g_scenarios = 0;

// A filter that selects no scenario must not pass quietly.
class OneScenarioEnvironment : public ::testing::Environment {
public:
    void TearDown() override { EXPECT_EQ(g_scenarios, 1) << "select exactly one scenario with GTEST_FILTER"; }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new OneScenarioEnvironment);

void ExpectNothingUsable(bool pathExists)
{
    ASSERT_EQ(++g_scenarios, 1) << "one scenario per process: select it with GTEST_FILTER";
    const char* path = getenv("TARVO_OPENCL_LIBRARY");
    ASSERT_NE(path, nullptr);
    struct stat status = {};
    ASSERT_EQ(stat(path, &status) == 0, pathExists) << path;

    platform::HiLogCapture capture;
    tarvo::OpenclWrapper& wrapper = tarvo::OpenclWrapper::GetInstance();
    auto records = capture.Take();
    if (pathExists) {
        EXPECT_EQ(records.size(), 1U) << Dump(records);
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records[0].text.find("load lib failed,errmsg ["), std::string::npos) << records[0].text;
    } else {
        EXPECT_TRUE(records.empty()) << "the wrapper itself logs nothing\n" << Dump(records);
    }

    EXPECT_EQ(wrapper.GetSymbol("clGetPlatformIDs"), nullptr);
    records = capture.Take();
    EXPECT_EQ(Count(records, cltest::ERROR, "INFRA", "dynamic_load_helper.cpp", "GetSymbol", Quoted("file not loaded.")),
        1U) << Dump(records);

    // The installed ICD loader is not a fallback.
    for (size_t i = 0; i < tarvo::g_opencl_lib_path_count; ++i) {
        void* handle = dlopen(tarvo::g_opencl_lib_paths[i], RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(handle, nullptr) << tarvo::g_opencl_lib_paths[i];
        if (handle != nullptr) {
            dlclose(handle);
        }
    }

    tarvo::OpenclContextMngr& context = tarvo::OpenclContextMngr::GetInstance();
    records = capture.Take();
    EXPECT_EQ(Count(records, cltest::WARN, "INFRA", "opencl_context_mngr.cpp", "OpenclContextMngr",
                  Check("err == CL_SUCCESS", "false, return.")), 1U) << Dump(records);
    EXPECT_EQ(context.GetContext(), nullptr);
    EXPECT_EQ(context.GetDevice(), nullptr);
    EXPECT_EQ(context.GetCommandQueue(), nullptr);
    EXPECT_EQ(context.GetMaxImageShape(), std::make_pair(0U, 0U));

    tarvo::clImage image;
    EXPECT_EQ(tarvo::OpenclMemoryMngr::GetInstance().AllocImage2D({4, 4}, image), vexa::FAILURE);
    tarvo::clBuffer buffer;
    EXPECT_EQ(tarvo::OpenclMemoryMngr::GetInstance().AllocCLBuffer(64, buffer), vexa::FAILURE);
    cl_kernel kernel = nullptr;
    EXPECT_EQ(tarvo::OpenclKernelMngr::GetInstance().GetKernel("Bilinear", kernel), vexa::FAILURE);
    records = capture.Take();
    const std::string failed = Check("err == CL_SUCCESS", "false, return FAIL.");
    EXPECT_EQ(Count(records, cltest::ERROR, "INFRA", "opencl_memory_mngr.cpp", "AllocImage2D", failed), 1U)
        << Dump(records);
    EXPECT_EQ(Count(records, cltest::ERROR, "TARVO", "opencl_memory_mngr.cpp", "AllocCLBuffer",
                  Quoted("OpenclCreateBuffer failed")), 1U) << Dump(records);
    EXPECT_EQ(Count(records, cltest::ERROR, "INFRA", "opencl_kernel_mngr.cpp", "BuildProgram",
                  Check("ret == CL_SUCCESS", "false, return FAIL.")), 1U) << Dump(records);
    EXPECT_EQ(Count(records, cltest::ERROR, "TARVO", "opencl_wrapper.cpp", "LogMissingOpenclEntryPoint",
                  Quoted("OpenCL entry point clCreateBuffer not found, call failed with CL_INVALID_OPERATION")), 1U)
        << Dump(records);
}

TEST(NoDriverTest, NonexistentLibrary)
{
    ExpectNothingUsable(false);
}

TEST(NoDriverTest, NotALibrary)
{
    ExpectNothingUsable(true);
}

} // namespace
