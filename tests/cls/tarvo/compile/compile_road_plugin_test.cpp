// The whole compile road as the host drives it: dlopen libtarvo.so, resolve
// the service exports by name, and use the objects through the host's
// interfaces only.
#include <gtest/gtest.h>

#include "tests/cls/tarvo/compile/compile_road_support.h"
#include "tests/cls/tarvo/plugin_library.h"
#include "zu/plugin_interface.h"

namespace {

using namespace tarvo_test;

class CompileRoadPluginTest : public PluginLibraryTest {
protected:
    // One fresh set of service objects, each through its export, as the host gets them.
    static CompileServices ServicesFromExports()
    {
        // The export files exactly one optimiser; the loader takes the first.
        zu::GraphOptimizerMap optimizers;
        if (auto getOptimizers = Resolve<zu::GetGraphOptimizerObjsFunc>("GetGraphOptimizerObjs")) {
            getOptimizers(optimizers);
        }
        EXPECT_EQ(optimizers[zu::TAR_VO].size(), 1U);
        return Services();
    }
};

TEST_F(CompileRoadPluginTest, EveryGraphSurvivesTheRoadThroughTheExports)
{
    const CompileServices services = ServicesFromExports();
    for (const RoadCase& c : RoadCases()) {
        RunRoad(services, c);
    }
}

// A target saved by one set of service objects is restored and checked by
// another, as after a process restart.
TEST_F(CompileRoadPluginTest, TargetSavedByOneSaverIsRestoredByAnother)
{
    const CompileServices first = ServicesFromExports();
    const CompileServices second = ServicesFromExports();
    ASSERT_TRUE(first.optimizer && first.compiler && first.saver && second.saver && second.helper);
    ASSERT_NE(first.saver, second.saver);

    auto graph = ChainGraph().Build();
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(first.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph), 0U);
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    ASSERT_EQ(first.compiler->Compile(zu::CompileOptions{}, graph, target, bin), 0U);
    std::vector<uint8_t> bytes(target->GetSize());
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    ASSERT_EQ(first.saver->SaveToBuffer(target, buffer), 0U);
    target.reset();
    graph.reset();

    std::shared_ptr<zu::CompiledTarget> restored;
    ASSERT_EQ(second.saver->RestoreFromBuffer(buffer, restored), 0U);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->GetSize(), bytes.size());
    zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
    EXPECT_EQ(second.helper->CheckCompatibility(zu::CompatibilityOptions{}, restored, type), 0U);
    EXPECT_EQ(type, zu::COMPATIBLE);
}

} // namespace
