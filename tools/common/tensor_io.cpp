// Whole-file writes, extents, and the choice between .npy and .png by extension.
#include "tools/common/tensor_io_internal.h"

#include <cmath>
#include <limits>

#include "tools/common/file_bytes.h"

namespace tarvo_tools {
namespace {

enum class Format { NPY, PNG, UNKNOWN };

// Only a dot in the last path component counts: "run.v2/out" has its last dot before the slash and
// is UNKNOWN. ASCII case is ignored, so "a.NPY" is NPY.
Format FormatOf(const std::string& path)
{
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return Format::UNKNOWN;
    }
    std::string ext = path.substr(dot + 1);
    for (char& ch : ext) {
        ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    }
    return ext == "npy" ? Format::NPY : ext == "png" ? Format::PNG : Format::UNKNOWN;
}

std::string ShapeText(const std::array<int64_t, 4>& shape)
{
    return std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + "x" + std::to_string(shape[2]) + "x" +
           std::to_string(shape[3]);
}

std::string UnknownExtension(const std::string& path)
{
    return path + " has neither the extension .npy nor .png, so its format is unknown.";
}

} // namespace

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    FileWriteError failure;
    if (!WriteFileAtomically(path, bytes.data(), bytes.size(), failure)) {
        error = failure.sentence + ".";
        return false;
    }
    return true;
}

// Fills out only on success, from a local tensor. A .npy array keeps its half values; PNG samples
// are scaled from 0..255 to 0..1 and give N = 1.
bool LoadTensor(const std::string& path, Tensor& out, std::string& error)
{
    const Format format = FormatOf(path);
    if (format == Format::UNKNOWN) {
        error = UnknownExtension(path);
        return false;
    }
    if (format == Format::NPY) {
        NpyArray array;
        if (!ReadNpyFile(path, array, error)) {
            return false;
        }
        // Fewer dimensions are refused rather than filled up with ones, so a CHW array needs its
        // leading N.
        if (array.shape.size() != 4) {
            error = path + " holds a " + std::to_string(array.shape.size()) +
                    "-D array; a 4-D array in NCHW order is needed.";
            return false;
        }
        Tensor tensor;
        for (size_t i = 0; i < 4; ++i) {
            tensor.shape[i] = array.shape[i];
        }
        tensor.half = std::move(array.half);
        out = std::move(tensor);
        return true;
    }
    PngImage image;
    if (!ReadPng(path, image, error)) {
        return false;
    }
    const size_t c = static_cast<size_t>(image.channels);
    const size_t h = image.height;
    const size_t w = image.width;
    Tensor tensor;
    tensor.shape = {1, static_cast<int64_t>(c), static_cast<int64_t>(h), static_cast<int64_t>(w)};
    tensor.half.resize(c * h * w);
    for (size_t ch = 0; ch < c; ++ch) {
        for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x) {
                // PNG pixels are interleaved while the tensor is planar. With c = 3, h = 2 and w =
                // 4, channel 2 of the pixel at x = 1, y = 1 moves from (4 + 1) * 3 + 2 = 17 to (2
                // * 2 + 1) * 4 + 1 = 21.
                const float sample = static_cast<float>(image.pixels[(y * w + x) * c + ch]);
                tensor.half[(ch * h + y) * w + x] = FloatToHalf(sample / 255.0f);
            }
        }
    }
    out = std::move(tensor);
    return true;
}

bool SaveTensor(const std::string& path, const Tensor& tensor, std::string& error)
{
    const Format format = FormatOf(path);
    if (format == Format::UNKNOWN) {
        error = UnknownExtension(path);
        return false;
    }
    // The division before each multiplication keeps the product from wrapping and matching the
    // value count by chance. An extent of 0 skips the division and makes the count 0, so an empty
    // tensor passes if it holds no values.
    uint64_t count = 1;
    for (int64_t extent : tensor.shape) {
        if (extent < 0 || (extent != 0 && count > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(extent))) {
            error = "cannot save " + path + ": the shape " + ShapeText(tensor.shape) + " is not a valid tensor shape.";
            return false;
        }
        count *= static_cast<uint64_t>(extent);
    }
    // The PNG loops below address values by shape alone, so the count must match exactly.
    if (count != tensor.half.size()) {
        error = "cannot save " + path + ": the shape " + ShapeText(tensor.shape) + " needs " + std::to_string(count) +
                " values but the tensor holds " + std::to_string(tensor.half.size()) + ".";
        return false;
    }
    if (format == Format::NPY) {
        return WriteNpyHalf(path, std::vector<int64_t>(tensor.shape.begin(), tensor.shape.end()), tensor.half.data(),
            tensor.half.size(), error);
    }
    // A PNG holds one image, hence N = 1. The int32 limit keeps the casts below exact and equals
    // the largest side a PNG header allows.
    const int64_t c = tensor.shape[1];
    if (tensor.shape[0] != 1 || (c != 1 && c != 3 && c != 4) || tensor.shape[2] <= 0 || tensor.shape[3] <= 0 ||
        tensor.shape[2] > std::numeric_limits<int32_t>::max() || tensor.shape[3] > std::numeric_limits<int32_t>::max()) {
        error = "cannot save " + path + " as PNG: it needs N = 1, C of 1, 3 or 4 and a non-empty image, not " +
                ShapeText(tensor.shape) + ".";
        return false;
    }
    PngImage image;
    image.channels = static_cast<int>(c);
    image.height = static_cast<uint32_t>(tensor.shape[2]);
    image.width = static_cast<uint32_t>(tensor.shape[3]);
    const size_t h = image.height;
    const size_t w = image.width;
    image.pixels.resize(tensor.half.size());
    for (size_t ch = 0; ch < static_cast<size_t>(c); ++ch) {
        for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x) {
                double value = HalfToFloat(tensor.half[(ch * h + y) * w + x]);
                // NaN is tested first because it fails both comparisons and would otherwise reach
                // the integer cast. It is stored as 0, like negative values; values above 1,
                // including +inf, become 255.
                value = std::isnan(value) ? 0.0 : value < 0.0 ? 0.0 : value > 1.0 ? 1.0 : value;
                // Adding 0.5 before floor rounds to the nearest level: 0.5 gives floor(128.0) =
                // 128. Half precision errs by far less than half a level here, so 8-bit samples
                // survive a load and save.
                image.pixels[(y * w + x) * static_cast<size_t>(c) + ch] =
                    static_cast<uint8_t>(std::floor(value * 255.0 + 0.5));
            }
        }
    }
    return WritePng(path, image, error);
}

// Splits at 'x' and takes decimal digits only: "2x3" gives {2, 3}, while signs, spaces and a
// trailing 'x' are errors. extents is written only when each part and the count are right.
bool ParseExtents(const std::string& text, size_t count, std::vector<int64_t>& extents, std::string& error)
{
    const std::string option = count == 4 ? "--shape" : count == 2 ? "--size" : "extents";
    const std::string form = count == 4 ? "NxCxHxW" : count == 2 ? "HxW" : std::to_string(count) + " extents";
    std::vector<int64_t> parsed;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('x', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty part, as in "2xx3", starts out as not digits and is refused below.
        bool digits = !part.empty();
        for (char ch : part) {
            digits = digits && ch >= '0' && ch <= '9';
        }
        uint64_t value = 0;
        for (size_t i = 0; digits && i < part.size(); ++i) {
            value = value * 10 + static_cast<uint64_t>(part[i] - '0');
            // Checked at each digit, so value is at most 2147483647 before the next step and
            // cannot overflow however long the part is.
            if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                error = option + " " + text + ": every extent must be at most 2147483647.";
                return false;
            }
        }
        if (!digits || value == 0) {
            error = option + " " + text + ": every extent must be a positive integer.";
            return false;
        }
        parsed.push_back(static_cast<int64_t>(value));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // The count is judged after the whole text is parsed, so that the message can say how many
    // extents were given.
    if (parsed.size() != count) {
        error = option + " " + text + ": give " + std::to_string(count) + " extents separated by 'x' (" + form + "), not " +
                std::to_string(parsed.size()) + ".";
        return false;
    }
    extents = std::move(parsed);
    return true;
}

} // namespace tarvo_tools
