// The verdict on one result: its distance to the kernel's own definition
// (which decides pass or miss against the tolerance) and to the resize's
// mathematical definition in double precision, and the error map.
#ifndef TOOLS_TARVO_RUN_CHECK_H
#define TOOLS_TARVO_RUN_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/resize_cpu.h"
#include "tools/common/tensor_io.h"
#include "tools/tarvo_run/shape.h"

namespace tarvo_run {

struct Verdict {
    tarvo_tools::ErrorSummary kernel; // result against the kernel's definition
    tarvo_tools::ErrorSummary exact;  // result against the double-precision resize
    // The kernel's definition itself against the double-precision resize.
    tarvo_tools::ErrorSummary definitionGap;
    double halfStep = 0.0;  // at the input's largest magnitude
    double tolerance = 0.0;
    bool toleranceGiven = false; // --tolerance, not the default
    bool pass = false;
};

// `tolerance` < 0 takes the default of the mode; `floatCoordinates` is the
// aligned mode that ran. With a non-empty `errorMapPath`, writes the map (bad
// usage when it cannot be written).
Verdict Judge(const tarvo_tools::Tensor& input, const Shape4& output, bool alignCorners, bool floatCoordinates,
    const std::vector<uint16_t>& result, double tolerance, const std::string& errorMapPath);

// "(n, c, h, w)" of a position in an NCHW tensor of `shape`.
std::string Position(const Shape4& shape, int64_t index);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_CHECK_H
