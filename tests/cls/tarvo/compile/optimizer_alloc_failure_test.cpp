// Replaces the allocators, so it gets a process of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "cls/tarvo/compile/optimizer/insert_trans_op_optimizer.h"
#include "cls/tarvo/itf_handle.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/alloc_failure_switch.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/log_expect.h"

namespace {

using tarvo_test::Lines;
using tarvo_test::NoMemory;

// Chain of in, rs and out whose outer data type is chosen by the caller. With DT_FLOAT the pass
// adds casts as well as layout conversions; with DT_FLOAT16 it needs conversions only, so the type
// decides which node is created first.
std::shared_ptr<zu::ComputeGraph> Road(zu::DataType border)
{
    return tarvo_test::ChainGraph({1, 4, 2, 2}, {1, 4, 4, 4}, border).Build();
}

// The first cast and trans node names of a rewritten graph.
std::pair<std::string, std::string> FirstNames(const zu::ComputeGraph& graph)
{
    // Keeps the first match of each type in node order. A name stays empty if its type is absent,
    // and the substr calls on the result would then throw, so callers pass graphs built with
    // DT_FLOAT.
    std::pair<std::string, std::string> names;
    for (const auto& node : graph.GetDirectNodes()) {
        const std::string& type = node->ROLE(NodeSpec).Type();
        if (type == "CastT" && names.first.empty()) {
            names.first = node->ROLE(NodeSpec).Name();
        } else if (type == "Buffer2Image" && names.second.empty()) {
            names.second = node->ROLE(NodeSpec).Name();
        }
    }
    return names;
}

TEST(CompileAllocationFailure, OptimizerWithoutItsPassStillInfersImageShapes)
{
    platform::HiLogCapture capture;
    std::unique_ptr<tarvo::GPUGraphOptimizer> optimizer;
    {
        // The scope covers the constructor alone: the graph, the log lines and the expected values
        // built later need working allocation.
        NoMemory noMemory;
        optimizer.reset(new tarvo::GPUGraphOptimizer()); // the throwing form still works
    }
    EXPECT_EQ(Lines(capture), (std::vector<std::string>{
        R"(E INFRA optimizer_list.cpp AddOptimizer::"optimizer" "null, return FAIL.")"}));
    EXPECT_TRUE(optimizer->GetOptimizerList().GetOptimizers().empty());

    auto graph = Road(zu::DT_FLOAT16);
    // An empty pass list counts as success, so Optimize goes on to the image shapes. Dimensions
    // {1, 4, 2, 2} give [2, 2] and {1, 4, 4, 4} give [4, 4], although no conversion node was
    // inserted.
    EXPECT_EQ(optimizer->Optimize({}, graph), vexa::SUCCESS);
    EXPECT_EQ(tarvo_test::NodeNames(*graph), (tarvo_test::Names{"in", "rs", "out"})) << "no pass ran";
    EXPECT_EQ(tarvo_test::CompileAttrs(*tarvo_test::FindNode(*graph, "rs")->GetOpDesc()),
        "InImageShape=[2, 2] OutImageShape=[4, 4]");
    EXPECT_EQ(tarvo_test::AttrText(*graph, "weight_size"), "0");
}

TEST(CompileAllocationFailure, OptimizerExportWarnsAndLeavesTheMapAlone)
{
    platform::HiLogCapture capture;
    zu::GraphOptimizerMap map;
    {
        NoMemory noMemory;
        GetGraphOptimizerObjs(map);
    }
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(Lines(capture), (std::vector<std::string>{
        R"(W INFRA itf_handle.cpp GetGraphOptimizerObjs::"gpuGraphOptimizerPtr" "null, return FAIL.")"}));
}

TEST(CompileAllocationFailure, FailedNodeCreationStopsThePassAndStillUsesUpItsNumber)
{
    struct Case {
        const char* what;
        zu::DataType border;
        std::vector<std::string> log;
        // Numbers the failing run consumes. With DT_FLOAT the cast comes first and fails before
        // any trans node is reached, hence 1 and 0; with DT_FLOAT16 there is no cast, hence 0 and
        // 1.
        int castsUsed;
        int transUsed;
    };
    const Case cases[] = {
        {"cast description", zu::DT_FLOAT,
            {R"(E INFRA insert_trans_op_optimizer.cpp CreateCastOpNode::"opDesc != nullptr" "false, return nullptr.")",
                R"(E INFRA insert_trans_op_optimizer.cpp InsertTransOp::"castOpNode" "null, return FAIL.")",
                R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
                R"("false, return FAIL.")"},
            1, 0},
        {"trans description", zu::DT_FLOAT16,
            {R"(E INFRA insert_trans_op_optimizer.cpp CreateTransOpDesc::"opDesc != nullptr" "false, return nullptr.")",
                R"(E TARVO insert_trans_op_optimizer.cpp InsertTransOp::" create trans op fail")",
                R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
                R"("false, return FAIL.")"},
            0, 1},
    };
    tarvo::InsertTransOpOptimizer pass;
    for (const auto& c : cases) {
        // DT_FLOAT whatever the case's own border, so that both kinds of name exist to read the
        // counters from.
        auto before = Road(zu::DT_FLOAT);
        ASSERT_EQ(pass.Optimize(before), vexa::SUCCESS) << c.what;
        const auto first = FirstNames(*before);

        auto failing = Road(c.border);
        platform::HiLogCapture capture;
        {
            NoMemory noMemory;
            EXPECT_EQ(pass.Optimize(failing), vexa::FAILURE) << c.what;
        }
        EXPECT_EQ(Lines(capture), c.log) << c.what;
        // The failure comes before the graph is changed: no half-inserted node may remain between
        // the original three.
        EXPECT_EQ(tarvo_test::NodeNames(*failing), (tarvo_test::Names{"in", "rs", "out"})) << c.what;

        // "before" used two cast and two trans numbers.
        auto after = Road(zu::DT_FLOAT);
        ASSERT_EQ(pass.Optimize(after), vexa::SUCCESS) << c.what;
        const auto next = FirstNames(*after);
        // The base is read from a name rather than assumed to be zero, as earlier passes in the
        // process may have used numbers. If the first cast is data_cast_4, the first graph takes 4
        // and 5, a failed cast takes 6, and the next graph starts at 4 + 2 + 1 = 7.
        const int castBase = std::stoi(first.first.substr(std::string("data_cast_").size()));
        const int transBase = std::stoi(first.second.substr(std::string("transdata_").size()));
        EXPECT_EQ(next.first, "data_cast_" + std::to_string(castBase + 2 + c.castsUsed)) << c.what;
        EXPECT_EQ(next.second, "transdata_" + std::to_string(transBase + 2 + c.transUsed)) << c.what;
    }
}

} // namespace
