// Tensors as the tools see them: NCHW half-precision values, read from and
// written to .npy and .png files. Every failure is one sentence in `error`.
#ifndef TOOLS_COMMON_TENSOR_IO_H
#define TOOLS_COMMON_TENSOR_IO_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/half.h"

namespace tarvo_tools {

// The most elements a tensor read or made by the tools may hold: each is
// held in memory as a half and as a double for the reference, so beyond
// this a file or a shape is refused instead of exhausting memory.
constexpr int64_t MAX_TENSOR_ELEMENTS = int64_t{1} << 28;

struct Tensor {
    std::array<int64_t, 4> shape{}; // N, C, H, W
    std::vector<uint16_t> half;     // IEEE binary16 bits, NCHW order
};

// Any-rank array parsed from a .npy image held in memory. Only float16 and
// float32 data in C order are accepted; values are converted to half bits.
struct NpyArray {
    std::vector<int64_t> shape;
    bool wasFloat32 = false;
    std::vector<uint16_t> half;
};

// Parses a whole .npy file held in memory; never reads outside [data, data + size).
// Versions 1.0, 2.0 and 3.0; descr '<f2', '>f2', '<f4', '>f4' ('|' and '=' read
// as little endian); C order only. Strict about length: bytes after the data
// the shape needs are refused, as numpy never writes them.
bool ParseNpy(const uint8_t* data, size_t size, NpyArray& out, std::string& error);
// Reads `path` header first (a missing or unreadable file is an error): a
// header that announces more than MAX_TENSOR_ELEMENTS elements, a size that
// does not match it, or a header over 1 MiB is refused before the data is
// read; then exactly the data the header announces.
bool ReadNpyFile(const std::string& path, NpyArray& out, std::string& error);
// Writes a float16 C-order .npy of `shape` holding `count` values.
bool WriteNpyHalf(const std::string& path, const std::vector<int64_t>& shape, const uint16_t* data, size_t count,
    std::string& error);

// .npy (must be 4-D) or .png (8-bit gray, RGB or RGBA; N = 1, C = channels,
// values divided by 255), chosen by the file's extension (any case).
// Palette PNGs become RGB (RGBA with transparency), gray below 8 bits is
// widened, interlaced images are read; 16-bit and gray+alpha are refused,
// and so is an image whose header announces more than MAX_TENSOR_ELEMENTS
// samples, before anything is decoded.
bool LoadTensor(const std::string& path, Tensor& out, std::string& error);
// .npy (float16, NCHW) or .png (N = 1, C of 1, 3 or 4; values clamped to
// [0, 1], NaN as 0, scaled to 255 and rounded half up), chosen by the file's
// extension.
bool SaveTensor(const std::string& path, const Tensor& tensor, std::string& error);

// "NxCxHxW" (count 4) or "HxW" (count 2): positive decimal extents up to
// INT32_MAX, separated by 'x'. The error sentence names the option the text
// came from: "--shape" for 4 extents, "--size" for 2.
bool ParseExtents(const std::string& text, size_t count, std::vector<int64_t>& extents, std::string& error);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_TENSOR_IO_H
