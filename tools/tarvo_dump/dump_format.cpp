/*
 * Recovers a tensor's NCHW shape from the name of a dump file and reorders dumped texels into NCHW
 * values. DumpShapeFromName splits the name and tries the numbers before the element count as
 * dimensions; DumpImageExtents gives the size in texels of the image for such a shape, and
 * DumpTexelsToNchw reads that image. The last two must agree on one layout: four channels to a
 * texel, channel groups side by side, batches one below the other.
 */
#include "tools/tarvo_dump/dump_format.h"

#include <algorithm>
#include <limits>
#include <set>

namespace tarvo_tools {
namespace {

// A decimal integer with an optional leading minus, as the dump name writes
// dimensions and counts.
bool ParseInteger(const std::string& token, int64_t& value)
{
    size_t at = 0;
    const bool negative = !token.empty() && token[0] == '-';
    at = negative ? 1 : 0;
    if (token.size() == at || token.size() - at > 18) {
        return false; // 18 digits cannot overflow int64
    }
    int64_t magnitude = 0;
    for (size_t i = at; i < token.size(); ++i) {
        if (token[i] < '0' || token[i] > '9') {
            return false;
        }
        magnitude = magnitude * 10 + (token[i] - '0');
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// Product of `dims`; false when it leaves int64 (then it cannot match a
// count the plug-in wrote).
bool Product(const std::vector<int64_t>& dims, int64_t& product)
{
    // Each factor fits 64 bits and p is checked after each step, so no product leaves 128 bits. A
    // step out of range fails even if a later dimension is 0.
    __int128 p = 1;
    for (int64_t d : dims) {
        p *= d;
        if (p > std::numeric_limits<int64_t>::max() || p < std::numeric_limits<int64_t>::min()) {
            return false;
        }
    }
    product = static_cast<int64_t>(p);
    return true;
}

} // namespace

std::string ShapeText(const std::array<int64_t, 4>& nchw)
{
    return std::to_string(nchw[0]) + "x" + std::to_string(nchw[1]) + "x" + std::to_string(nchw[2]) + "x" +
           std::to_string(nchw[3]);
}

bool DumpImageExtents(const std::array<int64_t, 4>& nchw, uint64_t& width, uint64_t& height)
{
    const int64_t limit = std::numeric_limits<int32_t>::max();
    for (int64_t extent : nchw) {
        if (extent <= 0 || extent > limit) {
            return false;
        }
    }
    // Channels round up to groups of four: shape 2x5x3x10 gives width 2 * 10 = 20 and height 2 * 3
    // = 6. Extents below 2^31 keep w * h * 8 inside 128 bits, so the test on the byte count, at 8
    // bytes per texel, is exact.
    const unsigned __int128 w = static_cast<unsigned __int128>((nchw[1] + 3) / 4) * static_cast<uint64_t>(nchw[3]);
    const unsigned __int128 h = static_cast<unsigned __int128>(nchw[0]) * static_cast<uint64_t>(nchw[2]);
    if (w * h * 8 > std::numeric_limits<uint64_t>::max()) {
        return false;
    }
    width = static_cast<uint64_t>(w);
    height = static_cast<uint64_t>(h);
    return true;
}

// `texels` must hold width * n * h * 4 values. The loops nest in NCHW order, which is why the
// output index only counts up.
std::vector<uint16_t> DumpTexelsToNchw(const std::array<int64_t, 4>& nchw, const std::vector<uint16_t>& texels)
{
    const size_t n = static_cast<size_t>(nchw[0]);
    const size_t c = static_cast<size_t>(nchw[1]);
    const size_t h = static_cast<size_t>(nchw[2]);
    const size_t w = static_cast<size_t>(nchw[3]);
    const size_t width = (c + 3) / 4 * w;
    std::vector<uint16_t> tensor(n * c * h * w);
    size_t at = 0;
    for (size_t b = 0; b < n; ++b) {
        for (size_t ch = 0; ch < c; ++ch) {
            for (size_t row = 0; row < h; ++row) {
                const size_t y = b * h + row;
                for (size_t col = 0; col < w; ++col) {
                    // With w = 10, channel 5 at column 2 lies in the second group: x = 10 + 2 =
                    // 12, component 1.
                    const size_t x = ch / 4 * w + col;
                    tensor[at++] = texels[(y * width + x) * 4 + ch % 4];
                }
            }
        }
    }
    return tensor;
}

bool DumpShapeFromName(const std::string& path, std::array<int64_t, 4>& nchw, std::string& why)
{
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string suffix = ".dump";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        why = "it does not end in .dump";
        return false;
    }
    name.resize(name.size() - suffix.size());
    std::vector<std::string> tokens;
    size_t start = 0;
    while (true) {
        const size_t end = name.find('_', start);
        tokens.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // prefix, at least one dimension, count, index
    const std::string form = "it is not <model><node>_<dims>_<count>_<index>.dump";
    int64_t count = 0;
    if (tokens.size() < 4 || tokens.back().size() != 1 || !ParseInteger(tokens[tokens.size() - 2], count)) {
        why = form;
        return false;
    }
    // The integers between the prefix's first token and the count; the first
    // token always belongs to the model and node names.
    std::vector<int64_t> run;
    // Walks back from the token before the count and stops at the first that is not an integer.
    // The decrement in the test makes 1 the last index visited.
    for (size_t i = tokens.size() - 2; i-- > 1;) {
        int64_t value = 0;
        if (!ParseInteger(tokens[i], value)) {
            break;
        }
        run.insert(run.begin(), value);
    }
    // A set, because leading ones change nothing: 3, 4 and 1, 3, 4 both give 1x1x3x4 and count as
    // one reading. 5, 0 with count 0 gives two, 1x1x1x0 and 1x1x5x0.
    std::set<std::array<int64_t, 4>> shapes;
    // Numbers that belong to the names can precede the dimensions, so each tail of the run is
    // tried. For net_2_3_4_12_0.dump the run is 2, 3, 4 and only 3 * 4 matches the count 12,
    // giving 1x1x3x4.
    for (size_t rank = 1; rank <= run.size(); ++rank) {
        const std::vector<int64_t> dims(run.end() - static_cast<std::ptrdiff_t>(rank), run.end());
        int64_t product = 0;
        if (!Product(dims, product) || product != count) {
            continue;
        }
        std::array<int64_t, 4> shape = {1, 1, 1, 1};
        bool nchwReadable = true;
        for (size_t i = 0; i < rank; ++i) {
            // Dimensions are aligned to the right, so two of them become H and W; those beyond the
            // last four can be dropped only if they are 1.
            if (rank - i > 4) {
                nchwReadable = nchwReadable && dims[i] == 1;
            } else {
                shape[4 - (rank - i)] = dims[i];
            }
        }
        if (nchwReadable) {
            shapes.insert(shape);
        }
    }
    if (shapes.empty()) {
        why = run.empty() ? form
                          : "no run of dimensions before the element count " + std::to_string(count) +
                                " multiplies to it as an NCHW shape";
        return false;
    }
    if (shapes.size() > 1) {
        why = "it reads as more than one shape (";
        bool first = true;
        for (const auto& shape : shapes) {
            why += (first ? "" : " or ") + ShapeText(shape);
            first = false;
        }
        why += ")";
        return false;
    }
    const std::array<int64_t, 4> shape = *shapes.begin();
    // The product test alone does not exclude these, since zero or negative dimensions can match
    // the count too.
    if (std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d <= 0; })) {
        why = "it gives the shape " + ShapeText(shape) + ", which has an extent that is not positive";
        return false;
    }
    nchw = shape;
    return true;
}

} // namespace tarvo_tools
