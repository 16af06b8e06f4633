// Graph executors on several threads at once, on the fake OpenCL driver: each
// thread takes its own graph through the compile road, initialises an executor
// on it and runs it; and a cancel may come from another thread while a run is
// under way. The fake computes nothing, so each executor's data is followed
// through the bytes the driver holds for its own buffers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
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
#include "infra/log/ai_log.h"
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
    constexpr int RUNS = 200;
    // Sizes all different, so each executor's buffers are found by size.
    const std::vector<std::pair<Dims, Dims>> shapes = {
        {{1, 3, 8, 8}, {1, 3, 16, 16}}, {{1, 5, 4, 6}, {1, 5, 7, 3}}, {{1, 1, 4, 4}, {1, 1, 2, 2}},
        {{1, 2, 5, 5}, {1, 2, 9, 11}}, {{1, 7, 3, 3}, {1, 7, 6, 5}}, {{2, 3, 4, 2}, {2, 3, 5, 5}},
        {{1, 4, 6, 9}, {1, 4, 3, 3}}, {{1, 6, 2, 7}, {1, 6, 8, 4}},
    };
    std::vector<Lane> lanes(shapes.size());
    for (size_t t = 0; t < lanes.size(); ++t) {
        lanes[t].in = shapes[t].first;
        lanes[t].out = shapes[t].second;
    }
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
            // Even lanes wait for each launch and record it; odd lanes leave
            // theirs to the queue, between the others' launches.
            zu::ExecutionOptions options;
            options.diagnosticMode = t % 2 == 0 ? 1 : 0;
            options.extraOptions = {{"model_name", "lane" + std::to_string(t)}};
            lane.initStatus = Prepare(lane, options);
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

    // Three launches per run, one write, and one read after the last launch.
    const Calls done = Calls::Now().Since(before);
    const unsigned runs = static_cast<unsigned>(n * RUNS);
    EXPECT_EQ(done.launches, 3 * runs);
    EXPECT_EQ(done.writes, runs);
    EXPECT_EQ(done.reads, runs);

    // Graphs optimised at once still name their conversions apart.
    std::set<std::string> names;
    size_t total = 0;
    for (const Lane& lane : lanes) {
        EXPECT_EQ(lane.conversions.size(), 2U);
        names.insert(lane.conversions.begin(), lane.conversions.end());
        total += lane.conversions.size();
    }
    EXPECT_EQ(names.size(), total) << "two conversion nodes share a name";

    // Every run of every recording executor left one profiling record per
    // op, labelled with its own node; the others left none.
    const size_t recording = (n + 1) / 2;
    EXPECT_EQ(items.size(), 3 * recording * RUNS);
    for (size_t t = 0; t < n; ++t) {
        for (const std::string& label : lanes[t].labels) {
            size_t found = 0;
            for (const platform::TraceItem& item : items) {
                if (LabelOf(item) == label) {
                    ++found;
                }
            }
            EXPECT_EQ(found, t % 2 == 0 ? static_cast<size_t>(RUNS) : 0U) << "lane " << t << ", records of " << label;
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
        // between executors, and the output is read only after the last one.
        // A run cut short fails: its output is not the result, and the host
        // buffer is not touched.
        EXPECT_EQ(status, c.launches < 3 ? vexa::FAILURE : vexa::SUCCESS) << "run " << run << ", launches " << c.launches;
        EXPECT_EQ(c.writes, 1U) << "run " << run;
        EXPECT_LE(c.launches, 3U) << "run " << run;
        EXPECT_EQ(c.reads, c.launches == 3 ? 1U : 0U) << "run " << run;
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

// A lane prepared on this thread, with its two device buffers found and the
// output buffer filled with the lane's result.
::testing::AssertionResult PrepareWithBuffers(Lane& lane, unsigned seed)
{
    const uintptr_t from = ProbeHandle();
    const uint32_t status = Prepare(lane);
    const uintptr_t to = ProbeHandle();
    if (status != vexa::SUCCESS) {
        return ::testing::AssertionFailure() << "Init returned " << status;
    }
    lane.inBuffer = BoundBuffer(from, to, "NCHWBufferToImage", 2, HalfBytes(lane.in));
    lane.outBuffer = BoundBuffer(from, to, "ImageToNCHWBuffer", 3, HalfBytes(lane.out));
    if (lane.inBuffer == nullptr || lane.outBuffer == nullptr) {
        return ::testing::AssertionFailure() << "device buffers not found";
    }
    lane.result = cltest::RandomBytes(HalfBytes(lane.out), seed);
    if (FakeClWriteMem(lane.outBuffer, 0, lane.result.data(), lane.result.size()) != lane.result.size()) {
        return ::testing::AssertionFailure() << "cannot fill the output buffer";
    }
    return ::testing::AssertionSuccess();
}

// The host must not, but may: two threads on one graph executor. Each call
// waits for the one in progress, so every run is whole and the debug lines of
// the calls never interleave.
TEST(GraphExecutorsAtOnce, OneExecutorFromTwoThreadsRunsOneCallAtATime)
{
    constexpr int RUNS = 300;     // each thread goes on until both made this many
    constexpr int MOST = 200000;  // in case the other thread never gets going
    Lane lane;
    lane.in = {1, 3, 5, 4};
    lane.out = {1, 3, 9, 2};
    ASSERT_TRUE(PrepareWithBuffers(lane, 31));
    const unsigned liveEvents = FakeClLive("event");
    const unsigned badReleases = FakeClBadReleases();
    const Calls before = Calls::Now();
    AI_Log_SetLevel("TARVO", AI_LOG_DEBUG);
    platform::HiLogCapture capture;

    Barrier start(2);
    std::atomic<int> runs[2] = {{0}, {0}};
    int failures[2] = {0, 0};
    auto loop = [&](int t) {
        Bytes in = cltest::RandomBytes(HalfBytes(lane.in), static_cast<unsigned>(40 + t));
        Bytes out(HalfBytes(lane.out), 0);
        std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(in.data(), in.size())};
        std::vector<zu::BaseBuffer> outputs{zu::BaseBuffer(out.data(), out.size())};
        start.ArriveAndWait();
        while ((runs[t].load() < RUNS || runs[1 - t].load() < RUNS) && runs[t].load() < MOST) {
            std::fill(out.begin(), out.end(), 0);
            if (lane.executor->Execute(inputs, outputs) != vexa::SUCCESS || out != lane.result) {
                ++failures[t];
            }
            runs[t].fetch_add(1);
        }
    };
    std::thread other(loop, 1);
    loop(0);
    other.join();
    const std::vector<platform::HiLogRecord> records = capture.Take();
    AI_Log_SetLevel("TARVO", AI_LOG_INFO);

    const unsigned total = static_cast<unsigned>(runs[0].load() + runs[1].load());
    std::printf("%d and %d runs\n", runs[0].load(), runs[1].load());
    EXPECT_EQ(failures[0], 0) << "runs of thread 0 that failed or left a wrong output";
    EXPECT_EQ(failures[1], 0) << "runs of thread 1 that failed or left a wrong output";
    const Calls done = Calls::Now().Since(before);
    EXPECT_EQ(done.launches, 3 * total);
    EXPECT_EQ(done.writes, total);
    EXPECT_EQ(done.reads, total);
    EXPECT_EQ(FakeClLive("event"), liveEvents + 3) << "each op executor holds its latest event only";
    EXPECT_EQ(FakeClBadReleases(), badReleases);

    // "Enter GPUGraphExecutor!" and "execute end" alternate: no call began while another ran.
    std::string order;
    for (const platform::HiLogRecord& r : records) {
        if (r.tag != "TARVO") {
            continue;
        }
        if (r.text.find("Enter GPUGraphExecutor!") != std::string::npos) {
            order += 'E';
        } else if (r.text.find("execute end") != std::string::npos) {
            order += 'e';
        } else {
            ADD_FAILURE() << "unexpected message " << r.text;
        }
    }
    EXPECT_EQ(order.size(), 2U * total);
    const size_t overlap = order.find("EE");
    EXPECT_EQ(overlap, std::string::npos) << "a call began while another ran, at message " << overlap;
    EXPECT_EQ(order.find("ee"), std::string::npos);
}

// Init from two threads at once on a new executor: one initialises it, the
// other is refused, and the executor runs the graph once per Execute.
TEST(GraphExecutorsAtOnce, TwoInitsAtOnceInitialiseOnce)
{
    constexpr int ROUNDS = 20;
    Lane lane; // its shapes only
    lane.in = {1, 2, 4, 4};
    lane.out = {1, 2, 8, 8};
    std::shared_ptr<zu::ComputeGraph> graph = tarvo_test::ChainGraph(lane.in, lane.out).Build();
    ASSERT_NE(graph, nullptr);
    tarvo::GPUGraphOptimizer optimizer;
    ASSERT_EQ(optimizer.Optimize(zu::GraphOptimizerOptions{}, graph), vexa::SUCCESS);
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    ASSERT_EQ(tarvo::GPUGraphCompiler().Compile(zu::CompileOptions{}, graph, target, bin), vexa::SUCCESS);
    const unsigned liveKernels = FakeClLive("kernel");
    const unsigned liveMems = FakeClLive("mem");
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::shared_ptr<zu::GraphExecutor> executor = tarvo::GPUGraphExecutorFactory().CreateGraphExecutor();
        ASSERT_NE(executor, nullptr);
        Barrier start(2);
        uint32_t status[2] = {vexa::FAILURE, vexa::FAILURE};
        auto init = [&](int t) {
            start.ArriveAndWait();
            status[t] = executor->Init(zu::ExecutionOptions{}, target, nullptr);
        };
        std::thread other(init, 1);
        init(0);
        other.join();
        EXPECT_EQ((status[0] == vexa::SUCCESS ? 1 : 0) + (status[1] == vexa::SUCCESS ? 1 : 0), 1)
            << "statuses " << status[0] << " and " << status[1];
        EXPECT_EQ(FakeClLive("kernel"), liveKernels + 3) << "one executor per GPU node";
        EXPECT_EQ(FakeClLive("mem"), liveMems + 4);

        Bytes in = cltest::RandomBytes(HalfBytes(lane.in), 52);
        Bytes out(HalfBytes(lane.out), 0);
        std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(in.data(), in.size())};
        std::vector<zu::BaseBuffer> outputs{zu::BaseBuffer(out.data(), out.size())};
        const Calls before = Calls::Now();
        EXPECT_EQ(executor->Execute(inputs, outputs), vexa::SUCCESS);
        const Calls c = Calls::Now().Since(before);
        EXPECT_EQ(c.launches, 3U);
        EXPECT_EQ(c.reads, 1U);
    }
    EXPECT_EQ(FakeClLive("kernel"), liveKernels);
    EXPECT_EQ(FakeClLive("mem"), liveMems);
}

// Finalize from another thread while runs go on: it waits for the run in
// progress; every run before it is whole, every run after it fails untouched.
TEST(GraphExecutorsAtOnce, FinalizeWaitsForTheRunningExecute)
{
    constexpr int BEFORE = 50; // runs done before Finalize is asked for
    constexpr int AFTER = 20;  // runs after it returned
    constexpr int MOST = 200000;
    Lane lane;
    lane.in = {1, 4, 3, 3};
    lane.out = {1, 4, 6, 6};
    ASSERT_TRUE(PrepareWithBuffers(lane, 61));
    Bytes in = cltest::RandomBytes(HalfBytes(lane.in), 62);
    Bytes out(HalfBytes(lane.out), 0);
    std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(in.data(), in.size())};
    std::vector<zu::BaseBuffer> outputs{zu::BaseBuffer(out.data(), out.size())};

    std::atomic<int> done{0};
    std::atomic<bool> finalized{false};
    uint32_t finalizeStatus = vexa::FAILURE;
    std::thread finalizer([&] {
        while (done.load() < BEFORE) {
            std::this_thread::yield();
        }
        finalizeStatus = lane.executor->Finalize();
        finalized.store(true);
    });
    std::string statuses; // 'S' a whole run, 'F' a refused one, 'x' anything else
    int after = 0;
    for (int run = 0; run < MOST && after < AFTER; ++run) {
        const bool wasFinalized = finalized.load();
        std::fill(out.begin(), out.end(), 0);
        const uint32_t status = lane.executor->Execute(inputs, outputs);
        if (status == vexa::SUCCESS && out == lane.result) {
            statuses += 'S';
        } else if (status == vexa::FAILURE && out == Bytes(out.size(), 0)) {
            statuses += 'F';
        } else {
            statuses += 'x';
        }
        after += wasFinalized ? 1 : 0;
        done.fetch_add(1);
    }
    finalizer.join();
    EXPECT_EQ(finalizeStatus, vexa::SUCCESS);
    const size_t firstRefused = statuses.find('F');
    EXPECT_EQ(statuses.find('x'), std::string::npos) << statuses;
    EXPECT_GE(firstRefused, static_cast<size_t>(BEFORE)) << statuses;
    EXPECT_NE(firstRefused, std::string::npos) << statuses;
    EXPECT_EQ(statuses.find('S', firstRefused), std::string::npos) << "a run after Finalize: " << statuses;
}

} // namespace
