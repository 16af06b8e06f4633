// The program cache on PoCL, with PoCL's own kernel cache off: a second
// process loads every program from our cache and computes the same bytes as
// the first, which built them from source.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/execute/op_executor/aligned_coordinates.h"
#include "cls/tarvo/itf_handle.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/util/util_test_support.h"
#include "tests/tools/tool_process.h"
#include "zu/plugin_interface.h"

namespace {

constexpr const char* MODE_ENV = "PROGRAM_CACHE_POCL_MODE";
constexpr const char* OUTPUT_ENV = "PROGRAM_CACHE_POCL_OUTPUT";

// Seeded halves in [0.5, 1): a 10-bit draw as the mantissa.
std::vector<uint16_t> Input(size_t count)
{
    std::vector<uint16_t> values(count);
    uint32_t state = 12345;
    for (uint16_t& v : values) {
        state = state * 1664525U + 1013904223U;
        v = static_cast<uint16_t>(0x3800 | (state >> 22));
    }
    return values;
}

unsigned Count(const std::vector<platform::HiLogRecord>& records, const std::string& part)
{
    unsigned n = 0;
    for (const auto& r : records) {
        n += r.text.find(part) != std::string::npos;
    }
    return n;
}

// Plain, aligned and aligned with float coordinates (the same "upsample"
// program, a third kernel of it) through Init and Execute; the outputs go to
// the file OUTPUT_ENV names.
TEST(ProgramCachePoclChild, RunBothModes)
{
    const char* mode = std::getenv(MODE_ENV);
    if (mode == nullptr) {
        GTEST_SKIP() << "run by ProgramCachePocl.SecondProcessLoadsFromTheCacheWithTheSameResults";
    }
    // Held to the end: the ICD loader then stays mapped after the plug-in
    // closes it at exit, so the leak checker can name (and suppress) what it
    // and PoCL keep for the built programs, which live until exit.
    static void* const icdLoader = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
    (void)icdLoader;
    platform::HiLogCapture capture;
    std::vector<uint16_t> all;
    const struct {
        bool align;
        const char* coordinates; // TARVO_ALIGNED_COORDINATES, null: unset
    } modes[] = {{false, nullptr}, {true, nullptr}, {true, "float"}};
    for (const auto& m : modes) {
        const bool align = m.align;
        if (m.coordinates == nullptr) {
            ASSERT_EQ(unsetenv(tarvo::ALIGNED_COORDINATES_ENV), 0);
        } else {
            ASSERT_EQ(setenv(tarvo::ALIGNED_COORDINATES_ENV, m.coordinates, 1), 0);
        }
        const std::vector<int64_t> inDims = {1, 3, 13, 17};
        const std::vector<int64_t> outDims = {1, 3, 29, 23};
        tarvo_test::GraphBuilder b("chain");
        b.Node("in", "Data").Out(inDims)
            .Node("rs", "ResizeBilinear").In(inDims).Out(outDims).AttrBool("align_corners", align)
            .Node("out", "NetOutput").In(outDims).Out(outDims)
            .Edge("in", "rs").Edge("rs", "out");
        std::shared_ptr<zu::CompiledTarget> target = tarvo_test::CompileAndRestore(b.Build());
        ASSERT_NE(target, nullptr);
        zu::GraphExecutorFactoryMap factories;
        GetGraphExecutorFactoryObjs(factories);
        ASSERT_TRUE(factories[zu::TAR_VO] != nullptr);
        std::shared_ptr<zu::GraphExecutor> executor = factories[zu::TAR_VO]->CreateGraphExecutor();
        ASSERT_NE(executor, nullptr);
        std::vector<uint16_t> input = Input(3 * 13 * 17);
        std::vector<uint16_t> output(3 * 29 * 23, 0);
        std::vector<zu::BaseBuffer> in{zu::BaseBuffer(reinterpret_cast<uint8_t*>(input.data()), input.size() * 2)};
        std::vector<zu::BaseBuffer> out{zu::BaseBuffer(reinterpret_cast<uint8_t*>(output.data()), output.size() * 2)};
        ASSERT_EQ(executor->Init(zu::ExecutionOptions{}, target, nullptr), 0U);
        ASSERT_EQ(executor->Execute(in, out), 0U);
        EXPECT_EQ(executor->Finalize(), 0U);
        all.insert(all.end(), output.begin(), output.end());
    }
    ASSERT_EQ(unsetenv(tarvo::ALIGNED_COORDINATES_ENV), 0);
    const auto records = capture.Take();
    EXPECT_EQ(Count(records, "aligned corners, float coordinates, kernel BilinearAlignCornersFloat"), 1U)
        << tarvo_test::DumpRecords(records);
    const std::string m = mode;
    if (m == "cold") {
        EXPECT_EQ(Count(records, "built from source and stored in the program cache"), 3U) << tarvo_test::DumpRecords(records);
        EXPECT_EQ(Count(records, "loaded from the program cache"), 0U);
    } else {
        EXPECT_EQ(Count(records, "loaded from the program cache"), 3U) << tarvo_test::DumpRecords(records);
        EXPECT_EQ(Count(records, "built from source"), 0U);
        EXPECT_EQ(Count(records, "refused"), 0U);
    }
    std::ofstream file(std::getenv(OUTPUT_ENV), std::ios::binary);
    file.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size() * 2));
    EXPECT_TRUE(file.good());
}

// The child gets its own filter, mode and cache, never the parent's; its
// output is shown when it fails.
int RunChild(const std::string& mode, const std::string& directory, const std::string& output)
{
    const tarvo_test::ToolResult r = tarvo_test::RunTestsInChild("ProgramCachePoclChild.*",
        {std::string(MODE_ENV) + "=" + mode, std::string(OUTPUT_ENV) + "=" + output,
            "TARVO_PROGRAM_CACHE_DIR=" + directory, "POCL_KERNEL_CACHE=0"}); // only our cache may act
    if (r.status != 0) {
        std::fprintf(stderr, "child %s, status %d:\n%s%s", mode.c_str(), r.status, r.out.c_str(), r.err.c_str());
    }
    return r.status;
}

TEST(ProgramCachePocl, SecondProcessLoadsFromTheCacheWithTheSameResults)
{
    util_test::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_EQ(RunChild("cold", dir / "cache", dir / "cold.bin"), 0);
    ASSERT_EQ(RunChild("warm", dir / "cache", dir / "warm.bin"), 0);
    const std::vector<uint8_t> cold = util_test::ReadAll(dir / "cold.bin");
    const std::vector<uint8_t> warm = util_test::ReadAll(dir / "warm.bin");
    ASSERT_EQ(cold.size(), 3U * 2 * 3 * 29 * 23);
    ASSERT_EQ(warm.size(), cold.size());
    for (size_t i = 0; i < cold.size(); ++i) {
        ASSERT_EQ(warm[i], cold[i]) << "first difference at byte " << i;
    }
}

} // namespace
