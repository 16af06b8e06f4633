/*
 * Bundles a shape, a format and a data type into one value that equals another only when all three
 * match; the setters do not check one field against the others.
 */
#include "zu/tensor_desc.h"

#include <utility>

namespace zu {

TensorDesc::TensorDesc(Shape shape, Format format, DataType dt)
    : shape_(std::move(shape)), format_(format), dataType_(dt)
{
}

const Shape& TensorDesc::GetShape() const
{
    return shape_;
}

// Edits through this reference change the stored shape directly, and it must not outlive the
// object.
Shape& TensorDesc::MutableShape()
{
    return shape_;
}

void TensorDesc::SetShape(const Shape& shape)
{
    shape_ = shape;
}

DataType TensorDesc::GetDataType() const
{
    return dataType_;
}

void TensorDesc::SetDataType(DataType dt)
{
    dataType_ = dt;
}

Format TensorDesc::GetFormat() const
{
    return format_;
}

void TensorDesc::SetFormat(Format format)
{
    format_ = format;
}

bool TensorDesc::operator==(const TensorDesc& other) const
{
    return shape_ == other.shape_ && format_ == other.format_ && dataType_ == other.dataType_;
}

bool TensorDesc::operator!=(const TensorDesc& other) const
{
    return !(*this == other);
}

} // namespace zu
