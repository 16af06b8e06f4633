// What one run of a compiled resize graph costs on the device the ICD loader
// offers (PoCL's CPU device on a box without a GPU), next to the same device
// work issued straight to the driver: the plug-in should add little to that
// floor (BM_Execute's x_floor counter against launches enqueued back to back
// and one read, target at most 1.05; x_raw against the same with a wait after
// each launch). Every shape runs plain, aligned in half coordinates (the
// default) and aligned in float coordinates. Also what preparing a second
// executor costs once the programs of the process are built, as when the host
// loads a model again (target well under 5 ms). The device time of each
// kernel is in the counters; on a device without cl_khr_fp16 the
// aligned-corners resize should cost at most 1.3 times the plain one.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/resize_graph_bench_util.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"
#include "cls/tarvo/execute/op_executor/aligned_coordinates.h"
#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_program_texts.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// One "Data" -> "ResizeBilinear" -> "NetOutput" graph: N x C x H x W to
// N x C x outH x outW, half precision.
struct ResizeCase {
    int64_t n;
    int64_t c;
    int64_t h;
    int64_t w;
    int64_t outH;
    int64_t outW;
    bool alignCorners;
    bool floatCoordinates = false; // aligned corners in float coordinates

    std::string Name() const
    {
        char text[128];
        std::snprintf(text, sizeof(text), "%lldx%lldx%lldx%lld_to_%lldx%lld/align_corners:%d%s",
            static_cast<long long>(n), static_cast<long long>(c), static_cast<long long>(h),
            static_cast<long long>(w), static_cast<long long>(outH), static_cast<long long>(outW),
            alignCorners ? 1 : 0, floatCoordinates ? "/float_coordinates" : "");
        return text;
    }
    tarvo::AlignedCoordinates Coordinates() const
    {
        return floatCoordinates ? tarvo::AlignedCoordinates::FLOAT : tarvo::AlignedCoordinates::HALF;
    }
    int64_t Blocks() const { return (c + 3) / 4; }
    size_t InputElements() const { return static_cast<size_t>(n * c * h * w); }
    size_t OutputElements() const { return static_cast<size_t>(n * c * outH * outW); }
};

// Each shape plain, aligned (half coordinates, the default) and aligned in
// float coordinates.
const ResizeCase CASES[] = {
    {1, 3, 224, 224, 448, 448, false},
    {1, 3, 224, 224, 448, 448, true},
    {1, 3, 224, 224, 448, 448, true, true},
    {1, 3, 512, 512, 1024, 1024, false},
    {1, 3, 512, 512, 1024, 1024, true},
    {1, 3, 512, 512, 1024, 1024, true, true},
    {1, 3, 1080, 1920, 224, 224, false},
    {1, 3, 1080, 1920, 224, 224, true},
    {1, 3, 1080, 1920, 224, 224, true, true},
    {1, 32, 64, 64, 128, 128, false},
    {1, 32, 64, 64, 128, 128, true},
    {1, 32, 64, 64, 128, 128, true, true},
};

// The case's graph through the compile road, as the host walks it.
std::shared_ptr<zu::CompiledTarget> CompileResize(const ResizeCase& rc)
{
    return tarvo_bench::CompileGraph(tarvo_bench::ResizeGraph("execute_bench", {rc.n, rc.c, rc.h, rc.w},
        {rc.n, rc.c, rc.outH, rc.outW}, rc.alignCorners));
}

// Seeded, so every run of the program moves the same data.
std::vector<_Float16> RandomHalves(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-1.0F, 1.0F);
    std::vector<_Float16> halves(count);
    for (_Float16& h : halves) {
        h = static_cast<_Float16>(value(generator));
    }
    return halves;
}

// ---- the plug-in: compile road, Init once, Execute per iteration ----

struct PluginRun {
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::GraphExecutor> executor;
    std::vector<_Float16> input;
    std::vector<_Float16> output;
    std::vector<zu::BaseBuffer> in;
    std::vector<zu::BaseBuffer> out;
    std::string error; // empty when usable
};

// Takes one more reference on the driver library the wrapper opened, never
// dropped: the library then stays mapped after the wrapper closes it at exit,
// so the leak checker can still name (and suppress) what the ICD loader and
// PoCL keep for the programs that are never released.
void KeepDriverMapped()
{
    static void* driver = nullptr;
    const std::vector<std::string> candidates = tarvo::GetOpenclLibraryCandidates();
    for (size_t i = 0; driver == nullptr && i < candidates.size(); ++i) {
        driver = dlopen(candidates[i].c_str(), RTLD_NOW | RTLD_NOLOAD);
    }
}

// Kept for the whole program, so each case is initialised (and its programs
// built) once however often the library calls a benchmark; emptied in main
// while the OpenCL singletons are still alive.
std::map<std::string, std::unique_ptr<PluginRun>> g_pluginRuns;

PluginRun& PluginFor(const ResizeCase& rc)
{
    std::unique_ptr<PluginRun>& slot = g_pluginRuns[rc.Name()];
    if (slot != nullptr) {
        return *slot;
    }
    slot = std::make_unique<PluginRun>();
    PluginRun& run = *slot;
    run.target = CompileResize(rc);
    if (run.target == nullptr) {
        run.error = "compile road failed";
        return run;
    }
    run.executor = tarvo::GPUGraphExecutorFactory().CreateGraphExecutor();
    // The setting is read at Init; the caller's own is restored afterwards.
    const char* setting = std::getenv(tarvo::ALIGNED_COORDINATES_ENV);
    const std::string callers = setting != nullptr ? setting : "";
    (void)setenv(tarvo::ALIGNED_COORDINATES_ENV, tarvo::AlignedCoordinatesName(rc.Coordinates()), 1);
    const bool initialised =
        run.executor != nullptr && run.executor->Init(zu::ExecutionOptions{}, run.target, nullptr) == 0;
    if (setting != nullptr) {
        (void)setenv(tarvo::ALIGNED_COORDINATES_ENV, callers.c_str(), 1);
    } else {
        (void)unsetenv(tarvo::ALIGNED_COORDINATES_ENV);
    }
    if (!initialised) {
        run.error = "Init failed: no OpenCL device? (TARVO_OPENCL_DEVICE_TYPE, TARVO_OPENCL_LIBRARY)";
        return run;
    }
    KeepDriverMapped();
    run.input = RandomHalves(rc.InputElements(), 20240601U);
    run.output.assign(rc.OutputElements(), static_cast<_Float16>(0.0F));
    run.in = {zu::BaseBuffer(reinterpret_cast<uint8_t*>(run.input.data()), run.input.size() * sizeof(_Float16))};
    run.out = {zu::BaseBuffer(reinterpret_cast<uint8_t*>(run.output.data()), run.output.size() * sizeof(_Float16))};
    // The first launch of each kernel pays the driver's per-size compilation.
    if (run.executor->Execute(run.in, run.out) != 0) {
        run.error = "warm-up Execute failed";
    }
    return run;
}

// ---- the same device work straight against the driver ----

// Entry points resolved once through the plug-in's own wrapper, so both sides
// talk to the same driver and the floor pays no per-call lookup.
struct ClApi {
    decltype(&::clCreateProgramWithSource) createProgramWithSource = nullptr;
    decltype(&::clBuildProgram) buildProgram = nullptr;
    decltype(&::clReleaseProgram) releaseProgram = nullptr;
    decltype(&::clCreateKernel) createKernel = nullptr;
    decltype(&::clSetKernelArg) setKernelArg = nullptr;
    decltype(&::clReleaseKernel) releaseKernel = nullptr;
    decltype(&::clCreateBuffer) createBuffer = nullptr;
    decltype(&::clCreateImage) createImage = nullptr;
    decltype(&::clReleaseMemObject) releaseMemObject = nullptr;
    decltype(&::clEnqueueWriteBuffer) enqueueWriteBuffer = nullptr;
    decltype(&::clEnqueueReadBuffer) enqueueReadBuffer = nullptr;
    decltype(&::clEnqueueNDRangeKernel) enqueueNDRangeKernel = nullptr;
    decltype(&::clWaitForEvents) waitForEvents = nullptr;
    decltype(&::clReleaseEvent) releaseEvent = nullptr;
    decltype(&::clGetEventProfilingInfo) getEventProfilingInfo = nullptr;

    bool Resolve()
    {
        using tarvo::GetOpenclFunction;
        createProgramWithSource = GetOpenclFunction<decltype(createProgramWithSource)>("clCreateProgramWithSource");
        buildProgram = GetOpenclFunction<decltype(buildProgram)>("clBuildProgram");
        releaseProgram = GetOpenclFunction<decltype(releaseProgram)>("clReleaseProgram");
        createKernel = GetOpenclFunction<decltype(createKernel)>("clCreateKernel");
        setKernelArg = GetOpenclFunction<decltype(setKernelArg)>("clSetKernelArg");
        releaseKernel = GetOpenclFunction<decltype(releaseKernel)>("clReleaseKernel");
        createBuffer = GetOpenclFunction<decltype(createBuffer)>("clCreateBuffer");
        createImage = GetOpenclFunction<decltype(createImage)>("clCreateImage");
        releaseMemObject = GetOpenclFunction<decltype(releaseMemObject)>("clReleaseMemObject");
        enqueueWriteBuffer = GetOpenclFunction<decltype(enqueueWriteBuffer)>("clEnqueueWriteBuffer");
        enqueueReadBuffer = GetOpenclFunction<decltype(enqueueReadBuffer)>("clEnqueueReadBuffer");
        enqueueNDRangeKernel = GetOpenclFunction<decltype(enqueueNDRangeKernel)>("clEnqueueNDRangeKernel");
        waitForEvents = GetOpenclFunction<decltype(waitForEvents)>("clWaitForEvents");
        releaseEvent = GetOpenclFunction<decltype(releaseEvent)>("clReleaseEvent");
        getEventProfilingInfo = GetOpenclFunction<decltype(getEventProfilingInfo)>("clGetEventProfilingInfo");
        return createProgramWithSource && buildProgram && releaseProgram && createKernel && setKernelArg &&
               releaseKernel && createBuffer && createImage && releaseMemObject && enqueueWriteBuffer &&
               enqueueReadBuffer && enqueueNDRangeKernel && waitForEvents && releaseEvent && getEventProfilingInfo;
    }
};

ClApi g_cl;
// Our own builds of the plug-in's program texts, by program name; released in main.
std::map<std::string, cl_program> g_rawPrograms;

// The plug-in's context, device and in-order profiling queue (OpenclContextMngr):
// the floor then runs on exactly the queue the plug-in uses.
cl_program RawProgram(const std::string& name)
{
    auto built = g_rawPrograms.find(name);
    if (built != g_rawPrograms.end()) {
        return built->second;
    }
    auto text = tarvo::g_opencl_program_map.find(name);
    if (text == tarvo::g_opencl_program_map.end()) {
        return nullptr;
    }
    tarvo::OpenclContextMngr& context = tarvo::OpenclContextMngr::GetInstance();
    const char* source = text->second.data();
    const size_t length = text->second.size();
    cl_int err = CL_SUCCESS;
    cl_program program = g_cl.createProgramWithSource(context.GetContext(), 1U, &source, &length, &err);
    if (err != CL_SUCCESS) {
        return nullptr;
    }
    cl_device_id device = context.GetDevice();
    // The kernel manager's options: the half fallback on devices without cl_khr_fp16.
    const char* options = context.SupportsFp16() ? nullptr : tarvo::OPENCL_HALF_FALLBACK_OPTION;
    if (g_cl.buildProgram(program, 1U, &device, options, nullptr, nullptr) != CL_SUCCESS) {
        (void)g_cl.releaseProgram(program);
        return nullptr;
    }
    g_rawPrograms.emplace(name, program);
    return program;
}

enum RawStep { TO_IMAGE, RESIZE, TO_BUFFER, STEP_COUNT };

struct RawRun {
    cl_kernel kernels[STEP_COUNT] = {};
    size_t work[STEP_COUNT][2] = {};
    cl_mem inputBuffer = nullptr;
    cl_mem outputBuffer = nullptr;
    cl_mem images[2] = {};
    size_t inputBytes = 0;
    size_t outputBytes = 0;
    std::vector<_Float16> output;
    std::string error;

    RawRun() = default;
    RawRun(const RawRun&) = delete;
    RawRun& operator=(const RawRun&) = delete;
    ~RawRun()
    {
        for (cl_kernel kernel : kernels) {
            if (kernel != nullptr) {
                (void)g_cl.releaseKernel(kernel);
            }
        }
        for (cl_mem mem : {inputBuffer, outputBuffer, images[0], images[1]}) {
            if (mem != nullptr) {
                (void)g_cl.releaseMemObject(mem);
            }
        }
    }
};

std::map<std::string, std::unique_ptr<RawRun>> g_rawRuns;

cl_mem RawImage(size_t width, size_t height)
{
    cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
    cl_image_desc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    cl_int err = CL_SUCCESS;
    cl_mem image = g_cl.createImage(tarvo::OpenclContextMngr::GetInstance().GetContext(), CL_MEM_READ_WRITE, &format,
        &desc, nullptr, &err);
    return err == CL_SUCCESS ? image : nullptr;
}

cl_mem RawBuffer(size_t bytes)
{
    cl_int err = CL_SUCCESS;
    cl_mem buffer = g_cl.createBuffer(tarvo::OpenclContextMngr::GetInstance().GetContext(), CL_MEM_READ_WRITE, bytes,
        nullptr, &err);
    return err == CL_SUCCESS ? buffer : nullptr;
}

// Binds arguments in order; false at the first refusal.
struct ArgBinder {
    cl_kernel kernel;
    cl_uint next = 0;
    bool ok = true;

    template <typename T>
    ArgBinder& operator()(const T& value)
    {
        ok = ok && g_cl.setKernelArg(kernel, next, sizeof(T), &value) == CL_SUCCESS;
        ++next;
        return *this;
    }
};

cl_kernel RawKernel(const char* name)
{
    auto program = tarvo::OP_TYPE_ADAPTER.find(name);
    if (program == tarvo::OP_TYPE_ADAPTER.end()) {
        return nullptr;
    }
    cl_program built = RawProgram(program->second);
    if (built == nullptr) {
        return nullptr;
    }
    cl_int err = CL_SUCCESS;
    cl_kernel kernel = g_cl.createKernel(built, name, &err);
    return err == CL_SUCCESS ? kernel : nullptr;
}

// Per-phase wall time of raw runs, and each kernel's device time (the
// queue's profiling start to end), summed.
struct RawPhases {
    double write = 0.0;
    double kernels = 0.0;
    double read = 0.0;
    double device[STEP_COUNT] = {};
};

// Device time of a finished launch, in seconds; 0 when the driver cannot say.
double DeviceSeconds(cl_event event)
{
    cl_ulong start = 0;
    cl_ulong end = 0;
    if (g_cl.getEventProfilingInfo(event, CL_PROFILING_COMMAND_START, sizeof(start), &start, nullptr) !=
            CL_SUCCESS ||
        g_cl.getEventProfilingInfo(event, CL_PROFILING_COMMAND_END, sizeof(end), &end, nullptr) != CL_SUCCESS ||
        end < start) {
        return 0.0;
    }
    return static_cast<double>(end - start) * 1e-9;
}

// The per-kernel device times as counters, in microseconds per run.
void ReportDeviceTimes(benchmark::State& state, const RawPhases& phases, double runs)
{
    static const char* const NAMES[STEP_COUNT] = {"to_image_dev_us", "resize_dev_us", "to_buffer_dev_us"};
    for (int step = 0; step < STEP_COUNT; ++step) {
        state.counters[NAMES[step]] = runs > 0.0 ? phases.device[step] * 1e6 / runs : 0.0;
    }
}

// The three forms of the same device work straight to the driver, each
// starting with one blocking write of the input:
// - WAITED: the three launches each waited for, one blocking read;
// - READ_EACH: each waited for and the output read back after every launch,
//   as the output binding once did;
// - FLOOR: the three launches enqueued back to back, no wait, one blocking
//   read: the least any driver client must do for this graph.
enum class RawForm { WAITED, READ_EACH, FLOOR };
constexpr int RAW_FORMS = 3;

// Blocking calls of one run of a form: the write, the waits, the reads.
double BlockingCalls(RawForm form)
{
    switch (form) {
        case RawForm::WAITED: return 1 + STEP_COUNT + 1;
        case RawForm::READ_EACH: return 1 + 2 * STEP_COUNT;
        case RawForm::FLOOR: return 2;
    }
    return 0;
}

cl_int RawOnce(RawRun& run, const void* input, RawForm form, RawPhases* phases)
{
    cl_command_queue queue = tarvo::OpenclContextMngr::GetInstance().GetCommandQueue();
    Clock::time_point mark = Clock::now();
    auto lap = [&mark, phases](double RawPhases::*phase) {
        const Clock::time_point now = Clock::now();
        if (phases != nullptr) {
            phases->*phase += Seconds(now - mark);
        }
        mark = now;
    };
    auto readBack = [&run, queue]() {
        return g_cl.enqueueReadBuffer(queue, run.outputBuffer, CL_TRUE, 0, run.outputBytes, run.output.data(), 0U,
            nullptr, nullptr);
    };
    cl_int err = g_cl.enqueueWriteBuffer(queue, run.inputBuffer, CL_TRUE, 0, run.inputBytes, input, 0U, nullptr,
        nullptr);
    lap(&RawPhases::write);
    cl_event events[STEP_COUNT] = {};
    for (int step = 0; step < STEP_COUNT && err == CL_SUCCESS; ++step) {
        err = g_cl.enqueueNDRangeKernel(queue, run.kernels[step], 2U, nullptr, run.work[step], nullptr, 0U, nullptr,
            &events[step]);
        if (err == CL_SUCCESS && form != RawForm::FLOOR) {
            err = g_cl.waitForEvents(1U, &events[step]);
        }
        lap(&RawPhases::kernels);
        if (err == CL_SUCCESS && (form == RawForm::READ_EACH || step == STEP_COUNT - 1)) {
            err = readBack();
            lap(&RawPhases::read);
        }
    }
    for (cl_event& event : events) {
        if (event != nullptr) {
            // Complete by now: the queue is in order and the read has returned.
            if (err == CL_SUCCESS && phases != nullptr) {
                phases->device[&event - events] += DeviceSeconds(event);
            }
            (void)g_cl.releaseEvent(event);
        }
    }
    return err;
}

// Sets everything up as the plug-in's Init does, with the plug-in's argument
// values, and checks after one run that it produces the plug-in's result.
RawRun& RawFor(const ResizeCase& rc)
{
    std::unique_ptr<RawRun>& slot = g_rawRuns[rc.Name()];
    if (slot != nullptr) {
        return *slot;
    }
    slot = std::make_unique<RawRun>();
    RawRun& run = *slot;
    // The plug-in's run gives the reference result, and sets up the context.
    PluginRun& plugin = PluginFor(rc);
    if (!plugin.error.empty()) {
        run.error = plugin.error;
        return run;
    }
    if (!g_cl.Resolve()) {
        run.error = "driver lacks an entry point";
        return run;
    }
    const int32_t n = static_cast<int32_t>(rc.n);
    const int32_t c = static_cast<int32_t>(rc.c);
    const int32_t h = static_cast<int32_t>(rc.h);
    const int32_t w = static_cast<int32_t>(rc.w);
    const int32_t oh = static_cast<int32_t>(rc.outH);
    const int32_t ow = static_cast<int32_t>(rc.outW);
    const int32_t blocks = static_cast<int32_t>(rc.Blocks());
    const int32_t inWidth = blocks * w;
    const int32_t inHeight = n * h;
    const int32_t outWidth = blocks * ow;
    const int32_t outHeight = n * oh;
    run.inputBytes = rc.InputElements() * sizeof(_Float16);
    run.outputBytes = rc.OutputElements() * sizeof(_Float16);
    run.output.assign(rc.OutputElements(), static_cast<_Float16>(0.0F));
    run.inputBuffer = RawBuffer(run.inputBytes);
    run.outputBuffer = RawBuffer(run.outputBytes);
    run.images[0] = RawImage(static_cast<size_t>(inWidth), static_cast<size_t>(inHeight));
    run.images[1] = RawImage(static_cast<size_t>(outWidth), static_cast<size_t>(outHeight));
    run.kernels[TO_IMAGE] = RawKernel("NCHWBufferToImage");
    run.kernels[RESIZE] = RawKernel(rc.alignCorners ? tarvo::AlignedCornersKernel(rc.Coordinates()) : "Bilinear");
    run.kernels[TO_BUFFER] = RawKernel("ImageToNCHWBuffer");
    if (run.inputBuffer == nullptr || run.outputBuffer == nullptr || run.images[0] == nullptr ||
        run.images[1] == nullptr || run.kernels[TO_IMAGE] == nullptr || run.kernels[RESIZE] == nullptr ||
        run.kernels[TO_BUFFER] == nullptr) {
        run.error = "cannot create the raw OpenCL objects";
        return run;
    }
    const float hScale = rc.alignCorners ? static_cast<float>(h - 1) / static_cast<float>(oh - 1)
                                         : static_cast<float>(h) / static_cast<float>(oh);
    const float wScale = rc.alignCorners ? static_cast<float>(w - 1) / static_cast<float>(ow - 1)
                                         : static_cast<float>(w) / static_cast<float>(ow);
    // The argument orders of the three kernels, as the op executors bind them.
    ArgBinder toImage{run.kernels[TO_IMAGE]};
    toImage(inWidth)(inHeight)(run.inputBuffer)(run.images[0])(h)(w)(c);
    ArgBinder resize{run.kernels[RESIZE]};
    resize(outWidth)(outHeight)(run.images[0])(run.images[1])(hScale)(wScale)(h)(w)(oh)(ow);
    ArgBinder toBuffer{run.kernels[TO_BUFFER]};
    toBuffer(outWidth)(outHeight)(run.images[1])(run.outputBuffer)(oh)(ow)(c);
    const bool bound = toImage.ok && resize.ok && toBuffer.ok;
    if (!bound) {
        run.error = "clSetKernelArg failed";
        return run;
    }
    run.work[TO_IMAGE][0] = static_cast<size_t>(inWidth);
    run.work[TO_IMAGE][1] = static_cast<size_t>(inHeight);
    for (int step : {RESIZE, TO_BUFFER}) {
        run.work[step][0] = static_cast<size_t>(outWidth);
        run.work[step][1] = static_cast<size_t>(outHeight);
    }
    if (RawOnce(run, plugin.input.data(), RawForm::FLOOR, nullptr) != CL_SUCCESS) {
        run.error = "raw run failed";
        return run;
    }
    // Same kernels, same arguments, same data: the results must agree bit for bit.
    if (std::memcmp(run.output.data(), plugin.output.data(), run.outputBytes) != 0) {
        run.error = "raw run and plug-in disagree: the floor does not do the plug-in's work";
    }
    return run;
}

void BM_RawOpenCL(benchmark::State& state, const ResizeCase& rc)
{
    RawRun& run = RawFor(rc);
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    const void* input = PluginFor(rc).input.data();
    RawPhases phases;
    for (auto _ : state) {
        if (RawOnce(run, input, RawForm::WAITED, &phases) != CL_SUCCESS) {
            state.SkipWithError("raw run failed");
            return;
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["write_us"] = phases.write * 1e6 / iterations;
    state.counters["kernels_us"] = phases.kernels * 1e6 / iterations;
    state.counters["read_us"] = phases.read * 1e6 / iterations;
    state.counters["blocking_calls"] = BlockingCalls(RawForm::WAITED);
    ReportDeviceTimes(state, phases, iterations);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(run.inputBytes + run.outputBytes));
}

// Reports itself against the raw forms, measured in the same iterations
// (outside the timed part, in rotating order) so that drift of a shared
// machine cancels: x_raw against the waited form of BM_RawOpenCL, x_raw3
// against the waited form that reads back after every launch, x_floor against
// the device floor (launches back to back, one read). The plug-in's own
// blocking calls per run (one write, one read, no wait without profiling or
// dumps) are pinned by the graph executor's recorded-call test.
void BM_Execute(benchmark::State& state, const ResizeCase& rc)
{
    PluginRun& plugin = PluginFor(rc);
    RawRun& raw = RawFor(rc);
    if (!plugin.error.empty() || !raw.error.empty()) {
        state.SkipWithError((plugin.error.empty() ? raw.error : plugin.error).c_str());
        return;
    }
    constexpr RawForm FORMS[RAW_FORMS] = {RawForm::WAITED, RawForm::READ_EACH, RawForm::FLOOR};
    double executeSeconds = 0.0;
    double rawSeconds[RAW_FORMS] = {};
    RawPhases rawPhases; // device times of the same kernels, from the raw runs
    unsigned turn = 0;
    for (auto _ : state) {
        // The four runs in rotating order, so that none always comes first.
        for (unsigned k = 0; k <= RAW_FORMS; ++k) {
            const unsigned which = (turn + k) % (RAW_FORMS + 1);
            if (which == RAW_FORMS) {
                const Clock::time_point mark = Clock::now();
                if (plugin.executor->Execute(plugin.in, plugin.out) != 0) {
                    state.SkipWithError("Execute failed");
                    return;
                }
                executeSeconds += Seconds(Clock::now() - mark);
                continue;
            }
            state.PauseTiming();
            const Clock::time_point mark = Clock::now();
            const cl_int err = RawOnce(raw, plugin.input.data(), FORMS[which], &rawPhases);
            rawSeconds[which] += Seconds(Clock::now() - mark);
            state.ResumeTiming();
            if (err != CL_SUCCESS) {
                state.SkipWithError("raw run failed");
                return;
            }
        }
        ++turn;
    }
    const double iterations = static_cast<double>(state.iterations());
    const auto ratio = [executeSeconds](double floor) { return floor > 0.0 ? executeSeconds / floor : 0.0; };
    state.counters["x_raw"] = ratio(rawSeconds[0]);
    state.counters["x_raw3"] = ratio(rawSeconds[1]);
    state.counters["x_floor"] = ratio(rawSeconds[2]);
    state.counters["floor_blocking_calls"] = BlockingCalls(RawForm::FLOOR);
    ReportDeviceTimes(state, rawPhases, RAW_FORMS * iterations);
    state.SetBytesProcessed(state.iterations() *
        static_cast<int64_t>((rc.InputElements() + rc.OutputElements()) * sizeof(_Float16)));
}

// A second executor of a graph whose programs the process has built already:
// kernels, images, buffers and argument bindings only.
void BM_InitWarm(benchmark::State& state, const ResizeCase& rc)
{
    PluginRun& run = PluginFor(rc);
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    tarvo::GPUGraphExecutorFactory factory;
    for (auto _ : state) {
        std::shared_ptr<zu::GraphExecutor> second = factory.CreateGraphExecutor();
        if (second == nullptr || second->Init(zu::ExecutionOptions{}, run.target, nullptr) != 0) {
            state.SkipWithError("Init of a second executor failed");
            return;
        }
        // Destroyed here: its kernels, images and buffers are released in the timed part.
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A box without a GPU still has a CPU device; a caller's own choice wins.
    setenv("TARVO_OPENCL_DEVICE_TYPE", "all", 0);
    // Init logs at info level; keep the echo out of the timings.
    setenv("HILOG_STDERR", "0", 0);
    for (const ResizeCase& rc : CASES) {
        const std::string name = rc.Name();
        benchmark::RegisterBenchmark(("BM_Execute/" + name).c_str(), BM_Execute, rc)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_RawOpenCL/" + name).c_str(), BM_RawOpenCL, rc)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_InitWarm/" + name).c_str(), BM_InitWarm, rc)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Before the OpenCL singletons go at exit.
    g_rawRuns.clear();
    for (auto& program : g_rawPrograms) {
        (void)g_cl.releaseProgram(program.second);
    }
    g_rawPrograms.clear();
    g_pluginRuns.clear();
    return 0;
}
