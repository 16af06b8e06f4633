// The two aligned-corner modes beside plain resizing on the device the ICD
// loader offers (PoCL's CPU device on a box without a GPU): "half"
// ("BilinearAlignCorners", the default) and "float"
// ("BilinearAlignCornersFloat", persist.tarvo.aligned_coordinates float).
//
// BM_ResizeDevice: the resize kernel alone, the three kernels launched in
// rotating order in every iteration so that drift of a shared machine falls
// on all alike; counters: each one's device time (profiling events) and the
// aligned ones over plain.
// BM_Execute: one whole run of the plug-in (host buffer in, host buffer out)
// per mode, likewise in rotating order, in milliseconds.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/resize_graph_bench_util.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"
#include "cls/tarvo/execute/op_executor/aligned_coordinates.h"
#include "cls/tarvo/execute/op_executor/resizebilinear_op_executor.h"
#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"

namespace {

using Clock = std::chrono::steady_clock;

// One resize of an n x c x h x w input to outH x outW. The sizes are kept as 64-bit values and
// narrowed where OpenCL wants 32 bits.
struct ResizeCase {
    int64_t n, c, h, w, outH, outW;

    std::string Name() const
    {
        char text[96];
        std::snprintf(text, sizeof(text), "%lldx%lldx%lldx%lld_to_%lldx%lld", static_cast<long long>(n),
            static_cast<long long>(c), static_cast<long long>(h), static_cast<long long>(w),
            static_cast<long long>(outH), static_cast<long long>(outW));
        return text;
    }
    // Channels are packed four to a pixel, rounded up: 3 channels take 1 block and 32 take 8.
    unsigned Blocks() const { return static_cast<unsigned>((c + 3) / 4); }
    // Counts the host buffer's elements without padding. The images hold more when c is not a
    // multiple of 4, as their last block still has four channels.
    size_t InputElements() const { return static_cast<size_t>(n * c * h * w); }
    size_t OutputElements() const { return static_cast<size_t>(n * c * outH * outW); }
};

const ResizeCase CASES[] = {
    {1, 3, 224, 224, 448, 448},
    {1, 3, 512, 512, 1024, 1024},
    {1, 3, 1080, 1920, 224, 224},
    {1, 32, 64, 64, 128, 128},
};

struct Mode {
    const char* name;
    bool alignCorners;
    tarvo::AlignedCoordinates coordinates;
};
// Plain has to stay first, because ReportModes divides the other modes by entry 0. The position
// here is also the index into the kernels, executors and time sums.
const Mode MODES[] = {
    {"plain", false, tarvo::AlignedCoordinates::HALF},
    {"half", true, tarvo::AlignedCoordinates::HALF},
    {"float", true, tarvo::AlignedCoordinates::FLOAT},
};
constexpr size_t MODE_COUNT = sizeof(MODES) / sizeof(MODES[0]);

const char* KernelOf(const Mode& mode)
{
    // The coordinates matter only with aligned corners; for plain the field has no influence on
    // the kernel chosen.
    return mode.alignCorners ? tarvo::AlignedCornersKernel(mode.coordinates) : "Bilinear";
}

// Seeded noise in [0, 1), the inputs the modes' distances are measured on.
std::vector<_Float16> NoiseHalves(size_t count)
{
    // The fixed seed gives every call the same sequence, so all modes and all runs of the program
    // work on equal data.
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> value(0.0F, 1.0F);
    std::vector<_Float16> halves(count);
    for (_Float16& h : halves) {
        h = static_cast<_Float16>(value(generator));
    }
    return halves;
}

// ---- the resize kernels alone ----

// One kernel per mode over one input image into one output image, every
// argument bound as the executor binds it.
struct KernelRun {
    tarvo::clImage input;
    tarvo::clImage output;
    // Null marks a kernel not yet obtained, which lets the destructor clean up after a SetUp that
    // stopped halfway.
    cl_kernel kernels[MODE_COUNT] = {};
    size_t work[2] = {0, 0};
    // Empty while the run is usable; SetUp puts the reason for a failure here.
    std::string error;

    ~KernelRun()
    {
        for (cl_kernel& kernel : kernels) {
            if (kernel != nullptr) {
                tarvo::OpenclKernelMngr::GetInstance().ReleaseKernel(kernel);
            }
        }
        // Goes through pointers so that FreeImage2D receives the members themselves and not copies
        // of them.
        for (tarvo::clImage* image : {&input, &output}) {
            if (image->mem != nullptr) {
                (void)tarvo::OpenclMemoryMngr::GetInstance().FreeImage2D(*image);
            }
        }
    }
};

// Fills run step by step and returns at the first failure with run.error set. What was acquired
// until then stays in run for its destructor, so the caller has only to test the error.
void SetUp(const ResizeCase& rc, KernelRun& run)
{
    tarvo::OpenclMemoryMngr& memory = tarvo::OpenclMemoryMngr::GetInstance();
    tarvo::OpenclKernelMngr& kernels = tarvo::OpenclKernelMngr::GetInstance();
    // The blocks lie side by side and the batches one below the other. For 1x32x64x64 to 128x128
    // the input image is 8 * 64 = 512 wide and 64 high, the output image 1024 wide and 128 high.
    const unsigned inWidth = rc.Blocks() * static_cast<unsigned>(rc.w);
    const unsigned inHeight = static_cast<unsigned>(rc.n * rc.h);
    // The global size equals the output image's size, one work-item for each output pixel.
    run.work[0] = rc.Blocks() * static_cast<size_t>(rc.outW);
    run.work[1] = static_cast<size_t>(rc.n * rc.outH);
    if (memory.AllocImage2D({inWidth, inHeight}, run.input) != 0 ||
        memory.AllocImage2D({static_cast<unsigned>(run.work[0]), static_cast<unsigned>(run.work[1])}, run.output) !=
            0) {
        run.error = "no OpenCL device or no memory for the images";
        return;
    }
    // Real data: garbage could hold NaNs and subnormals, slow on a CPU.
    const std::vector<_Float16> pixels = NoiseHalves(static_cast<size_t>(inWidth) * inHeight * 4);
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {inWidth, inHeight, 1};
    // The write is blocking, so the pixels have been taken over before the local vector goes away.
    if (tarvo::CallOpencl<decltype(&::clEnqueueWriteImage)>("clEnqueueWriteImage",
            tarvo::OpenclContextMngr::GetInstance().GetCommandQueue(), run.input.mem, CL_TRUE, origin, region,
            size_t{0}, size_t{0}, pixels.data(), 0U, nullptr, nullptr) != CL_SUCCESS) {
        run.error = "clEnqueueWriteImage failed";
        return;
    }
    for (size_t m = 0; m < MODE_COUNT; ++m) {
        if (kernels.GetKernel(KernelOf(MODES[m]), run.kernels[m]) != 0) {
            run.error = std::string("no kernel ") + KernelOf(MODES[m]);
            return;
        }
        // The first two entries are the global size for arguments 0 and 1; the other four are the
        // input and output sizes for arguments 6 to 9.
        int32_t ints[] = {static_cast<int32_t>(run.work[0]), static_cast<int32_t>(run.work[1]),
            static_cast<int32_t>(rc.h), static_cast<int32_t>(rc.w), static_cast<int32_t>(rc.outH),
            static_cast<int32_t>(rc.outW)};
        // Both aligned modes pass the same flag and so get the same scales; between them only the
        // kernel differs.
        float hScale = tarvo::ResizeScale(rc.h, rc.outH, MODES[m].alignCorners);
        float wScale = tarvo::ResizeScale(rc.w, rc.outW, MODES[m].alignCorners);
        // The chain stops at the first refused argument, and ok then also keeps the loop below
        // from binding more.
        bool ok = kernels.SetKernelArg(run.kernels[m], 0, 4, &ints[0]) == 0 &&
            kernels.SetKernelArg(run.kernels[m], 1, 4, &ints[1]) == 0 &&
            kernels.SetKernelArg(run.kernels[m], 2, sizeof(cl_mem), &run.input.mem) == 0 &&
            kernels.SetKernelArg(run.kernels[m], 3, sizeof(cl_mem), &run.output.mem) == 0 &&
            kernels.SetKernelArg(run.kernels[m], 4, 4, &hScale) == 0 &&
            kernels.SetKernelArg(run.kernels[m], 5, 4, &wScale) == 0;
        for (unsigned i = 0; ok && i < 4; ++i) {
            ok = kernels.SetKernelArg(run.kernels[m], 6 + i, 4, &ints[2 + i]) == 0;
        }
        if (!ok) {
            run.error = "clSetKernelArg failed";
            return;
        }
    }
}

// One launch, waited for; its device time in seconds, or < 0 on failure.
double DeviceSeconds(cl_kernel kernel, const size_t* work)
{
    cl_event event = nullptr;
    // No local size is given, which leaves the work-group size to the driver, alike for all modes.
    const cl_int launched = tarvo::CallOpencl<decltype(&::clEnqueueNDRangeKernel)>("clEnqueueNDRangeKernel",
        tarvo::OpenclContextMngr::GetInstance().GetCommandQueue(), kernel, 2U, nullptr, work, nullptr, 0U, nullptr,
        &event);
    if (launched != CL_SUCCESS) {
        return -1.0;
    }
    cl_ulong start = 0;
    cl_ulong end = 0;
    // The wait has to come first, since the profiling times are available only once the command
    // has completed. They also need a queue created with profiling; without it the query fails and
    // the launch counts as failed.
    const bool timed = tarvo::CallOpencl<decltype(&::clWaitForEvents)>("clWaitForEvents", 1U, &event) == CL_SUCCESS &&
        tarvo::CallOpencl<decltype(&::clGetEventProfilingInfo)>("clGetEventProfilingInfo", event,
            static_cast<cl_profiling_info>(CL_PROFILING_COMMAND_START), sizeof(start), &start, nullptr) == CL_SUCCESS &&
        tarvo::CallOpencl<decltype(&::clGetEventProfilingInfo)>("clGetEventProfilingInfo", event,
            static_cast<cl_profiling_info>(CL_PROFILING_COMMAND_END), sizeof(end), &end, nullptr) == CL_SUCCESS;
    (void)tarvo::CallOpencl<decltype(&::clReleaseEvent)>("clReleaseEvent", event);
    // The times are unsigned nanoseconds, so an end before the start would wrap to a huge value;
    // it is reported as a failure instead.
    return timed && end >= start ? static_cast<double>(end - start) * 1e-9 : -1.0;
}

// Turns the summed seconds into a mean per iteration in the caller's unit: 0.5 s over 100
// iterations with a scale of 1e6 gives 5000 microseconds. The unit text is appended to the mode's
// name, as in "plain_dev_us".
void ReportModes(benchmark::State& state, const double (&seconds)[MODE_COUNT], double scale, const char* unit)
{
    const double runs = static_cast<double>(state.iterations());
    for (size_t m = 0; m < MODE_COUNT; ++m) {
        state.counters[std::string(MODES[m].name) + unit] = seconds[m] * scale / runs;
    }
    for (size_t m = 1; m < MODE_COUNT; ++m) {
        // The iteration count cancels out, so the sums are divided directly: 0.6 s against 0.5 s
        // for plain gives 1.2. A plain sum of zero yields 0 and not a division by zero.
        state.counters[std::string("x_") + MODES[m].name] = seconds[0] > 0.0 ? seconds[m] / seconds[0] : 0.0;
    }
}

// The benchmark's own time covers one pass over all three kernels, with the host's share of
// launching and waiting. The figures for a single mode are found only in the counters.
void BM_ResizeDevice(benchmark::State& state, const ResizeCase& rc)
{
    KernelRun run;
    SetUp(rc, run);
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    double seconds[MODE_COUNT] = {};
    unsigned turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < MODE_COUNT; ++k) {
            // Rotates the start: the first iteration runs modes 0, 1, 2, the next 1, 2, 0, the
            // third 2, 0, 1, and then it repeats.
            const size_t m = (turn + k) % MODE_COUNT;
            const double device = DeviceSeconds(run.kernels[m], run.work);
            // A negative time is the failure mark of DeviceSeconds and must not enter the sum.
            // Returning here also leaves the counters unset.
            if (device < 0.0) {
                state.SkipWithError("launch failed");
                return;
            }
            seconds[m] += device;
        }
        ++turn;
    }
    ReportModes(state, seconds, 1e6, "_dev_us");
}

// ---- whole runs through the plug-in ----

struct PluginRun {
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::GraphExecutor> executor;
};

// Prepares one executor per mode before the timed loop, so compiling and Init are not measured.
// The benchmark's own time is again a pass over all modes, and the counters separate them.
void BM_Execute(benchmark::State& state, const ResizeCase& rc)
{
    tarvo::GPUGraphExecutorFactory factory;
    PluginRun runs[MODE_COUNT];
    for (size_t m = 0; m < MODE_COUNT; ++m) {
        // Only the aligned flag goes into the graph, so half and float compile the same one. They
        // part at Init, through the environment variable.
        runs[m].target = tarvo_bench::CompileGraph(tarvo_bench::ResizeGraph(
            "aligned_modes_bench", {rc.n, rc.c, rc.h, rc.w}, {rc.n, rc.c, rc.outH, rc.outW}, MODES[m].alignCorners));
        runs[m].executor = factory.CreateGraphExecutor();
        // Read at Init: each executor keeps the mode it was initialised with.
        (void)setenv(tarvo::ALIGNED_COORDINATES_ENV, tarvo::AlignedCoordinatesName(MODES[m].coordinates), 1);
        // The null checks come first, so Init is called only when both the target and the executor
        // exist.
        const bool ready = runs[m].target != nullptr && runs[m].executor != nullptr &&
            runs[m].executor->Init(zu::ExecutionOptions{}, runs[m].target, nullptr) == 0;
        (void)unsetenv(tarvo::ALIGNED_COORDINATES_ENV);
        // Tested after the variable is unset, so a failed mode does not leave its setting behind
        // for the cases that follow.
        if (!ready) {
            state.SkipWithError("compile or Init failed: no OpenCL device?");
            return;
        }
    }
    // All modes share one input and one output buffer. Each run overwrites the output, whose
    // contents are not compared here.
    std::vector<_Float16> input = NoiseHalves(rc.InputElements());
    std::vector<_Float16> output(rc.OutputElements());
    // Sizes are in bytes, two for each half: 1x3x224x224 has 150528 elements and takes 301056
    // bytes.
    std::vector<zu::BaseBuffer> in{zu::BaseBuffer(reinterpret_cast<uint8_t*>(input.data()), input.size() * 2)};
    std::vector<zu::BaseBuffer> out{zu::BaseBuffer(reinterpret_cast<uint8_t*>(output.data()), output.size() * 2)};
    double seconds[MODE_COUNT] = {};
    unsigned turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < MODE_COUNT; ++k) {
            const size_t m = (turn + k) % MODE_COUNT;
            // Wall time around the whole call, unlike the profiling times above, so whatever the
            // host does inside Execute counts too.
            const Clock::time_point mark = Clock::now();
            if (runs[m].executor->Execute(in, out) != 0) {
                state.SkipWithError("Execute failed");
                return;
            }
            seconds[m] += std::chrono::duration<double>(Clock::now() - mark).count();
        }
        ++turn;
    }
    ReportModes(state, seconds, 1e3, "_ms");
    // Reached only when the loop has ended without an error, with every executor present and
    // initialised.
    for (PluginRun& run : runs) {
        (void)run.executor->Finalize();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A box without a GPU still has a CPU device; a caller's own choice wins.
    setenv("TARVO_OPENCL_DEVICE_TYPE", "all", 0);
    // Init logs at info level; keep the echo out of the timings.
    setenv("HILOG_STDERR", "0", 0);
    // Registered at run time because the names are built from the sizes. Real time is used since
    // work done in the driver's own threads would be missing from this thread's CPU time.
    for (const ResizeCase& rc : CASES) {
        benchmark::RegisterBenchmark(("BM_ResizeDevice/" + rc.Name()).c_str(), BM_ResizeDevice, rc)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Execute/" + rc.Name()).c_str(), BM_Execute, rc)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the options it knows, so anything still in argv is a mistake and ends
    // the program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
