// Arbitrary bytes as a .npy file. A parse that succeeds gives a shape of
// non-negative extents whose product is the number of values; a parse that
// fails says why.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "tools/common/tensor_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tarvo_tools::NpyArray array;
    std::string error;
    const bool parsed = tarvo_tools::ParseNpy(data, size, array, error);
    static const bool trace = getenv("FUZZ_TRACE") != nullptr; // for replays by hand
    if (trace) {
        std::fprintf(stderr, "  %s, %zu values%s\n", parsed ? "parsed" : error.c_str(), array.half.size(),
            array.wasFloat32 ? " from float32" : "");
    }
    if (!parsed) {
        FUZZ_CHECK(!error.empty(), "a failed parse gave no reason");
        return 0;
    }
    FUZZ_CHECK(error.empty(), "a successful parse reported \"%s\"", error.c_str());
    // Extents are checked one by one; their product only once all are known,
    // since a zero extent anywhere empties the array.
    bool empty = false;
    for (int64_t dim : array.shape) {
        FUZZ_CHECK(dim >= 0, "negative extent %lld", static_cast<long long>(dim));
        empty = empty || dim == 0;
    }
    unsigned __int128 count = empty ? 0 : 1;
    for (int64_t dim : array.shape) {
        if (!empty) {
            count *= static_cast<uint64_t>(dim);
            FUZZ_CHECK(count <= size, "shape holds more values than the file has bytes");
        }
    }
    FUZZ_CHECK(count == array.half.size(), "shape holds %llu values, parsed %zu",
        static_cast<unsigned long long>(count), array.half.size());
    return 0;
}
