// Allocation and serialisation failures of the compiler, target, saver and
// their exports. The allocators are replaced, so this is a process of its own.
#include <gtest/gtest.h>

#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/compile/gpu_compiled_target_saver.h"
#include "cls/tarvo/compile/gpu_graph_compiler.h"
#include "cls/tarvo/itf_handle.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/alloc_failure_switch.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"

namespace {

using namespace tarvo_test;

// Each case arms one allocation failure around a single call, then expects failure value 1, the
// out parameters as they were before the call, and exactly one error line with the file, function
// and message of the step that failed.
TEST(CompileAllocationFailure, EveryStepReportsItsOwnMessageAndKeepsTheOutParameter)
{
    auto graph = ChainGraph().Build();
    ASSERT_NE(graph, nullptr);
    // Taken while memory still works: these are the valid bytes for the restore cases, and their
    // count is the size expected of GetSize at the end.
    const std::vector<uint8_t> saved = Serialise(*graph);
    auto gpuTarget = std::make_shared<tarvo::GPUCompiledTarget>();
    ASSERT_EQ(gpuTarget->SetComputeGraph(graph), vexa::SUCCESS);
    // Serves twice: as the value already in the out parameter, which a failing call must not
    // replace, and as the target that the save and size cases work on.
    const std::shared_ptr<zu::CompiledTarget> mine = gpuTarget;
    tarvo::GPUGraphCompiler compiler;
    tarvo::GPUCompiledTargetSaver saver;

    // The first word of name selects the call to make, so a new row must begin with compile,
    // restore or save; any other word runs GetSize.
    struct Case {
        const char* name;
        Fail how;
        const char* file;
        const char* func;
        const char* message;
    };
    // The two restore rows make the same call on the same bytes. Failing the next throwing new
    // stops it at the graph, while failing the non-throwing new lets the graph through and stops
    // it at the target.
    const Case cases[] = {
        {"compile: no memory for the target", Fail::NOTHROW_NEW, "gpu_graph_compiler.cpp", "Compile",
            "\"gpuCompiledTarget\" \"null, return FAIL.\""},
        {"restore: no memory for the graph", Fail::NEXT_THROWING_NEW, "gpu_compiled_target_saver.cpp",
            "RestoreFromBuffer", "\"graph\" \"null, return FAIL.\""},
        {"restore: no memory for the target", Fail::NOTHROW_NEW, "gpu_compiled_target_saver.cpp",
            "RestoreFromBuffer", "\"gpuCompiledTarget\" \"null, return FAIL.\""},
        {"save: serialiser fails", Fail::NEXT_THROWING_NEW, "gpu_compiled_target_saver.cpp", "SaveToBuffer",
            "\"graph->ROLE(GraphSerializer).Save(graphBuffer)\" \"false, return FAIL.\""},
        {"size: serialiser fails", Fail::NEXT_THROWING_NEW, "gpu_compiled_target.cpp", "GetSize",
            "\"graph_->ROLE(GraphSerializer).Save(buffer)\" \"false, return FAIL.\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built before the failure is armed, because a string of this length may allocate and
        // would then use up the single throwing failure meant for the call under test.
        const std::string step(c.name);
        std::shared_ptr<zu::CompiledTarget> out = mine;
        std::shared_ptr<zu::BinObject> bin;
        // A fresh copy for each case, so that nothing a save writes can reach the bytes that
        // another case restores.
        std::vector<uint8_t> bytes(saved);
        zu::BaseBuffer buffer(bytes.data(), bytes.size());
        // Starts at the success value, so a call that wrongly succeeds cannot pass the check for
        // 1.
        uint64_t result = 0;
        platform::HiLogCapture capture;
        {
            // Lives for this block only. Its destructor clears both switches, so the expectations
            // below, which allocate, run with memory back.
            NoMemory noMemory(c.how);
            // With a start position of 0, rfind can match only at the beginning, so this is a
            // prefix test, and it allocates nothing while the failure is armed.
            if (step.rfind("compile", 0) == 0) {
                result = compiler.Compile(zu::CompileOptions{}, graph, out, bin);
            } else if (step.rfind("restore", 0) == 0) {
                result = saver.RestoreFromBuffer(buffer, out);
            } else if (step.rfind("save", 0) == 0) {
                result = saver.SaveToBuffer(mine, buffer);
            } else {
                result = mine->GetSize();
            }
        }
        EXPECT_EQ(result, 1U) << "vexa::FAILURE, and GetSize's failure value";
        // Compares pointers: out must still share the very object it held before, not an equal one
        // and not null.
        EXPECT_EQ(out, mine);
        EXPECT_EQ(bin, nullptr);
        EXPECT_TRUE(LoggedOnce(capture.Take(), HILOG_ERROR, "INFRA", c.file, c.func, c.message));
    }
    // Memory back: the same calls work.
    std::shared_ptr<zu::CompiledTarget> out;
    std::shared_ptr<zu::BinObject> bin;
    EXPECT_EQ(compiler.Compile(zu::CompileOptions{}, graph, out, bin), vexa::SUCCESS);
    EXPECT_EQ(mine->GetSize(), saved.size());
}

// Here the service object itself cannot be made. Each export must warn once and add no entry, not
// even a null one under its key.
TEST(CompileAllocationFailure, ExportsWarnAndLeaveTheMapAlone)
{
    platform::HiLogCapture capture;
    zu::GraphCompilerMap compilers;
    zu::CompiledTargetSaverMap savers;
    // Starts with another engine's entry, so a map left alone can be told from one that was
    // cleared.
    zu::CompatibleHelperMap helpers{{"OTHER", nullptr}};
    {
        NoMemory noMemory(Fail::NOTHROW_NEW);
        GetGraphCompilerObjs(compilers);
        GetCompiledTargetSaverObjs(savers);
        GetCompatibleHelperObjs(helpers);
    }
    EXPECT_TRUE(compilers.empty());
    EXPECT_TRUE(savers.empty());
    EXPECT_EQ(helpers.size(), 1U);
    EXPECT_EQ(helpers.count("TARVO"), 0U);
    const auto records = capture.Take();
    // One record for each of the three exports; the total rules out extra lines, which the
    // searches below would not notice.
    EXPECT_EQ(records.size(), 3U) << DumpRecords(records);
    EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "INFRA", "itf_handle.cpp", "GetGraphCompilerObjs",
        "\"graphCompilerPtr\" \"null, return FAIL.\""));
    EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "INFRA", "itf_handle.cpp", "GetCompiledTargetSaverObjs",
        "\"compiledTargetSaverPtr\" \"null, return FAIL.\""));
    EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "INFRA", "itf_handle.cpp", "GetCompatibleHelperObjs",
        "\"compatibleHelperPtr\" \"null, return FAIL.\""));
}

// Calls an export with a map that holds one foreign entry, while the first
// throwing allocation fails; the map must come back as it was.
template <typename Map>
void CallWithoutHandleMemory(void (*exportFn)(Map&))
{
    Map map;
    // Indexing inserts a null entry. The insertion allocates with the throwing new, so it has to
    // come before the failure is armed.
    map["OTHER"];
    {
        // Should the export make no throwing allocation, leaving this block still disarms the
        // switch, and the failure cannot strike the checks below.
        NoMemory noMemory(Fail::NEXT_THROWING_NEW);
        exportFn(map);
    }
    EXPECT_EQ(map.size(), 1U);
    EXPECT_EQ(map.count("OTHER"), 1U);
}

// The object itself comes, but its shared handle's bookkeeping does not: the
// export must neither throw into the host nor touch the map.
TEST(CompileAllocationFailure, ExportsSurviveAFailedHandleAllocation)
{
    struct Case {
        const char* name;
        void (*run)();
    };
    // Each name is also the function name expected in the log line, so it must match the export's
    // spelling exactly. The lambdas capture nothing and therefore convert to the plain function
    // pointer.
    const Case cases[] = {
        {"GetGraphCompilerObjs", [] { CallWithoutHandleMemory(GetGraphCompilerObjs); }},
        {"GetCompiledTargetSaverObjs", [] { CallWithoutHandleMemory(GetCompiledTargetSaverObjs); }},
        {"GetCompatibleHelperObjs", [] { CallWithoutHandleMemory(GetCompatibleHelperObjs); }},
        {"GetDeviceEventHandlerObjs", [] { CallWithoutHandleMemory(GetDeviceEventHandlerObjs); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HiLogCapture capture;
        EXPECT_NO_THROW(c.run());
        EXPECT_TRUE(LoggedOnce(capture.Take(), HILOG_WARN, "TARVO", "itf_handle.cpp", c.name,
            "\"no memory to file the service object\""));
    }
}

} // namespace
