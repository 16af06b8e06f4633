// The whole compile road as the host drives it: dlopen libtarvo.so, resolve
// the service exports by name, and use the objects through the host's
// interfaces only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hilog_sink.h"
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

// What another back-end hands the host as its compiled target: the host
// engine keeps targets of several back-ends side by side.
class ForeignTarget : public zu::CompiledTarget {
public:
    ForeignTarget() { std::memset(state_, 0x41, sizeof(state_)); }
    uint64_t GetSize() const override { return sizeof(state_); }

private:
    char state_[64];
};

// Every service that takes a target refuses one it did not make, says so,
// and leaves what the host passed in as it was.
TEST_F(CompileRoadPluginTest, ATargetOfAnotherBackEndIsRefusedWhereverOneIsTaken)
{
    const CompileServices services = ServicesFromExports();
    ASSERT_TRUE(services.saver && services.helper && services.factory);
    const std::shared_ptr<zu::CompiledTarget> foreign = std::make_shared<ForeignTarget>();
    struct Case {
        const char* call;
        std::function<uint32_t()> run;
    };
    std::vector<uint8_t> bytes(256, 0x5a);
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    zu::CompatibilityType type = zu::COMPATIBLE_NEED_REBUILD; // a value the helper never writes
    const std::shared_ptr<zu::GraphExecutor> executor = services.factory->CreateGraphExecutor();
    ASSERT_NE(executor, nullptr);
    const Case cases[] = {
        {"SaveToBuffer", [&] { return services.saver->SaveToBuffer(foreign, buffer); }},
        {"CheckCompatibility",
            [&] { return services.helper->CheckCompatibility(zu::CompatibilityOptions{}, foreign, type); }},
        {"Init", [&] { return executor->Init(zu::ExecutionOptions{}, foreign, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        platform::HiLogCapture capture;
        EXPECT_NE(c.run(), 0U);
        const auto records = capture.Take();
        EXPECT_TRUE(LoggedOnce(records, HILOG_INFO, "TARVO", "gpu_compiled_target.cpp", "GraphOfTarget",
            "\"the compiled target was not made by this back-end\""));
    }
    EXPECT_EQ(bytes, std::vector<uint8_t>(256, 0x5a)) << "SaveToBuffer wrote into the host's buffer";
    EXPECT_EQ(type, zu::COMPATIBLE_NEED_REBUILD) << "CheckCompatibility gave a verdict";
}

} // namespace
