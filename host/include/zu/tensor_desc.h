// Description of one tensor: shape, layout and element type.
#ifndef ZU_TENSOR_DESC_H
#define ZU_TENSOR_DESC_H

#include "zu/shape.h"
#include "zu/types.h"

namespace zu {

class TensorDesc {
public:
    TensorDesc() = default;
    // Not explicit, so a Shape alone converts implicitly to an NCHW float description.
    TensorDesc(Shape shape, Format format = FORMAT_NCHW, DataType dt = DT_FLOAT);

    const Shape& GetShape() const;
    // Edits through this reference change the description in place.
    Shape& MutableShape();
    void SetShape(const Shape& shape);

    DataType GetDataType() const;
    void SetDataType(DataType dt);

    Format GetFormat() const;
    void SetFormat(Format format);

    bool operator==(const TensorDesc& other) const;
    bool operator!=(const TensorDesc& other) const;

private:
    // Rank 0 until a shape is given, for which GetShapeSize reports 0 elements.
    Shape shape_;
    Format format_ = FORMAT_NCHW;
    DataType dataType_ = DT_FLOAT;
};

} // namespace zu

#endif // ZU_TENSOR_DESC_H
