// Whole runs as the host engine drives the plug-in: dlopen libtarvo.so,
// resolve every service export by name, take graphs through the compile road
// (CheckSupported, Optimize, Compile, SaveToBuffer, RestoreFromBuffer,
// CheckCompatibility) and run them on PoCL's CPU device (CreateGraphExecutor,
// Init, Execute, Finalize). Every output element is compared with the
// double-precision bilinear reference computed from the same half inputs.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hilog_sink.h"
#include "tests/cls/tarvo/client_dump_area.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/plugin_library.h"
#include "tests/cls/tarvo/resize_reference.h"
#include "zu/plugin_interface.h"

namespace {

using namespace tarvo_test;
using tarvo_test::Describe;

constexpr uint32_t OK = 0;      // vexa::SUCCESS
constexpr uint32_t FAILED = 1;  // vexa::FAILURE
constexpr uint16_t SENTINEL = 0x7e5a; // a NaN no kernel computes from finite data
constexpr size_t SLACK = 4;     // halves after each host output tensor that must stay untouched

// ------------------------------------------------------------- cases ----

// One resize: the host input it reads (the output index of its Data node
// the edge leaves from), its output size and mode, and the NetOutput input
// it feeds (which picks the host output buffer).
struct Resize {
    const char* name;
    const char* data;
    int input;
    int outH, outW;
    bool alignCorners;
    int output;
};

struct RunCase {
    const char* name;
    std::vector<Dims> inputs; // host input buffers, by index
    std::vector<Resize> resizes;
};

Dims InDims(const RunCase& c, const Resize& r)
{
    return c.inputs[static_cast<size_t>(r.input)];
}

Dims OutDims(const RunCase& c, const Resize& r)
{
    const Dims in = InDims(c, r);
    return {in.n, in.c, r.outH, r.outW};
}

std::string Describe(const RunCase& c, const Resize& r)
{
    return std::string(c.name) + ", " + r.name + " " + tarvo_test::Describe(InDims(c, r)) + " -> " +
        std::to_string(r.outH) + "x" + std::to_string(r.outW) + (r.alignCorners ? " aligned" : " plain") +
        ", host input " + std::to_string(r.input) + ", host output " + std::to_string(r.output);
}

const std::vector<RunCase>& Cases()
{
    static const std::vector<RunCase> cases = {
        // name                      host inputs (N, C, H, W)  resizes: name, Data, input, out H, W, aligned, output
        {"up plain", {{1, 3, 10, 10}}, {{"rs", "in", 0, 20, 20, false, 0}}},
        {"up aligned", {{1, 3, 10, 10}}, {{"rs", "in", 0, 20, 20, true, 0}}},
        {"down plain", {{2, 5, 9, 9}}, {{"rs", "in", 0, 3, 3, false, 0}}},
        {"down aligned", {{2, 5, 9, 9}}, {{"rs", "in", 0, 3, 3, true, 0}}},
        {"mixed plain", {{2, 3, 7, 5}}, {{"rs", "in", 0, 4, 9, false, 0}}},
        {"aligned, one output row", {{1, 3, 6, 8}}, {{"rs", "in", 0, 1, 5, true, 0}}},
        // Outputs crossed over: the NetOutput input index picks the buffer,
        // the output of the one Data node an edge leaves from the input.
        {"two inputs, two outputs", {{1, 3, 10, 10}, {2, 5, 6, 4}},
            {{"rx", "in", 0, 20, 20, false, 1}, {"ry", "in", 1, 3, 7, true, 0}}},
        {"one Data output into two resizes", {{1, 5, 8, 6}},
            {{"r1", "in", 0, 16, 12, false, 0}, {"r2", "in", 0, 3, 5, true, 1}}},
    };
    return cases;
}

const RunCase& CaseNamed(const std::string& name)
{
    for (const RunCase& c : Cases()) {
        if (name == c.name) {
            return c;
        }
    }
    ADD_FAILURE() << "no case " << name;
    return Cases().front();
}

std::vector<int64_t> DimList(const Dims& d)
{
    return {d.n, d.c, d.h, d.w};
}

// Data nodes in order of first use, each declaring outputs 0 up to the
// highest host input it serves; then the resizes; then one NetOutput.
GraphBuilder GraphOf(const RunCase& c)
{
    GraphBuilder b("road");
    std::vector<std::string> dataNodes;
    std::map<std::string, int> highest;
    for (const Resize& r : c.resizes) {
        if (highest.count(r.data) == 0) {
            dataNodes.push_back(r.data);
        }
        highest[r.data] = std::max(highest[r.data], r.input);
    }
    for (const std::string& data : dataNodes) {
        b.Node(data, "Data");
        for (int i = 0; i <= highest[data]; ++i) {
            b.Out(DimList(c.inputs[static_cast<size_t>(i)]));
        }
    }
    for (const Resize& r : c.resizes) {
        b.Node(r.name, "ResizeBilinear").AttrBool("align_corners", r.alignCorners)
            .In(DimList(InDims(c, r))).Out(DimList(OutDims(c, r)));
    }
    b.Node("out", "NetOutput");
    std::vector<Dims> outs(c.resizes.size());
    for (const Resize& r : c.resizes) {
        outs[static_cast<size_t>(r.output)] = OutDims(c, r);
    }
    for (const Dims& d : outs) {
        b.In(DimList(d));
    }
    for (const Dims& d : outs) {
        b.Out(DimList(d));
    }
    for (const Resize& r : c.resizes) {
        b.Edge(r.data, r.input, r.name, 0).Edge(r.name, 0, "out", r.output);
    }
    return b;
}

// ---------------------------------------------------------- host side ----

// The host's buffers for one run: seeded random inputs, outputs filled with
// the sentinel and SLACK halves longer than the tensors. Not copyable: the
// BaseBuffers point into the vectors.
struct HostIo {
    HostIo(const RunCase& c, unsigned seed)
    {
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            inputs.push_back(RandomHalves(c.inputs[i].Count(), 2.0, seed + static_cast<unsigned>(i)));
        }
        outputs.resize(c.resizes.size());
        for (const Resize& r : c.resizes) {
            outputs[static_cast<size_t>(r.output)].assign(OutDims(c, r).Count() + SLACK, SENTINEL);
        }
        for (auto& v : inputs) {
            in.emplace_back(reinterpret_cast<uint8_t*>(v.data()), v.size() * sizeof(uint16_t));
        }
        for (auto& v : outputs) {
            out.emplace_back(reinterpret_cast<uint8_t*>(v.data()), v.size() * sizeof(uint16_t));
        }
    }
    HostIo(const HostIo&) = delete;
    HostIo& operator=(const HostIo&) = delete;

    void ClearOutputs()
    {
        for (auto& v : outputs) {
            std::fill(v.begin(), v.end(), SENTINEL);
        }
    }

    std::vector<std::vector<uint16_t>> inputs;
    std::vector<std::vector<uint16_t>> outputs;
    std::vector<zu::BaseBuffer> in;
    std::vector<zu::BaseBuffer> out;
};

::testing::AssertionResult SameHalves(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want)
{
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "got " << got.size() << " halves, want " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            std::ostringstream os;
            os << "first mismatch at index " << i << ": got 0x" << std::hex << got[i] << ", want 0x" << want[i];
            return ::testing::AssertionFailure() << os.str();
        }
    }
    return ::testing::AssertionSuccess();
}

// The tensor at the front of the resize's host output buffer against the
// reference of its host input.
ResizeComparison CompareOutput(const RunCase& c, const Resize& r, const HostIo& io)
{
    const std::vector<uint16_t>& buffer = io.outputs[static_cast<size_t>(r.output)];
    const size_t count = OutDims(c, r).Count();
    const std::vector<uint16_t> tensor(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    return CompareResize(InDims(c, r), io.inputs[static_cast<size_t>(r.input)], r.outH, r.outW, r.alignCorners,
        tensor);
}

// Every output of the case against the reference; the slack behind each
// tensor keeps its sentinel.
void ExpectOutputsMatch(const RunCase& c, const HostIo& io)
{
    for (const Resize& r : c.resizes) {
        const std::vector<uint16_t>& buffer = io.outputs[static_cast<size_t>(r.output)];
        const size_t count = OutDims(c, r).Count();
        const ResizeComparison cmp = CompareOutput(c, r, io);
        EXPECT_TRUE(cmp.ok) << Describe(c, r) << ": first mismatch at " << cmp.firstMismatch;
        const std::vector<uint16_t> slack(buffer.begin() + static_cast<std::ptrdiff_t>(count), buffer.end());
        EXPECT_TRUE(SameHalves(slack, std::vector<uint16_t>(SLACK, SENTINEL)))
            << Describe(c, r) << ": written past the tensor";
    }
}

// ------------------------------------------------------------ services ----


struct Compiled {
    std::shared_ptr<zu::ComputeGraph> graph; // as optimised
    std::shared_ptr<zu::CompiledTarget> target;
    std::vector<uint8_t> saved;
};

class ExecuteRoadTest : public PluginLibraryTest {
protected:
    static void SetUpTestSuite()
    {
        PluginLibraryTest::SetUpTestSuite();
        if (plugin_.handle == nullptr) {
            return;
        }
        // Held to the end: the ICD loader then stays mapped after the plug-in
        // closes it at exit, so the leak checker can name (and suppress) what
        // it and PoCL keep for the built programs, which live until exit.
        static void* const icdLoader = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
        (void)icdLoader;
        services_ = Services();
    }

    static void TearDownTestSuite() { services_ = tarvo_tools::PluginServices{}; }

    void SetUp() override { ASSERT_TRUE(services_.factory != nullptr) << "a service export handed out nothing"; }

    // The compile road up to the saved target, checking what the host sees.
    static void Compile(const GraphBuilder& builder, const Names& supported, Compiled& out)
    {
        out.graph = builder.Build();
        ASSERT_NE(out.graph, nullptr);
        EXPECT_EQ(services_.store->CheckSupported(out.graph), supported);
        ASSERT_EQ(services_.optimizer->Optimize(zu::GraphOptimizerOptions{}, out.graph), OK) << Describe(*out.graph);
        std::shared_ptr<zu::BinObject> bin;
        ASSERT_EQ(services_.compiler->Compile(zu::CompileOptions{}, out.graph, out.target, bin), OK);
        ASSERT_NE(out.target, nullptr);
        out.saved.assign(out.target->GetSize(), 0);
        zu::BaseBuffer buffer(out.saved.data(), out.saved.size());
        ASSERT_EQ(services_.saver->SaveToBuffer(out.target, buffer), OK);
    }

    static void Compile(const RunCase& c, Compiled& out)
    {
        Names resizes;
        for (const Resize& r : c.resizes) {
            resizes.push_back(r.name);
        }
        Compile(GraphOf(c), resizes, out);
    }

    // A target restored from saved bytes, checked compatible, as a host
    // loading its cache does.
    static std::shared_ptr<zu::CompiledTarget> Restore(std::vector<uint8_t> saved)
    {
        std::shared_ptr<zu::CompiledTarget> restored;
        zu::BaseBuffer buffer(saved.data(), saved.size());
        EXPECT_EQ(services_.saver->RestoreFromBuffer(buffer, restored), OK);
        if (restored == nullptr) {
            ADD_FAILURE() << "nothing restored";
            return nullptr;
        }
        zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
        EXPECT_EQ(services_.helper->CheckCompatibility(zu::CompatibilityOptions{}, restored, type), OK);
        EXPECT_EQ(type, zu::COMPATIBLE);
        return restored;
    }

    // A new graph executor, initialised; nullptr (with a failure) otherwise.
    static std::shared_ptr<zu::GraphExecutor> Start(const std::shared_ptr<zu::CompiledTarget>& target,
        const zu::ExecutionOptions& options = zu::ExecutionOptions{})
    {
        std::shared_ptr<zu::GraphExecutor> executor = services_.factory->CreateGraphExecutor();
        if (executor == nullptr) {
            ADD_FAILURE() << "CreateGraphExecutor handed out nothing";
            return nullptr;
        }
        const uint32_t status = executor->Init(options, target, nullptr);
        if (status != OK) {
            ADD_FAILURE() << "Init returned " << status;
            return nullptr;
        }
        return executor;
    }

    inline static tarvo_tools::PluginServices services_;
};

// ------------------------------------------------------------- results ----

TEST_F(ExecuteRoadTest, EveryCaseMatchesTheReference)
{
    unsigned seed = 100;
    for (const RunCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        Compiled compiled;
        ASSERT_NO_FATAL_FAILURE(Compile(c, compiled));
        std::shared_ptr<zu::GraphExecutor> executor = Start(compiled.target);
        ASSERT_NE(executor, nullptr);
        HostIo io(c, seed += 10);
        ASSERT_EQ(executor->Execute(io.in, io.out), OK);
        ExpectOutputsMatch(c, io);
        EXPECT_EQ(executor->Finalize(), OK);
    }
}

// A host that compiles one graph twice (Optimize and Compile on the same
// graph again) gets a second target, and the first one, which shares the
// graph, still runs: the second pass finds the conversions already there.
TEST_F(ExecuteRoadTest, TheSameGraphCompiledTwiceRunsBothTargets)
{
    unsigned seed = 1200;
    for (const char* name : {"up aligned", "two inputs, two outputs", "one Data output into two resizes"}) {
        const RunCase& c = CaseNamed(name);
        SCOPED_TRACE(c.name);
        std::shared_ptr<zu::ComputeGraph> graph = GraphOf(c).Build();
        ASSERT_NE(graph, nullptr);
        std::shared_ptr<zu::CompiledTarget> targets[2];
        std::string described[2];
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(services_.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph), OK) << "pass " << k;
            described[k] = Describe(*graph);
            std::shared_ptr<zu::BinObject> bin;
            ASSERT_EQ(services_.compiler->Compile(zu::CompileOptions{}, graph, targets[k], bin), OK);
        }
        EXPECT_EQ(described[1], described[0]) << "the second pass changed the graph";
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE("target " + std::to_string(k));
            zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
            EXPECT_EQ(services_.helper->CheckCompatibility(zu::CompatibilityOptions{}, targets[k], type), OK);
            EXPECT_EQ(type, zu::COMPATIBLE);
            std::shared_ptr<zu::GraphExecutor> executor = Start(targets[k]);
            ASSERT_NE(executor, nullptr);
            HostIo io(c, seed += 10);
            ASSERT_EQ(executor->Execute(io.in, io.out), OK);
            ExpectOutputsMatch(c, io);
        }
    }
}

// New buffers on a later Execute get the new results, and the buffers of the
// earlier run are left as that run left them.
TEST_F(ExecuteRoadTest, ExecuteWithNewBuffersGivesNewResults)
{
    const RunCase& c = CaseNamed("two inputs, two outputs");
    Compiled compiled;
    ASSERT_NO_FATAL_FAILURE(Compile(c, compiled));
    std::shared_ptr<zu::GraphExecutor> executor = Start(compiled.target);
    ASSERT_NE(executor, nullptr);

    HostIo first(c, 7);
    ASSERT_EQ(executor->Execute(first.in, first.out), OK);
    ExpectOutputsMatch(c, first);
    const auto firstInputs = first.inputs;
    const auto firstOutputs = first.outputs;

    HostIo second(c, 8);
    ASSERT_EQ(executor->Execute(second.in, second.out), OK);
    ExpectOutputsMatch(c, second);
    for (size_t i = 0; i < first.inputs.size(); ++i) {
        EXPECT_TRUE(SameHalves(first.inputs[i], firstInputs[i])) << "input " << i << " of the first run changed";
    }
    for (size_t i = 0; i < first.outputs.size(); ++i) {
        EXPECT_TRUE(SameHalves(first.outputs[i], firstOutputs[i])) << "output " << i << " of the first run changed";
        EXPECT_FALSE(SameHalves(second.outputs[i], firstOutputs[i])) << "output " << i << " kept the old result";
    }

    // And back to the first buffers: the same bytes as their first run.
    first.ClearOutputs();
    ASSERT_EQ(executor->Execute(first.in, first.out), OK);
    for (size_t i = 0; i < first.outputs.size(); ++i) {
        EXPECT_TRUE(SameHalves(first.outputs[i], firstOutputs[i])) << "output " << i << " on the third run";
    }
    EXPECT_EQ(executor->Finalize(), OK);
}

// A saved target, restored after the original objects are gone, runs in a
// fresh graph executor to exactly the original executor's bytes.
TEST_F(ExecuteRoadTest, RestoredTargetGivesBitIdenticalOutputs)
{
    unsigned seed = 300;
    for (const RunCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> saved;
        HostIo original(c, seed += 10);
        {
            Compiled compiled;
            ASSERT_NO_FATAL_FAILURE(Compile(c, compiled));
            std::shared_ptr<zu::GraphExecutor> executor = Start(compiled.target);
            ASSERT_NE(executor, nullptr);
            ASSERT_EQ(executor->Execute(original.in, original.out), OK);
            ExpectOutputsMatch(c, original);
            EXPECT_EQ(executor->Finalize(), OK);
            saved = compiled.saved;
        }
        std::shared_ptr<zu::CompiledTarget> restored = Restore(saved);
        ASSERT_NE(restored, nullptr);
        std::shared_ptr<zu::GraphExecutor> executor = Start(restored);
        ASSERT_NE(executor, nullptr);
        HostIo again(c, seed);
        ASSERT_EQ(executor->Execute(again.in, again.out), OK);
        for (size_t i = 0; i < again.outputs.size(); ++i) {
            EXPECT_TRUE(SameHalves(again.outputs[i], original.outputs[i])) << "output " << i;
        }
        EXPECT_EQ(executor->Finalize(), OK);
    }
}

// Runs of one executor on one set of host buffers, each compared with the
// bytes that executor produced alone.
struct RepeatOutcome {
    int failures = 0;
    int firstIteration = -1;
    uint32_t firstStatus = OK;
    std::string firstMismatch;
};

RepeatOutcome RepeatAgainstSolo(zu::GraphExecutor& executor, HostIo& io,
    const std::vector<std::vector<uint16_t>>& solo, int iterations)
{
    RepeatOutcome outcome;
    for (int it = 0; it < iterations; ++it) {
        io.ClearOutputs();
        const uint32_t status = executor.Execute(io.in, io.out);
        std::string mismatch;
        for (size_t i = 0; i < solo.size() && mismatch.empty(); ++i) {
            const ::testing::AssertionResult same = SameHalves(io.outputs[i], solo[i]);
            if (!same) {
                mismatch = "output " + std::to_string(i) + ": " + same.message();
            }
        }
        if ((status != OK || !mismatch.empty()) && outcome.failures++ == 0) {
            outcome.firstIteration = it;
            outcome.firstStatus = status;
            outcome.firstMismatch = mismatch;
        }
    }
    return outcome;
}

std::ostream& operator<<(std::ostream& os, const RepeatOutcome& o)
{
    return os << o.failures << " failed runs; first failing iteration " << o.firstIteration << ", Execute returned "
              << o.firstStatus << ", " << o.firstMismatch;
}

// Different graph executors may run at once: each, on a thread of its own,
// keeps producing the bytes it produced alone.
TEST_F(ExecuteRoadTest, TwoExecutorsOnTwoThreadsKeepTheirSoloResults)
{
    constexpr int ITERATIONS = 25;
    const RunCase* cases[2] = {&CaseNamed("up aligned"), &CaseNamed("one Data output into two resizes")};
    Compiled compiled[2];
    std::shared_ptr<zu::GraphExecutor> executors[2];
    std::vector<std::vector<uint16_t>> solo[2];
    std::unique_ptr<HostIo> io[2];
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(cases[k]->name);
        ASSERT_NO_FATAL_FAILURE(Compile(*cases[k], compiled[k]));
        executors[k] = Start(compiled[k].target);
        ASSERT_NE(executors[k], nullptr);
        io[k] = std::make_unique<HostIo>(*cases[k], 500U + static_cast<unsigned>(k));
        ASSERT_EQ(executors[k]->Execute(io[k]->in, io[k]->out), OK);
        ExpectOutputsMatch(*cases[k], *io[k]);
        solo[k] = io[k]->outputs;
    }

    RepeatOutcome outcome[2];
    auto loop = [&](int k) { outcome[k] = RepeatAgainstSolo(*executors[k], *io[k], solo[k], ITERATIONS); };
    std::thread other(loop, 1);
    loop(0);
    other.join();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(outcome[k].failures, 0) << cases[k]->name << ": " << outcome[k];
        EXPECT_EQ(executors[k]->Finalize(), OK);
    }
}

// A process whose first graph executors are initialised on worker threads,
// several at once: the programs are built there, and every executor gives
// the reference's result. Its own entry, so that nothing was built before.
class ExecuteRoadWorkers : public ExecuteRoadTest {};

TEST_F(ExecuteRoadWorkers, FirstExecutorsOnWorkerThreadsBuildThePrograms)
{
    constexpr int THREADS = 4;
    const RunCase* cases[2] = {&CaseNamed("up aligned"), &CaseNamed("two inputs, two outputs")};
    Compiled compiled[2];
    for (int k = 0; k < 2; ++k) {
        ASSERT_NO_FATAL_FAILURE(Compile(*cases[k], compiled[k]));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const RunCase& c = *cases[t % 2];
            SCOPED_TRACE(std::string(c.name) + " on worker " + std::to_string(t));
            std::shared_ptr<zu::GraphExecutor> executor = Start(compiled[t % 2].target);
            if (executor == nullptr) {
                return;
            }
            HostIo io(c, 700U + static_cast<unsigned>(t));
            EXPECT_EQ(executor->Execute(io.in, io.out), OK);
            ExpectOutputsMatch(c, io);
            EXPECT_EQ(executor->Finalize(), OK);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The host must not use one graph executor from two threads at once; when it
// does, each call waits for the one in progress and every run stays whole.
TEST_F(ExecuteRoadTest, OneExecutorOnTwoThreadsKeepsEachRunWhole)
{
    constexpr int ITERATIONS = 25;
    const RunCase& c = CaseNamed("two inputs, two outputs");
    Compiled compiled;
    ASSERT_NO_FATAL_FAILURE(Compile(c, compiled));
    std::shared_ptr<zu::GraphExecutor> executor = Start(compiled.target);
    ASSERT_NE(executor, nullptr);
    std::vector<std::vector<uint16_t>> solo[2];
    std::unique_ptr<HostIo> io[2];
    for (int k = 0; k < 2; ++k) {
        io[k] = std::make_unique<HostIo>(c, 600U + 10U * static_cast<unsigned>(k));
        ASSERT_EQ(executor->Execute(io[k]->in, io[k]->out), OK);
        ExpectOutputsMatch(c, *io[k]);
        solo[k] = io[k]->outputs;
    }

    RepeatOutcome outcome[2];
    auto loop = [&](int k) { outcome[k] = RepeatAgainstSolo(*executor, *io[k], solo[k], ITERATIONS); };
    std::thread other(loop, 1);
    loop(0);
    other.join();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(outcome[k].failures, 0) << "thread " << k << ": " << outcome[k];
    }
    EXPECT_EQ(executor->Finalize(), OK);
}

// A run that waits for each launch (profiling records on) and one that
// leaves its launches to the queue give the same bytes.
TEST_F(ExecuteRoadTest, WaitedAndQueuedRunsGiveTheSameBytes)
{
    zu::ExecutionOptions profiling;
    profiling.diagnosticMode = 1;
    unsigned seed = 700;
    for (const RunCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        Compiled compiled;
        ASSERT_NO_FATAL_FAILURE(Compile(c, compiled));
        std::shared_ptr<zu::GraphExecutor> queued = Start(compiled.target);
        std::shared_ptr<zu::GraphExecutor> waited = Start(compiled.target, profiling);
        ASSERT_TRUE(queued != nullptr && waited != nullptr);
        HostIo a(c, seed += 10);
        HostIo b(c, seed);
        ASSERT_EQ(queued->Execute(a.in, a.out), OK);
        ASSERT_EQ(waited->Execute(b.in, b.out), OK);
        ExpectOutputsMatch(c, a);
        for (size_t i = 0; i < a.outputs.size(); ++i) {
            EXPECT_TRUE(SameHalves(a.outputs[i], b.outputs[i])) << "output " << i;
        }
    }
}

// A run cut short by a cancel from another thread fails, and nothing of a
// device buffer the run did not finish (or of a new one) reaches the host.
// What it enqueued has finished when it returns, so its executor can go at
// once.
TEST_F(ExecuteRoadTest, ACancelledRunTouchesNoOutput)
{
    constexpr int RUNS = 40;
    const RunCase& c = CaseNamed("two inputs, two outputs");
    Compiled compiled;
    ASSERT_NO_FATAL_FAILURE(Compile(c, compiled));
    int cut = 0;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A new executor each time: its first run is the one cut.
        std::shared_ptr<zu::GraphExecutor> executor = Start(compiled.target);
        ASSERT_NE(executor, nullptr);
        HostIo io(c, 800U + static_cast<unsigned>(run));
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            // Late enough, some of the time, to fall between two launches.
            std::this_thread::sleep_for(std::chrono::microseconds(40 * (run % 10)));
            while (!stop.load()) {
                executor->Cancel();
                std::this_thread::yield();
            }
        });
        const uint32_t status = executor->Execute(io.in, io.out);
        stop.store(true);
        canceller.join();
        if (status == OK) {
            ExpectOutputsMatch(c, io);
        } else {
            ++cut;
            // An output whose last op ran before the cancel holds that op's
            // result of this run; any other is untouched.
            for (const Resize& r : c.resizes) {
                const std::vector<uint16_t>& buffer = io.outputs[static_cast<size_t>(r.output)];
                if (SameHalves(buffer, std::vector<uint16_t>(buffer.size(), SENTINEL))) {
                    continue;
                }
                const ResizeComparison cmp = CompareOutput(c, r, io);
                EXPECT_TRUE(cmp.ok) << Describe(c, r) << ": a cancelled run wrote something else: " << cmp.firstMismatch;
            }
        }
        executor.reset();
    }
    std::printf("%d of %d runs were cut by a cancel\n", cut, RUNS);
    EXPECT_GT(cut, 0) << "no run was cancelled";
}

// Graph executors on eight threads at once, each with shapes of its own and
// half of them waiting for each launch: their launches interleave on the one
// queue, and every run of every one matches the reference.
TEST_F(ExecuteRoadTest, EightExecutorsOnEightThreadsMatchTheReference)
{
    constexpr int RUNS = 200;
    constexpr size_t THREADS = 8;
    std::vector<RunCase> cases;
    for (size_t t = 0; t < THREADS; ++t) {
        const int h = 3 + static_cast<int>(t);
        const int w = 9 - static_cast<int>(t) / 2;
        cases.push_back({"lane", {{1, 1 + static_cast<int>(t % 5), h, w}},
            {{"rs", "in", 0, 2 * h - 1, w + 3, t % 3 == 0, 0}}});
    }
    Compiled compiled[THREADS];
    std::shared_ptr<zu::GraphExecutor> executors[THREADS];
    zu::ExecutionOptions profiling;
    profiling.diagnosticMode = 1;
    for (size_t t = 0; t < THREADS; ++t) {
        ASSERT_NO_FATAL_FAILURE(Compile(cases[t], compiled[t]));
        executors[t] = Start(compiled[t].target, t % 2 == 0 ? zu::ExecutionOptions{} : profiling);
        ASSERT_NE(executors[t], nullptr);
    }
    std::string failures[THREADS];
    auto lane = [&](size_t t) {
        for (int run = 0; run < RUNS && failures[t].empty(); ++run) {
            HostIo io(cases[t], 1000U * static_cast<unsigned>(t) + static_cast<unsigned>(run));
            if (executors[t]->Execute(io.in, io.out) != OK) {
                failures[t] = "run " + std::to_string(run) + " failed";
                break;
            }
            const ResizeComparison cmp = CompareOutput(cases[t], cases[t].resizes[0], io);
            if (!cmp.ok) {
                failures[t] = "run " + std::to_string(run) + ": first mismatch at " + cmp.firstMismatch;
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < THREADS; ++t) {
        threads.emplace_back(lane, t);
    }
    lane(0);
    for (std::thread& th : threads) {
        th.join();
    }
    for (size_t t = 0; t < THREADS; ++t) {
        EXPECT_EQ(failures[t], "") << Describe(cases[t], cases[t].resizes[0]);
    }
}

// --------------------------------------------------------------- dumps ----

using tarvo_test::ClientDumpArea;

const char* const CLIENT_DUMP_DIR = ClientDumpArea::DIR_PATH;

std::vector<uint16_t> ReadHalves(const std::string& path, size_t& bytes)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    bytes = raw.size();
    std::vector<uint16_t> halves(raw.size() / 2);
    for (size_t i = 0; i < halves.size(); ++i) {
        halves[i] = static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)); // little-endian
    }
    return halves;
}

// Texels (RGBA halves, rows packed) back to the NCHW tensor n x c x h x w:
// texel (x, y) holds channels 4 (x / w) to 4 (x / w) + 3 of batch y / h,
// row y % h, column x % w. Components for channels at or past c go to filler.
std::vector<uint16_t> TexelsToTensor(const std::vector<uint16_t>& texels, int n, int c, int h, int w,
    std::vector<uint16_t>& filler)
{
    const int width = (c + 3) / 4 * w;
    const int height = n * h;
    std::vector<uint16_t> tensor(static_cast<size_t>(n) * c * h * w, SENTINEL);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < 4; ++k) {
                const uint16_t value = texels[(static_cast<size_t>(y) * width + x) * 4 + k];
                const int ch = 4 * (x / w) + k;
                if (ch >= c) {
                    filler.push_back(value);
                    continue;
                }
                tensor[((static_cast<size_t>(y / h) * c + ch) * h + y % h) * w + x % w] = value;
            }
        }
    }
    return tensor;
}

// Dumps into the client directory: one file per executor with an output
// image (the Buffer2Image and the ResizeBilinear, not the Image2Buffer), each
// the raw image; decoded, they hold the host input and the host output.
TEST_F(ExecuteRoadTest, ClientDumpsHoldTheImagesOfInputAndResult)
{
    ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
    const std::string model = "roadtest" + std::to_string(getpid()) + "_";
    ClientDumpArea area;
    area.RemoveAtEndStartingWith(model);
    const std::string why = ClientDumpArea::MakeParents();
    if (!why.empty()) {
        GTEST_SKIP() << why << ": the client dump directory cannot exist here";
    }

    const RunCase& c = CaseNamed("down aligned");
    const Resize& r = c.resizes[0];
    Compiled compiled;
    ASSERT_NO_FATAL_FAILURE(Compile(c, compiled));
    std::string transName;
    for (const auto& node : compiled.graph->GetDirectNodes()) {
        if (node->ROLE(NodeSpec).Type() == "Buffer2Image") {
            ASSERT_TRUE(transName.empty()) << "one Buffer2Image expected";
            transName = node->ROLE(NodeSpec).Name();
        }
    }
    ASSERT_FALSE(transName.empty());

    zu::ExecutionOptions options;
    options.diagnosticMode = 2;
    options.extraOptions = {{"client", ""}, {"model_name", model}};
    std::shared_ptr<zu::GraphExecutor> executor = Start(compiled.target, options);
    ASSERT_NE(executor, nullptr);
    ASSERT_TRUE(ClientDumpArea::IsDirectory(CLIENT_DUMP_DIR)) << "Init makes the client dump directory";
    HostIo io(c, 900);
    ASSERT_EQ(executor->Execute(io.in, io.out), OK);
    ExpectOutputsMatch(c, io);
    EXPECT_EQ(executor->Finalize(), OK);

    // 2 x 5 x 9 x 9 into the resize, 2 x 5 x 3 x 3 out of it.
    const std::string inputFile = model + transName + "_2_5_9_9_810_0.dump";
    const std::string resultFile = model + std::string(r.name) + "_2_5_3_3_90_0.dump";
    ASSERT_EQ(ClientDumpArea::FilesStartingWith(CLIENT_DUMP_DIR, model), (Names{std::min(inputFile, resultFile),
        std::max(inputFile, resultFile)}));

    struct Expected {
        std::string file;
        Dims d;
        const std::vector<uint16_t>* tensor; // what the image must hold
    };
    const std::vector<uint16_t> result(io.outputs[0].begin(),
        io.outputs[0].begin() + static_cast<std::ptrdiff_t>(OutDims(c, r).Count()));
    const Expected expected[] = {
        {inputFile, InDims(c, r), &io.inputs[0]},
        {resultFile, OutDims(c, r), &result},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.file);
        size_t bytes = 0;
        const std::vector<uint16_t> texels = ReadHalves(std::string(CLIENT_DUMP_DIR) + "/" + e.file, bytes);
        const size_t width = static_cast<size_t>((e.d.c + 3) / 4 * e.d.w);
        const size_t height = static_cast<size_t>(e.d.n * e.d.h);
        ASSERT_EQ(bytes, width * height * 8) << "an image of " << width << " x " << height << " texels";
        std::vector<uint16_t> filler;
        EXPECT_TRUE(SameHalves(TexelsToTensor(texels, e.d.n, e.d.c, e.d.h, e.d.w, filler), *e.tensor));
        // C = 5: three filler components per texel of the second block, zero
        // from the conversion and blended to zero by the resize.
        EXPECT_EQ(filler.size(), height * e.d.w * 3);
        EXPECT_TRUE(SameHalves(filler, std::vector<uint16_t>(filler.size(), 0))) << "filler components";
    }
}

// -------------------------------------------------------- known limits ----

// The error records, in order, as "<tag> <file>: <message>": the function
// and line that logged are left out.
Names Errors(const std::vector<platform::HiLogRecord>& records)
{
    Names errors;
    for (const platform::HiLogRecord& r : records) {
        const size_t file = r.text.find(' ');
        const size_t head = r.text.find(")::");
        if (r.level == HILOG_ERROR && file != std::string::npos && head != std::string::npos) {
            errors.push_back(r.tag + " " + r.text.substr(0, file) + ": " + r.text.substr(head + 3));
        }
    }
    return errors;
}

// A Data output wired straight to the NetOutput gets only a Buffer2Image on
// the compile road; the output binding refuses a source that is no
// Image2Buffer, so Execute fails (rather than succeeding with that host
// buffer never written).
TEST_F(ExecuteRoadTest, DataWiredStraightToTheOutputFailsExecute)
{
    const std::vector<int64_t> a = {1, 3, 6, 6};
    const std::vector<int64_t> a2 = {1, 3, 12, 12};
    const std::vector<int64_t> b = {1, 2, 4, 4};
    GraphBuilder builder("straight");
    builder.Node("in", "Data").Out(a).Out(b)
        .Node("rs", "ResizeBilinear").In(a).Out(a2)
        .Node("out", "NetOutput").In(a2).In(b).Out(a2).Out(b)
        .Edge("in", 0, "rs", 0).Edge("rs", 0, "out", 0).Edge("in", 1, "out", 1);
    Compiled compiled;
    ASSERT_NO_FATAL_FAILURE(Compile(builder, Names{"rs"}, compiled));
    Names types = NodeTypes(*compiled.graph);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (Names{"Buffer2Image", "Buffer2Image", "Data", "Image2Buffer", "NetOutput", "ResizeBilinear"}))
        << Describe(*compiled.graph);

    std::shared_ptr<zu::GraphExecutor> executor = Start(compiled.target);
    ASSERT_NE(executor, nullptr);
    std::vector<uint16_t> in0 = RandomHalves(36 * 3, 2.0, 41);
    std::vector<uint16_t> in1 = RandomHalves(32, 2.0, 42);
    std::vector<uint16_t> out0(432, SENTINEL);
    std::vector<uint16_t> out1(32, SENTINEL);
    const std::vector<zu::BaseBuffer> input = {zu::BaseBuffer(reinterpret_cast<uint8_t*>(in0.data()), in0.size() * 2),
        zu::BaseBuffer(reinterpret_cast<uint8_t*>(in1.data()), in1.size() * 2)};
    std::vector<zu::BaseBuffer> output = {zu::BaseBuffer(reinterpret_cast<uint8_t*>(out0.data()), out0.size() * 2),
        zu::BaseBuffer(reinterpret_cast<uint8_t*>(out1.data()), out1.size() * 2)};

    platform::HiLogCapture capture;
    EXPECT_EQ(executor->Execute(input, output), FAILED);
    const std::vector<platform::HiLogRecord> records = capture.Take();
    EXPECT_EQ(Errors(records), (Names{"INFRA gpu_graph_executor.cpp: "
        "\"node.ROLE(NodeSpec).Type() == \\\"Image2Buffer\\\"\" \"false, return vexa::FAILURE.\""}));
    // The reason beside it names the node in the way and the host output.
    bool named = false;
    for (const platform::HiLogRecord& r : records) {
        named = named || (r.level == HILOG_INFO && r.text.find(" (Buffer2Image) writes host output 1; only an "
                                                               "Image2Buffer writes a host output") != std::string::npos);
    }
    EXPECT_TRUE(named) << DumpRecords(records);
    EXPECT_TRUE(SameHalves(out1, std::vector<uint16_t>(out1.size(), SENTINEL))) << "the straight output";
    EXPECT_EQ(executor->Finalize(), OK);
}

// A resize output that feeds several consumers: each border edge gets an
// Image2Buffer of its own, so the second resize still reads the image and
// both host outputs are written.
TEST_F(ExecuteRoadTest, SharedResizeOutputsRunToTheReference)
{
    const Dims a = {1, 3, 6, 6};
    const Dims a2 = {1, 3, 12, 12};
    const Dims a3 = {1, 3, 4, 4};
    struct Case {
        const char* name;
        GraphBuilder graph;
        Names supported;
        Dims second;          // host output 1
        bool secondIsResized; // r2 of output 0, else a copy of output 0
    };
    GraphBuilder twice("twice");
    twice.Node("in", "Data").Out(DimList(a))
        .Node("r1", "ResizeBilinear").In(DimList(a)).Out(DimList(a2))
        .Node("out", "NetOutput").In(DimList(a2)).In(DimList(a2)).Out(DimList(a2)).Out(DimList(a2))
        .Edge("in", "r1").Edge("r1", 0, "out", 0).Edge("r1", 0, "out", 1);
    GraphBuilder chained("chained");
    chained.Node("in", "Data").Out(DimList(a))
        .Node("r1", "ResizeBilinear").In(DimList(a)).Out(DimList(a2))
        .Node("r2", "ResizeBilinear").AttrBool("align_corners", true).In(DimList(a2)).Out(DimList(a3))
        .Node("out", "NetOutput").In(DimList(a2)).In(DimList(a3)).Out(DimList(a2)).Out(DimList(a3))
        .Edge("in", "r1").Edge("r1", 0, "out", 0).Edge("r1", 0, "r2", 0).Edge("r2", 0, "out", 1);
    const Case cases[] = {
        {"one resize into NetOutput inputs 0 and 1", twice, Names{"r1"}, a2, false},
        {"one resize into NetOutput and a second resize", chained, Names{"r1", "r2"}, a3, true},
    };
    unsigned seed = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Compiled compiled;
        ASSERT_NO_FATAL_FAILURE(Compile(c.graph, c.supported, compiled));
        std::shared_ptr<zu::GraphExecutor> executor = Start(Restore(compiled.saved));
        ASSERT_NE(executor, nullptr) << Describe(*compiled.graph);
        const std::vector<uint16_t> in = RandomHalves(a.Count(), 2.0, ++seed);
        std::vector<uint16_t> out0(a2.Count() + SLACK, SENTINEL);
        std::vector<uint16_t> out1(c.second.Count() + SLACK, SENTINEL);
        const std::vector<zu::BaseBuffer> input = {
            zu::BaseBuffer(reinterpret_cast<uint8_t*>(const_cast<uint16_t*>(in.data())), in.size() * 2)};
        std::vector<zu::BaseBuffer> output = {
            zu::BaseBuffer(reinterpret_cast<uint8_t*>(out0.data()), out0.size() * 2),
            zu::BaseBuffer(reinterpret_cast<uint8_t*>(out1.data()), out1.size() * 2)};
        ASSERT_EQ(executor->Execute(input, output), OK);

        const std::vector<uint16_t> first(out0.begin(), out0.begin() + static_cast<std::ptrdiff_t>(a2.Count()));
        const ResizeComparison r1 = CompareResize(a, in, a2.h, a2.w, false, first);
        EXPECT_TRUE(r1.ok) << "r1: first mismatch at " << r1.firstMismatch;
        const std::vector<uint16_t> second(out1.begin(), out1.begin() + static_cast<std::ptrdiff_t>(c.second.Count()));
        if (c.secondIsResized) {
            // r2 reads r1's image, whose halves output 0 holds bit for bit.
            const ResizeComparison r2 = CompareResize(a2, first, a3.h, a3.w, true, second);
            EXPECT_TRUE(r2.ok) << "r2: first mismatch at " << r2.firstMismatch;
        } else {
            EXPECT_TRUE(SameHalves(second, first)) << "output 1 against output 0";
        }
        for (const std::vector<uint16_t>* buffer : {&out0, &out1}) {
            const std::vector<uint16_t> slack(buffer->end() - SLACK, buffer->end());
            EXPECT_TRUE(SameHalves(slack, std::vector<uint16_t>(SLACK, SENTINEL))) << "written past a tensor";
        }
        EXPECT_EQ(executor->Finalize(), OK);
    }
}

} // namespace
