// Arbitrary bytes as a program cache entry, checked against one fixed key.
// An accepted entry is exactly the entry the encoder writes for its binary,
// and its binary lies inside the input; anything else is refused with a reason.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cls/tarvo/opencl/opencl_program_entry.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The key the seed corpus was written for (see corpus/program_entry_fuzz).
tarvo::ProgramKey FuzzKey()
{
    tarvo::ProgramKey key;
    key.platformName = "P";
    key.platformVersion = "OpenCL 1.2";
    key.deviceName = "D";
    key.deviceVersion = "OpenCL 1.2";
    key.driverVersion = "1";
    key.programName = "upsample";
    key.programText = "__kernel void K() {}";
    key.buildOptions = "";
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const tarvo::ProgramKey key = FuzzKey();
    const uint8_t* binary = nullptr;
    size_t length = 0;
    const tarvo::ProgramEntryProblem problem = tarvo::DecodeProgramEntry(data, size, key, binary, length);
    static const bool trace = getenv("FUZZ_TRACE") != nullptr; // for replays by hand
    if (trace) {
        std::fprintf(stderr, "  %s\n", tarvo::ProgramEntryProblemText(problem));
    }
    if (problem != tarvo::ProgramEntryProblem::NONE) {
        FUZZ_CHECK(binary == nullptr && length == 0, "a refused entry handed out a binary");
        return 0;
    }
    FUZZ_CHECK(length > 0 && binary >= data && binary + length == data + size, "the binary is not the entry's tail");
    std::vector<uint8_t> again;
    FUZZ_CHECK(tarvo::EncodeProgramEntry(key, binary, length, again), "an accepted entry cannot be written again");
    FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data),
        "an accepted entry differs from the one the encoder writes");
    return 0;
}
