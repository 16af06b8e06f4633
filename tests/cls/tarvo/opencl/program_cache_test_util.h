// Programs of ours made directly on the fake driver, for the program cache's
// tests: to store as entries, or to forge one with.
#ifndef TESTS_PROGRAM_CACHE_TEST_UTIL_H
#define TESTS_PROGRAM_CACHE_TEST_UTIL_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"

namespace cltest {

inline std::string ProgramText(const std::string& program)
{
    const std::vector<char>& text = tarvo::g_opencl_program_map.at(program);
    return std::string(text.begin(), text.end());
}

// Built from source on the context's device, without the kernel manager.
inline cl_program BuiltProgram(const std::string& name)
{
    tarvo::OpenclContextMngr& context = tarvo::OpenclContextMngr::GetInstance();
    const std::string text = ProgramText(name);
    const char* strings[] = {text.c_str()};
    const size_t length = text.size();
    cl_int err = CL_SUCCESS;
    cl_program program = clCreateProgramWithSource(context.GetContext(), 1, strings, &length, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    cl_device_id device = context.GetDevice();
    EXPECT_EQ(clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr), CL_SUCCESS);
    return program;
}

} // namespace cltest

#endif // TESTS_PROGRAM_CACHE_TEST_UTIL_H
