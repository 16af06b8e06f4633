// Shared by the test programs on the fake OpenCL driver: the per-process
// set-up, seeded bytes, the bytes a driver memory object holds, and the
// calls the driver recorded.
#ifndef TESTS_FAKE_DRIVER_TEST_UTIL_H
#define TESTS_FAKE_DRIVER_TEST_UTIL_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "fake_cl_control.h"
#include "tests/cls/tarvo/opencl/fake_exit_check.h"

namespace cltest {

// The entry points the fake driver recorded, in call order.
inline std::vector<std::string> RecordedCalls()
{
    std::vector<std::string> calls;
    for (unsigned i = 0; i < FakeClRecordedCallCount(); ++i) {
        calls.push_back(FakeClRecordedCall(i));
    }
    return calls;
}

// The exit check goes in before the first OpenCL singleton exists, so that it
// runs after their destructors; then a fresh fake, then the first use of the
// singletons, which fixes the one context of the process.
class FakeDriverEnvironment : public ::testing::Environment {
public:
    explicit FakeDriverEnvironment(const ExitExpectations& atExit = ExitExpectations{}) : atExit_(atExit) {}

    void SetUp() final
    {
        InstallExitCheck(atExit_);
        FakeClReset();
        MakeContext();
    }

protected:
    // Overrides configure the driver before they make the context.
    virtual void MakeContext() { (void)tarvo::OpenclContextMngr::GetInstance().GetContext(); }

private:
    ExitExpectations atExit_;
};

inline std::vector<uint8_t> RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

// First differing byte of got against want, or success.
inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want)
{
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "size " << got.size() << ", want " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure() << "first mismatch at byte " << i << ": got " << int(got[i])
                                                 << ", want " << int(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// Everything the driver holds for `mem`.
inline std::vector<uint8_t> DeviceBytes(cl_mem mem)
{
    std::vector<uint8_t> bytes(FakeClMemSize(mem));
    EXPECT_EQ(FakeClReadMem(mem, 0, bytes.data(), bytes.size()), bytes.size());
    return bytes;
}

// The fake numbers its objects in increasing order: a buffer made and dropped
// right before and right after an action brackets every object made in between.
inline uintptr_t ProbeHandle()
{
    cl_int err = CL_SUCCESS;
    cl_mem probe = clCreateBuffer(tarvo::OpenclContextMngr::GetInstance().GetContext(), CL_MEM_READ_WRITE, 1,
        nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(probe), CL_SUCCESS);
    return reinterpret_cast<uintptr_t>(probe);
}

} // namespace cltest

#endif // TESTS_FAKE_DRIVER_TEST_UTIL_H
