// The whole compile road on in-process service objects.
#include <gtest/gtest.h>

#include <memory>

#include "cls/tarvo/compile/gpu_compatible_helper.h"
#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/compile/gpu_compiled_target_saver.h"
#include "cls/tarvo/compile/gpu_graph_compiler.h"
#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "cls/tarvo/compile/gpu_ops_kernel_info_store.h"
#include "cls/tarvo/itf_handle.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"

namespace {

using namespace tarvo_test;

// Runs the shared road checks on objects constructed here, with no export or library loading in
// between, so a failure here points at the services themselves.
TEST(CompileRoad, EveryGraphSurvivesTheRoadInProcess)
{
    CompileServices services;
    // The store is a shared instance that this pointer does not own. The empty deleter keeps the
    // last release from deleting it.
    services.store = std::shared_ptr<zu::OpsKernelInfoStore>(
        tarvo::GPUOpsKernelInfoStore::GetInstance(), [](zu::OpsKernelInfoStore*) {});
    services.optimizer = std::make_shared<tarvo::GPUGraphOptimizer>();
    services.compiler = std::make_shared<tarvo::GPUGraphCompiler>();
    services.saver = std::make_shared<tarvo::GPUCompiledTargetSaver>();
    services.helper = std::make_shared<tarvo::GPUCompatibleHelper>();
    // One set of services handles every graph in turn, so state left behind by one graph would
    // show up in the next.
    for (const RoadCase& c : RoadCases()) {
        RunRoad(services, c);
    }
}

// In process the restored target can be opened directly: its graph equals the optimised one.
TEST(CompileRoad, RestoredTargetHoldsTheOptimisedGraph)
{
    tarvo::GPUGraphOptimizer optimizer;
    tarvo::GPUGraphCompiler compiler;
    tarvo::GPUCompiledTargetSaver saver;
    for (const RoadCase& c : RoadCases()) {
        SCOPED_TRACE(c.name);
        auto graph = c.graph.Build();
        ASSERT_NE(graph, nullptr);
        ASSERT_EQ(optimizer.Optimize(zu::GraphOptimizerOptions{}, graph), vexa::SUCCESS);
        std::shared_ptr<zu::CompiledTarget> target;
        std::shared_ptr<zu::BinObject> bin;
        ASSERT_EQ(compiler.Compile(zu::CompileOptions{}, graph, target, bin), vexa::SUCCESS);
        // GetSize has to come first: it gives the length of the buffer that the save fills and the
        // restore then reads.
        std::vector<uint8_t> bytes(target->GetSize());
        zu::BaseBuffer buffer(bytes.data(), bytes.size());
        ASSERT_EQ(saver.SaveToBuffer(target, buffer), vexa::SUCCESS);
        std::shared_ptr<zu::CompiledTarget> restored;
        ASSERT_EQ(saver.RestoreFromBuffer(buffer, restored), vexa::SUCCESS);
        // The host's interface gives no access to the graph, hence the cast. It is unchecked and
        // holds only because this back-end's own saver made the object.
        const auto restoredGraph = static_cast<tarvo::GPUCompiledTarget*>(restored.get())->GetComputeGraph();
        ASSERT_NE(restoredGraph, nullptr);
        // Names, types and edges are compared separately for a short failure message; the full
        // description below adds tensors and attributes.
        EXPECT_EQ(NodeNames(*restoredGraph), NodeNames(*graph));
        EXPECT_EQ(NodeTypes(*restoredGraph), NodeTypes(*graph));
        EXPECT_EQ(Edges(*restoredGraph), Edges(*graph));
        EXPECT_EQ(DescribeAll(*restoredGraph), DescribeAll(*graph));
    }
}

// The helper's fatal assertions return from the helper alone, so the remaining exports are still
// tested after one fails. Each block limits its trace to one export, which names the culprit when
// the failure is reported inside the helper.
TEST(CompileExports, EachFilesANewServiceUnderTarvoOnlyWhenAbsent)
{
    {
        SCOPED_TRACE("GetGraphCompilerObjs");
        ExpectFilesOnceUnderTarvo<tarvo::GPUGraphCompiler>(GetGraphCompilerObjs);
    }
    {
        SCOPED_TRACE("GetCompiledTargetSaverObjs");
        ExpectFilesOnceUnderTarvo<tarvo::GPUCompiledTargetSaver>(GetCompiledTargetSaverObjs);
    }
    {
        SCOPED_TRACE("GetCompatibleHelperObjs");
        ExpectFilesOnceUnderTarvo<tarvo::GPUCompatibleHelper>(GetCompatibleHelperObjs);
    }
}

} // namespace
