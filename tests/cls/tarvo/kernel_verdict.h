// A device result judged as tarvo-run's verdict judges it: against the resize
// as the kernels define it (tools/common/resize_cpu.h), within the default
// tolerance, with a non-finite value only where the definition has the same.
#ifndef TESTS_CLS_TARVO_KERNEL_VERDICT_H
#define TESTS_CLS_TARVO_KERNEL_VERDICT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/cls/tarvo/resize_reference.h"
#include "tools/common/resize_cpu.h"

namespace tarvo_test {

// Empty when `result` is the resize of `input` (extents `in`) to outH x outW,
// aligned corners in the default half coordinates;
// otherwise the largest error, where, and the tolerance.
inline std::string KernelVerdictMismatch(const Dims& in, const std::vector<uint16_t>& input, int outH, int outW,
    bool alignCorners, const std::vector<uint16_t>& result)
{
    const std::array<int64_t, 4> shape{in.n, in.c, in.h, in.w};
    const std::vector<uint16_t> definition =
        tarvo_tools::KernelDefinitionResize(shape, input, outH, outW, alignCorners, false);
    if (definition.size() != result.size()) {
        return std::to_string(result.size()) + " halves, the resize has " + std::to_string(definition.size());
    }
    const tarvo_tools::ErrorSummary error = tarvo_tools::CompareWithReference(result, definition);
    const double tolerance = tarvo_tools::DefaultTolerance(input, alignCorners, false);
    if (error.nonFiniteDiffer != 0) {
        return std::to_string(error.nonFiniteDiffer) + " values differ in finiteness, the first at " +
            std::to_string(error.firstDiffer);
    }
    if (error.largestAbsolute > tolerance) {
        return "largest error " + std::to_string(error.largestAbsolute) + " at " + std::to_string(error.largestAt) +
            ", tolerance " + std::to_string(tolerance);
    }
    return "";
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_KERNEL_VERDICT_H
