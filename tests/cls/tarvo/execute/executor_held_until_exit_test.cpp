// A host that keeps a graph executor in a global until the process ends: the
// plug-in's own objects, made later, are gone by the time the executor is
// destroyed. Each case runs in a process of its own (this program again), on
// the fake driver, through the exports of the dlopen'd plug-in; the process
// must end cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/plugin_library.h"
#include "tests/cls/tarvo/util/util_test_support.h"
#include "tests/tools/tool_process.h"
#include "zu/plugin_interface.h"

namespace {

constexpr const char* CHILD_RUN_ENV = "HELD_UNTIL_EXIT_RUN";

// Made before main, so destroyed after every static of the plug-in.
std::shared_ptr<zu::GraphExecutor> g_heldUntilExit;

class HeldUntilExitChild : public tarvo_test::PluginLibraryTest {};

// Run by the test below: an initialised executor (run once when asked) left
// in the global; the services and the target go before exit.
TEST_F(HeldUntilExitChild, InitialisedExecutorInAGlobal)
{
    const char* run = std::getenv(CHILD_RUN_ENV);
    if (run == nullptr) {
        GTEST_SKIP() << "run by HeldUntilExit.EachProcessEndsCleanly";
    }
    tarvo_tools::PluginServices services = Services();
    ASSERT_NE(services.factory, nullptr);
    std::shared_ptr<zu::ComputeGraph> graph = tarvo_test::ChainGraph().Build();
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(services.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph), 0U);
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    ASSERT_EQ(services.compiler->Compile(zu::CompileOptions{}, graph, target, bin), 0U);
    g_heldUntilExit = services.factory->CreateGraphExecutor();
    ASSERT_NE(g_heldUntilExit, nullptr);
    ASSERT_EQ(g_heldUntilExit->Init(zu::ExecutionOptions{}, target, nullptr), 0U);
    if (std::string(run) == "1") {
        std::vector<uint16_t> in(1 * 3 * 8 * 8);
        std::vector<uint16_t> out(1 * 3 * 16 * 16);
        const std::vector<zu::BaseBuffer> input = {
            zu::BaseBuffer(reinterpret_cast<uint8_t*>(in.data()), in.size() * sizeof(uint16_t))};
        std::vector<zu::BaseBuffer> output = {
            zu::BaseBuffer(reinterpret_cast<uint8_t*>(out.data()), out.size() * sizeof(uint16_t))};
        ASSERT_EQ(g_heldUntilExit->Execute(input, output), 0U);
    }
}

TEST(HeldUntilExit, EachProcessEndsCleanly)
{
    util_test::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const struct {
        const char* name;
        bool cache; // a program cache directory of its own
        bool run;   // one Execute before exit
    } cases[] = {
        {"program cache off, initialised only", false, false},
        {"program cache off, run once", false, true},
        // Built programs are stored again after their first launch: none came.
        {"program cache on, initialised only", true, false},
        {"program cache on, run once", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string cache = c.cache ? dir / ("cache" + std::to_string(n++)) : std::string();
        const tarvo_test::ToolResult r = tarvo_test::RunTestsInChild("HeldUntilExitChild.*",
            {std::string(CHILD_RUN_ENV) + "=" + (c.run ? "1" : "0"), std::string("TARVO_PROGRAM_CACHE_DIR=") + cache});
        EXPECT_EQ(r.status, 0) << c.name << ": the process ended with status " << r.status << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << c.name << ":\n" << r.out;
    }
}

} // namespace
