// The trace reader on byte images written field by field in the tests:
// item splitting, record decoding, rejection of malformed layouts, per-op
// statistics, the table and the Chrome trace JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tarvo_trace/record_bytes.h"
#include "tools/common/trace_reader.h"

namespace {

using namespace tarvo_test;
using tarvo_tools::OpStats;
using tarvo_tools::ProfilingRecord;
using tarvo_tools::TraceItem;

// Two hex digits per byte, so a mismatch in control or non-UTF-8 bytes prints legibly: "\xff\xfe"
// becomes fffe. The loop variable is unsigned because a signed 0xff would widen to 0xffffffff and
// no longer print as two digits.
std::string Hex(const std::string& s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

// A model "m" (id 7) and an op conv1 of type ResizeBilinear that ran 250 us:
// 182 bytes, every field set at its byte position.
TEST(TraceReader, Conv1RecordDecodesFieldByField)
{
    const uint64_t T = 0x0102030405060708ULL;
    // Eight header bytes, four of tag and four of length, come before the value. The zero fill
    // supplies what the test does not write: high bytes of the small numbers, the rest of the
    // 128-byte model name, the reserved field and the label's closing zero.
    Bytes file(8 + 182, 0);
    file[0] = 12;  // tag
    file[4] = 182; // length
    uint8_t* v = file.data() + 8;
    v[0] = 7;
    v[4] = 5;
    for (int i = 0; i < 8; ++i) {
        v[8 + i] = static_cast<uint8_t>(T >> (8 * i));
    }
    v[16] = 250;
    v[24] = 'm';
    // The label size counts the closing zero: 21 characters and one zero make 22, and 160 + 22
    // gives the 182 bytes stored as the length.
    v[152] = 22;
    std::memcpy(v + 160, "conv1(ResizeBilinear)", 21);

    std::vector<TraceItem> items;
    std::string error;
    ASSERT_TRUE(tarvo_tools::ParseTraceItems(file.data(), file.size(), items, error)) << error;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].tag, 12u);
    // An item's offset points at its header, not at its value, which starts 8 bytes later.
    EXPECT_EQ(items[0].offset, 0u);
    ASSERT_EQ(items[0].value.size(), 182u);
    ProfilingRecord r;
    ASSERT_TRUE(tarvo_tools::DecodeProfilingRecord(items[0].value, r, error)) << error;
    EXPECT_EQ(r.modelId, 7u);
    EXPECT_EQ(r.kind, 5u);
    EXPECT_EQ(r.timeStampUs, T);
    EXPECT_EQ(r.durationUs, 250u);
    EXPECT_EQ(r.modelName, "m");
    EXPECT_EQ(r.opLabel, "conv1(ResizeBilinear)");
}

// One record that must decode. wantLength is 160 fixed bytes plus the label and its zero, so
// "a(b)" gives 160 + 4 + 1 = 165.
struct ValidCase {
    const char* name;
    RecordFields fields;
    std::string wantModel;
    size_t wantLength;
};

TEST(TraceReader, WellFormedRecordsDecode)
{
    // 241 letters plus the 14 characters of the cut type make 255, the longest label that fits:
    // 160 + 255 + 1 = 416 bytes.
    const std::string label255 = std::string(241, 'n') + "(ResizeBilinea"; // cut labels keep no ')'
    const std::string model127(127, 'q');
    const ValidCase cases[] = {
        {"every byte of the numbers distinct",
            {0xa1b2c3d4u, 5, 0x1122334455667788ULL, 0x8877665544332211ULL, "model", "a(b)", -1, 0, true}, "model",
            165},
        {"shortest: label ()", {0, 5, 0, 0, "", "()", -1, 0, true}, "", 163},
        {"longest: 255-byte label", {1, 5, 2, 3, "m", label255, -1, 0, true}, "m", 416},
        {"127-byte model name", {9, 5, 10, 11, model127, "x(y)", -1, 0, true}, model127, 165},
        {"bytes that are not UTF-8", {3, 5, 4, 5, "\xff\xfe", "\x01\xc3\xa9(\x80)", -1, 0, true}, "\xff\xfe", 167},
    };
    ASSERT_EQ(label255.size(), 255u);
    for (const ValidCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes value = RecordValue(c.fields);
        ASSERT_EQ(value.size(), c.wantLength);
        ProfilingRecord r;
        std::string error;
        ASSERT_TRUE(tarvo_tools::DecodeProfilingRecord(value, r, error)) << error;
        EXPECT_EQ(r.modelId, c.fields.modelId);
        EXPECT_EQ(r.kind, 5u);
        EXPECT_EQ(r.timeStampUs, c.fields.timeStampUs);
        EXPECT_EQ(r.durationUs, c.fields.durationUs);
        EXPECT_EQ(Hex(r.modelName), Hex(c.wantModel));
        EXPECT_EQ(Hex(r.opLabel), Hex(c.fields.label));
    }
}

// One way to spoil the valid 182-byte record that the default RecordFields give. `change` alters
// the fields before they are laid out as bytes, `edit` the finished bytes.
struct BadCase {
    const char* name;
    std::function<void(RecordFields&)> change;
    std::function<void(Bytes&)> edit; // applied to the bytes afterwards, may be empty
    const char* wantError;            // the whole sentence
};

TEST(TraceReader, MalformedRecordsAreRejected)
{
    auto none = [](RecordFields&) {};
    // The bad lengths sit one byte outside the limits: a one-character label gives 160 + 1 + 1 =
    // 162, and 256 characters give 417. Numbers are read lowest byte first, so 0x80 in byte 159
    // shows as 0x80000000.
    const BadCase cases[] = {
        {"162 bytes", [](RecordFields& f) { f.label = "("; }, {},
            "the profiling record is 162 bytes long; records are 163 to 416 bytes"},
        {"417 bytes", [](RecordFields& f) { f.label = std::string(256, 'a'); }, {},
            "the profiling record is 417 bytes long; records are 163 to 416 bytes"},
        {"no bytes", none, [](Bytes& b) { b.clear(); },
            "the profiling record is 0 bytes long; records are 163 to 416 bytes"},
        {"kind 4", [](RecordFields& f) { f.kind = 4; }, {}, "the record kind is 4, not 5"},
        {"kind 5 in the wrong byte order", [](RecordFields& f) { f.kind = 0x05000000; }, {},
            "the record kind is 83886080, not 5"},
        {"label size one too large", [](RecordFields& f) { f.labelSize = 23; }, {},
            "the label-size field holds 23 but the record's 182 bytes leave 22 for the label"},
        {"label size one too small", [](RecordFields& f) { f.labelSize = 21; }, {},
            "the label-size field holds 21 but the record's 182 bytes leave 22 for the label"},
        {"label size zero", [](RecordFields& f) { f.labelSize = 0; }, {},
            "the label-size field holds 0 but the record's 182 bytes leave 22 for the label"},
        {"reserved byte 159 set", none, [](Bytes& b) { b[159] = 0x80; },
            "the reserved field (bytes 156 to 159) holds 0x80000000 instead of zero"},
        {"reserved byte 156 set", [](RecordFields& f) { f.reserved = 1; }, {},
            "the reserved field (bytes 156 to 159) holds 0x00000001 instead of zero"},
        {"label without its zero byte", [](RecordFields& f) {
                // The added ')' takes the place of the zero byte, so the length stays 182 and the
                // size field of 22 still agrees. Only the missing zero at offset 181 is left to
                // object to.
                f.label += ")";
                f.labelZero = false;
                f.labelSize = 22;
            }, {}, "the op label does not end in a zero byte: byte offset 181 holds 0x29"},
        {"model name fills all 128 bytes", [](RecordFields& f) { f.modelField = std::string(128, 'z'); }, {},
            "the model name (bytes 24 to 151) has no terminating zero byte"},
        {"byte after the model name's zero", none, [](Bytes& b) { b[151] = 'x'; },
            "byte offset 151, after the model name's zero byte, holds 0x78 instead of zero"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordFields f;
        c.change(f);
        Bytes value = RecordValue(f);
        // Calling an empty std::function throws, so cases without an edit must skip this.
        if (c.edit) {
            c.edit(value);
        }
        ProfilingRecord r;
        std::string error;
        EXPECT_FALSE(tarvo_tools::DecodeProfilingRecord(value, r, error));
        EXPECT_EQ(error, c.wantError);
    }
}

// A file of four items; every cut that is not an item boundary must be an
// error naming the truncated item and its offset, never a crash.
TEST(TraceReader, EveryTruncationIsAnError)
{
    RecordFields second;
    second.label = "()";
    const std::vector<Bytes> parts = {
        Item(12, RecordValue(RecordFields{})), // 190 bytes at 0
        Item(3, Bytes{1, 2, 3, 4, 5}),        // 13 at 190
        Item(9, Bytes{}),                     // 8 at 203
        Item(12, RecordValue(second)),        // 171 at 211
    };
    const Bytes file = Concat(parts);
    // The item starts, then the end of the file as a fifth entry, so that starts[item + 1] also
    // bounds the last item. Each step is 8 header bytes plus the value, as in 8 + 182 = 190.
    const size_t starts[] = {0, 190, 203, 211, 382};
    ASSERT_EQ(file.size(), starts[4]);
    for (size_t cut = 0; cut <= file.size(); ++cut) {
        size_t item = 0;
        // Finds the index of the item the cut falls in. A cut exactly at a start belongs to the
        // item beginning there: 203 gives index 2, with two whole items before it. The second
        // condition stops at the last item, so cut 382 gives 3 and needs the separate file.size()
        // tests below.
        while (starts[item + 1] <= cut && item + 1 < 4) {
            ++item;
        }
        const bool boundary = cut == starts[item] || cut == file.size();
        const size_t wantItems = cut == file.size() ? 4 : item;
        // Copy to a buffer of exactly `cut` bytes so ASan sees any overread.
        const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<TraceItem> items;
        std::string error;
        const bool ok = tarvo_tools::ParseTraceItems(prefix.data(), prefix.size(), items, error);
        if (boundary) {
            EXPECT_TRUE(ok) << "cut at " << cut << ": " << error;
            EXPECT_EQ(items.size(), wantItems) << "cut at " << cut;
            continue;
        }
        ASSERT_FALSE(ok) << "cut at " << cut << " was accepted";
        const size_t start = starts[item];
        // For cut 200 the index is 1, start is 190 and left is 10: the header is whole, and the
        // value needs 203 - 190 - 8 = 5 bytes from offset 198, of which 2 remain.
        const size_t left = cut - start;
        std::ostringstream want;
        if (left < 8) {
            want << "item " << item + 1 << " at byte offset " << start << " is truncated: its header needs 8 bytes, "
                 << left << " remain";
        } else {
            const uint32_t tags[] = {12, 3, 9, 12};
            want << "item " << item + 1 << " at byte offset " << start << " (tag " << tags[item]
                 << ") is truncated: its value needs " << (starts[item + 1] - start - 8) << " bytes from byte offset "
                 << start + 8 << ", " << left - 8 << " remain";
        }
        EXPECT_EQ(error, want.str()) << "cut at " << cut;
    }
}

TEST(TraceReader, HugeLengthIsATruncationNotAnAllocation)
{
    // The length field holds the largest 32-bit value while two bytes follow. It has to be
    // compared with the bytes that remain before it sizes a buffer, and without 32-bit addition,
    // where 8 plus this length would wrap to 7.
    const Bytes file = {12, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 2};
    std::vector<TraceItem> items;
    std::string error;
    EXPECT_FALSE(tarvo_tools::ParseTraceItems(file.data(), file.size(), items, error));
    EXPECT_EQ(error, "item 1 at byte offset 0 (tag 12) is truncated: its value needs 4294967295 bytes from byte "
                     "offset 8, 2 remain");
    // An empty file is valid and holds no items; a null pointer is accepted along with size 0.
    EXPECT_TRUE(tarvo_tools::ParseTraceItems(nullptr, 0, items, error)) << error;
    EXPECT_TRUE(items.empty());
}

TEST(TraceReader, OtherTagsAreCountedAndABadRecordIsNamed)
{
    RecordFields a;
    RecordFields b;
    b.label = "b(T)";
    b.durationUs = 9;
    const Bytes file = Concat({Item(3, {7}), Item(12, RecordValue(a)), Item(0xffffffffu, {}),
        Item(12, RecordValue(b)), Item(3, {})});
    std::vector<TraceItem> items;
    std::string error;
    ASSERT_TRUE(tarvo_tools::ParseTraceItems(file.data(), file.size(), items, error)) << error;
    std::vector<ProfilingRecord> records;
    std::map<uint32_t, uint64_t> other;
    ASSERT_TRUE(tarvo_tools::CollectProfilingRecords(items, records, other, error)) << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].opLabel, "conv1(ResizeBilinear)");
    EXPECT_EQ(records[1].opLabel, "b(T)");
    EXPECT_EQ(records[1].durationUs, 9u);
    EXPECT_EQ(other, (std::map<uint32_t, uint64_t>{{3, 2}, {0xffffffffu, 1}}));

    b.kind = 6;
    const Bytes bad = Concat({Item(3, {7}), Item(12, RecordValue(a)), Item(12, RecordValue(b))});
    // `items` still holds the five items of the first file. The error below says item 3, so
    // parsing has to replace old items, not append to them.
    ASSERT_TRUE(tarvo_tools::ParseTraceItems(bad.data(), bad.size(), items, error)) << error;
    EXPECT_FALSE(tarvo_tools::CollectProfilingRecords(items, records, other, error));
    // Items are numbered from 1 and the offset is that of the header: 9 bytes for the first item
    // and 190 for the second put the third at 199.
    EXPECT_EQ(error, "item 3 at byte offset 199: the record kind is 6, not 5");
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.Ok());
        dir_ = scratch_.Path();
    }
    std::string File(const std::string& name) const { return scratch_ / name; }
    ScratchDir scratch_;
    std::string dir_;
};

TEST_F(TempDir, ReadTraceFileReportsThePath)
{
    std::vector<TraceItem> items;
    std::string error;
    const std::string missing = dir_ + "/missing";
    EXPECT_FALSE(tarvo_tools::ReadTraceFile(missing, items, error));
    EXPECT_EQ(error, "cannot open " + missing + ": No such file or directory");
    // A directory can be opened for reading on Linux, so it has to be refused by its file type,
    // with a message of its own.
    EXPECT_FALSE(tarvo_tools::ReadTraceFile(dir_, items, error));
    EXPECT_EQ(error, "cannot read " + dir_ + ": it is not a regular file");

    const std::string cut = File("cut");
    ASSERT_TRUE(WriteBytes(cut, {12, 0, 0}));
    EXPECT_FALSE(tarvo_tools::ReadTraceFile(cut, items, error));
    EXPECT_EQ(error, cut + ": item 1 at byte offset 0 is truncated: its header needs 8 bytes, 3 remain");

    // Larger than one read chunk, so the reading loop runs more than once.
    std::mt19937 rng(17);
    // The fixed seed gives the same items on each run and platform, since the standard defines
    // mt19937's output. Values are 0 to 2999 bytes long, and `total` counts the headers too.
    std::vector<Bytes> parts;
    size_t total = 0;
    while (total < 200000) {
        Bytes value(rng() % 3000);
        for (uint8_t& b : value) {
            b = static_cast<uint8_t>(rng());
        }
        parts.push_back(Item(static_cast<uint32_t>(rng()), value));
        total += parts.back().size();
    }
    const std::string big = File("big");
    ASSERT_TRUE(WriteBytes(big, Concat(parts)));
    ASSERT_TRUE(tarvo_tools::ReadTraceFile(big, items, error)) << error;
    ASSERT_EQ(items.size(), parts.size());
    size_t offset = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Bytes got = Item(items[i].tag, items[i].value);
        ASSERT_EQ(got, parts[i]) << "item " << i;
        ASSERT_EQ(items[i].offset, offset) << "item " << i;
        offset += parts[i].size();
    }
}

ProfilingRecord Rec(const std::string& label, uint64_t duration)
{
    ProfilingRecord r;
    r.kind = 5;
    r.opLabel = label;
    r.durationUs = duration;
    return r;
}

TEST(TraceReader, SummaryByOp)
{
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Hand-computed: a(X) 5+1+3; b(Y) 9 ties with a(X) and sorts after it by
    // label; z(W) 0; s(S) saturates.
    const std::vector<ProfilingRecord> records = {Rec("b(Y)", 9), Rec("a(X)", 5), Rec("z(W)", 0),
        Rec("s(S)", max), Rec("a(X)", 1), Rec("s(S)", 10), Rec("a(X)", 3)};
    struct Want {
        const char* label;
        uint64_t count, total;
        double mean;
        uint64_t min, max;
    };
    // For s(S) the sum max + 10 does not fit in 64 bits, so the total stays at max. The mean is
    // worked out in double, where max rounds to 2^64 and the added 10 is lost, giving 2^63. Rows
    // are compared by position, so the order, largest total first, is tested too.
    const Want want[] = {
        {"s(S)", 2, max, (static_cast<double>(max) + 10.0) / 2.0, 10, max},
        {"a(X)", 3, 9, 3.0, 1, 5},
        {"b(Y)", 1, 9, 9.0, 9, 9},
        {"z(W)", 1, 0, 0.0, 0, 0},
    };
    const std::vector<OpStats> got = tarvo_tools::SummariseByOp(records);
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(got[i].opLabel, want[i].label);
        EXPECT_EQ(got[i].count, want[i].count);
        EXPECT_EQ(got[i].totalUs, want[i].total);
        EXPECT_DOUBLE_EQ(got[i].meanUs, want[i].mean);
        EXPECT_EQ(got[i].minUs, want[i].min);
        EXPECT_EQ(got[i].maxUs, want[i].max);
    }
    EXPECT_TRUE(tarvo_tools::SummariseByOp({}).empty());
}

// What PrintOpTable writes, caught in a temporary file because it prints to a FILE*. If none can
// be made, the returned text makes the comparisons fail.
std::string Printed(const std::vector<OpStats>& stats)
{
    std::FILE* f = std::tmpfile();
    if (f == nullptr) {
        return "tmpfile failed";
    }
    tarvo_tools::PrintOpTable(f, stats);
    // C requires repositioning a stream between writing to it and reading from it; this also
    // returns to the start.
    std::rewind(f);
    std::string text;
    // int, not char, so that EOF stays distinct from a byte of 0xff.
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        text += static_cast<char>(c);
    }
    std::fclose(f);
    return text;
}

// Splits each line at white space, so the checks do not depend on column widths or padding. In
// return, a heading of two words counts as two cells.
std::vector<std::vector<std::string>> Rows(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        std::string w;
        while (words >> w) {
            row.push_back(w);
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(TraceReader, TableShowsEveryColumnAndEscapesLabels)
{
    // The last number of each entry is the median, but the table prints it before the mean: 251.0,
    // then 751 / 3 as 250.3. The second label mixes bytes that must be escaped with a valid UTF-8
    // letter that must not.
    const std::vector<OpStats> stats = {
        {"rs(ResizeBilinear)", 3, 751, 751.0 / 3, 200, 300, 251.0},
        {"\x01\xff\\x(\xc3\xa9)", 2, 5, 2.5, 2, 3, 2.5},
    };
    const auto rows = Rows(Printed(stats));
    using Row = std::vector<std::string>;
    ASSERT_EQ(rows.size(), 3u) << Printed(stats);
    EXPECT_EQ(rows[0],
        (Row{"op", "label", "count", "total", "us", "median", "us", "mean", "us", "min", "us", "max", "us"}));
    EXPECT_EQ(rows[1], (Row{"rs(ResizeBilinear)", "3", "751", "251.0", "250.3", "200", "300"}));
    EXPECT_EQ(rows[2], (Row{"\\x01\\xff\\\\x(\xc3\xa9)", "2", "5", "2.5", "2.5", "2", "3"}));
    EXPECT_EQ(Printed({}), "no profiling records\n");
}

struct JsonCase {
    const char* name;
    std::string label;
    std::string model;
    std::string wantLabel; // UTF-8 the parser must give back
    std::string wantModel;
};

TEST(TraceReader, ChromeJsonEscapesEveryByte)
{
    using namespace std::string_literals;
    // The NUL is added as a separate char because a plain literal converted to std::string would
    // stop at it. In the surrogate case the sequences are 3, 2 and 4 bytes long and none is valid,
    // so nine bytes give nine U+FFFD.
    const JsonCase cases[] = {
        {"quote and backslash", "a\"b\\c(T)", "m\"", "a\"b\\c(T)", "m\""},
        {"control bytes, DEL, NUL", "\x01\n\t\x1f\x7f"s + '\0' + "x", "\r", "\u0001\n\t\u001f\u007f"s + '\0' + "x",
            "\r"},
        {"valid UTF-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xce\xbb", "\u00e9\u20ac\U0001F600",
            "\u03bb"},
        // Not UTF-8: every stray byte becomes U+FFFD, a sequence cut short at the end one U+FFFD.
        {"stray bytes", "\xff\x80\xc3", "\xfe", "\ufffd\ufffd\ufffd", "\ufffd"},
        {"surrogate, overlong, above U+10FFFF", "\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80", "",
            "\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd", ""},
        {"sequence cut at the end", "a\xe2\x82", "\xf0\x9f\x98", "a\ufffd", "\ufffd"},
    };
    std::vector<ProfilingRecord> records;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Duration, model id and time stamp all depend on i, so an event built from the wrong
        // record shows up. The ids run from 40 to 45.
        ProfilingRecord r = Rec(cases[i].label, 100 + i);
        r.modelName = cases[i].model;
        r.modelId = static_cast<uint32_t>(40 + i);
        r.timeStampUs = 1700000000000000ULL + 1000 * i;
        records.push_back(r);
    }
    // A duration longer than the time stamp starts the event at 0.
    ProfilingRecord early = Rec("e(E)", 50);
    // In unsigned arithmetic 20 - 50 would wrap to a huge start time. The model id stays at its
    // default, which the process count at the end needs to differ from 40 to 45.
    early.timeStampUs = 20;
    records.push_back(early);

    const std::string text = tarvo_tools::ChromeTraceJson(records);
    nlohmann::json doc;
    // The parser refuses bad UTF-8 and raw control characters inside strings, so parsing alone
    // already tests the escaping. FAIL returns from the test, so `doc` is not used after an error.
    try {
        doc = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << text;
    }
    EXPECT_EQ(doc.at("displayTimeUnit"), "ms");
    // The complete events in record order, then the names of processes and threads.
    nlohmann::json events = nlohmann::json::array();
    std::map<uint64_t, std::string> processNames;
    // Keyed by process and thread together, so the same thread number may occur under several
    // processes.
    std::map<std::pair<uint64_t, uint64_t>, std::string> threadNames;
    for (const auto& e : doc.at("traceEvents")) {
        if (e.at("ph") == "X") {
            events.push_back(e);
        } else if (e.at("ph") == "M" && e.at("name") == "process_name") {
            processNames[e.at("pid").get<uint64_t>()] = e.at("args").at("name").get<std::string>();
        } else if (e.at("ph") == "M" && e.at("name") == "thread_name") {
            threadNames[{e.at("pid").get<uint64_t>(), e.at("tid").get<uint64_t>()}] =
                e.at("args").at("name").get<std::string>();
        }
    }
    ASSERT_EQ(events.size(), records.size()) << text;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& e = events[i];
        EXPECT_EQ(Hex(e.at("name").get<std::string>()), Hex(cases[i].wantLabel));
        EXPECT_EQ(Hex(e.at("args").at("model_name").get<std::string>()), Hex(cases[i].wantModel));
        EXPECT_EQ(e.at("args").at("model_id").get<uint64_t>(), 40 + i);
        EXPECT_EQ(e.at("ph"), "X");
        // The time stamp marks the end of the op, so the start is stamp minus duration: for i = 2,
        // 1700000000002000 - 102 = 1700000000001898.
        EXPECT_EQ(e.at("ts").get<uint64_t>(), 1700000000000000ULL + 1000 * i - (100 + i));
        EXPECT_EQ(e.at("dur").get<uint64_t>(), 100 + i);
        EXPECT_EQ(e.at("pid").get<uint64_t>(), 40 + i);
        // Perfetto shows the model as the process and the op type as the thread.
        EXPECT_EQ(Hex(processNames[40 + i]), Hex(cases[i].wantModel));
        const std::string label = e.at("name").get<std::string>();
        // A label "name(type)" gives its type; any other label stands for itself.
        const size_t open = label.rfind('(');
        const bool typed = open != std::string::npos && label.back() == ')';
        // Drops the '(' and the final ')': in a"b\c(T) the '(' is at index 5 of 8 characters, so
        // substr(6, 1) gives T.
        const std::string type = typed ? label.substr(open + 1, label.size() - open - 2) : label;
        const std::pair<uint64_t, uint64_t> thread(40 + i, e.at("tid").get<uint64_t>());
        EXPECT_EQ(threadNames[thread], type);
    }
    // One process per case and one for the early record.
    EXPECT_EQ(processNames.size(), std::size(cases) + 1);
    // The early record went in last and the events keep record order, so it is the last event.
    EXPECT_EQ(events.back().at("ts").get<uint64_t>(), 0u);
    EXPECT_EQ(events.back().at("dur").get<uint64_t>(), 50u);

    const nlohmann::json none = nlohmann::json::parse(tarvo_tools::ChromeTraceJson({}));
    EXPECT_TRUE(none.at("traceEvents").is_array());
    EXPECT_TRUE(none.at("traceEvents").empty());
}

} // namespace
