/*
 * Splits a trace file into tag-length-value items, decodes the profiling records among them and
 * turns those into per-op statistics and a text table. Records arrive by two routes: ReadTraceFile
 * loads the whole file for CollectProfilingRecords to pick from, while ReadProfilingRecords walks
 * the file through a TraceWindow, once for the layout and once to decode. Both routes meet in
 * DecodeProfilingRecord and word a truncated value through ValueTruncated. SummariseByOp then
 * groups the records by label, and PrintOpTable prints its result in the order given. No state
 * outlives a call, and errors gain the item and path in front as they pass up.
 */
#include "tools/common/trace_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cinttypes>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "infra/common/regular_file.h"
#include "tools/common/file_bytes.h"

namespace tarvo_tools {
namespace {

constexpr size_t ITEM_HEADER_SIZE = 8;
constexpr uint32_t RECORD_KIND = 5;
// The fixed part holds the model id at 0, kind at 4, time stamp at 8, duration at 16, model name
// at 24 to 151, label size at 152 and the reserved field at 156; the label starts at 160. The
// offsets are written out, not derived, so resizing one field means moving those after it.
constexpr size_t FIXED_PART_SIZE = 160;
constexpr size_t MODEL_NAME_OFFSET = 24;
constexpr size_t MODEL_NAME_SIZE = 128;
constexpr size_t LABEL_SIZE_OFFSET = 152;
constexpr size_t RESERVED_OFFSET = 156;
constexpr size_t MIN_LABEL_SIZE = 3;   // "()" and its zero byte
constexpr size_t MAX_LABEL_SIZE = 256; // 255 bytes and the zero byte
// With the label limits above, a record is 163 to 416 bytes long.
constexpr size_t MIN_RECORD_SIZE = FIXED_PART_SIZE + MIN_LABEL_SIZE;
constexpr size_t MAX_RECORD_SIZE = FIXED_PART_SIZE + MAX_LABEL_SIZE;

// Byte by byte, so the reader does not depend on the host's byte order.
uint32_t U32At(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t U64At(const uint8_t* p)
{
    return static_cast<uint64_t>(U32At(p)) | (static_cast<uint64_t>(U32At(p + 4)) << 32);
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...)
{
    // Text beyond 511 bytes is cut: vsnprintf returns the length it would have needed, hence the
    // min. Paths and nested messages can be long, so callers join them with + instead of passing
    // them through here.
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(text, std::min(static_cast<size_t>(n), sizeof(text) - 1));
}

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t Utf8SequenceAt(const std::string& s, size_t i)
{
    // `i` must be inside `s`. The first byte fixes the length and the range of the second byte,
    // which is where overlong forms, surrogates and values above U+10FFFF show. For example, ED A0
    // 80 would be U+D800: after ED the second byte may reach only 9F, so the result is 0.
    const auto byte = [&s](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        return 1;
    }
    size_t n = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        lo = b0 == 0xe0 ? 0xa0 : 0x80;
        hi = b0 == 0xed ? 0x9f : 0xbf;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        lo = b0 == 0xf0 ? 0x90 : 0x80;
        hi = b0 == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read: E2 82 at the end of the text announces
    // three bytes but has two, and gives 0.
    if (i + n > s.size()) {
        return 0;
    }
    if (byte(i + 1) < lo || byte(i + 1) > hi) {
        return 0;
    }
    for (size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) {
            return 0;
        }
    }
    return n;
}

// An item whose value runs past the end of the file. When that is the first
// item and it is not a profiling record, the file is most likely no trace at
// all (another format's first bytes read as a tag and a length).
std::string ValueTruncated(size_t index, uint64_t offset, uint32_t tag, uint32_t length, uint64_t remaining)
{
    // `index` counts from 1, and `remaining` is what follows the item's header, not what follows
    // its first byte.
    if (index == 1 && tag != PROFILING_RECORD_TAG) {
        return Format("not a trace file: its first item (tag %" PRIu32 ") would need %" PRIu32
            " bytes from byte offset %" PRIu64 ", %" PRIu64 " remain", tag, length, offset + ITEM_HEADER_SIZE,
            remaining);
    }
    return Format("item %zu at byte offset %" PRIu64 " (tag %" PRIu32 ") is truncated: its value needs %" PRIu32
        " bytes from byte offset %" PRIu64 ", %" PRIu64 " remain", index, offset, tag, length,
        offset + ITEM_HEADER_SIZE, remaining);
}

} // namespace

bool ParseTraceItems(const uint8_t* data, size_t size, std::vector<TraceItem>& items, std::string& error)
{
    items.clear();
    size_t offset = 0;
    while (offset < size) {
        const size_t remaining = size - offset;
        const size_t index = items.size() + 1;
        if (remaining < ITEM_HEADER_SIZE) {
            error = Format("item %zu at byte offset %zu is truncated: its header needs %zu bytes, %zu remain", index,
                offset, ITEM_HEADER_SIZE, remaining);
            return false;
        }
        const uint32_t tag = U32At(data + offset);
        const uint32_t length = U32At(data + offset + 4);
        // The check above keeps this subtraction from wrapping, and the length is judged before it
        // is added to anything. In a 20-byte file whose first item has length 4, the second header
        // starts at 12 and leaves 0 bytes: a length of 0 ends the file exactly, a length of 1 is
        // truncated.
        if (remaining - ITEM_HEADER_SIZE < length) {
            error = ValueTruncated(index, offset, tag, length, remaining - ITEM_HEADER_SIZE);
            return false;
        }
        TraceItem item;
        item.tag = tag;
        item.offset = offset;
        const uint8_t* value = data + offset + ITEM_HEADER_SIZE;
        item.value.assign(value, value + length);
        items.push_back(std::move(item));
        offset += ITEM_HEADER_SIZE + length;
    }
    return true;
}

namespace {

// Reads a trace file in windows of a fixed size: a file of any size costs
// the window and the records kept, never the whole file.
class TraceWindow {
public:
    TraceWindow(int fd, uint64_t size) : fd_(fd), size_(size) {}

    uint64_t Size() const { return size_; }

    // The `count` bytes at `offset` (inside the file, count <= WINDOW), or
    // null when the read fails (errno says why).
    const uint8_t* At(uint64_t offset, size_t count)
    {
        // A range not wholly inside the window reloads it starting at `offset`, so a range that
        // straddles the end is still returned in one piece. With the window at 0, an 8-byte header
        // at 1048572 would cross 1048576, so the window moves to 1048572. A later call may
        // therefore overwrite the bytes an earlier pointer refers to.
        if (offset < start_ || offset + count > start_ + length_) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(WINDOW, size_ - offset));
            const size_t got = vexa::ReadFullyAt(fd_, buffer_.data(), want, offset);
            if (got != want) {
                errno = errno == 0 ? EIO : errno; // the file shrank under us
                return nullptr;
            }
            start_ = offset;
            length_ = got;
        }
        return count <= length_ - (offset - start_) ? buffer_.data() + (offset - start_) : nullptr;
    }

    static constexpr size_t WINDOW = size_t{1} << 20;

private:
    int fd_;
    uint64_t size_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(WINDOW);
    uint64_t start_ = 0;
    size_t length_ = 0;
};

// Walks the items of the window's file in order; `visit(index, offset, tag,
// length)` sees each whole item (header and value inside the file) and
// returns false to stop. The truncation messages are ParseTraceItems'.
template <typename Visit>
bool WalkTraceItems(TraceWindow& window, std::string& error, Visit&& visit)
{
    // A false from `visit` makes the walk fail, and the walk adds no message of its own then, so
    // the visitor has to set `error` first.
    uint64_t offset = 0;
    size_t index = 0;
    while (offset < window.Size()) {
        const uint64_t remaining = window.Size() - offset;
        ++index;
        if (remaining < ITEM_HEADER_SIZE) {
            error = Format("item %zu at byte offset %" PRIu64 " is truncated: its header needs %zu bytes, %" PRIu64
                " remain", index, offset, ITEM_HEADER_SIZE, remaining);
            return false;
        }
        const uint8_t* header = window.At(offset, ITEM_HEADER_SIZE);
        if (header == nullptr) {
            error = std::string("cannot read it: ") + std::strerror(errno);
            return false;
        }
        // Both numbers are copied out before `visit` runs, because the visitor may call At and
        // replace the bytes under `header`.
        const uint32_t tag = U32At(header);
        const uint32_t length = U32At(header + 4);
        if (remaining - ITEM_HEADER_SIZE < length) {
            error = ValueTruncated(index, offset, tag, length, remaining - ITEM_HEADER_SIZE);
            return false;
        }
        if (!visit(index, offset, tag, length)) {
            return false;
        }
        offset += ITEM_HEADER_SIZE + length;
    }
    return true;
}

} // namespace

bool ReadProfilingRecords(const std::string& path, std::vector<ProfilingRecord>& records,
    std::map<uint32_t, uint64_t>& otherTags, std::string& error)
{
    records.clear();
    otherTags.clear();
    const char* reason = nullptr;
    const int fd = vexa::OpenWithoutBlocking(path.c_str(), O_RDONLY, 0, vexa::OpenedFileKind::REGULAR, reason);
    if (fd < 0) {
        // A reason set by the open call takes the place of errno in the message.
        error = (reason != nullptr ? "cannot read " : "cannot open ") + path + ": " +
                (reason != nullptr ? reason : std::strerror(errno));
        return false;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || status.st_size < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        (void)close(fd);
        return false;
    }
    // First the whole layout, as ParseTraceItems checks it before any record
    // is decoded; then the records, one window at a time.
    TraceWindow window(fd, static_cast<uint64_t>(status.st_size));
    // This pass accepts every item, so it fails only on truncation or a read error. A file cut
    // short is thus reported as such even when an earlier record is malformed. The second pass
    // repeats the bounds checks as it goes and is skipped after a failure, which keeps the first
    // message.
    bool ok = WalkTraceItems(window, error, [](size_t, uint64_t, uint32_t, uint32_t) { return true; });
    ok = ok && WalkTraceItems(window, error, [&](size_t index, uint64_t offset, uint32_t tag, uint32_t length) {
        if (tag != PROFILING_RECORD_TAG) {
            ++otherTags[tag];
            return true;
        }
        // An oversized value is not fetched, which also keeps the count within what At can hold.
        // The null pointer then goes to DecodeProfilingRecord, which refuses the length before
        // reading; a null for a length of 416 or less means the read failed.
        const uint8_t* value = length > MAX_RECORD_SIZE ? nullptr : window.At(offset + ITEM_HEADER_SIZE, length);
        if (value == nullptr && length <= MAX_RECORD_SIZE) {
            error = std::string("cannot read it: ") + std::strerror(errno);
            return false;
        }
        ProfilingRecord record;
        std::string why;
        if (!DecodeProfilingRecord(value, length, record, why)) {
            error = Format("item %zu at byte offset %" PRIu64 ": ", index, offset) + why;
            return false;
        }
        records.push_back(std::move(record));
        return true;
    });
    (void)close(fd);
    if (!ok) {
        // The path is put in front here once for both passes. The outputs are emptied because the
        // second pass may have stored records before it failed.
        error = path + ": " + error;
        records.clear();
        otherTags.clear();
    }
    return ok;
}

bool ReadTraceFile(const std::string& path, std::vector<TraceItem>& items, std::string& error)
{
    items.clear();
    std::vector<uint8_t> bytes;
    FileReadError failure;
    if (!ReadRegularFile(path, bytes, failure)) {
        error = failure.Sentence(path);
        return false;
    }
    if (!ParseTraceItems(bytes.data(), bytes.size(), items, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool DecodeProfilingRecord(const std::vector<uint8_t>& value, ProfilingRecord& record, std::string& error)
{
    return DecodeProfilingRecord(value.data(), value.size(), record, error);
}

bool DecodeProfilingRecord(const uint8_t* p, size_t size, ProfilingRecord& record, std::string& error)
{
    // The size alone decides this, before any byte is looked at.
    if (size < MIN_RECORD_SIZE || size > MAX_RECORD_SIZE) {
        error = Format("the profiling record is %zu bytes long; records are %zu to %zu bytes", size, MIN_RECORD_SIZE,
            MAX_RECORD_SIZE);
        return false;
    }
    const uint32_t kind = U32At(p + 4);
    if (kind != RECORD_KIND) {
        error = Format("the record kind is %" PRIu32 ", not %" PRIu32, kind, RECORD_KIND);
        return false;
    }
    const uint8_t* name = p + MODEL_NAME_OFFSET;
    // The search stops at the field's end, so a name holds at most 127 bytes and its zero byte.
    const uint8_t* nameEnd = std::find(name, name + MODEL_NAME_SIZE, 0);
    if (nameEnd == name + MODEL_NAME_SIZE) {
        error = Format("the model name (bytes %zu to %zu) has no terminating zero byte", MODEL_NAME_OFFSET,
            MODEL_NAME_OFFSET + MODEL_NAME_SIZE - 1);
        return false;
    }
    const uint8_t* stray = std::find_if(nameEnd, name + MODEL_NAME_SIZE, [](uint8_t b) { return b != 0; });
    if (stray != name + MODEL_NAME_SIZE) {
        error = Format("byte offset %zu, after the model name's zero byte, holds 0x%02x instead of zero",
            static_cast<size_t>(stray - p), static_cast<unsigned>(*stray));
        return false;
    }
    const uint32_t labelSize = U32At(p + LABEL_SIZE_OFFSET);
    // The label's length is stored twice, in this field and in the item's length, and the two must
    // agree: a 170-byte record needs 10 here, nine characters and the zero byte.
    if (labelSize != size - FIXED_PART_SIZE) {
        error = Format("the label-size field holds %" PRIu32 " but the record's %zu bytes leave %zu for the label",
            labelSize, size, size - FIXED_PART_SIZE);
        return false;
    }
    const uint32_t reserved = U32At(p + RESERVED_OFFSET);
    if (reserved != 0) {
        error = Format("the reserved field (bytes %zu to %zu) holds 0x%08" PRIx32 " instead of zero", RESERVED_OFFSET,
            RESERVED_OFFSET + 3, reserved);
        return false;
    }
    if (p[size - 1] != 0) {
        error = Format("the op label does not end in a zero byte: byte offset %zu holds 0x%02x", size - 1,
            static_cast<unsigned>(p[size - 1]));
        return false;
    }
    // The fields are filled only after every check has passed, so a refused value leaves `record`
    // as it was.
    record.modelId = U32At(p);
    record.kind = kind;
    record.timeStampUs = U64At(p + 8);
    record.durationUs = U64At(p + 16);
    record.modelName.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(nameEnd - name));
    // The label is taken by length, not up to its first zero byte, so a zero inside it is kept and
    // PrintableText shows it as \x00.
    record.opLabel.assign(reinterpret_cast<const char*>(p + FIXED_PART_SIZE), size - FIXED_PART_SIZE - 1);
    return true;
}

bool CollectProfilingRecords(const std::vector<TraceItem>& items, std::vector<ProfilingRecord>& records,
    std::map<uint32_t, uint64_t>& otherTags, std::string& error)
{
    records.clear();
    otherTags.clear();
    // Stops at the first malformed record and leaves what was gathered before it in the outputs,
    // so they are complete only when the result is true.
    for (size_t i = 0; i < items.size(); ++i) {
        const TraceItem& item = items[i];
        if (item.tag != PROFILING_RECORD_TAG) {
            ++otherTags[item.tag];
            continue;
        }
        ProfilingRecord record;
        std::string why;
        if (!DecodeProfilingRecord(item.value, record, why)) {
            error = Format("item %zu at byte offset %zu: ", i + 1, item.offset) + why;
            return false;
        }
        records.push_back(std::move(record));
    }
    return true;
}

std::vector<OpStats> SummariseByOp(const std::vector<ProfilingRecord>& records)
{
    // All three maps share the label as key. The sums are kept apart in double so that the mean
    // does not come from a total that has saturated, and the durations are kept because the median
    // needs them sorted.
    std::map<std::string, OpStats> byLabel;
    std::map<std::string, double> sums;
    std::map<std::string, std::vector<uint64_t>> durations;
    for (const ProfilingRecord& r : records) {
        OpStats& s = byLabel[r.opLabel];
        if (s.count == 0) {
            s.opLabel = r.opLabel;
            s.minUs = r.durationUs;
            s.maxUs = r.durationUs;
        }
        ++s.count;
        // With the total 5 below the maximum, a duration of 9 adds only 5, so the total stops at
        // the maximum instead of wrapping.
        const uint64_t room = std::numeric_limits<uint64_t>::max() - s.totalUs;
        s.totalUs += std::min(room, r.durationUs);
        s.minUs = std::min(s.minUs, r.durationUs);
        s.maxUs = std::max(s.maxUs, r.durationUs);
        sums[r.opLabel] += static_cast<double>(r.durationUs);
        durations[r.opLabel].push_back(r.durationUs);
    }
    std::vector<OpStats> stats;
    for (auto& entry : byLabel) {
        entry.second.meanUs = sums[entry.first] / static_cast<double>(entry.second.count);
        std::vector<uint64_t>& d = durations[entry.first];
        std::sort(d.begin(), d.end());
        const size_t n = d.size();
        // Durations 10, 20, 90 and 40 sort to 10, 20, 40, 90, and the median is (20 + 40) / 2 =
        // 30, while the mean is 40. Converting before adding keeps two large values from wrapping.
        entry.second.medianUs = n % 2 == 1 ? static_cast<double>(d[n / 2])
                                           : (static_cast<double>(d[n / 2 - 1]) + static_cast<double>(d[n / 2])) / 2.0;
        stats.push_back(entry.second);
    }
    // The map gave label order; a stable sort keeps it among equal totals.
    std::stable_sort(stats.begin(), stats.end(),
        [](const OpStats& a, const OpStats& b) { return a.totalUs > b.totalUs; });
    return stats;
}

std::string PrintableText(const std::string& bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const uint8_t b = static_cast<uint8_t>(bytes[i]);
        const size_t n = Utf8SequenceAt(bytes, i);
        // Copies a whole multi-byte sequence or one printable ASCII character. Anything else is
        // escaped one byte at a time and decoding resumes at the next byte, so ED A0 80 becomes
        // \xed\xa0\x80.
        if (n > 1 || (n == 1 && b >= 0x20 && b < 0x7f && b != '\\')) {
            out.append(bytes, i, n);
            i += n;
            continue;
        }
        // A backslash doubles so that \xNN stays unambiguous.
        out += b == '\\' ? std::string("\\\\") : Format("\\x%02x", static_cast<unsigned>(b));
        ++i;
    }
    return out;
}

void PrintOpTable(std::FILE* out, const std::vector<OpStats>& stats)
{
    if (stats.empty()) {
        std::fprintf(out, "no profiling records\n");
        return;
    }
    // The labels are escaped in a first pass because the column width depends on the escaped
    // length, where a control byte takes four columns. labels[i] belongs to stats[i].
    std::vector<std::string> labels;
    int width = static_cast<int>(std::strlen("op label"));
    for (const OpStats& s : stats) {
        labels.push_back(PrintableText(s.opLabel));
        // Columns line up by bytes; multi-byte characters make a row shorter on screen.
        width = std::max(width, static_cast<int>(labels.back().size()));
    }
    std::fprintf(out, "%-*s %8s %14s %12s %12s %12s %12s\n", width, "op label", "count", "total us", "median us",
        "mean us", "min us", "max us");
    for (size_t i = 0; i < stats.size(); ++i) {
        const OpStats& s = stats[i];
        std::fprintf(out, "%-*s %8" PRIu64 " %14" PRIu64 " %12.1f %12.1f %12" PRIu64 " %12" PRIu64 "\n", width,
            labels[i].c_str(), s.count, s.totalUs, s.medianUs, s.meanUs, s.minUs, s.maxUs);
    }
}

} // namespace tarvo_tools
