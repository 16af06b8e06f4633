/*
 * Stores a list of dimensions and computes their product as a size, with out-of-range reads giving
 * 0 and out-of-range writes refused.
 */
#include "zu/shape.h"

#include <limits>
#include <utility>

namespace zu {

Shape::Shape(std::vector<int64_t> dims) : dims_(std::move(dims)) {}

const std::vector<int64_t>& Shape::GetDims() const
{
    return dims_;
}

int64_t Shape::GetDim(size_t i) const
{
    return i < dims_.size() ? dims_[i] : 0;
}

size_t Shape::GetDimNum() const
{
    return dims_.size();
}

GraphStatus Shape::SetDim(size_t i, int64_t v)
{
    if (i >= dims_.size()) {
        return GRAPH_FAILED;
    }
    dims_[i] = v;
    return GRAPH_SUCCESS;
}

int64_t Shape::GetShapeSize() const
{
    if (dims_.empty()) {
        return 0;
    }
    int64_t size = 1;
    bool zero = false;
    // Scans every dimension before multiplying, so a negative one wins over a zero: {0, -1} gives
    // -1.
    for (int64_t d : dims_) {
        if (d < 0) {
            return -1;
        }
        if (d == 0) {
            zero = true;
        }
    }
    if (zero) {
        return 0;
    }
    for (int64_t d : dims_) {
        // Each d is positive here, so the division is defined and detects overflow before it
        // happens: {2, 3, 4} gives 24, but {2^62, 2} gives -1 because 2^62 exceeds the quotient
        // 2^62 - 1.
        if (size > std::numeric_limits<int64_t>::max() / d) {
            return -1;
        }
        size *= d;
    }
    return size;
}

bool Shape::operator==(const Shape& other) const
{
    return dims_ == other.dims_;
}

bool Shape::operator!=(const Shape& other) const
{
    return !(*this == other);
}

} // namespace zu
