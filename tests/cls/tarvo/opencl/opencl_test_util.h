// Expected log messages and small helpers shared by the OpenCL runtime tests.
#ifndef TESTS_OPENCL_TEST_UTIL_H
#define TESTS_OPENCL_TEST_UTIL_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "hilog_sink.h"
// The log-line matcher of the compile tests serves here as well.
#include "tests/cls/tarvo/log_expect.h"
#include "tests/infra/dl_helper/loaded_in_process.h"

namespace cltest {

// HiLog levels as the sink records them.
constexpr int DEBUG = tarvo_test::HILOG_DEBUG;
constexpr int INFO = tarvo_test::HILOG_INFO;
constexpr int WARN = tarvo_test::HILOG_WARN;
constexpr int ERROR = tarvo_test::HILOG_ERROR;

// Source files that log, as messages name them.
constexpr const char* WRAPPER = "opencl_wrapper.cpp";
constexpr const char* CONTEXT = "opencl_context_mngr.cpp";
constexpr const char* MEMORY = "opencl_memory_mngr.cpp";
constexpr const char* KERNEL = "opencl_kernel_mngr.cpp";
constexpr const char* LOADER = "dynamic_load_helper.cpp";

// One message as the sink records it; `message` is the text after "::".
struct Expected {
    int level;
    std::string tag;
    std::string file;
    std::string function;
    std::string message;
};

// A failed check: "expr" "ending", tag "INFRA".
inline Expected CheckFailed(const std::string& file, const std::string& function, const std::string& expr,
    const std::string& ending = "false, return FAIL.", int level = ERROR)
{
    return {level, "INFRA", file, function, "\"" + expr + "\" \"" + ending + "\""};
}

// A message of the back-end's own, tag "TARVO".
inline Expected Said(int level, const std::string& file, const std::string& function, const std::string& text)
{
    return {level, "TARVO", file, function, "\"" + text + "\""};
}

// What a call site logs when the driver lacks `name`.
inline Expected MissingEntryPoint(const std::string& name)
{
    return Said(ERROR, WRAPPER, "LogMissingOpenclEntryPoint",
        "OpenCL entry point " + name + " not found, call failed with CL_INVALID_OPERATION");
}

inline size_t Count(const std::vector<platform::HiLogRecord>& records, const Expected& e)
{
    return tarvo_test::CountLog(records, e.level, e.tag, e.file, e.function, e.message);
}

// Exactly one such record; on failure names it and lists all records.
inline ::testing::AssertionResult LoggedOnce(const std::vector<platform::HiLogRecord>& records, const Expected& e)
{
    return tarvo_test::LoggedOnce(records, e.level, e.tag, e.file, e.function, e.message);
}

inline std::string Dump(const std::vector<platform::HiLogRecord>& records)
{
    return tarvo_test::DumpRecords(records);
}

using tarvo_test::IsLoadedInProcess;

// Binds every argument of "Bilinear" / "BilinearAlignCorners" (a 1:1 resize
// of `in` into `out`, both width x height images of one channel block).
inline bool BindResizeArgs(cl_kernel& kernel, cl_mem in, cl_mem out, int width, int height)
{
    tarvo::OpenclKernelMngr& kernels = tarvo::OpenclKernelMngr::GetInstance();
    float scale = 1.0F;
    int ints[] = {width, height, height, width, height, width};
    bool ok = true;
    ok = ok && kernels.SetKernelArg(kernel, 0, sizeof(int), &ints[0]) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 1, sizeof(int), &ints[1]) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 2, sizeof(cl_mem), &in) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 3, sizeof(cl_mem), &out) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 4, sizeof(float), &scale) == 0;
    ok = ok && kernels.SetKernelArg(kernel, 5, sizeof(float), &scale) == 0;
    for (unsigned i = 6; ok && i < 10; ++i) {
        ok = kernels.SetKernelArg(kernel, i, sizeof(int), &ints[i - 4]) == 0;
    }
    return ok;
}

} // namespace cltest

#endif // TESTS_OPENCL_TEST_UTIL_H
