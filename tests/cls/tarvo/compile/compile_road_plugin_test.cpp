// The whole compile road as the host drives it: dlopen libtarvo.so, resolve
// the service exports by name, and use the objects through the host's
// interfaces only.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "tests/cls/tarvo/compile/compile_road_support.h"
#include "zu/plugin_interface.h"

namespace {

using namespace tarvo_test;

class CompileRoadPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        library_ = dlopen(TARVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
    }

    template <typename Fn>
    static Fn Resolve(const char* name)
    {
        auto fn = reinterpret_cast<Fn>(dlsym(library_, name));
        EXPECT_NE(fn, nullptr) << name << " is not exported";
        return fn;
    }

    static void* library_;
};

void* CompileRoadPluginTest::library_ = nullptr;

TEST_F(CompileRoadPluginTest, EveryGraphSurvivesTheRoadThroughTheExports)
{
    auto getStores = Resolve<zu::GetOpsKernelInfoStoresFunc>("GetOpsKernelInfoStores");
    auto getOptimizers = Resolve<zu::GetGraphOptimizerObjsFunc>("GetGraphOptimizerObjs");
    auto getCompilers = Resolve<zu::GetGraphCompilerObjsFunc>("GetGraphCompilerObjs");
    auto getSavers = Resolve<zu::GetCompiledTargetSaverObjsFunc>("GetCompiledTargetSaverObjs");
    auto getHelpers = Resolve<zu::GetCompatibleHelperObjsFunc>("GetCompatibleHelperObjs");
    ASSERT_TRUE(getStores && getOptimizers && getCompilers && getSavers && getHelpers);

    zu::OpsKernelInfoStoreMap stores;
    zu::GraphOptimizerMap optimizers;
    zu::GraphCompilerMap compilers;
    zu::CompiledTargetSaverMap savers;
    zu::CompatibleHelperMap helpers;
    getStores(stores);
    getOptimizers(optimizers);
    getCompilers(compilers);
    getSavers(savers);
    getHelpers(helpers);
    ASSERT_EQ(optimizers[zu::TAR_VO].size(), 1U);

    CompileServices services;
    services.store = stores[zu::TAR_VO];
    services.optimizer = optimizers[zu::TAR_VO][0];
    services.compiler = compilers[zu::TAR_VO];
    services.saver = savers[zu::TAR_VO];
    services.helper = helpers[zu::TAR_VO];
    for (const RoadCase& c : RoadCases()) {
        RunRoad(services, c);
    }
}

// A target saved by one set of service objects is restored and checked by
// another, as after a process restart.
TEST_F(CompileRoadPluginTest, TargetSavedByOneSaverIsRestoredByAnother)
{
    auto getOptimizers = Resolve<zu::GetGraphOptimizerObjsFunc>("GetGraphOptimizerObjs");
    auto getCompilers = Resolve<zu::GetGraphCompilerObjsFunc>("GetGraphCompilerObjs");
    auto getSavers = Resolve<zu::GetCompiledTargetSaverObjsFunc>("GetCompiledTargetSaverObjs");
    auto getHelpers = Resolve<zu::GetCompatibleHelperObjsFunc>("GetCompatibleHelperObjs");
    ASSERT_TRUE(getOptimizers && getCompilers && getSavers && getHelpers);
    zu::GraphOptimizerMap optimizers;
    zu::GraphCompilerMap compilers;
    zu::CompiledTargetSaverMap first;
    zu::CompiledTargetSaverMap second;
    zu::CompatibleHelperMap helpers;
    getOptimizers(optimizers);
    getCompilers(compilers);
    getSavers(first);
    getSavers(second);
    getHelpers(helpers);
    ASSERT_NE(first[zu::TAR_VO], second[zu::TAR_VO]);

    auto graph = ChainGraph().Build();
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(optimizers[zu::TAR_VO][0]->Optimize(zu::GraphOptimizerOptions{}, graph), 0U);
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    ASSERT_EQ(compilers[zu::TAR_VO]->Compile(zu::CompileOptions{}, graph, target, bin), 0U);
    std::vector<uint8_t> bytes(target->GetSize());
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    ASSERT_EQ(first[zu::TAR_VO]->SaveToBuffer(target, buffer), 0U);
    target.reset();
    graph.reset();

    std::shared_ptr<zu::CompiledTarget> restored;
    ASSERT_EQ(second[zu::TAR_VO]->RestoreFromBuffer(buffer, restored), 0U);
    EXPECT_EQ(restored->GetSize(), bytes.size());
    zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
    EXPECT_EQ(helpers[zu::TAR_VO]->CheckCompatibility(zu::CompatibilityOptions{}, restored, type), 0U);
    EXPECT_EQ(type, zu::COMPATIBLE);
}

} // namespace
