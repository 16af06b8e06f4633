// Allocation and serialisation failures of the compiler, target, saver and
// their exports. The allocators are replaced, so this is a process of its own.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/compile/gpu_compiled_target_saver.h"
#include "cls/tarvo/compile/gpu_graph_compiler.h"
#include "cls/tarvo/itf_handle.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"

namespace {
std::atomic<bool> g_failNothrowNew{false};
std::atomic<bool> g_failNextThrowingNew{false};
} // namespace

// The non-throwing form fails while asked to; the throwing form fails once,
// on the first allocation after it is armed. Both sit on malloc so that every
// new meets its own delete under the sanitizers.
void* operator new(std::size_t size)
{
    if (g_failNextThrowingNew.exchange(false)) {
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_failNothrowNew.load()) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

// The compiler sees new and free() meet once these are inlined; they are a pair here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace tarvo_test;

enum class Fail { NOTHROW_NEW, NEXT_THROWING_NEW };

struct Armed {
    explicit Armed(Fail how)
    {
        (how == Fail::NOTHROW_NEW ? g_failNothrowNew : g_failNextThrowingNew) = true;
    }
    ~Armed()
    {
        g_failNothrowNew = false;
        g_failNextThrowingNew = false;
    }
};

TEST(CompileAllocationFailure, EveryStepReportsItsOwnMessageAndKeepsTheOutParameter)
{
    auto graph = ChainGraph().Build();
    ASSERT_NE(graph, nullptr);
    const std::vector<uint8_t> saved = Serialise(*graph);
    auto gpuTarget = std::make_shared<tarvo::GPUCompiledTarget>();
    ASSERT_EQ(gpuTarget->SetComputeGraph(graph), vexa::SUCCESS);
    const std::shared_ptr<zu::CompiledTarget> mine = gpuTarget;
    tarvo::GPUGraphCompiler compiler;
    tarvo::GPUCompiledTargetSaver saver;

    struct Case {
        const char* name;
        Fail how;
        const char* file;
        const char* func;
        const char* message;
    };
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
        const std::string step(c.name);
        std::shared_ptr<zu::CompiledTarget> out = mine;
        std::shared_ptr<zu::BinObject> bin;
        std::vector<uint8_t> bytes(saved);
        zu::BaseBuffer buffer(bytes.data(), bytes.size());
        uint64_t result = 0;
        platform::HiLogCapture capture;
        {
            Armed armed(c.how);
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

TEST(CompileAllocationFailure, ExportsWarnAndLeaveTheMapAlone)
{
    platform::HiLogCapture capture;
    zu::GraphCompilerMap compilers;
    zu::CompiledTargetSaverMap savers;
    {
        Armed armed(Fail::NOTHROW_NEW);
        GetGraphCompilerObjs(compilers);
        GetCompiledTargetSaverObjs(savers);
    }
    EXPECT_TRUE(compilers.empty());
    EXPECT_TRUE(savers.empty());
    const auto records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "INFRA", "itf_handle.cpp", "GetGraphCompilerObjs",
        "\"graphCompilerPtr\" \"null, return FAIL.\""));
    EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "INFRA", "itf_handle.cpp", "GetCompiledTargetSaverObjs",
        "\"compiledTargetSaverPtr\" \"null, return FAIL.\""));
}

} // namespace
