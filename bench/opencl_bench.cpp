// What the OpenCL runtime costs on the device the ICD loader offers (PoCL on
// a box without a GPU): one entry-point lookup, a kernel request once its
// program is cached, and a whole resize launch of a typical camera frame.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"

namespace {

// Every OpenCL call pays this lookup.
void BM_GetSymbol(benchmark::State& state)
{
    tarvo::OpenclWrapper& wrapper = tarvo::OpenclWrapper::GetInstance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(wrapper.GetSymbol("clSetKernelArg"));
    }
}
BENCHMARK(BM_GetSymbol);

// Each op executor asks for its own kernel; the program is built only once.
void BM_GetKernelCached(benchmark::State& state)
{
    tarvo::OpenclKernelMngr& kernels = tarvo::OpenclKernelMngr::GetInstance();
    cl_kernel kernel = nullptr;
    if (kernels.GetKernel("Bilinear", kernel) != 0) {
        state.SkipWithError("no OpenCL device: set TARVO_OPENCL_DEVICE_TYPE");
        return;
    }
    kernels.ReleaseKernel(kernel);
    for (auto _ : state) {
        if (kernels.GetKernel("Bilinear", kernel) != 0) {
            state.SkipWithError("GetKernel failed");
            break;
        }
        kernels.ReleaseKernel(kernel);
    }
}
BENCHMARK(BM_GetKernelCached);

// One resize of an N x C x H x W half tensor to twice its height and width,
// image to image, launch and wait included. Arguments: C, H, W, align corners.
void BM_Resize(benchmark::State& state)
{
    const int c = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const int w = static_cast<int>(state.range(2));
    const bool alignCorners = state.range(3) != 0;
    const int outH = 2 * h;
    const int outW = 2 * w;
    const int blocks = (c + 3) / 4;
    tarvo::OpenclMemoryMngr& memory = tarvo::OpenclMemoryMngr::GetInstance();
    tarvo::OpenclKernelMngr& kernels = tarvo::OpenclKernelMngr::GetInstance();
    tarvo::clImage input;
    tarvo::clImage output;
    cl_kernel kernel = nullptr;
    if (memory.AllocImage2D({static_cast<unsigned>(blocks * w), static_cast<unsigned>(h)}, input) != 0 ||
        memory.AllocImage2D({static_cast<unsigned>(blocks * outW), static_cast<unsigned>(outH)}, output) != 0 ||
        kernels.GetKernel(alignCorners ? "BilinearAlignCorners" : "Bilinear", kernel) != 0) {
        state.SkipWithError("no OpenCL device: set TARVO_OPENCL_DEVICE_TYPE");
        memory.FreeImage2D(input);
        memory.FreeImage2D(output);
        return;
    }
    int globalW = blocks * outW;
    int globalH = outH;
    float hScale = alignCorners ? static_cast<float>(h - 1) / static_cast<float>(outH - 1)
                                : static_cast<float>(h) / static_cast<float>(outH);
    float wScale = alignCorners ? static_cast<float>(w - 1) / static_cast<float>(outW - 1)
                                : static_cast<float>(w) / static_cast<float>(outW);
    int inH = h;
    int inW = w;
    int oh = outH;
    int ow = outW;
    void* args[] = {&globalW, &globalH, &input.mem, &output.mem, &hScale, &wScale, &inH, &inW, &oh, &ow};
    const size_t sizes[] = {4, 4, sizeof(cl_mem), sizeof(cl_mem), 4, 4, 4, 4, 4, 4};
    for (unsigned i = 0; i < 10; ++i) {
        if (kernels.SetKernelArg(kernel, i, sizes[i], args[i]) != 0) {
            state.SkipWithError("SetKernelArg failed");
        }
    }
    size_t globalWorkSize[2] = {static_cast<size_t>(globalW), static_cast<size_t>(globalH)};
    for (auto _ : state) {
        cl_event event = nullptr;
        if (kernels.RunKernel(kernel, globalWorkSize, &event) != 0) {
            state.SkipWithError("RunKernel failed");
            break;
        }
        tarvo::CallOpencl<decltype(&::clReleaseEvent)>("clReleaseEvent", event);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c) * outH * outW);
    kernels.ReleaseKernel(kernel);
    memory.FreeImage2D(input);
    memory.FreeImage2D(output);
}
BENCHMARK(BM_Resize)
    ->ArgNames({"C", "H", "W", "align"})
    ->Args({3, 224, 224, 0})
    ->Args({3, 224, 224, 1})
    ->Args({4, 540, 960, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // A box without a GPU still has a CPU device; a caller's own choice wins.
    setenv("TARVO_OPENCL_DEVICE_TYPE", "all", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
