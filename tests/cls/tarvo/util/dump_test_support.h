// Op executors with real output images on the fake driver, and the image
// layout of a tensor read independently of the kernels: texel (x, y) holds
// channels 4 * (x / W) .. + 3 of batch y / H at row y % H, column x % W, in
// R, G, B, A order, each a little-endian 16-bit value.
#ifndef TESTS_CLS_TARVO_UTIL_DUMP_TEST_SUPPORT_H
#define TESTS_CLS_TARVO_UTIL_DUMP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "fake_cl_control.h"
#include "zu/attr_utils.h"
#include "zu/op_desc.h"

namespace util_test {

constexpr size_t TEXEL_BYTES = 8;

struct Nchw {
    int64_t n;
    int64_t c;
    int64_t h;
    int64_t w;
};

// (width, height) of the image that holds the tensor.
inline std::vector<unsigned int> ImageShapeOf(const Nchw& t)
{
    return {static_cast<unsigned int>((t.c + 3) / 4 * t.w), static_cast<unsigned int>(t.n * t.h)};
}

inline zu::TensorDesc HalfDesc(const std::vector<int64_t>& dims)
{
    return zu::TensorDesc(zu::Shape(dims), zu::FORMAT_NCHW, zu::DT_FLOAT16);
}

// A node of `type` with one input and one output of the same dimensions.
inline std::shared_ptr<zu::OpDesc> NodeDesc(const std::string& name, const std::string& type,
    const std::vector<int64_t>& dims, const std::vector<unsigned int>& imageShape)
{
    auto desc = std::make_shared<zu::OpDesc>(name, type);
    desc->AddInputDesc(HalfDesc(dims));
    desc->AddOutputDesc(HalfDesc(dims));
    const std::vector<uint32_t> shape(imageShape.begin(), imageShape.end());
    zu::AttrUtils::SetListInt(*desc, "InImageShape", shape);
    zu::AttrUtils::SetListInt(*desc, "OutImageShape", shape);
    return desc;
}

// An initialised executor of `type` from the registry, as the graph executor
// wires it: for types that record outputs, one image of `imageShape` is
// allocated and handed over (the executor owns and frees it).
inline std::shared_ptr<tarvo::OpExecutor> WiredExecutor(const std::string& name, const std::string& type,
    const std::vector<int64_t>& dims, const std::vector<unsigned int>& imageShape)
{
    std::shared_ptr<tarvo::OpExecutor> op =
        tarvo::OpExecuteFactory::GetInstance().CreateOp(NodeDesc(name, type, dims, imageShape));
    if (op == nullptr) {
        ADD_FAILURE() << "no executor for " << type;
        return nullptr;
    }
    if (op->Init() != 0) {
        ADD_FAILURE() << "Init failed for " << name;
        return nullptr;
    }
    tarvo::clImage image;
    if (tarvo::OpenclMemoryMngr::GetInstance().AllocImage2D(imageShape, image) != 0) {
        ADD_FAILURE() << "no image for " << name;
        return nullptr;
    }
    if (op->SetOutputs({image}) != 0) {
        ADD_FAILURE() << "SetOutputs failed for " << name;
        return nullptr;
    }
    // An executor that records no output leaves the image to its maker.
    if (op->GetOutputs().empty()) {
        (void)tarvo::OpenclMemoryMngr::GetInstance().FreeImage2D(image);
    }
    return op;
}

// Fills the executor's one output image as the driver holds it.
inline bool FillOutput(tarvo::OpExecutor& op, const std::vector<uint8_t>& bytes)
{
    const std::vector<tarvo::clImage> outputs = op.GetOutputs();
    return outputs.size() == 1 && FakeClWriteMem(outputs[0].mem, 0, bytes.data(), bytes.size()) == bytes.size();
}

inline uint16_t Load16(const std::vector<uint8_t>& bytes, size_t offset)
{
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Places the NCHW tensor into image bytes, walking the tensor; texel values
// of padding channels are left as they are in `image`.
inline void EncodeNchw(const Nchw& t, const std::vector<uint16_t>& tensor, std::vector<uint8_t>& image)
{
    const size_t width = ImageShapeOf(t)[0];
    size_t i = 0;
    for (int64_t n = 0; n < t.n; ++n) {
        for (int64_t c = 0; c < t.c; ++c) {
            for (int64_t h = 0; h < t.h; ++h) {
                for (int64_t w = 0; w < t.w; ++w, ++i) {
                    const size_t x = static_cast<size_t>(c / 4 * t.w + w);
                    const size_t y = static_cast<size_t>(n * t.h + h);
                    const size_t at = (y * width + x) * TEXEL_BYTES + static_cast<size_t>(c % 4) * 2;
                    image[at] = static_cast<uint8_t>(tensor[i] & 0xFFU);
                    image[at + 1] = static_cast<uint8_t>(tensor[i] >> 8);
                }
            }
        }
    }
}

// Reads the tensor back, walking the texels; `assigned` counts the tensor
// elements that some texel channel supplied.
inline std::vector<uint16_t> DecodeNchw(const Nchw& t, const std::vector<uint8_t>& image, size_t& assigned)
{
    const std::vector<unsigned int> shape = ImageShapeOf(t);
    std::vector<uint16_t> tensor(static_cast<size_t>(t.n * t.c * t.h * t.w), 0);
    assigned = 0;
    for (size_t y = 0; y < shape[1]; ++y) {
        for (size_t x = 0; x < shape[0]; ++x) {
            const int64_t n = static_cast<int64_t>(y) / t.h;
            const int64_t h = static_cast<int64_t>(y) % t.h;
            const int64_t block = static_cast<int64_t>(x) / t.w;
            const int64_t w = static_cast<int64_t>(x) % t.w;
            for (int64_t k = 0; k < 4; ++k) {
                const int64_t c = 4 * block + k;
                if (c >= t.c) {
                    continue; // padding channel
                }
                const size_t offset = (y * shape[0] + x) * TEXEL_BYTES + static_cast<size_t>(k) * 2;
                tensor[static_cast<size_t>(((n * t.c + c) * t.h + h) * t.w + w)] = Load16(image, offset);
                ++assigned;
            }
        }
    }
    return tensor;
}

} // namespace util_test

#endif // TESTS_CLS_TARVO_UTIL_DUMP_TEST_SUPPORT_H
