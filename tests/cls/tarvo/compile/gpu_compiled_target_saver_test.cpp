/*
 * Checks that saving a compiled target yields exactly the bytes the host serialiser makes of its
 * graph, and that restoring turns such bytes into a new target. One sample graph feeds the save,
 * round-trip, version and damage tests; its serialised form is the reference for saving and the
 * good input that the damage cases cut, patch or replace. Outcomes are judged by the status, by
 * what became of the caller's buffer or target, and, where logging matters, by the records of a
 * capture opened before the call under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/compile/gpu_compiled_target_saver.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"

namespace {

using namespace tarvo_test;

const char SAVER_FILE[] = "gpu_compiled_target_saver.cpp";
// The fields take 4 + 4 + 8 + 4 bytes, so the payload starts at offset 20 and the CRC sits at
// offsets 16 to 19.
constexpr size_t HEADER_SIZE = 20; // magic, version, payload length, CRC
// Expected log text of a refused load: the checked expression in quotes, then the outcome. It has
// to follow the saver's wording.
const char LOAD_MESSAGE[] =
    "\"graph->ROLE(GraphSerializer).Load(buffer.GetData(), buffer.GetSize())\" \"false, return FAIL.\"";
const char COPY_MESSAGE[] = "\"memcpy_s(buffer.GetData(), buffer.GetSize(), graphBuffer.GetData(), "
                            "graphBuffer.GetSize()) == 0\" \"false, return FAIL.\"";

// A graph with every kind of thing the road puts on a graph: casts, image
// shapes of both list widths, graph attribute, several edges.
std::shared_ptr<zu::ComputeGraph> RichGraph()
{
    GraphBuilder b("rich");
    // The shape lists are [width, height] with four channels packed per pixel: {1, 3, 8, 8} gives
    // trunc((3 + 3) / 4) * 8 = 8 wide and 1 * 8 = 8 high, and the 16 x 16 output gives {16, 16}.
    b.Node("in", "Data").Out({1, 3, 8, 8}, zu::DT_FLOAT)
        .Node("cast", "CastT").In({1, 3, 8, 8}, zu::DT_FLOAT).Out({1, 3, 8, 8}).AttrInt("src_dtype", 0)
            .AttrInt("dst_dtype", 1)
        .Node("b2i", "Buffer2Image").In({1, 3, 8, 8}).Out({1, 3, 8, 8}).AttrList("OutImageShape", {8, 8})
        .Node("rs", "ResizeBilinear").In({1, 3, 8, 8}).Out({1, 3, 16, 16}).AttrBool("align_corners", true)
            .AttrList("InImageShape", {8, 8}).AttrList("OutImageShape", {16, 16})
        .Node("i2b", "Image2Buffer").In({1, 3, 16, 16}).Out({1, 3, 16, 16}).AttrList("InImageShape", {16, 16})
        .Node("out", "NetOutput").In({1, 3, 16, 16}).Out({1, 3, 16, 16})
        .Edge("in", "cast").Edge("cast", "b2i").Edge("b2i", "rs").Edge("rs", "i2b").Edge("i2b", "out");
    auto graph = b.Build();
    // A failed build is returned as null for the caller to assert on, because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    if (graph != nullptr) {
        zu::AttrUtils::SetInt(*graph, "weight_size", 0);
    }
    return graph;
}

TEST(GPUCompiledTargetSaver, SavesTheHostSerialisationIntoBuffersLargeEnoughOnly)
{
    auto graph = RichGraph();
    ASSERT_NE(graph, nullptr);
    const auto target = TargetOf(graph);
    // Serialised independently of the saver, so the comparison below is against the host's own
    // output and not against a second save.
    const std::vector<uint8_t> reference = Serialise(*graph);
    const size_t l = reference.size();
    ASSERT_EQ(target->GetSize(), l);
    // A non-zero pattern shows which bytes were written: a buffer of zeros could not tell an
    // untouched tail from one that was cleared.
    constexpr uint8_t FILL = 0xA5;

    struct Case {
        const char* name;
        size_t capacity;  // bytes the caller's buffer offers
        size_t allocated; // bytes behind the address (0: null address)
        bool ok;
    };
    // The empty case keeps one real byte behind its address, so only the capacity of 0 can cause
    // the refusal. The null case is the reverse: it claims the full l bytes but has no storage.
    const Case cases[] = {
        {"exact size", l, l, true},
        {"larger, tail untouched", l + 9, l + 9, true},
        {"one byte short", l - 1, l - 1, false},
        {"empty buffer", 0, 1, false},
        {"null address", l, 0, false},
    };
    tarvo::GPUCompiledTargetSaver saver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(c.allocated, FILL);
        zu::BaseBuffer buffer(c.allocated == 0 ? nullptr : bytes.data(), c.capacity);
        platform::HiLogCapture capture;
        const uint32_t status = saver.SaveToBuffer(target, buffer);
        const auto records = capture.Take();
        if (c.ok) {
            EXPECT_EQ(status, vexa::SUCCESS) << DumpRecords(records);
            EXPECT_TRUE(std::equal(reference.begin(), reference.end(), bytes.begin()));
            // With l + 9 bytes this looks at the last nine; for the exact size the loop has
            // nothing to visit.
            for (size_t i = l; i < bytes.size(); ++i) {
                ASSERT_EQ(bytes[i], FILL) << "tail byte " << i;
            }
            EXPECT_TRUE(records.empty()) << DumpRecords(records);
        } else {
            EXPECT_EQ(status, vexa::FAILURE);
            EXPECT_TRUE(LoggedOnce(records, HILOG_ERROR, "INFRA", SAVER_FILE, "SaveToBuffer", COPY_MESSAGE));
            // For the null address both sides are 0, so the check holds trivially there. In the
            // other refused cases a partial copy would lower the count.
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), FILL), static_cast<long>(bytes.size()))
                << "a refused copy writes nothing";
        }
    }
}

TEST(GPUCompiledTargetSaver, SaveRefusesAMissingTargetOrGraph)
{
    tarvo::GPUCompiledTargetSaver saver;
    std::vector<uint8_t> bytes(64);
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    // The buffer is valid throughout, so each refusal has to stem from the target, and the
    // expected message differs with what is missing.
    for (const MissingGraphCase& c : MissingGraphCases()) {
        SCOPED_TRACE(c.name);
        platform::HiLogCapture capture;
        EXPECT_EQ(saver.SaveToBuffer(c.target, buffer), vexa::FAILURE);
        EXPECT_TRUE(LoggedOnce(capture.Take(), HILOG_ERROR, "INFRA", SAVER_FILE, "SaveToBuffer", c.message));
    }
}

TEST(GPUCompiledTargetSaver, RestoreGivesANewTargetWithAnEqualGraph)
{
    auto graph = RichGraph();
    ASSERT_NE(graph, nullptr);
    const auto target = TargetOf(graph);
    tarvo::GPUCompiledTargetSaver saver;
    // Room to spare: the saved length is what GetSize reports, not the buffer's size.
    std::vector<uint8_t> bytes(target->GetSize());
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    ASSERT_EQ(saver.SaveToBuffer(target, buffer), vexa::SUCCESS);

    // Restoring starts from a pointer that already holds a target, so the test can see it being
    // replaced and not filled in place.
    std::shared_ptr<zu::CompiledTarget> restored = std::make_shared<tarvo::GPUCompiledTarget>();
    // A weak pointer observes the old target without keeping it alive; a second shared pointer
    // here would stop it from expiring.
    const std::weak_ptr<zu::CompiledTarget> previous = restored;
    ASSERT_EQ(saver.RestoreFromBuffer(buffer, restored), vexa::SUCCESS);
    EXPECT_TRUE(previous.expired()) << "the target held before is released";
    auto* gpuTarget = dynamic_cast<tarvo::GPUCompiledTarget*>(restored.get());
    ASSERT_NE(gpuTarget, nullptr);
    const auto restoredGraph = gpuTarget->GetComputeGraph();
    ASSERT_NE(restoredGraph, nullptr);
    EXPECT_NE(restoredGraph, graph) << "a new graph, not the saved one";
    // One reference belongs to the target and one to the local variable. A higher count would mean
    // that something else, such as the saver, still holds the graph.
    EXPECT_EQ(restoredGraph.use_count(), 2) << "owned by the restored target alone (and this copy)";
    // Pointer identity was ruled out above, so equality is judged by content: the descriptions of
    // the nodes and then their names.
    EXPECT_EQ(DescribeAll(*restoredGraph), DescribeAll(*graph));
    EXPECT_EQ(NodeNames(*restoredGraph), NodeNames(*graph));
    EXPECT_EQ(restored->GetSize(), bytes.size());
}

// A target stored by an earlier version (format 1, no CRC) is still restored,
// with a warning that its damage would go unseen; saved again it has a CRC.
TEST(GPUCompiledTargetSaver, RestoreOfAVersion1TargetWarnsThatItHasNoChecksum)
{
    // These bytes are in the current format, version 2, and serve both as raw material for the old
    // layout and as the result expected after saving again.
    const std::vector<uint8_t> checked = Serialise(*RichGraph());
    ASSERT_GT(checked.size(), HEADER_SIZE);
    // Version 1: "ZUGF", u32 version 1, u64 payload length, then the payload.
    std::vector<uint8_t> version1(checked.begin(), checked.begin() + 16);
    // The version is stored low byte first at offset 4, so changing this one byte turns 2 into 1.
    // The payload length at offset 8 stays right because the payload itself is unchanged.
    version1[4] = 1;
    // Copying resumes at offset 20 and so drops the four CRC bytes, which makes the version 1 form
    // four bytes shorter than the checked one.
    version1.insert(version1.end(), checked.begin() + HEADER_SIZE, checked.end());
    const char WARNING[] = "\"compiled target in format version 1: it has no checksum, so damage cannot be detected; "
                           "saving it again writes the checked format\"";
    tarvo::GPUCompiledTargetSaver saver;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t warnings;
    };
    const Case cases[] = {{"version 1", version1, 1}, {"version 2", checked, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> copy(c.bytes);
        zu::BaseBuffer buffer(copy.data(), copy.size());
        std::shared_ptr<zu::CompiledTarget> restored;
        platform::HiLogCapture capture;
        ASSERT_EQ(saver.RestoreFromBuffer(buffer, restored), vexa::SUCCESS);
        const auto records = capture.Take();
        EXPECT_EQ(CountLog(records, HILOG_WARN, "TARVO", SAVER_FILE, "RestoreFromBuffer", WARNING), c.warnings)
            << DumpRecords(records);
        // The total must equal the number of warnings too: the old format logs its warning and
        // nothing else, the current one logs nothing at all.
        EXPECT_EQ(records.size(), c.warnings) << DumpRecords(records);
        std::vector<uint8_t> again(restored->GetSize());
        zu::BaseBuffer out(again.data(), again.size());
        ASSERT_EQ(saver.SaveToBuffer(restored, out), vexa::SUCCESS);
        // Both inputs end as the same bytes, so a restored version 1 target is written back as
        // version 2 with its CRC and no trace of the old format.
        EXPECT_EQ(again, checked);
    }
}

// Bytes that are not a saved graph must fail in the host's Load, leave the
// caller's target alone and neither crash nor leak (the sanitizer run checks the latter).
TEST(GPUCompiledTargetSaver, RestoreOfHostileBytesFailsAndKeepsTheCallersTarget)
{
    auto graph = RichGraph();
    ASSERT_NE(graph, nullptr);
    const std::vector<uint8_t> good = Serialise(*graph);
    // The patches below reach up to offset 24, so the good bytes must be longer than that.
    ASSERT_GT(good.size(), 24U);

    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // A fixed seed repeats the same noise from run to run, so a failing case can be reproduced by
    // its name.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t len : {1, 7, 16, 17, 64, 333, 4096}) {
        std::vector<uint8_t> noise(len);
        for (auto& v : noise) {
            v = static_cast<uint8_t>(byte(rng));
        }
        cases.push_back({"random " + std::to_string(len), noise});
        // Random payload behind a valid header with its length and CRC.
        std::vector<uint8_t> framed(good.begin(), good.begin() + HEADER_SIZE);
        framed.insert(framed.end(), noise.begin(), noise.end());
        // Without resealing, the stale length or CRC would get the bytes refused early and the
        // payload parser would not see the noise.
        ASSERT_TRUE(zu::GraphSerializer::Reseal(framed.data(), framed.size()));
        cases.push_back({"random payload " + std::to_string(len), framed});
    }
    // Cuts at each length up to 40 cover the whole header and the first payload fields; after
    // that, steps of 13 keep the number of cases down. The full length is left out because it
    // would load.
    for (size_t len = 1; len < good.size(); len += (len < 40 ? 1 : 13)) {
        cases.push_back({"truncated to " + std::to_string(len), std::vector<uint8_t>(good.begin(), good.begin() + len)});
    }
    // The host's layout: "ZUGF", u32 version, u64 payload length, u32 CRC of
    // the payload, then the graph name (u32 length + bytes).
    auto patched = [&good](size_t offset, uint64_t value, size_t width) {
        std::vector<uint8_t> b = good;
        for (size_t i = 0; i < width; ++i) {
            b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return b;
    };
    const uint64_t payload = good.size() - HEADER_SIZE;
    // One past the end catches an off-by-one in the bounds check; UINT64_MAX catches a check that
    // adds the header size and wraps around.
    cases.push_back({"payload length one past the end", patched(8, payload + 1, 8)});
    cases.push_back({"payload length far past the end", patched(8, UINT64_MAX, 8)});
    std::vector<uint8_t> longName = patched(HEADER_SIZE, 0xFFFFFFF0U, 4);
    // Resealed so that the CRC matches and the name length itself has to be found too large.
    ASSERT_TRUE(zu::GraphSerializer::Reseal(longName.data(), longName.size()));
    cases.push_back({"name length past the end", longName});
    cases.push_back({"bad magic", patched(0, 'X', 1)});
    cases.push_back({"bad version", patched(4, 3, 4)});
    // Offset 24 is the first byte of the graph name. Flipping one bit leaves the structure intact,
    // so the checksum is what must notice it.
    cases.push_back({"a payload byte changed, the CRC not", patched(HEADER_SIZE + 4, good[HEADER_SIZE + 4] ^ 1U, 1)});
    cases.push_back({"the CRC changed", patched(16, good[16] ^ 0x80U, 1)});
    std::vector<uint8_t> trailing = good;
    // The header's payload length now falls one short of the bytes present, so surplus data has to
    // be refused as well as missing data.
    trailing.push_back(0);
    cases.push_back({"one trailing byte", trailing});

    tarvo::GPUCompiledTargetSaver saver;
    const std::shared_ptr<zu::CompiledTarget> mine = TargetOf(graph);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A private copy, so a read past the end is an error the sanitizer sees.
        std::vector<uint8_t> copy(c.bytes);
        zu::BaseBuffer buffer(copy.data(), copy.size());
        // A second handle to the same target: after the failure it must still point to that very
        // object, neither reset nor replaced.
        std::shared_ptr<zu::CompiledTarget> target = mine;
        platform::HiLogCapture capture;
        EXPECT_EQ(saver.RestoreFromBuffer(buffer, target), vexa::FAILURE);
        EXPECT_EQ(target, mine);
        const auto records = capture.Take();
        EXPECT_TRUE(LoggedOnce(records, HILOG_ERROR, "INFRA", SAVER_FILE, "RestoreFromBuffer", LOAD_MESSAGE));
        // Beside it, the host reader's reason, at info level.
        const std::string said = std::string(SAVER_FILE) + " RestoreFromBuffer(";
        const std::string reason = "compiled target of " + std::to_string(copy.size()) + " bytes not restored: ";
        size_t reasons = 0;
        for (const auto& r : records) {
            const size_t at = r.text.find(reason);
            // The record must begin with the saver's file and function, and at least two
            // characters must follow the prefix, so a bare closing quote does not pass for a
            // reason.
            if (r.level == HILOG_INFO && r.text.rfind(said, 0) == 0 && at != std::string::npos &&
                r.text.size() > at + reason.size() + 1) {
                ++reasons;
            }
        }
        EXPECT_EQ(reasons, 1U);
        // The error and its reason are the whole output; a further record would mean the failure
        // was reported twice.
        EXPECT_EQ(records.size(), 2U);
    }

    // Empty buffer at a valid address: the host's Load refuses it.
    {
        uint8_t one = 0;
        zu::BaseBuffer empty(&one, 0);
        std::shared_ptr<zu::CompiledTarget> target = mine;
        platform::HiLogCapture capture;
        EXPECT_EQ(saver.RestoreFromBuffer(empty, target), vexa::FAILURE);
        EXPECT_EQ(target, mine);
        const auto records = capture.Take();
        EXPECT_TRUE(LoggedOnce(records, HILOG_ERROR, "INFRA", SAVER_FILE, "RestoreFromBuffer", LOAD_MESSAGE));
        EXPECT_TRUE(LoggedOnce(records, HILOG_INFO, "TARVO", SAVER_FILE, "RestoreFromBuffer",
            "\"compiled target of 0 bytes not restored: 0 bytes, too few for the 16-byte header\""));
    }
    // Null address, whatever the size: refused before the host is asked.
    {
        // The size claims a full target, so the refusal must rest on the address alone. The single
        // record shows that no reader reason is logged on this path.
        zu::BaseBuffer null(nullptr, good.size());
        std::shared_ptr<zu::CompiledTarget> target = mine;
        platform::HiLogCapture capture;
        EXPECT_EQ(saver.RestoreFromBuffer(null, target), vexa::FAILURE);
        EXPECT_EQ(target, mine);
        const auto records = capture.Take();
        EXPECT_EQ(records.size(), 1U) << DumpRecords(records);
        EXPECT_TRUE(LoggedOnce(records, HILOG_ERROR, "INFRA", SAVER_FILE, "RestoreFromBuffer",
            "\"buffer.GetData()\" \"null, return FAIL.\""));
    }
    // And the saver still works afterwards on the good bytes.
    std::vector<uint8_t> copy(good);
    zu::BaseBuffer buffer(copy.data(), copy.size());
    // Starts out empty: a restore does not need an existing target to replace.
    std::shared_ptr<zu::CompiledTarget> target;
    EXPECT_EQ(saver.RestoreFromBuffer(buffer, target), vexa::SUCCESS);
}

} // namespace
