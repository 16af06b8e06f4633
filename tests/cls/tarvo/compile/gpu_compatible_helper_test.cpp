#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cls/tarvo/compile/gpu_compatible_helper.h"
#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "hilog_sink.h"
#include "infra/log/ai_log.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"

namespace {

using namespace tarvo_test;

const char HELPER_FILE[] = "gpu_compatible_helper.cpp";
constexpr auto UNTOUCHED = zu::COMPATIBLE_NEED_REBUILD; // a value the helper never writes

// Turns the back-end's debug messages on for one test.
class DebugLevel {
public:
    DebugLevel() : saved_(AI_Log_GetLevel("TARVO"))
    {
        AI_Log_SetLevel("TARVO", AI_LOG_DEBUG);
    }
    ~DebugLevel()
    {
        AI_Log_SetLevel("TARVO", saved_);
    }

private:
    AI_LogPriority saved_;
};

// Data -> Buffer2Image -> <gpu op> -> Image2Buffer -> NetOutput, the shape of an optimised graph.
GraphBuilder Converted(const std::string& gpuType, std::vector<int64_t> dims)
{
    GraphBuilder b("converted");
    b.Node("in", "Data").Out(dims)
        .Node("b2i", "Buffer2Image").In(dims).Out(dims)
        .Node("op", gpuType).In(dims).Out(dims)
        .Node("i2b", "Image2Buffer").In(dims).Out(dims)
        .Node("out", "NetOutput").In(dims).Out(dims)
        .Edge("in", "b2i").Edge("b2i", "op").Edge("op", "i2b").Edge("i2b", "out");
    return b;
}

TEST(GPUCompatibleHelper, VerdictPerGraph)
{
    GraphBuilder exemptOnly("exempt");
    exemptOnly.Node("in", "Data").Out({1, 4, 2, 2})
        .Node("k", "Const").Out({1, 4, 2, 2})
        .Node("c", "CastT").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Node("out", "NetOutput").In({1, 4, 2, 2}).In({1, 4, 2, 2}).Out({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Edge("in", "c").Edge("c", 0, "out", 0).Edge("k", 0, "out", 1);
    GraphBuilder twoUnsupported("two_unsupported");
    twoUnsupported.Node("in", "Data").Out({1, 4, 2, 2})
        .Node("add", "Add").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Node("sub", "Sub").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Node("out", "NetOutput").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Edge("in", "add").Edge("add", "sub").Edge("sub", "out");

    struct Case {
        const char* name;
        GraphBuilder graph;
        zu::CompatibilityType verdict;
        const char* rejectedType; // nullptr when every node passes
    };
    const Case cases[] = {
        {"4-D resize between conversions", Converted("ResizeBilinear", {1, 3, 8, 8}), zu::COMPATIBLE, nullptr},
        {"3-D resize", Converted("ResizeBilinear", {3, 8, 8}), zu::INCOMPATIBLE, "ResizeBilinear"},
        {"operator without definition", Converted("Add", {1, 3, 8, 8}), zu::INCOMPATIBLE, "Add"},
        {"exempt nodes only", exemptOnly, zu::COMPATIBLE, nullptr},
        {"first unsupported node only", twoUnsupported, zu::INCOMPATIBLE, "Add"},
    };
    tarvo::GPUCompatibleHelper helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto graph = c.graph.Build();
        ASSERT_NE(graph, nullptr);
        zu::CompatibilityType type = UNTOUCHED;
        platform::HiLogCapture capture;
        const uint32_t status = helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type);
        const auto records = capture.Take();
        EXPECT_EQ(type, c.verdict) << DumpRecords(records);
        size_t warnings = 0;
        for (const auto& r : records) {
            warnings += r.level == HILOG_WARN ? 1 : 0;
        }
        if (c.rejectedType == nullptr) {
            EXPECT_EQ(status, vexa::SUCCESS);
            EXPECT_EQ(warnings, 0U) << DumpRecords(records);
        } else {
            EXPECT_EQ(status, vexa::FAILURE);
            EXPECT_EQ(warnings, 1U) << DumpRecords(records);
            EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", HELPER_FILE, "operator()",
                std::string("\"op:") + c.rejectedType + " not support\""));
        }
    }
}

TEST(GPUCompatibleHelper, ExemptNodesAreNamedAtDebugLevel)
{
    auto graph = Converted("ResizeBilinear", {1, 3, 8, 8}).Build();
    ASSERT_NE(graph, nullptr);
    tarvo::GPUCompatibleHelper helper;
    zu::CompatibilityType type = UNTOUCHED;
    DebugLevel debug;
    platform::HiLogCapture capture;
    ASSERT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type), vexa::SUCCESS);
    const auto records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records, HILOG_DEBUG, "TARVO", HELPER_FILE, "CheckCompatibility",
        "\"Enter GPU CheckCompatibility\""));
    for (const char* exempt : {"Data", "NetOutput"}) {
        EXPECT_TRUE(LoggedOnce(records, HILOG_DEBUG, "TARVO", HELPER_FILE, "operator()",
            std::string("\"op:") + exempt + " do not need checksupport\""));
    }
    for (const char* tested : {"Buffer2Image", "ResizeBilinear", "Image2Buffer"}) {
        EXPECT_EQ(CountLog(records, HILOG_DEBUG, "TARVO", HELPER_FILE, "operator()",
                      std::string("\"op:") + tested + " do not need checksupport\""),
            0U);
    }
}

TEST(GPUCompatibleHelper, MissingTargetOrGraphFailsWithoutAVerdict)
{
    tarvo::GPUCompatibleHelper helper;
    for (const MissingGraphCase& c : MissingGraphCases()) {
        SCOPED_TRACE(c.name);
        zu::CompatibilityType type = UNTOUCHED;
        platform::HiLogCapture capture;
        EXPECT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, c.target, type), vexa::FAILURE);
        EXPECT_EQ(type, UNTOUCHED);
        EXPECT_TRUE(LoggedOnce(capture.Take(), HILOG_ERROR, "INFRA", HELPER_FILE, "CheckCompatibility", c.message));
    }
}

} // namespace
