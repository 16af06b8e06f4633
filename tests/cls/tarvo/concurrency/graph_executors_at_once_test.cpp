// Graph executors on several threads at once, on the fake OpenCL driver: each
// thread takes its own graph through the compile road, initialises an executor
// on it and runs it; and a cancel may come from another thread while a run is
// under way. The fake computes nothing, so each executor's data is followed
// through the bytes the driver holds for its own buffers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/gpu_compiled_target_saver.h"
#include "cls/tarvo/compile/gpu_graph_compiler.h"
#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "cls/tarvo/compile/gpu_ops_kernel_info_store.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"
#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "fake_cl_control.h"
#include "hilog_sink.h"
#include "trace_engine.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/concurrency/barrier.h"
#include "tests/cls/tarvo/opencl/fake_driver_test_util.h"
#include "zu/graph.h"
#include "zu/services.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cltest::ProbeHandle;
using tarvo_test::Barrier;
using Dims = std::vector<int64_t>;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new cltest::FakeDriverEnvironment);


size_t HalfBytes(const Dims& dims)
{
    size_t bytes = 2;
    for (int64_t d : dims) {
        bytes *= static_cast<size_t>(d);
    }
    return bytes;
}

struct Calls {
    unsigned launches;
    unsigned writes; // host to device buffer
    unsigned reads;  // device buffer to host

    static Calls Now()
    {
        return {FakeClCallCount("clEnqueueNDRangeKernel"), FakeClCallCount("clEnqueueWriteBuffer"),
            FakeClCallCount("clEnqueueReadBuffer")};
    }
    Calls Since(const Calls& b) const { return {launches - b.launches, writes - b.writes, reads - b.reads}; }
};


// The memory object bound at `index` of a `kernelName` kernel made in (from, to)
// whose size is `bytes`: the executors' shapes differ, so the size tells them apart.
cl_mem BoundBuffer(uintptr_t from, uintptr_t to, const char* kernelName, cl_uint index, size_t bytes)
{
    for (uintptr_t h = from + 1; h < to; ++h) {
        cl_kernel kernel = reinterpret_cast<cl_kernel>(h);
        const char* name = FakeClKernelName(kernel);
        if (name == nullptr || std::strcmp(name, kernelName) != 0) {
            continue;
        }
        cl_mem mem = nullptr;
        if (FakeClKernelArg(kernel, index, &mem, sizeof(mem)) == sizeof(mem) && FakeClMemSize(mem) == bytes) {
            return mem;
        }
    }
    ADD_FAILURE() << "no " << kernelName << " kernel with a " << bytes << "-byte object at argument " << index;
    return nullptr;
}

struct Lane {
    Dims in;
    Dims out;
    std::vector<std::string> conversions; // names the optimiser gave
    std::vector<std::string> labels;      // "name(type)", as profiling records carry them
    std::vector<std::string> supported;   // what the kernel info store accepted
    std::shared_ptr<zu::GraphExecutor> executor;
    uint32_t initStatus = vexa::FAILURE;
    cl_mem inBuffer = nullptr;  // Buffer2Image's device buffer
    cl_mem outBuffer = nullptr; // Image2Buffer's device buffer
    Bytes result;               // what the fake leaves in outBuffer
};

// The whole compile road on the lane's own graph, then Init with the target
// restored from its saved form, as the host hands it over. Runs on the lane's thread.
uint32_t Prepare(Lane& lane, const zu::ExecutionOptions& options = zu::ExecutionOptions{})
{
    std::shared_ptr<zu::ComputeGraph> graph = tarvo_test::ChainGraph(lane.in, lane.out).Build();
    if (graph == nullptr) {
        return vexa::FAILURE;
    }
    lane.supported = tarvo::GPUOpsKernelInfoStore::GetInstance()->CheckSupported(graph);
    tarvo::GPUGraphOptimizer optimizer;
    if (optimizer.Optimize(zu::GraphOptimizerOptions{}, graph) != vexa::SUCCESS) {
        return vexa::FAILURE;
    }
    for (const auto& node : graph->GetDirectNodes()) {
        const std::string& type = node->ROLE(NodeSpec).Type();
        if (type == "Buffer2Image" || type == "Image2Buffer") {
            lane.conversions.push_back(node->ROLE(NodeSpec).Name());
            lane.labels.push_back(node->ROLE(NodeSpec).Name() + "(" + type + ")");
        }
    }
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    if (tarvo::GPUGraphCompiler().Compile(zu::CompileOptions{}, graph, target, bin) != vexa::SUCCESS ||
        target == nullptr) {
        return vexa::FAILURE;
    }
    tarvo::GPUCompiledTargetSaver saver;
    Bytes saved(target->GetSize());
    zu::BaseBuffer buffer(saved.data(), saved.size());
    std::shared_ptr<zu::CompiledTarget> restored;
    if (saver.SaveToBuffer(target, buffer) != vexa::SUCCESS || saver.RestoreFromBuffer(buffer, restored) != vexa::SUCCESS) {
        return vexa::FAILURE;
    }
    lane.executor = tarvo::GPUGraphExecutorFactory().CreateGraphExecutor();
    if (lane.executor == nullptr) {
        return vexa::FAILURE;
    }
    return lane.executor->Init(options, restored, nullptr);
}

// The label behind the 160 fixed bytes of a profiling record.
std::string LabelOf(const platform::TraceItem& item)
{
    constexpr size_t FIXED = 160;
    if (item.bytes.size() <= FIXED) {
        return "";
    }
    std::string label(item.bytes.begin() + FIXED, item.bytes.end());
    return label.substr(0, label.find('\0'));
}

TEST(GraphExecutorsAtOnce, EachThreadKeepsItsOwnGraphNamesAndBytes)
{
    constexpr int RUNS = 25;
    // Sizes all different, so each executor's buffers are found by size.
    std::vector<Lane> lanes(3);
    lanes[0].in = {1, 3, 8, 8};
    lanes[0].out = {1, 3, 16, 16};
    lanes[1].in = {1, 5, 4, 6};
    lanes[1].out = {1, 5, 7, 3};
    lanes[2].in = {1, 1, 4, 4};
    lanes[2].out = {1, 1, 2, 2};
    const size_t n = lanes.size();
    const unsigned liveKernels = FakeClLive("kernel");
    const unsigned liveMems = FakeClLive("mem");

    Barrier prepared(n + 1);
    Barrier filled(n + 1);
    std::vector<std::thread> threads;
    const uintptr_t from = ProbeHandle();
    for (size_t t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            Lane& lane = lanes[t];
            zu::ExecutionOptions profiling;
            profiling.diagnosticMode = 1;
            profiling.extraOptions = {{"model_name", "lane" + std::to_string(t)}};
            lane.initStatus = Prepare(lane, profiling);
            prepared.ArriveAndWait();
            filled.ArriveAndWait();
            if (lane.initStatus != vexa::SUCCESS || lane.inBuffer == nullptr || lane.outBuffer == nullptr) {
                return;
            }
            for (int run = 0; run < RUNS; ++run) {
                Bytes in = cltest::RandomBytes(HalfBytes(lane.in), static_cast<unsigned>(1000 * t + run));
                Bytes out(HalfBytes(lane.out), 0);
                std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(in.data(), in.size())};
                std::vector<zu::BaseBuffer> outputs{zu::BaseBuffer(out.data(), out.size())};
                ASSERT_EQ(lane.executor->Execute(inputs, outputs), vexa::SUCCESS) << "lane " << t << " run " << run;
                ASSERT_TRUE(cltest::SameBytes(cltest::DeviceBytes(lane.inBuffer), in))
                    << "lane " << t << " run " << run << ": device input";
                ASSERT_TRUE(cltest::SameBytes(out, lane.result)) << "lane " << t << " run " << run << ": host output";
            }
        });
    }
    prepared.ArriveAndWait();
    const uintptr_t to = ProbeHandle();
    for (size_t t = 0; t < n; ++t) {
        Lane& lane = lanes[t];
        EXPECT_EQ(lane.initStatus, vexa::SUCCESS) << "lane " << t;
        EXPECT_EQ(lane.supported, (std::vector<std::string>{"rs"})) << "lane " << t;
        lane.inBuffer = BoundBuffer(from, to, "NCHWBufferToImage", 2, HalfBytes(lane.in));
        lane.outBuffer = BoundBuffer(from, to, "ImageToNCHWBuffer", 3, HalfBytes(lane.out));
        if (lane.outBuffer != nullptr) {
            lane.result = cltest::RandomBytes(HalfBytes(lane.out), static_cast<unsigned>(77 + t));
            EXPECT_EQ(FakeClWriteMem(lane.outBuffer, 0, lane.result.data(), lane.result.size()), lane.result.size());
        }
    }
    const Calls before = Calls::Now();
    platform::TraceStartCapture();
    filled.ArriveAndWait();
    for (std::thread& th : threads) {
        th.join();
    }
    const std::vector<platform::TraceItem> items = platform::TraceTakeItems();
    platform::TraceStopCapture();

    // Three launches per run, one write, and one read after each launch.
    const Calls done = Calls::Now().Since(before);
    const unsigned runs = static_cast<unsigned>(n * RUNS);
    EXPECT_EQ(done.launches, 3 * runs);
    EXPECT_EQ(done.writes, runs);
    EXPECT_EQ(done.reads, 3 * runs);

    // Graphs optimised at once still name their conversions apart.
    std::set<std::string> names;
    size_t total = 0;
    for (const Lane& lane : lanes) {
        EXPECT_EQ(lane.conversions.size(), 2U);
        names.insert(lane.conversions.begin(), lane.conversions.end());
        total += lane.conversions.size();
    }
    EXPECT_EQ(names.size(), total) << "two conversion nodes share a name";

    // Every run of every executor left one profiling record, labelled with its own node.
    EXPECT_EQ(items.size(), 3 * runs);
    for (size_t t = 0; t < n; ++t) {
        for (const std::string& label : lanes[t].labels) {
            size_t found = 0;
            for (const platform::TraceItem& item : items) {
                if (LabelOf(item) == label) {
                    ++found;
                }
            }
            EXPECT_EQ(found, static_cast<size_t>(RUNS)) << "lane " << t << ", records of " << label;
        }
    }

    for (Lane& lane : lanes) {
        lane.executor.reset();
    }
    EXPECT_EQ(FakeClLive("kernel"), liveKernels);
    EXPECT_EQ(FakeClLive("mem"), liveMems);
}

size_t CancelWarnings(const std::vector<platform::HiLogRecord>& records)
{
    size_t n = 0;
    for (const platform::HiLogRecord& r : records) {
        if (r.tag == "TARVO" && r.text.find("cancel task!") != std::string::npos) {
            ++n;
        }
    }
    return n;
}

TEST(GraphExecutorsAtOnce, CancelDuringExecuteStopsBetweenExecutors)
{
    constexpr int RUNS = 60;
    Lane lane;
    lane.in = {1, 2, 3, 5};
    lane.out = {1, 2, 6, 4};
    ASSERT_EQ(Prepare(lane), vexa::SUCCESS);
    Bytes in = cltest::RandomBytes(HalfBytes(lane.in), 5);
    Bytes out(HalfBytes(lane.out), 0);
    std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(in.data(), in.size())};
    std::vector<zu::BaseBuffer> outputs{zu::BaseBuffer(out.data(), out.size())};

    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        while (!stop.load()) {
            lane.executor->Cancel();
            std::this_thread::yield();
        }
    });
    int cut = 0;
    for (int run = 0; run < RUNS; ++run) {
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        const uint32_t status = lane.executor->Execute(inputs, outputs);
        const Calls c = Calls::Now().Since(before);
        const size_t warnings = CancelWarnings(capture.Take());
        // The input is bound before the first executor; a cancel is seen only
        // between executors, and each executor that ran had its output read.
        EXPECT_EQ(status, vexa::SUCCESS) << "run " << run;
        EXPECT_EQ(c.writes, 1U) << "run " << run;
        EXPECT_LE(c.launches, 3U) << "run " << run;
        EXPECT_EQ(c.reads, c.launches) << "run " << run;
        EXPECT_EQ(warnings, c.launches < 3 ? 1U : 0U) << "run " << run << ", launches " << c.launches;
        cut += c.launches < 3 ? 1 : 0;
    }
    stop.store(true);
    canceller.join();
    std::printf("%d of %d runs were cut by a cancel\n", cut, RUNS);

    // Without a cancel in flight the next run is whole again.
    platform::HiLogCapture capture;
    const Calls before = Calls::Now();
    EXPECT_EQ(lane.executor->Execute(inputs, outputs), vexa::SUCCESS);
    const Calls c = Calls::Now().Since(before);
    EXPECT_EQ(c.launches, 3U);
    EXPECT_EQ(CancelWarnings(capture.Take()), 0U);
}

} // namespace
