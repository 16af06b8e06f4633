// What the OpenCL configuration of a test entry promises, as
// tarvo_add_opencl_tests sets it in the environment: the platform the
// implementation calls itself and whether its device must give the native
// half path (cl_khr_fp16) or the float fallback. Nothing is promised when the
// program runs by hand without them.
#ifndef TARVO_TESTS_OPENCL_CONFIGURATION_H
#define TARVO_TESTS_OPENCL_CONFIGURATION_H

#include <cstdlib>
#include <cstring>
#include <string>

namespace tarvo_test {

// The platform name TARVO_TEST_OPENCL_PLATFORM gives, or nullptr.
inline const char* ExpectedOpenclPlatform()
{
    const char* name = std::getenv("TARVO_TEST_OPENCL_PLATFORM");
    return name != nullptr && name[0] != '\0' ? name : nullptr;
}

// "" when the device's cl_khr_fp16 agrees with TARVO_TEST_EXPECT_FP16 (or
// nothing is expected), otherwise a sentence naming the configuration.
inline std::string Fp16Mismatch(bool deviceHasFp16)
{
    const char* expected = std::getenv("TARVO_TEST_EXPECT_FP16");
    if (expected == nullptr || expected[0] == '\0') {
        return "";
    }
    const bool wanted = std::strcmp(expected, "0") != 0;
    if (wanted == deviceHasFp16) {
        return "";
    }
    const char* config = std::getenv("TARVO_TEST_OPENCL_CONFIG");
    return std::string("OpenCL configuration \"") + (config != nullptr ? config : "?") + "\" must give the " +
           (wanted ? "native half path (cl_khr_fp16)" : "float fallback path (no cl_khr_fp16)") +
           ", but the device " + (deviceHasFp16 ? "has" : "lacks") + " cl_khr_fp16";
}

} // namespace tarvo_test

#endif
