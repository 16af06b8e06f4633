// What a dump file is: the RGBA half texels of a tensor's GPU image, named
// <model><node>_<dims>_<count>_<index>.dump.
#ifndef TOOLS_TARVO_DUMP_DUMP_FORMAT_H
#define TOOLS_TARVO_DUMP_DUMP_FORMAT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo_tools {

// The image of an NCHW tensor: ceil(C / 4) * W texels wide, N * H high, four
// halves per texel. False when an extent is not positive or the byte size
// (width * height * 8) does not fit in 64 bits.
bool DumpImageExtents(const std::array<int64_t, 4>& nchw, uint64_t& width, uint64_t& height);

// The NCHW tensor held by `texels` (width * height * 4 halves, row after row,
// R G B A in each texel). Channel c of a texel is channel 4 * block + c;
// filler components beyond C are dropped.
std::vector<uint16_t> DumpTexelsToNchw(const std::array<int64_t, 4>& nchw, const std::vector<uint16_t>& texels);

// Reads the tensor shape from a dump file's name (a path is allowed; only the
// last component counts). The name is parsed from the right, as the model and
// node names may hold '_' and digits: index, element count, then every run of
// integers just before the count whose product is the count. A reading of
// fewer than 4 dimensions gets leading 1s; one of more than 4 is NCHW only if
// its extra leading dimensions are 1. When every reading gives the same NCHW
// shape it is returned; otherwise `why` says what is missing or ambiguous.
bool DumpShapeFromName(const std::string& path, std::array<int64_t, 4>& nchw, std::string& why);

std::string ShapeText(const std::array<int64_t, 4>& nchw);

} // namespace tarvo_tools

#endif // TOOLS_TARVO_DUMP_DUMP_FORMAT_H
