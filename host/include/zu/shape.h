// Dimensions of a tensor.
#ifndef ZU_SHAPE_H
#define ZU_SHAPE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zu/graph_status.h"

namespace zu {

class Shape {
public:
    Shape() = default;
    explicit Shape(std::vector<int64_t> dims);

    const std::vector<int64_t>& GetDims() const;
    // 0 for an index at or beyond the rank.
    int64_t GetDim(size_t i) const;
    size_t GetDimNum() const;
    // Changes nothing and fails for an index at or beyond the rank.
    GraphStatus SetDim(size_t i, int64_t v);
    // Number of elements. Rank 0 means "no shape known" here and gives 0;
    // a negative (unknown) dimension or a product beyond int64 gives -1.
    int64_t GetShapeSize() const;

    bool operator==(const Shape& other) const;
    bool operator!=(const Shape& other) const;

private:
    std::vector<int64_t> dims_;
};

} // namespace zu

#endif // ZU_SHAPE_H
