// Byte buffers passed between the host and its back-ends.
#ifndef ZU_BUFFER_H
#define ZU_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zu {

// Owns its bytes. An empty buffer has no data pointer (nullptr) and size 0.
class Buffer {
public:
    Buffer() = default;

    uint8_t* GetData();
    const uint8_t* GetData() const;
    size_t GetSize() const;

    // Takes the bytes over without copying.
    void Assign(std::vector<uint8_t>&& bytes);
    void Clear();

private:
    std::vector<uint8_t> bytes_;
};

// A view of bytes someone else owns; it never frees them.
class BaseBuffer {
public:
    BaseBuffer() = default;
    BaseBuffer(uint8_t* data, size_t size);

    uint8_t* GetData() const;
    size_t GetSize() const;
    void SetData(uint8_t* data);
    void SetSize(size_t size);

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace zu

#endif // ZU_BUFFER_H
