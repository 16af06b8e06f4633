/*
 * Covers the step that wraps a graph in a compiled target, and the target itself. A successful
 * compile puts a new target into the caller's handle, and that target shares the caller's graph
 * instead of copying it. Because of this sharing, the tests watch reference counts and expiry, and
 * a later change to the graph alters the size the target reports. A null graph is refused with one
 * logged error, and whatever was held before stays in place.
 */
#include <gtest/gtest.h>

#include <memory>

#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/compile/gpu_graph_compiler.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"

namespace {

using namespace tarvo_test;

// Adds nothing to its base; a test needs just an object whose address it can recognise after the
// compile.
class SentinelBin : public zu::BinObject {};

TEST(GPUGraphCompiler, EmptyGraphFailsAndKeepsTheTargetAlreadyHeld)
{
    tarvo::GPUGraphCompiler compiler;
    auto graph = ChainGraph().Build();
    ASSERT_NE(graph, nullptr);
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    ASSERT_EQ(compiler.Compile(zu::CompileOptions{}, graph, target, bin), vexa::SUCCESS);
    // A second handle to the first result, so that the failed compile can be compared against the
    // very same object.
    const auto held = target;

    platform::HiLogCapture capture;
    EXPECT_EQ(compiler.Compile(zu::CompileOptions{}, nullptr, target, bin), vexa::FAILURE);
    EXPECT_EQ(target, held);
    const auto records = capture.Take();
    EXPECT_EQ(records.size(), 1U) << DumpRecords(records);
    EXPECT_TRUE(LoggedOnce(records, HILOG_ERROR, "INFRA", "gpu_graph_compiler.cpp", "Compile",
        "\"graph\" \"null, return FAIL.\""));
}

TEST(GPUGraphCompiler, EachCompileMakesANewTargetSharingTheGraph)
{
    tarvo::GPUGraphCompiler compiler;
    auto graph = ChainGraph().Build();
    ASSERT_NE(graph, nullptr);
    const std::shared_ptr<zu::BinObject> sentinel = std::make_shared<SentinelBin>();
    std::shared_ptr<zu::BinObject> bin = sentinel;

    std::shared_ptr<zu::CompiledTarget> first;
    // One handle starts empty and the other filled, so both the first assignment and the
    // replacement of an existing target are exercised.
    std::shared_ptr<zu::CompiledTarget> second = std::make_shared<tarvo::GPUCompiledTarget>();
    const std::weak_ptr<zu::CompiledTarget> replaced = second;
    ASSERT_EQ(compiler.Compile(zu::CompileOptions{}, graph, first, bin), vexa::SUCCESS);
    ASSERT_EQ(compiler.Compile(zu::CompileOptions{}, graph, second, bin), vexa::SUCCESS);
    EXPECT_TRUE(replaced.expired()) << "the target held before is released";
    EXPECT_EQ(bin, sentinel) << "the bin object is not touched";

    auto* a = dynamic_cast<tarvo::GPUCompiledTarget*>(first.get());
    auto* b = dynamic_cast<tarvo::GPUCompiledTarget*>(second.get());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->GetComputeGraph(), graph);
    EXPECT_EQ(b->GetComputeGraph(), graph);
    // The three owners are the local handle, the target in first and the target in second; a deep
    // copy would have left the count at 1.
    EXPECT_EQ(graph.use_count(), 3) << "shared by the caller and both targets, not copied";
}

TEST(GPUCompiledTarget, SetComputeGraphRefusesAnEmptyHandleAndReplacesOtherwise)
{
    tarvo::GPUCompiledTarget target;
    EXPECT_EQ(target.GetComputeGraph(), nullptr);
    auto first = ChainGraph().Build();
    auto second = ChainGraph().Build();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(target.SetComputeGraph(first), vexa::SUCCESS);

    platform::HiLogCapture capture;
    EXPECT_EQ(target.SetComputeGraph(nullptr), vexa::FAILURE);
    // The refused null must not clear the member, so the graph set earlier is still the one
    // returned.
    EXPECT_EQ(target.GetComputeGraph(), first);
    EXPECT_TRUE(LoggedOnce(capture.Take(), HILOG_ERROR, "INFRA", "gpu_compiled_target.cpp", "SetComputeGraph",
        "\"graph\" \"null, return FAIL.\""));

    const std::weak_ptr<zu::ComputeGraph> old = first;
    // The test has to give up its own handle first, otherwise the old graph would outlive its
    // replacement and the expiry check would fail. From here on the target is its last owner.
    first.reset();
    ASSERT_EQ(target.SetComputeGraph(second), vexa::SUCCESS);
    EXPECT_EQ(target.GetComputeGraph(), second);
    EXPECT_TRUE(old.expired()) << "the previous graph is released";
}

TEST(GPUCompiledTarget, GetSizeSerialisesTheCurrentGraphEachTime)
{
    auto graph = ChainGraph().Build();
    ASSERT_NE(graph, nullptr);
    tarvo::GPUCompiledTarget target;
    ASSERT_EQ(target.SetComputeGraph(graph), vexa::SUCCESS);
    // Taken before the graph changes, as the baseline that the later size must exceed.
    const uint64_t before = target.GetSize();
    EXPECT_EQ(before, Serialise(*graph).size());

    // The graph is shared: a change made elsewhere shows in the next GetSize.
    auto extra = std::make_shared<zu::OpDesc>("extra_node", "Const");
    // The node is added through the caller's handle and SetComputeGraph is not called again, so a
    // size cached by the target would be out of date and fail the checks below.
    ASSERT_NE(graph->ROLE(GraphModifier).AddNode(extra), nullptr);
    const uint64_t after = target.GetSize();
    EXPECT_GT(after, before);
    EXPECT_EQ(after, Serialise(*graph).size());
}

TEST(GPUCompiledTarget, GetSizeWithoutGraphReportsFailureInsteadOfCrashing)
{
    tarvo::GPUCompiledTarget target;
    platform::HiLogCapture capture;
    // The result is 1 and not 0 when no graph is set, so a caller cannot detect this failure by
    // testing for zero; the log record tells why.
    EXPECT_EQ(target.GetSize(), 1U);
    EXPECT_TRUE(LoggedOnce(capture.Take(), HILOG_ERROR, "INFRA", "gpu_compiled_target.cpp", "GetSize",
        "\"graph_\" \"null, return FAIL.\""));
}

} // namespace
