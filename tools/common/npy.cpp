// .npy files: a magic string, a version, a Python dict literal describing the
// array, then the raw elements. Parsing treats every byte as hostile: lengths
// are checked against what is really there before anything is allocated.
#include "tools/common/tensor_io_internal.h"
#include "tools/common/tensor_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tools/common/file_bytes.h"

static_assert(tarvo_tools::MAX_TENSOR_ELEMENTS == (int64_t{1} << 28), "the refusal below names the limit");

namespace tarvo_tools {
namespace {

const char MAGIC[] = "\x93NUMPY";
// Leaves out the terminating NUL that the MAGIC array also holds.
const size_t MAGIC_SIZE = 6;

// A dict value as the header may hold it.
struct HeaderValue {
    // Tells which of the fields below is filled in; OTHER fills none of them.
    enum Kind { STRING, BOOL, TUPLE, OTHER } kind = OTHER;
    std::string text;            // STRING
    bool flag = false;           // BOOL
    std::vector<int64_t> items;  // TUPLE
};

// Recursive-descent reader for the small subset of Python literals a header
// uses. Errors are fragments ending a sentence that starts with the file name.
class HeaderReader {
public:
    // Keeps pointers into the caller's buffer, which must outlive the reader. The text needs no
    // terminating NUL, since every read is bounded by end_.
    HeaderReader(const char* text, size_t size) : p_(text), end_(text + size) {}

    // Reads one dict that must fill the whole header and hold exactly the three known keys, in any
    // order. The output arguments may already be changed when it returns false, so they count only
    // on success.
    bool ReadDict(std::string& descr, bool& fortran, std::vector<int64_t>& shape, std::string& why)
    {
        SkipSpace();
        if (!Eat('{')) {
            why = "has a header that is not a Python dict";
            return false;
        }
        bool haveDescr = false;
        bool haveFortran = false;
        bool haveShape = false;
        SkipSpace();
        // Testing for '}' at the top of each round accepts both an empty dict and a trailing
        // comma, as in "{'shape': (2,), }". The empty one is then refused for its missing keys.
        while (!Eat('}')) {
            std::string key;
            if (!ReadString(key)) {
                why = "has a header dict whose keys are not all quoted strings";
                return false;
            }
            SkipSpace();
            if (!Eat(':')) {
                why = "has a header dict with a key not followed by ':'";
                return false;
            }
            if (key != "descr" && key != "fortran_order" && key != "shape") {
                why = "has an unexpected key '" + Printable(key) + "' in its header";
                return false;
            }
            HeaderValue value;
            if (!ReadValue(value, why)) {
                return false;
            }
            // Points at the flag of the key being handled, so one check after the branches catches
            // a repeat of whichever key it was.
            bool* seen = nullptr;
            if (key == "descr") {
                seen = &haveDescr;
                if (value.kind != HeaderValue::STRING) {
                    // Only a list reaches this point as OTHER, and a list in 'descr' is how
                    // structured types are written, so it gets its own wording.
                    why = value.kind == HeaderValue::OTHER ? "holds structured data; only float16 and float32 are supported"
                                                           : "has a 'descr' that is not a string";
                    return false;
                }
                descr = value.text;
            } else if (key == "fortran_order") {
                seen = &haveFortran;
                if (value.kind != HeaderValue::BOOL) {
                    why = "has a 'fortran_order' that is neither True nor False";
                    return false;
                }
                fortran = value.flag;
            } else {
                seen = &haveShape;
                if (value.kind != HeaderValue::TUPLE) {
                    why = "has a 'shape' that is not a tuple of integers";
                    return false;
                }
                shape = value.items;
            }
            if (*seen) {
                why = "names '" + key + "' twice in its header";
                return false;
            }
            *seen = true;
            SkipSpace();
            if (Eat(',')) {
                SkipSpace();
            } else if (!Peek('}')) {
                why = "has a header dict with a missing ',' or '}'";
                return false;
            }
        }
        SkipSpace();
        // Padding spaces and the closing newline have been skipped by now; anything left is not
        // part of the dict.
        if (p_ != end_) {
            why = "has text after the header dict";
            return false;
        }
        const char* missing = !haveDescr ? "descr" : !haveFortran ? "fortran_order" : !haveShape ? "shape" : nullptr;
        if (missing != nullptr) {
            why = std::string("has no '") + missing + "' in its header";
            return false;
        }
        return true;
    }

private:
    // Makes header text fit for an error message: at most 40 characters, with each byte outside
    // printable ASCII shown as '?'.
    static std::string Printable(const std::string& text)
    {
        std::string out;
        for (char ch : text.substr(0, 40)) {
            out += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
        }
        return out;
    }

    void SkipSpace()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }
    bool Peek(char ch) const { return p_ != end_ && *p_ == ch; }
    bool Eat(char ch)
    {
        if (Peek(ch)) {
            ++p_;
            return true;
        }
        return false;
    }
    bool EatWord(const char* word)
    {
        const size_t n = std::strlen(word);
        // The length is compared first so that memcmp cannot run past the end of the header. No
        // word boundary is required: "Truex" matches "True", and the leftover x then fails the
        // caller's test for ',' or '}'.
        if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }

    // Quoted with ' or "; escapes are not needed by any key or dtype we accept,
    // so a backslash simply makes the string something we will not match.
    bool ReadString(std::string& text)
    {
        if (p_ == end_ || (*p_ != '\'' && *p_ != '"')) {
            return false;
        }
        const char quote = *p_++;
        const char* start = p_;
        while (p_ != end_ && *p_ != quote) {
            ++p_;
        }
        // The end was reached without a closing quote. Otherwise p_ stands on that quote and is
        // moved past it below.
        if (p_ == end_) {
            return false;
        }
        text.assign(start, p_);
        ++p_;
        return true;
    }

    // A non-negative decimal integer (an old 'L' suffix allowed); a sign is
    // reported by the caller as a negative extent.
    bool ReadExtent(int64_t& value, std::string& why)
    {
        bool negative = false;
        if (Eat('-')) {
            negative = true;
            SkipSpace();
        } else {
            (void)Eat('+');
        }
        if (p_ == end_ || *p_ < '0' || *p_ > '9') {
            why = "has a 'shape' that is not a tuple of integers";
            return false;
        }
        uint64_t magnitude = 0;
        bool tooBig = false;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            const unsigned digit = static_cast<unsigned>(*p_ - '0');
            // The test is rearranged so that magnitude * 10 + digit cannot exceed the int64_t
            // maximum. With digit 7 the bound is 922337203685477580, and that magnitude gives
            // exactly 9223372036854775807; with digit 8 the bound is one lower, so the same
            // magnitude is too big. The remaining digits are still consumed, which leaves p_ after
            // the number.
            if (magnitude > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) {
                tooBig = true;
            } else {
                magnitude = magnitude * 10 + digit;
            }
            ++p_;
        }
        (void)(Eat('L') || Eat('l'));
        // "-0" is accepted as 0. A negative number too big to hold is reported as negative, not as
        // too large.
        if (negative && (magnitude != 0 || tooBig)) {
            why = "has a negative extent in its 'shape'";
            return false;
        }
        if (tooBig) {
            why = "has a 'shape' extent too large to count";
            return false;
        }
        value = static_cast<int64_t>(magnitude);
        return true;
    }

    // Classifies a value by its first characters and consumes it. A list is skipped and returned
    // as OTHER, so ReadDict can word the refusal for the key; numbers, None and nested dicts fail
    // here.
    bool ReadValue(HeaderValue& value, std::string& why)
    {
        SkipSpace();
        if (Peek('\'') || Peek('"')) {
            value.kind = HeaderValue::STRING;
            if (!ReadString(value.text)) {
                why = "has an unterminated string in its header";
                return false;
            }
            return true;
        }
        if (EatWord("True")) {
            value.kind = HeaderValue::BOOL;
            value.flag = true;
            return true;
        }
        if (EatWord("False")) {
            value.kind = HeaderValue::BOOL;
            value.flag = false;
            return true;
        }
        if (Eat('(')) {
            value.kind = HeaderValue::TUPLE;
            SkipSpace();
            // "()" leaves items empty, which stands for a scalar. "(3,)" and "(3)" both give one
            // extent, since no comma is demanded before the closing parenthesis.
            while (!Eat(')')) {
                int64_t extent = 0;
                if (!ReadExtent(extent, why)) {
                    return false;
                }
                // The element count is bounded by the data size, so the
                // number of extents is small; refuse a flood of them early.
                if (value.items.size() >= 64) {
                    why = "has a 'shape' with more than 64 extents";
                    return false;
                }
                value.items.push_back(extent);
                SkipSpace();
                if (Eat(',')) {
                    SkipSpace();
                } else if (!Peek(')')) {
                    why = "has a 'shape' that is not a tuple of integers";
                    return false;
                }
            }
            return true;
        }
        // Lists (structured dtypes) and anything else: skip nothing, just
        // classify; the caller decides whether that key may hold it.
        value.kind = HeaderValue::OTHER;
        if (Peek('[')) {
            // Only 'descr' may legitimately be a list; report it there.
            int depth = 0;
            while (p_ != end_) {
                const char ch = *p_++;
                if (ch == '\'' || ch == '"') {
                    // Steps back onto the quote so that ReadString can take the whole string.
                    // Brackets inside a quoted field name then do not change the depth.
                    --p_;
                    std::string ignored;
                    if (!ReadString(ignored)) {
                        why = "has an unterminated string in its header";
                        return false;
                    }
                    continue;
                }
                // The first '[' raises depth to 1, so 0 is reached only at its matching bracket.
                // For "[('a', '<f4'), ('b', ['x'])]" the inner list goes to 2 and back to 1, and
                // the last bracket ends the scan.
                depth += ch == '[' ? 1 : ch == ']' ? -1 : 0;
                if (depth == 0) {
                    return true;
                }
            }
            why = "has an unterminated list in its header";
            return false;
        }
        why = "has a header value that is not a string, True, False or a tuple";
        return false;
    }

    // Next unread character; it only moves forward, apart from the one-character step back while
    // skipping a list.
    const char* p_;
    const char* end_;
};

// "float64", "int32", ... for the refusal sentence; the raw descr otherwise.
std::string DescribeDtype(const std::string& descr)
{
    // Skips an optional byte-order mark, which does not matter for the wording.
    size_t at = 0;
    if (!descr.empty() && (descr[0] == '<' || descr[0] == '>' || descr[0] == '|' || descr[0] == '=')) {
        at = 1;
    }
    // One kind letter and one or two digits must follow. "<f8" gives kind 'f' and 8 bytes, hence
    // "float64 data", and "<c16" gives "complex128 data". Other forms, such as "<U100", fall
    // through to the quoted text.
    if (descr.size() >= at + 2 && descr.size() <= at + 3) {
        const char kind = descr[at];
        int bytes = 0;
        for (size_t i = at + 1; i < descr.size(); ++i) {
            if (descr[i] < '0' || descr[i] > '9') {
                bytes = -1;
                break;
            }
            bytes = bytes * 10 + (descr[i] - '0');
        }
        const char* name = kind == 'f' ? "float" : kind == 'i' ? "int" : kind == 'u' ? "uint" : kind == 'c' ? "complex"
                                                                                                          : nullptr;
        if (name != nullptr && bytes > 0) {
            return std::string(name) + std::to_string(bytes * 8) + " data";
        }
        if (kind == 'b' && bytes == 1) {
            return "boolean data";
        }
    }
    std::string printable;
    for (char ch : descr.substr(0, 20)) {
        printable += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
    }
    return "data of type '" + printable + "'";
}

uint16_t LoadU16(const uint8_t* p, bool bigEndian)
{
    return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t LoadU32(const uint8_t* p, bool bigEndian)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        // Shifts in the most significant byte first, wherever it lies. Little-endian bytes 00 00
        // 80 3F are taken as 3F, 80, 00, 00 and give 0x3F800000, the bits of 1.0f. The result does
        // not depend on the host's own byte order.
        v = v << 8 | p[bigEndian ? i : 3 - i];
    }
    return v;
}

} // namespace

namespace {

// Where the parts of a .npy file are and what its elements are.
struct NpyLayout {
    size_t dataOffset = 0; // 0 while the header is not at hand
    size_t headerEnd = 0;  // bytes from the start the header needs
    std::vector<int64_t> shape;
    size_t itemSize = 0;
    bool bigEndian = false;
    uint64_t count = 0;
};

// Checks the first `size` bytes of a .npy file of `total` bytes. With the
// whole header at hand it fills `layout` and checks the data's length
// against `total`; with less, it sets only headerEnd (dataOffset stays 0)
// and the caller comes back with that many bytes. Nothing here depends on
// the data bytes themselves.
bool ParseNpyLayout(const uint8_t* data, size_t size, uint64_t total, const std::string& name, NpyLayout& layout,
    std::string& error)
{
    auto fail = [&](const std::string& why) {
        error = name + " " + why + ".";
        return false;
    };
    if (total < MAGIC_SIZE + 2 || size < MAGIC_SIZE + 2 || std::memcmp(data, MAGIC, MAGIC_SIZE) != 0) {
        return fail("is not a .npy file (it does not start with the .npy magic string)");
    }
    const unsigned major = data[MAGIC_SIZE];
    const unsigned minor = data[MAGIC_SIZE + 1];
    if (major < 1 || major > 3 || minor != 0) {
        return fail("has .npy format version " + std::to_string(major) + "." + std::to_string(minor) +
                    "; only 1.0, 2.0 and 3.0 are supported");
    }
    const size_t lengthSize = major == 1 ? 2 : 4;
    const size_t fixed = MAGIC_SIZE + 2 + lengthSize;
    if (total < fixed || size < fixed) {
        return fail("is truncated inside its header");
    }
    const size_t headerSize = major == 1 ? LoadU16(data + MAGIC_SIZE + 2, false) : LoadU32(data + MAGIC_SIZE + 2, false);
    if (headerSize > total - fixed) {
        return fail("is truncated inside its header (" + std::to_string(headerSize) + " header bytes announced, " +
                    std::to_string(total - fixed) + " present)");
    }
    layout.headerEnd = fixed + headerSize;
    if (size < layout.headerEnd) {
        return true;
    }
    // Versions 1 and 2 are Latin-1 text, 3 is UTF-8: either way the accepted
    // dict is plain ASCII, and other bytes only ever fail to match.
    std::string descr;
    bool fortran = false;
    std::vector<int64_t> shape;
    std::string why;
    HeaderReader reader(reinterpret_cast<const char*>(data + fixed), headerSize);
    if (!reader.ReadDict(descr, fortran, shape, why)) {
        return fail(why);
    }

    size_t itemSize = 0;
    bool bigEndian = false;
    if (descr.size() == 3 && descr[1] == 'f' && (descr[2] == '2' || descr[2] == '4') &&
        (descr[0] == '<' || descr[0] == '>' || descr[0] == '|' || descr[0] == '=')) {
        itemSize = descr[2] == '2' ? 2 : 4;
        bigEndian = descr[0] == '>';
    } else {
        return fail("holds " + DescribeDtype(descr) + "; only float16 and float32 are supported");
    }
    if (fortran) {
        return fail("is stored in Fortran (column-major) order; only C order is supported");
    }

    const uint64_t available = total - fixed - headerSize;
    // Count without wrapping; whatever the shape claims, nothing is allocated
    // before the byte count has been checked against what is really there.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() / itemSize;
    uint64_t count = 1;
    bool zero = false;
    bool tooMany = false;
    for (int64_t extent : shape) {
        if (extent == 0) {
            zero = true;
        } else if (!tooMany) {
            const uint64_t e = static_cast<uint64_t>(extent);
            if (count > limit / e) {
                tooMany = true;
            } else {
                count *= e;
            }
        }
    }
    if (zero) {
        count = 0;
    } else if (tooMany) {
        return fail("is truncated: its shape needs more data than the " + std::to_string(available) +
                    " bytes after the header");
    }
    const uint64_t needed = count * itemSize;
    if (needed > available) {
        return fail("is truncated: its shape needs " + std::to_string(needed) + " data bytes but " +
                    std::to_string(available) + " follow the header");
    }
    if (needed < available) {
        return fail("has " + std::to_string(available - needed) + " bytes after the " + std::to_string(needed) +
                    " data bytes its shape needs");
    }
    layout.dataOffset = layout.headerEnd;
    layout.shape = std::move(shape);
    layout.itemSize = itemSize;
    layout.bigEndian = bigEndian;
    layout.count = count;
    return true;
}

// The layout's elements from `p` (count x itemSize bytes), as halves.
NpyArray DecodeNpyData(const uint8_t* p, const NpyLayout& layout)
{
    NpyArray result;
    result.shape = layout.shape;
    result.wasFloat32 = layout.itemSize == 4;
    result.half.resize(static_cast<size_t>(layout.count));
    for (size_t i = 0; i < result.half.size(); ++i) {
        if (layout.itemSize == 2) {
            result.half[i] = LoadU16(p + 2 * i, layout.bigEndian);
        } else {
            const uint32_t bits = LoadU32(p + 4 * i, layout.bigEndian);
            float value;
            std::memcpy(&value, &bits, sizeof(value));
            result.half[i] = FloatToHalf(value);
        }
    }
    return result;
}

// Headers describe a dtype, an order and a shape: numpy writes a few dozen
// bytes. A longer one is not read.
constexpr size_t MAX_HEADER_BYTES = size_t{1} << 20;

} // namespace

bool ParseNpyNamed(const uint8_t* data, size_t size, const std::string& name, NpyArray& out, std::string& error)
{
    NpyLayout layout;
    if (!ParseNpyLayout(data, size, size, name, layout, error)) {
        return false;
    }
    out = DecodeNpyData(data + layout.dataOffset, layout);
    return true;
}

bool ParseNpy(const uint8_t* data, size_t size, NpyArray& out, std::string& error)
{
    return ParseNpyNamed(data, size, "the .npy data", out, error);
}

bool ReadNpyFile(const std::string& path, NpyArray& out, std::string& error)
{
    RegularFileReader file;
    FileReadError failure;
    if (!file.Open(path, failure)) {
        error = failure.Sentence(path) + ".";
        return false;
    }
    // The header first: what it announces decides what else is read.
    const uint64_t total = file.Size();
    std::vector<uint8_t> head;
    NpyLayout layout;
    if (!file.Read(0, static_cast<size_t>(std::min<uint64_t>(total, MAGIC_SIZE + 2 + 4)), head, failure)) {
        error = failure.Sentence(path) + ".";
        return false;
    }
    if (!ParseNpyLayout(head.data(), head.size(), total, path, layout, error)) {
        return false;
    }
    if (layout.dataOffset == 0) {
        if (layout.headerEnd > MAX_HEADER_BYTES) {
            error = path + " has a header of " + std::to_string(layout.headerEnd) + " bytes; at most " +
                    std::to_string(MAX_HEADER_BYTES) + " are read.";
            return false;
        }
        if (!file.Read(0, layout.headerEnd, head, failure)) {
            error = failure.Sentence(path) + ".";
            return false;
        }
        if (!ParseNpyLayout(head.data(), head.size(), total, path, layout, error)) {
            return false;
        }
    }
    if (layout.count > static_cast<uint64_t>(MAX_TENSOR_ELEMENTS)) {
        error = path + " is too large: its shape holds " + std::to_string(layout.count) +
                " elements, more than 268435456 (2^28), the most a tensor may hold.";
        return false;
    }
    std::vector<uint8_t> data;
    if (!file.Read(layout.dataOffset, static_cast<size_t>(layout.count * layout.itemSize), data, failure)) {
        error = failure.Sentence(path) + ".";
        return false;
    }
    out = DecodeNpyData(data.data(), layout);
    return true;
}

// Builds a version 1.0 file in memory and hands it over in a single write. `data` must point to
// `count` values, and the extents must multiply to that number; an empty shape stands for one
// value.
bool WriteNpyHalf(const std::string& path, const std::vector<int64_t>& shape, const uint16_t* data, size_t count,
    std::string& error)
{
    uint64_t product = 1;
    std::string shapeText = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0) {
            error = "cannot write " + path + ": extent " + std::to_string(shape[i]) + " is negative.";
            return false;
        }
        const uint64_t e = static_cast<uint64_t>(shape[i]);
        product = (e != 0 && product > std::numeric_limits<uint64_t>::max() / e) ? 0 : product * e;
        // A single extent needs its comma, as "(5)" is a plain number in Python while "(5,)" is a
        // tuple. Longer shapes get ", " between extents and nothing after the last.
        shapeText += std::to_string(shape[i]) + (shape.size() == 1 ? "," : i + 1 < shape.size() ? ", " : "");
    }
    shapeText += ")";
    if (product != count) {
        error = "cannot write " + path + ": the shape " + shapeText + " does not hold " + std::to_string(count) +
                " values.";
        return false;
    }
    std::string header = "{'descr': '<f2', 'fortran_order': False, 'shape': " + shapeText + ", }";
    // Magic, version and length take 10 bytes; pad so the data starts on a
    // 64-byte boundary, the header ending in a newline.
    const size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
    header.append(total - 10 - header.size() - 1, ' ');
    header += '\n';
    // A version 1.0 header length has only 16 bits. The padding and newline count towards it, so
    // the check comes after they are added.
    if (header.size() > 0xffff) {
        error = "cannot write " + path + ": the shape has too many extents for a .npy header.";
        return false;
    }
    std::string head(MAGIC, MAGIC_SIZE);
    head += '\x01';
    // Appended as a single character, because a NUL inside a C string literal would end the text
    // there.
    head += '\x00';
    head += static_cast<char>(header.size() & 0xff);
    head += static_cast<char>(header.size() >> 8);
    head += header;
    std::vector<uint8_t> bytes(head.size() + 2 * count);
    std::memcpy(bytes.data(), head.data(), head.size());
    for (size_t i = 0; i < count; ++i) {
        // Low byte first, to match the '<f2' in the header on any host.
        bytes[head.size() + 2 * i] = static_cast<uint8_t>(data[i] & 0xff);
        bytes[head.size() + 2 * i + 1] = static_cast<uint8_t>(data[i] >> 8);
    }
    return WriteWholeFile(path, bytes, error);
}

} // namespace tarvo_tools
