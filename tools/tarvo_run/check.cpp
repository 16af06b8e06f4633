/*
 * Measures a resize result against two references computed on the CPU from the same input: the
 * kernel's own definition in halves and a double-precision resize. Judge builds both, compares
 * them with the result and with each other, and decides on the first alone. The largest error it
 * finds there also scales the optional gray error map. Position turns a flat index into
 * coordinates for messages.
 */
#include "tools/tarvo_run/check.h"

#include <algorithm>
#include <cmath>

#include "tools/common/half.h"
#include "tools/tarvo_run/failure.h"

namespace tarvo_run {

namespace {

// |result - definition| as one gray image, batches stacked and channels
// side by side (N x H rows, C x W columns), the largest error white; a
// position that differs in finiteness is white too.
void WriteErrorMap(const std::string& path, const Shape4& shape, const std::vector<uint16_t>& result,
    const std::vector<uint16_t>& definition, double largest)
{
    const int64_t n = shape[0];
    const int64_t c = shape[1];
    const int64_t h = shape[2];
    const int64_t w = shape[3];
    tarvo_tools::Tensor map;
    // Shape (2, 3, 4, 5) becomes an image of 2*4 = 8 rows and 3*5 = 15 columns. The element count
    // is unchanged, so each result value has exactly one pixel.
    map.shape = {1, 1, n * h, c * w};
    map.half.assign(result.size(), 0);
    for (int64_t b = 0; b < n; ++b) {
        for (int64_t ch = 0; ch < c; ++ch) {
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    const size_t from = static_cast<size_t>(((b * c + ch) * h + y) * w + x);
                    const double got = tarvo_tools::HalfToFloat(result[from]);
                    const double want = tarvo_tools::HalfToFloat(definition[from]);
                    double level = 0.0;
                    // A largest error of 0 gives black instead of a division by zero. Two NaNs, or
                    // two infinities of the same sign, agree and stay black as well.
                    if (std::isfinite(got) && std::isfinite(want)) {
                        level = largest > 0.0 ? std::fabs(got - want) / largest : 0.0;
                    } else if (std::isfinite(got) != std::isfinite(want) || std::isnan(got) != std::isnan(want) ||
                               (!std::isnan(got) && got != want)) {
                        level = 1.0;
                    }
                    const size_t to = static_cast<size_t>((b * h + y) * c * w + ch * w + x);
                    map.half[to] = tarvo_tools::DoubleToHalf(level);
                }
            }
        }
    }
    std::string error;
    if (!tarvo_tools::SaveTensor(path, map, error)) {
        Usage("--error-map: " + WithoutPeriod(error));
    }
}

} // namespace

std::string Position(const Shape4& shape, int64_t index)
{
    // Peels the index from the innermost dimension outwards. For shape (1, 3, 8, 8) and index 77:
    // w = 77 % 8 = 5, h = 9 % 8 = 1, c = 1 % 3 = 1, n = 0.
    const int64_t w = index % shape[3];
    const int64_t h = index / shape[3] % shape[2];
    const int64_t c = index / (shape[3] * shape[2]) % shape[1];
    const int64_t n = index / (shape[3] * shape[2] * shape[1]);
    return "(" + std::to_string(n) + ", " + std::to_string(c) + ", " + std::to_string(h) + ", " + std::to_string(w) +
           ")";
}

Verdict Judge(const tarvo_tools::Tensor& input, const Shape4& output, bool alignCorners, bool floatCoordinates,
    const std::vector<uint16_t>& result, double tolerance, const std::string& errorMapPath)
{
    const std::vector<uint16_t> definition = tarvo_tools::KernelDefinitionResize(
        input.shape, input.half, output[2], output[3], alignCorners, floatCoordinates);
    const std::vector<double> exact =
        tarvo_tools::ResizeReference(input.shape, input.half, output[2], output[3], alignCorners);
    Verdict verdict;
    verdict.kernel = tarvo_tools::CompareWithReference(result, definition);
    verdict.exact = tarvo_tools::CompareWithReference(result, exact);
    // Shows how much of the distance to the exact resize already belongs to the definition,
    // whatever the device did.
    verdict.definitionGap = tarvo_tools::CompareWithReference(definition, exact);
    verdict.halfStep = tarvo_tools::HalfStepAtLargest(input.half);
    verdict.toleranceGiven = tolerance >= 0.0;
    verdict.tolerance = verdict.toleranceGiven
        ? tolerance
        : tarvo_tools::DefaultTolerance(input.half, alignCorners, floatCoordinates);
    // An error equal to the tolerance passes, but a single position that differs in finiteness
    // fails whatever the tolerance. The `exact` summary plays no part.
    verdict.pass = verdict.kernel.nonFiniteDiffer == 0 && verdict.kernel.largestAbsolute <= verdict.tolerance;
    if (!errorMapPath.empty()) {
        WriteErrorMap(errorMapPath, output, result, definition, verdict.kernel.largestAbsolute);
    }
    return verdict;
}

} // namespace tarvo_run
