/*
 * Describes byte ranges in two ways: Buffer holds its bytes in a vector, while BaseBuffer only
 * records a pointer and a size, which the caller must keep consistent.
 */
#include "zu/buffer.h"

#include <utility>

namespace zu {

uint8_t* Buffer::GetData()
{
    return bytes_.empty() ? nullptr : bytes_.data();
}

const uint8_t* Buffer::GetData() const
{
    return bytes_.empty() ? nullptr : bytes_.data();
}

size_t Buffer::GetSize() const
{
    return bytes_.size();
}

// After the second swap the caller's vector is empty and the previous contents are freed.
void Buffer::Assign(std::vector<uint8_t>&& bytes)
{
    bytes_.swap(bytes);
    std::vector<uint8_t>().swap(bytes);
}

void Buffer::Clear()
{
    // Unlike clear(), this also gives up the capacity.
    std::vector<uint8_t>().swap(bytes_);
}

BaseBuffer::BaseBuffer(uint8_t* data, size_t size) : data_(data), size_(size) {}

uint8_t* BaseBuffer::GetData() const
{
    return data_;
}

size_t BaseBuffer::GetSize() const
{
    return size_;
}

void BaseBuffer::SetData(uint8_t* data)
{
    data_ = data;
}

void BaseBuffer::SetSize(size_t size)
{
    size_ = size;
}

} // namespace zu
