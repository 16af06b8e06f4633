// What the plug-in itself costs per Execute, with the device taken out: the
// tests' fake OpenCL driver answers every call at once and computes nothing,
// so what is left is our binding, bookkeeping and entry-point lookups (plus
// the fake's own bookkeeping, measured alone by BM_FakeDriverFloor).
// Target: well under 10 microseconds for the small resize graph.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/resize_graph_bench_util.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"
#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"

namespace {

constexpr int64_t N = 1;
constexpr int64_t C = 4;
constexpr int64_t H = 8;
constexpr int64_t W = 8;
constexpr int64_t OUT_H = 16;
constexpr int64_t OUT_W = 16;
constexpr size_t INPUT_BYTES = N * C * H * W * 2;
constexpr size_t OUTPUT_BYTES = N * C * OUT_H * OUT_W * 2;

// The resize graph with "align_corners" left out, through the optimiser and the compiler.
std::shared_ptr<zu::CompiledTarget> CompiledResize()
{
    return tarvo_bench::CompileGraph(
        tarvo_bench::ResizeGraph("host_overhead_bench", {N, C, H, W}, {N, C, OUT_H, OUT_W}, std::nullopt));
}

// Argument: the diagnostic mode (0 plain, 1 with a profiling record per op).
void BM_HostOverhead(benchmark::State& state)
{
    std::shared_ptr<zu::CompiledTarget> target = CompiledResize();
    std::shared_ptr<zu::GraphExecutor> executor = tarvo::GPUGraphExecutorFactory().CreateGraphExecutor();
    zu::ExecutionOptions options;
    options.diagnosticMode = static_cast<int32_t>(state.range(0));
    if (target == nullptr || executor == nullptr || executor->Init(options, target, nullptr) != 0) {
        state.SkipWithError("cannot initialise the graph executor on the fake driver");
        return;
    }
    std::vector<uint8_t> input(INPUT_BYTES, 0);
    std::vector<uint8_t> output(OUTPUT_BYTES, 0);
    std::vector<zu::BaseBuffer> in{zu::BaseBuffer(input.data(), input.size())};
    std::vector<zu::BaseBuffer> out{zu::BaseBuffer(output.data(), output.size())};
    for (auto _ : state) {
        if (executor->Execute(in, out) != 0) {
            state.SkipWithError("Execute failed");
            return;
        }
    }
}
BENCHMARK(BM_HostOverhead)->ArgName("profiling")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The driver calls one Execute of that graph makes, in the same order, with
// the entry points resolved once: a blocking write, then per op the release
// of its previous event, a launch and its wait, and the read-back of the
// output buffer that follows every op run.
void BM_FakeDriverFloor(benchmark::State& state)
{
    tarvo::OpenclKernelMngr& kernels = tarvo::OpenclKernelMngr::GetInstance();
    tarvo::OpenclMemoryMngr& memory = tarvo::OpenclMemoryMngr::GetInstance();
    const unsigned blocks = static_cast<unsigned>((C + 3) / 4);
    const unsigned inWidth = blocks * W;
    const unsigned outWidth = blocks * OUT_W;
    tarvo::clBuffer inputBuffer;
    tarvo::clBuffer outputBuffer;
    tarvo::clImage images[2];
    cl_kernel ops[3] = {};
    const char* names[3] = {"NCHWBufferToImage", "Bilinear", "ImageToNCHWBuffer"};
    bool ok = memory.AllocCLBuffer(INPUT_BYTES, inputBuffer) == 0 &&
              memory.AllocCLBuffer(OUTPUT_BYTES, outputBuffer) == 0 &&
              memory.AllocImage2D({inWidth, H}, images[0]) == 0 &&
              memory.AllocImage2D({outWidth, OUT_H}, images[1]) == 0;
    for (int i = 0; ok && i < 3; ++i) {
        ok = kernels.GetKernel(names[i], ops[i]) == 0;
    }
    // Every argument bound, as the fake refuses a launch otherwise; the
    // values do not matter to it.
    int32_t scalar = 1;
    float scale = 0.5F;
    cl_mem mems[3][2] = {{inputBuffer.mem, images[0].mem}, {images[0].mem, images[1].mem},
        {images[1].mem, outputBuffer.mem}};
    const unsigned argCounts[3] = {7, 10, 7};
    for (int i = 0; ok && i < 3; ++i) {
        for (unsigned arg = 0; ok && arg < argCounts[i]; ++arg) {
            if (arg == 2 || arg == 3) {
                ok = kernels.SetKernelArg(ops[i], arg, sizeof(cl_mem), &mems[i][arg - 2]) == 0;
            } else if (i == 1 && (arg == 4 || arg == 5)) {
                ok = kernels.SetKernelArg(ops[i], arg, sizeof(float), &scale) == 0;
            } else {
                ok = kernels.SetKernelArg(ops[i], arg, sizeof(int32_t), &scalar) == 0;
            }
        }
    }
    auto write = tarvo::GetOpenclFunction<decltype(&::clEnqueueWriteBuffer)>("clEnqueueWriteBuffer");
    auto read = tarvo::GetOpenclFunction<decltype(&::clEnqueueReadBuffer)>("clEnqueueReadBuffer");
    auto launch = tarvo::GetOpenclFunction<decltype(&::clEnqueueNDRangeKernel)>("clEnqueueNDRangeKernel");
    auto wait = tarvo::GetOpenclFunction<decltype(&::clWaitForEvents)>("clWaitForEvents");
    auto release = tarvo::GetOpenclFunction<decltype(&::clReleaseEvent)>("clReleaseEvent");
    ok = ok && write != nullptr && read != nullptr && launch != nullptr && wait != nullptr && release != nullptr;
    cl_command_queue queue = tarvo::OpenclContextMngr::GetInstance().GetCommandQueue();
    const size_t work[3][2] = {{inWidth, H}, {outWidth, OUT_H}, {outWidth, OUT_H}};
    std::vector<uint8_t> input(INPUT_BYTES, 0);
    std::vector<uint8_t> output(OUTPUT_BYTES, 0);
    cl_event events[3] = {};
    if (!ok) {
        state.SkipWithError("cannot set up the driver objects on the fake driver");
    }
    for (auto _ : state) {
        if (!ok) {
            break;
        }
        cl_int err = write(queue, inputBuffer.mem, CL_TRUE, 0, INPUT_BYTES, input.data(), 0U, nullptr, nullptr);
        for (int i = 0; i < 3 && err == CL_SUCCESS; ++i) {
            if (events[i] != nullptr) {
                (void)release(events[i]);
                events[i] = nullptr;
            }
            err = launch(queue, ops[i], 2U, nullptr, work[i], nullptr, 0U, nullptr, &events[i]);
            (void)wait(1U, &events[i]);
            if (err == CL_SUCCESS) {
                err = read(queue, outputBuffer.mem, CL_TRUE, 0, OUTPUT_BYTES, output.data(), 0U, nullptr, nullptr);
            }
        }
        if (err != CL_SUCCESS) {
            state.SkipWithError("a driver call failed");
            break;
        }
    }
    for (cl_event event : events) {
        if (event != nullptr) {
            (void)release(event);
        }
    }
    for (cl_kernel kernel : ops) {
        if (kernel != nullptr) {
            kernels.ReleaseKernel(kernel);
        }
    }
    for (tarvo::clImage& image : images) {
        if (image.mem != nullptr) {
            (void)memory.FreeImage2D(image);
        }
    }
    for (tarvo::clBuffer* buffer : {&inputBuffer, &outputBuffer}) {
        if (buffer->mem != nullptr) {
            (void)memory.FreeCLBuffer(*buffer);
        }
    }
}
BENCHMARK(BM_FakeDriverFloor)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Before the first OpenCL use: the wrapper picks its driver once.
    setenv("TARVO_OPENCL_LIBRARY", FAKE_OPENCL_PATH, 1);
    // The fake offers one GPU device.
    setenv("TARVO_OPENCL_DEVICE_TYPE", "gpu", 1);
    setenv("HILOG_STDERR", "0", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
