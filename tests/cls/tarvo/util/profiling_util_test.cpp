// Profiling records as the trace engine receives them, compared byte for byte
// with records assembled here from the wire layout: little-endian integers at
// fixed offsets, a zero-filled 128-byte model name field, then the
// NUL-terminated "name(type)" label.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "cls/tarvo/util/profiling_util.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/util/profiling_record_layout.h"
#include "tests/cls/tarvo/util/util_test_support.h"

namespace {

using util_test::SameElements;
using util_test::TraceCapture;
using Bytes = std::vector<uint8_t>;

// An executor of the registered type whose node then gets the name and type
// under test; building the record needs no GPU.
std::shared_ptr<tarvo::OpExecutor> Executor(const std::string& name, const std::string& type)
{
    auto desc = std::make_shared<zu::OpDesc>(name, "ResizeBilinear");
    std::shared_ptr<tarvo::OpExecutor> op = tarvo::OpExecuteFactory::GetInstance().CreateOp(desc);
    if (op != nullptr) {
        desc->SetType(type);
    }
    return op;
}

using util_test::ExpectedProfilingRecord;

TEST(ProfilingRecordTest, WorkedExampleByteForByte)
{
    const uint64_t stamp = 0x0123456789ABCDEFULL;
    Bytes want(182, 0);
    const uint8_t head[24] = {
        7, 0, 0, 0,                                     // model id
        5, 0, 0, 0,                                     // record kind
        0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, // time stamp
        250, 0, 0, 0, 0, 0, 0, 0,                       // duration
    };
    std::copy(head, head + 24, want.begin());
    want[24] = 'm';                                     // 25..151 stay zero
    want[152] = 22;                                     // label size; 153..159 zero
    const std::string label = "conv1(ResizeBilinear)";
    std::copy(label.begin(), label.end(), want.begin() + 160); // 181 is the zero byte

    auto op = Executor("conv1", "ResizeBilinear");
    ASSERT_NE(op, nullptr);
    TraceCapture trace;
    platform::HiLogCapture log;
    tarvo::ProfilingUtil::WriteProfiling("m", 7, op, stamp, 250);
    const auto items = trace.Take();
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].tag, 12U);
    EXPECT_EQ(items[0].bytes.size(), 182U);
    EXPECT_TRUE(SameElements(items[0].bytes, want));
    EXPECT_EQ(tarvo_test::Lines(log), std::vector<std::string>{});
}

TEST(ProfilingRecordTest, NamesAndLabelsAreCutToTheirFields)
{
    struct Case {
        const char* what;
        std::string model;
        uint32_t modelId;
        std::string node;
        std::string type;
        uint64_t timeStamp;
        uint64_t duration;
        size_t length; // of the item, from the layout
    };
    const std::string name284(284, 'n'); // with "(ResizeBilinear)": a 300-byte label
    // Two-byte characters: byte 255 of the label falls inside one.
    std::string wide;
    for (int i = 0; i < 150; ++i) {
        wide += "\xC3\xA9";
    }
    const Case cases[] = {
        {"model name of 127 bytes", std::string(127, 'a'), 42, "conv1", "ResizeBilinear", 1, 2, 182},
        {"model name of 200 bytes", std::string(127, 'b') + std::string(73, 'c'), 0xA1B2C3D4U, "conv1",
            "ResizeBilinear", 0xFFFFFFFFFFFFFFFFULL, 0, 182},
        {"label of 300 bytes", "m", 1, name284, "ResizeBilinear", 1700000000123456ULL, (1ULL << 40) + 5, 416},
        {"label cut inside a character", "m", 1, wide, "T", 3, 4, 416},
        {"empty name and type", "", 0, "", "", 0, 0, 163},
        {"label of exactly 255 bytes", "m", 9, std::string(239, 'x'), "ResizeBilinear", 5, 6, 416},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto op = Executor(c.node, c.type);
        ASSERT_NE(op, nullptr);
        TraceCapture trace;
        tarvo::ProfilingUtil::WriteProfiling(c.model, c.modelId, op, c.timeStamp, c.duration);
        const auto items = trace.Take();
        ASSERT_EQ(items.size(), 1U);
        EXPECT_EQ(items[0].tag, 12U);
        EXPECT_EQ(items[0].bytes.size(), c.length);
        EXPECT_TRUE(SameElements(items[0].bytes,
            ExpectedProfilingRecord(c.model, c.modelId, c.timeStamp, c.duration, c.node + "(" + c.type + ")")));
        if (items[0].bytes.size() > 151) {
            EXPECT_EQ(items[0].bytes[151], 0U) << "the model name field ends in a zero byte";
        }
    }
}

TEST(ProfilingRecordTest, EmptyExecutorHandleWritesNothing)
{
    TraceCapture trace;
    platform::HiLogCapture log;
    tarvo::ProfilingUtil::WriteProfiling("m", 7, nullptr, 1, 2);
    EXPECT_TRUE(trace.Take().empty());
    EXPECT_EQ(tarvo_test::Lines(log),
        std::vector<std::string>{"W INFRA profiling_util.cpp WriteProfiling::\"op\" \"null, return FAIL.\""});
}

} // namespace
