// Pieces shared by the format files of tarvo_tensor_io; not for the tools.
#ifndef TOOLS_COMMON_TENSOR_IO_INTERNAL_H
#define TOOLS_COMMON_TENSOR_IO_INTERNAL_H

#include "tools/common/tensor_io.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo_tools {

// ParseNpy with `name` (usually the path) as the subject of the error sentence.
bool ParseNpyNamed(const uint8_t* data, size_t size, const std::string& name, NpyArray& out, std::string& error);

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

// 8-bit pixels, row-major, `channels` interleaved samples per pixel.
struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0; // 1 gray, 3 RGB, 4 RGBA
    std::vector<uint8_t> pixels;
};

bool ReadPng(const std::string& path, PngImage& image, std::string& error);
bool WritePng(const std::string& path, const PngImage& image, std::string& error);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_TENSOR_IO_INTERNAL_H
