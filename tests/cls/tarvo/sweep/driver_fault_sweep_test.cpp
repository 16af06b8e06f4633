// Every OpenCL entry point of the driver made to fail at its first, second and
// last call of a whole road: the graph is compiled once, then each case forks
// a child that creates a graph executor, initialises it, runs it twice and
// destroys it; the OpenCL singletons go at the child's exit. The child's
// statuses, warning and error lines and leftover driver objects are compared
// with what the failure handling of every step promises. A clean run per road
// first counts the calls, which fixes what "last" means.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/itf_handle.h"
#include "fake_cl_control.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/client_dump_area.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/log_expect.h"
#include "zu/plugin_interface.h"
#include "zu/services.h"

namespace {

using Lines = std::vector<std::string>;

const char* const ENTRY_POINTS[] = {
    "clGetPlatformIDs", "clGetPlatformInfo", "clGetDeviceIDs", "clGetDeviceInfo", "clCreateContext", "clCreateCommandQueue",
    "clReleaseCommandQueue", "clReleaseDevice", "clReleaseContext", "clCreateProgramWithSource", "clBuildProgram",
    "clGetProgramBuildInfo", "clCreateKernel", "clSetKernelArg", "clEnqueueNDRangeKernel", "clWaitForEvents",
    "clReleaseKernel", "clGetEventProfilingInfo", "clReleaseEvent", "clCreateImage", "clEnqueueReadImage",
    "clReleaseMemObject", "clCreateBuffer", "clEnqueueReadBuffer", "clEnqueueWriteBuffer", "clGetEventInfo",
};
const char* const KINDS[] = {"context", "queue", "device", "kernel", "mem", "event"};
const char* const EXECUTOR_KINDS[] = {"kernel", "mem", "event"};

// Profiling and dumps cannot be asked for together, only a failed build reads
// the build log, and only a run without either leaves its launches to the
// queue: four roads between them reach every entry point.
enum class Road { PROFILE, DUMP, BUILD_FAILURE, QUEUED };

const char* RoadName(Road road)
{
    switch (road) {
        case Road::PROFILE: return "profile";
        case Road::DUMP: return "dump";
        case Road::BUILD_FAILURE: return "badbuild";
        case Road::QUEUED: return "queued";
    }
    return "?";
}

constexpr const char* BUILD_LOG = "line 1: error: no half type";
constexpr long NOT_RUN = -1;

// Input 1x3x8x8, output 1x3x16x16, half precision.
constexpr size_t INPUT_BYTES = 2 * 3 * 8 * 8;
constexpr size_t OUTPUT_BYTES = 2 * 3 * 16 * 16;

struct Fault {
    const char* entry = nullptr;
    unsigned nth = 0;
    cl_int code = CL_SUCCESS;
};

// ---- the child ----

int g_recordFd = -1;

void Emit(const std::string& text)
{
    std::string line = text;
    for (char& ch : line) {
        ch = ch == '\n' ? ' ' : ch;
    }
    line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(g_recordFd, line.data() + done, line.size() - done);
        if (n <= 0) {
            _exit(3);
        }
        done += static_cast<size_t>(n);
    }
}

// Registered before any OpenCL singleton exists, so it runs after their destructors.
void RecordAtExit()
{
    for (const char* kind : KINDS) {
        Emit(std::string("exit_live ") + kind + " " + std::to_string(FakeClLive(kind)));
    }
    Emit("bad_releases " + std::to_string(FakeClBadReleases()));
    // Built programs stay; a failed build's program is released at once.
    Emit("programs_released " + std::to_string(FakeClReleasedBuiltPrograms()));
    Emit("exit_live unbuilt_program " + std::to_string(FakeClLiveUnbuiltPrograms()));
    for (const char* entry : ENTRY_POINTS) {
        Emit(std::string("calls ") + entry + " " + std::to_string(FakeClCallCount(entry)));
    }
    Emit("end");
}

[[noreturn]] void RunChild(Road road, const Fault& fault, const std::shared_ptr<zu::CompiledTarget>& target,
    int recordFd, int outputFd)
{
    (void)dup2(outputFd, STDOUT_FILENO);
    (void)dup2(outputFd, STDERR_FILENO);
    (void)alarm(120); // a hung case fails instead of stalling the sweep
    g_recordFd = recordFd;
    if (atexit(RecordAtExit) != 0) {
        _exit(4);
    }
    FakeClReset();
    if (road == Road::BUILD_FAILURE) {
        FakeClSetBuildFailure(1, BUILD_LOG);
    }
    if (fault.entry != nullptr) {
        FakeClFailCall(fault.entry, fault.nth, fault.code);
    }
    {
        platform::HiLogCapture capture;
        long init = NOT_RUN;
        long exec1 = NOT_RUN;
        long exec2 = NOT_RUN;
        {
            zu::GraphExecutorFactoryMap factories;
            GetGraphExecutorFactoryObjs(factories);
            std::shared_ptr<zu::GraphExecutor> executor =
                factories[zu::TAR_VO] ? factories[zu::TAR_VO]->CreateGraphExecutor() : nullptr;
            if (executor == nullptr) {
                Emit("no_executor");
                exit(0);
            }
            zu::ExecutionOptions options;
            options.diagnosticMode = road == Road::DUMP ? 2 : road == Road::QUEUED ? 0 : 1;
            options.extraOptions = {{"model_name", "sweep"}, {"model_id", "7"}};
            std::vector<uint8_t> input(INPUT_BYTES, 0x3c);
            std::vector<uint8_t> output(OUTPUT_BYTES, 0);
            std::vector<zu::BaseBuffer> in{zu::BaseBuffer(input.data(), input.size())};
            std::vector<zu::BaseBuffer> out{zu::BaseBuffer(output.data(), output.size())};
            init = executor->Init(options, target, nullptr);
            if (init == 0) {
                exec1 = executor->Execute(in, out);
                exec2 = executor->Execute(in, out);
            }
        }
        Emit("status " + std::to_string(init) + " " + std::to_string(exec1) + " " + std::to_string(exec2));
        for (const std::string& line : tarvo_test::Lines(capture)) {
            if (line.compare(0, 2, "W ") == 0 || line.compare(0, 2, "E ") == 0) {
                Emit("log " + line);
            }
        }
    }
    for (const char* kind : EXECUTOR_KINDS) {
        Emit(std::string("destroy_live ") + kind + " " + std::to_string(FakeClLive(kind)));
    }
    exit(0);
}

// ---- the parent ----

struct Outcome {
    int waitStatus = -1;
    bool complete = false; // the exit record arrived
    long init = NOT_RUN - 1;
    long exec1 = NOT_RUN - 1;
    long exec2 = NOT_RUN - 1;
    Lines lines;
    std::map<std::string, unsigned> destroyLive;
    std::map<std::string, unsigned> exitLive;
    std::map<std::string, unsigned> calls;
    unsigned badReleases = 0;
    unsigned programsReleased = 0;
    std::string output;
};

std::string ReadAll(FILE* file)
{
    std::string text;
    std::rewind(file);
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text.append(chunk, n);
    }
    return text;
}

Outcome RunCase(Road road, const Fault& fault, const std::shared_ptr<zu::CompiledTarget>& target)
{
    Outcome outcome;
    FILE* record = std::tmpfile();
    FILE* output = std::tmpfile();
    if (record == nullptr || output == nullptr) {
        ADD_FAILURE() << "no temporary files";
        return outcome;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        RunChild(road, fault, target, fileno(record), fileno(output));
    }
    if (pid < 0 || waitpid(pid, &outcome.waitStatus, 0) != pid) {
        ADD_FAILURE() << "fork or wait failed";
    }
    std::istringstream lines(ReadAll(record));
    outcome.output = ReadAll(output);
    std::fclose(record);
    std::fclose(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::string name;
        unsigned value = 0;
        if (key == "status") {
            words >> outcome.init >> outcome.exec1 >> outcome.exec2;
        } else if (key == "log") {
            outcome.lines.push_back(line.substr(4));
        } else if (key == "destroy_live" && words >> name >> value) {
            outcome.destroyLive[name] = value;
        } else if (key == "exit_live" && words >> name >> value) {
            outcome.exitLive[name] = value;
        } else if (key == "calls" && words >> name >> value) {
            outcome.calls[name] = value;
        } else if (key == "bad_releases") {
            words >> outcome.badReleases;
        } else if (key == "programs_released") {
            words >> outcome.programsReleased;
        } else if (key == "end") {
            outcome.complete = true;
        }
    }
    return outcome;
}

// The graph as the compile road leaves it, saved and restored once.
std::shared_ptr<zu::CompiledTarget> CompileOnce()
{
    return tarvo_test::CompileAndRestore(tarvo_test::ChainGraph({1, 3, 8, 8}, {1, 3, 16, 16}).Build());
}

// ---- expected lines, as tarvo_test::Lines writes them ----

constexpr const char* EXECUTOR = "gpu_graph_executor.cpp";
constexpr const char* CONTEXT = "opencl_context_mngr.cpp";
constexpr const char* KERNEL = "opencl_kernel_mngr.cpp";
constexpr const char* MEMORY = "opencl_memory_mngr.cpp";

std::string Check(char level, const std::string& file, const std::string& function, const std::string& expr,
    const std::string& ending = "false, return FAIL.")
{
    return std::string(1, level) + " INFRA " + file + " " + function + "::\"" + expr + "\" \"" + ending + "\"";
}

std::string Said(const std::string& file, const std::string& function, const std::string& text)
{
    return "E TARVO " + file + " " + function + "::\"" + text + "\"";
}

Lines operator+(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Lines Times(unsigned n, const Lines& lines)
{
    Lines all;
    for (unsigned i = 0; i < n; ++i) {
        all = all + lines;
    }
    return all;
}

const std::string CONTEXT_STOPPED = Check('W', CONTEXT, "OpenclContextMngr", "err == CL_SUCCESS", "false, return.");
const std::string BUILD_CHECK = Check('E', KERNEL, "BuildProgram", "ret == CL_SUCCESS");
const std::string KERNEL_CHECK = Check('E', KERNEL, "GetKernel", "ret == CL_SUCCESS");
const std::string NO_B2I_KERNEL = Check('E', "buffer2image_op_executor.cpp", "Init",
    "OpenclKernelMngr::GetInstance().GetKernel(\\\"NCHWBufferToImage\\\", kernel_) == vexa::SUCCESS");
const std::string NO_I2B_KERNEL = Check('E', "image2buffer_op_executor.cpp", "Init",
    "OpenclKernelMngr::GetInstance().GetKernel(\\\"ImageToNCHWBuffer\\\", kernel_) == vexa::SUCCESS");
const std::string NO_RESIZE_KERNEL = Said("resizebilinear_op_executor.cpp", "Init", "GetKernel failed");
const Lines OP_INIT_FAILED = {Check('E', EXECUTOR, "GenerateOp", "op->Init() == vexa::SUCCESS"),
    Check('E', EXECUTOR, "Init", "GenerateOp(options, graph_) == vexa::SUCCESS", "false, return vexa::FAILURE.")};
const std::string GENERATE_FAILED =
    Check('E', EXECUTOR, "Init", "GenerateOp(options, graph_) == vexa::SUCCESS", "false, return vexa::FAILURE.");
const Lines WIRING_FAILED = {Check('E', EXECUTOR, "operator()", "srcIndex < outputs.size()"),
    Check('E', EXECUTOR, "GenerateOp", "UpdateInputs(nodePtr) == vexa::SUCCESS"), GENERATE_FAILED};
// The three ops of the chain, as messages name them (the numbers of the
// inserted nodes left out: they count the graphs compiled in the process).
const std::string B2I_OP = "transdata(Buffer2Image)";
const std::string RESIZE_OP = "rs(ResizeBilinear)";
const std::string I2B_OP = "transdata(Image2Buffer)";
const std::string RUN_FAILED = Check('E', EXECUTOR, "Execute", "op->Run() == vexa::SUCCESS");

// A launch of the op that failed: refused at its enqueue (in `step`,
// RunKernel or EnqueueKernel), or, with `waitError`, waited for without
// completing. The op is named in an info line beside these, which the sweep
// does not see; the table names it all the same.
Lines LaunchFailed(const std::string& /*op*/, const std::string& step = "RunKernel", const std::string& waitError = "")
{
    const std::string first = waitError.empty() ? Check('E', KERNEL, step, "ret == CL_SUCCESS")
                                                : Said(KERNEL, "WaitForEvent", "waiting for the launch failed with " + waitError);
    return {first, Said("op_executor.cpp", "Run", "ret 1"), RUN_FAILED};
}

// A queued launch whose end cannot be read.
std::string EndUnknown(const std::string& op)
{
    return Said("op_executor.cpp", "CheckLaunch", "op " + op + ": how its launch ended is unknown");
}
const std::string PROFILING_CHECK = Check('E', KERNEL, "GetEventProfilingInfo", "ret == CL_SUCCESS");
const std::string IMAGE_CHECK = Check('E', MEMORY, "AllocImage2D", "err == CL_SUCCESS");
const std::string READ_IMAGE_CHECK = Check('E', MEMORY, "ReadImage2D", "err == CL_SUCCESS");
const std::string NO_BUFFER = Said(MEMORY, "AllocCLBuffer", "OpenclCreateBuffer failed");
const std::string WRITE_FAILED = Said(MEMORY, "WriteCLBuffer", "OpenclEnqueueWriteBuffer failed");
// A refused transfer fails the Execute that made it.
const Lines INPUT_NOT_BOUND = {WRITE_FAILED,
    Check('E', EXECUTOR, "operator()", "op->UpdateInput(0, input[srcIndex]) == vexa::SUCCESS")};
const std::string OUTPUT_NOT_BOUND =
    Check('E', EXECUTOR, "operator()", "op->UpdateOutput(0, output[dstIndex]) == vexa::SUCCESS");

std::string BuildLog(const std::string& text)
{
    return Said(KERNEL, "BuildProgram", "build log " + text);
}

std::string ArgFailed(unsigned index, cl_int code)
{
    return Said(KERNEL, "SetKernelArg", "SetKernelArg " + std::to_string(index) + " failed ret = " + std::to_string(code));
}

std::string ReadFailed(cl_int code)
{
    return Said(MEMORY, "ReadCLBuffer", "OpenclEnqueueReadBuffer failed " + std::to_string(code));
}

// ---- the road as the failure handling describes it ----

// Calls of a clean road. Context: one platform and one device query, the two
// image-size queries plus the two of the extension list, context, queue.
// Init: three programs and kernels; Buffer2Image binds 0, 1, 4, 5, 6, its
// buffer (2) and its image (3); ResizeBilinear 0, 1, 4..9, input 2, output 3;
// Image2Buffer 0, 1, 4, 5, 6, its buffer (3) and input 2: 24 bindings; two
// buffers and two images (Image2Buffer has no output image). Each Execute: one
// write, three launches, one output read after the Image2Buffer launch, and
// with profiling or dumps a wait after every launch and two time stamps per
// launch (dumps: one image read each for Buffer2Image and ResizeBilinear);
// without them no wait, and how each launch ended read after the output. The second Execute releases the first
// one's three events; destruction releases 3 kernels, 4 memory objects and 3
// events; exit the queue, the device and the context.
std::map<std::string, unsigned> CleanCalls(Road road)
{
    std::map<std::string, unsigned> calls;
    for (const char* entry : ENTRY_POINTS) {
        calls[entry] = 0;
    }
    // The platforms' count, then the list; the platform's name (size, then
    // text); the devices' count, then the device. The device's image sizes and
    // extensions (size, then text), then its name (size, text) and type for
    // the line that names it.
    calls["clGetPlatformIDs"] = 2;
    calls["clGetPlatformInfo"] = 2;
    calls["clGetDeviceIDs"] = 2;
    calls["clGetDeviceInfo"] = 7;
    calls["clCreateContext"] = 1;
    calls["clCreateCommandQueue"] = 1;
    calls["clReleaseCommandQueue"] = 1;
    calls["clReleaseDevice"] = 1;
    calls["clReleaseContext"] = 1;
    if (road == Road::BUILD_FAILURE) {
        // The first build fails, its log is read (size, then text), Init stops.
        calls["clCreateProgramWithSource"] = 1;
        calls["clBuildProgram"] = 1;
        calls["clGetProgramBuildInfo"] = 2;
        return calls;
    }
    calls["clCreateProgramWithSource"] = 3;
    calls["clBuildProgram"] = 3;
    calls["clCreateKernel"] = 3;
    calls["clSetKernelArg"] = 24;
    calls["clCreateBuffer"] = 2;
    calls["clCreateImage"] = 2;
    calls["clEnqueueWriteBuffer"] = 2;
    calls["clEnqueueNDRangeKernel"] = 6;
    calls["clWaitForEvents"] = road == Road::QUEUED ? 0 : 6;
    calls["clEnqueueReadBuffer"] = 2;
    calls["clGetEventInfo"] = road == Road::QUEUED ? 6 : 0;
    calls["clGetEventProfilingInfo"] = road == Road::PROFILE ? 12 : 0;
    calls["clEnqueueReadImage"] = road == Road::DUMP ? 4 : 0;
    calls["clReleaseEvent"] = 6;
    calls["clReleaseKernel"] = 3;
    calls["clReleaseMemObject"] = 4;
    return calls;
}

constexpr unsigned LAST = 0;

struct Expect {
    const char* entry;
    unsigned call; // 1-based, or LAST
    Road road;
    cl_int code;
    long init;
    long exec1;
    long exec2;
    Lines lines;                // every warning and error, in order
    const char* kept = nullptr; // the kind whose refused release the product does not retry
};

std::vector<Expect> Expectations()
{
    const Road P = Road::PROFILE;
    const Road Q = Road::QUEUED;
    const long S = 0;
    const long F = 1;
    const long X = NOT_RUN;
    const cl_int OOR = CL_OUT_OF_RESOURCES;
    const cl_int OOHM = CL_OUT_OF_HOST_MEMORY;
    // With the context stopped, the first program cannot be created.
    const Lines NO_CONTEXT = Lines{CONTEXT_STOPPED, BUILD_CHECK, NO_B2I_KERNEL} + OP_INIT_FAILED;
    return {
        {"clGetPlatformIDs", 1, P, -1001 /* CL_PLATFORM_NOT_FOUND_KHR */, F, X, X, NO_CONTEXT},
        {"clGetPlatformIDs", LAST, P, CL_OUT_OF_HOST_MEMORY, F, X, X, NO_CONTEXT},
        // A platform whose name cannot be read is named by its index.
        {"clGetPlatformInfo", 1, P, CL_INVALID_VALUE, S, S, S, {}},
        {"clGetPlatformInfo", LAST, P, CL_INVALID_VALUE, S, S, S, {}},
        {"clGetDeviceIDs", 1, P, CL_DEVICE_NOT_FOUND, F, X, X, NO_CONTEXT},
        {"clGetDeviceIDs", LAST, P, CL_OUT_OF_RESOURCES, F, X, X, NO_CONTEXT},
        // Statuses not examined; a failed extension query only means the float fallback.
        {"clGetDeviceInfo", 1, P, CL_INVALID_VALUE, S, S, S, {}},
        {"clGetDeviceInfo", 2, P, CL_INVALID_VALUE, S, S, S, {}},
        {"clGetDeviceInfo", LAST, P, CL_INVALID_VALUE, S, S, S, {}},
        {"clCreateContext", 1, P, CL_DEVICE_NOT_AVAILABLE, F, X, X, NO_CONTEXT},
        // Without a queue every kernel is made, but nothing can be written or launched.
        {"clCreateCommandQueue", 1, P, OOHM, S, F, F, Lines{CONTEXT_STOPPED} + Times(2, INPUT_NOT_BOUND)},
        {"clReleaseCommandQueue", 1, P, OOR, S, S, S, {}, "queue"},
        {"clReleaseDevice", 1, P, OOR, S, S, S, {}, "device"},
        {"clReleaseContext", 1, P, OOR, S, S, S, {}, "context"},
        {"clCreateProgramWithSource", 1, P, OOHM, F, X, X, Lines{BUILD_CHECK, NO_B2I_KERNEL} + OP_INIT_FAILED},
        {"clCreateProgramWithSource", 2, P, OOHM, F, X, X, Lines{BUILD_CHECK, NO_RESIZE_KERNEL} + OP_INIT_FAILED},
        {"clCreateProgramWithSource", LAST, P, OOHM, F, X, X, Lines{BUILD_CHECK, NO_I2B_KERNEL} + OP_INIT_FAILED},
        // An injected failure builds nothing, so the driver's log is empty.
        {"clBuildProgram", 1, P, CL_BUILD_PROGRAM_FAILURE, F, X, X, Lines{BuildLog(""), NO_B2I_KERNEL} + OP_INIT_FAILED},
        {"clBuildProgram", 2, P, CL_BUILD_PROGRAM_FAILURE, F, X, X,
            Lines{BuildLog(""), NO_RESIZE_KERNEL} + OP_INIT_FAILED},
        {"clBuildProgram", LAST, P, CL_BUILD_PROGRAM_FAILURE, F, X, X,
            Lines{BuildLog(""), NO_I2B_KERNEL} + OP_INIT_FAILED},
        {"clGetProgramBuildInfo", 1, Road::BUILD_FAILURE, OOHM, F, X, X,
            Lines{BUILD_CHECK, NO_B2I_KERNEL} + OP_INIT_FAILED},
        {"clGetProgramBuildInfo", 2, Road::BUILD_FAILURE, OOHM, F, X, X,
            Lines{BUILD_CHECK, NO_B2I_KERNEL} + OP_INIT_FAILED},
        {"clCreateKernel", 1, P, OOR, F, X, X, Lines{KERNEL_CHECK, NO_B2I_KERNEL} + OP_INIT_FAILED},
        {"clCreateKernel", 2, P, OOR, F, X, X, Lines{KERNEL_CHECK, NO_RESIZE_KERNEL} + OP_INIT_FAILED},
        {"clCreateKernel", LAST, P, OOR, F, X, X, Lines{KERNEL_CHECK, NO_I2B_KERNEL} + OP_INIT_FAILED},
        // Init's scalar bindings are not examined: the failure shows at each launch.
        {"clSetKernelArg", 1, P, OOR, S, F, F, Lines{ArgFailed(0, OOR)} + Times(2, LaunchFailed(B2I_OP))},
        {"clSetKernelArg", 2, P, OOR, S, F, F, Lines{ArgFailed(1, OOR)} + Times(2, LaunchFailed(B2I_OP))},
        // Buffer2Image's output image: not recorded, so its consumer finds no image to read.
        {"clSetKernelArg", 7, P, OOR, F, X, X, Lines{ArgFailed(3, OOR)} + WIRING_FAILED},
        // Image2Buffer's input image: SetInputs fails unexamined, its launches fail.
        {"clSetKernelArg", LAST, P, OOR, S, F, F, Lines{ArgFailed(2, OOR)} + Times(2, LaunchFailed(I2B_OP))},
        {"clEnqueueNDRangeKernel", 1, P, OOR, S, F, S, LaunchFailed(B2I_OP)},
        {"clEnqueueNDRangeKernel", 2, P, OOR, S, F, S, LaunchFailed(RESIZE_OP)},
        {"clEnqueueNDRangeKernel", LAST, P, OOR, S, S, F, LaunchFailed(I2B_OP)},
        // Left to the queue, a refused launch ends the run after the earlier
        // ones have finished.
        {"clEnqueueNDRangeKernel", 2, Q, OOR, S, F, S, LaunchFailed(RESIZE_OP, "EnqueueKernel")},
        {"clEnqueueNDRangeKernel", LAST, Q, OOR, S, S, F, LaunchFailed(I2B_OP, "EnqueueKernel")},
        // A launch that was not seen to complete fails its run.
        {"clWaitForEvents", 1, P, OOR, S, F, S, LaunchFailed(B2I_OP, "", "CL_OUT_OF_RESOURCES (-5)")},
        {"clWaitForEvents", 2, P, OOR, S, F, S, LaunchFailed(RESIZE_OP, "", "CL_OUT_OF_RESOURCES (-5)")},
        {"clWaitForEvents", LAST, P, OOR, S, S, F, LaunchFailed(I2B_OP, "", "CL_OUT_OF_RESOURCES (-5)")},
        // Each queued run reads how its launches ended, the last one first.
        {"clGetEventInfo", 1, Q, OOR, S, F, S,
            {Said(KERNEL, "GetEventExecutionStatus", "reading the launch's execution status failed with CL_OUT_OF_RESOURCES (-5)"),
                EndUnknown(I2B_OP)}},
        {"clGetEventInfo", 2, Q, OOR, S, F, S,
            {Said(KERNEL, "GetEventExecutionStatus", "reading the launch's execution status failed with CL_OUT_OF_RESOURCES (-5)"),
                EndUnknown(B2I_OP)}},
        {"clGetEventInfo", LAST, Q, OOR, S, S, F,
            {Said(KERNEL, "GetEventExecutionStatus", "reading the launch's execution status failed with CL_OUT_OF_RESOURCES (-5)"),
                EndUnknown(RESIZE_OP)}},
        {"clReleaseKernel", 1, P, OOR, S, S, S, {}, "kernel"},
        {"clReleaseKernel", 2, P, OOR, S, S, S, {}, "kernel"},
        {"clReleaseKernel", LAST, P, OOR, S, S, S, {}, "kernel"},
        {"clGetEventProfilingInfo", 1, P, CL_PROFILING_INFO_NOT_AVAILABLE, S, S, S, {PROFILING_CHECK}},
        {"clGetEventProfilingInfo", 2, P, CL_PROFILING_INFO_NOT_AVAILABLE, S, S, S, {PROFILING_CHECK}},
        {"clGetEventProfilingInfo", LAST, P, CL_PROFILING_INFO_NOT_AVAILABLE, S, S, S, {PROFILING_CHECK}},
        {"clReleaseEvent", 1, P, OOR, S, S, S, {}, "event"},
        {"clReleaseEvent", 2, P, OOR, S, S, S, {}, "event"},
        {"clReleaseEvent", LAST, P, OOR, S, S, S, {}, "event"},
        {"clCreateImage", 1, P, CL_MEM_OBJECT_ALLOCATION_FAILURE, F, X, X, {IMAGE_CHECK, GENERATE_FAILED}},
        {"clCreateImage", 2, P, CL_MEM_OBJECT_ALLOCATION_FAILURE, F, X, X, {IMAGE_CHECK, GENERATE_FAILED}},
        // A failed dump read is not examined.
        {"clEnqueueReadImage", 1, Road::DUMP, OOR, S, S, S, {READ_IMAGE_CHECK}},
        {"clEnqueueReadImage", 2, Road::DUMP, OOR, S, S, S, {READ_IMAGE_CHECK}},
        {"clEnqueueReadImage", LAST, Road::DUMP, OOR, S, S, S, {READ_IMAGE_CHECK}},
        {"clReleaseMemObject", 1, P, OOR, S, S, S, {}, "mem"},
        {"clReleaseMemObject", 2, P, OOR, S, S, S, {}, "mem"},
        {"clReleaseMemObject", LAST, P, OOR, S, S, S, {}, "mem"},
        // Init does not examine the allocation; the transfer to or from the
        // missing buffer fails, and with it the run. A null buffer bound in
        // its place would let the launches run.
        {"clCreateBuffer", 1, P, CL_MEM_OBJECT_ALLOCATION_FAILURE, S, F, F,
            Lines{NO_BUFFER} + Times(2, INPUT_NOT_BOUND)},
        {"clCreateBuffer", LAST, P, CL_MEM_OBJECT_ALLOCATION_FAILURE, S, F, F,
            Lines{NO_BUFFER} + Times(2, LaunchFailed(I2B_OP))},
        // A refused copy fails its run.
        {"clEnqueueReadBuffer", 1, P, OOR, S, F, S, {ReadFailed(OOR), OUTPUT_NOT_BOUND}},
        {"clEnqueueReadBuffer", LAST, P, OOR, S, S, F, {ReadFailed(OOR), OUTPUT_NOT_BOUND}},
        {"clEnqueueReadBuffer", 1, Q, OOR, S, F, S, {ReadFailed(OOR), OUTPUT_NOT_BOUND}},
        {"clEnqueueWriteBuffer", 1, P, OOR, S, F, S, INPUT_NOT_BOUND},
        {"clEnqueueWriteBuffer", LAST, P, OOR, S, S, F, INPUT_NOT_BOUND},
    };
}

// What every clean road must show.
struct CleanExpect {
    Road road;
    long init;
    long exec1;
    long exec2;
    Lines lines;
};

std::vector<CleanExpect> CleanExpectations()
{
    return {
        {Road::PROFILE, 0, 0, 0, {}},
        {Road::DUMP, 0, 0, 0, {}},
        {Road::BUILD_FAILURE, 1, NOT_RUN, NOT_RUN, Lines{BuildLog(BUILD_LOG), NO_B2I_KERNEL} + OP_INIT_FAILED},
        {Road::QUEUED, 0, 0, 0, {}},
    };
}

// Dumps go to a directory that need not exist; the file writer's complaint is
// no part of the driver's faults.
Lines Compared(Road road, const Lines& lines)
{
    static const std::regex insertedNode("transdata_[0-9]+");
    Lines kept;
    for (const std::string& line : lines) {
        if (road != Road::DUMP || line.find(" common_util.cpp WriteToFile::") == std::string::npos) {
            kept.push_back(std::regex_replace(line, insertedNode, "transdata"));
        }
    }
    return kept;
}

unsigned ValueOf(const std::map<std::string, unsigned>& map, const std::string& key)
{
    auto it = map.find(key);
    return it == map.end() ? 0U : it->second;
}

std::string StatusText(long status)
{
    return status == NOT_RUN ? "-" : std::to_string(status);
}

std::string FirstDifference(const Lines& got, const Lines& want)
{
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const std::string g = i < got.size() ? got[i] : "<none>";
        const std::string w = i < want.size() ? want[i] : "<none>";
        if (g != w) {
            return "line " + std::to_string(i) + ": got " + g + "\n    want " + w;
        }
    }
    return "";
}

std::string Describe(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += "\n    " + line;
    }
    return text.empty() ? "\n    <none>" : text;
}

// The process ended by itself with 0: no crash, no sanitizer report, the record complete.
std::string EndProblems(const Outcome& o)
{
    std::string problems;
    if (!WIFEXITED(o.waitStatus)) {
        problems += " killed by signal " + std::to_string(WIFSIGNALED(o.waitStatus) ? WTERMSIG(o.waitStatus) : -1);
    } else if (WEXITSTATUS(o.waitStatus) != 0) {
        problems += " exit status " + std::to_string(WEXITSTATUS(o.waitStatus));
    }
    if (!o.complete) {
        problems += " exit record missing";
    }
    if (o.badReleases != 0) {
        problems += " " + std::to_string(o.badReleases) + " bad releases";
    }
    if (o.programsReleased != 0) {
        problems += " built programs released";
    }
    auto unbuilt = o.exitLive.find("unbuilt_program");
    if (unbuilt == o.exitLive.end() || unbuilt->second != 0) {
        problems += " a failed build's program left";
    }
    return problems;
}

// Leftover objects: none, except one of the kind whose release was refused.
std::string LeftoverProblems(const Outcome& o, const char* kept)
{
    std::string problems;
    for (const char* kind : KINDS) {
        const unsigned want = kept != nullptr && std::strcmp(kept, kind) == 0 ? 1U : 0U;
        auto atExit = o.exitLive.find(kind);
        if (atExit == o.exitLive.end() || atExit->second != want) {
            problems += std::string(" ") + kind + " live at exit " +
                (atExit == o.exitLive.end() ? "?" : std::to_string(atExit->second)) + " want " + std::to_string(want);
        }
    }
    for (const char* kind : EXECUTOR_KINDS) {
        const unsigned want = kept != nullptr && std::strcmp(kept, kind) == 0 ? 1U : 0U;
        auto afterDestroy = o.destroyLive.find(kind);
        if (afterDestroy == o.destroyLive.end() || afterDestroy->second != want) {
            problems += std::string(" ") + kind + " live after the executor " +
                (afterDestroy == o.destroyLive.end() ? "?" : std::to_string(afterDestroy->second)) + " want " +
                std::to_string(want);
        }
    }
    return problems;
}

std::string Leftovers(const Outcome& o)
{
    std::string text;
    for (const auto& kind : o.exitLive) {
        if (kind.second != 0) {
            text += (text.empty() ? "" : ",") + kind.first + "=" + std::to_string(kind.second);
        }
    }
    return text.empty() ? "none" : text;
}

std::string Shorten(const std::string& line)
{
    return line.size() <= 78 ? line : line.substr(0, 75) + "...";
}

TEST(DriverFaultSweep, EveryEntryPointFailingAtItsFirstSecondAndLastCall)
{
    // The dump road writes into the default dump directory.
    ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
    const std::shared_ptr<zu::CompiledTarget> target = CompileOnce();
    ASSERT_NE(target, nullptr) << "the compile road failed";

    std::map<Road, std::map<std::string, unsigned>> cleanCalls;
    for (const CleanExpect& c : CleanExpectations()) {
        SCOPED_TRACE(std::string("clean road ") + RoadName(c.road));
        const Outcome o = RunCase(c.road, Fault{}, target);
        EXPECT_EQ(EndProblems(o), "") << o.output;
        EXPECT_EQ(LeftoverProblems(o, nullptr), "");
        EXPECT_EQ(StatusText(o.init) + " " + StatusText(o.exec1) + " " + StatusText(o.exec2),
            StatusText(c.init) + " " + StatusText(c.exec1) + " " + StatusText(c.exec2));
        const Lines got = Compared(c.road, o.lines);
        EXPECT_EQ(got, c.lines) << FirstDifference(got, c.lines) << "\n  all lines:" << Describe(o.lines);
        const std::map<std::string, unsigned> model = CleanCalls(c.road);
        for (const char* entry : ENTRY_POINTS) {
            EXPECT_EQ(ValueOf(o.calls, entry), model.at(entry)) << entry << " calls in a clean road";
        }
        cleanCalls[c.road] = o.calls;
    }
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the clean roads decide the call numbers";

    // Every entry point needs its first call, its second and its last, each once.
    std::map<std::string, std::set<unsigned>> covered;
    std::set<std::string> rows;
    std::printf("\n%-26s %4s %-8s %6s | %-4s %-5s %-5s | %-8s | %-6s | %s\n", "entry point", "call", "road", "code",
        "Init", "Exec1", "Exec2", "kept", "result", "first warning or error");
    for (const Expect& e : Expectations()) {
        const unsigned count = cleanCalls[e.road][e.entry];
        const unsigned nth = e.call == LAST ? count : e.call;
        const std::string name = std::string(e.entry) + " call " + std::to_string(nth) + " (" + RoadName(e.road) + ")";
        SCOPED_TRACE(name);
        ASSERT_TRUE(nth >= 1 && nth <= count) << "a clean road makes " << count << " calls";
        ASSERT_TRUE(rows.insert(name).second) << "two rows for one call";
        covered[e.entry].insert(nth);

        const Outcome o = RunCase(e.road, Fault{e.entry, nth, e.code}, target);
        std::string problems = EndProblems(o) + LeftoverProblems(o, e.kept);
        if (ValueOf(o.calls, e.entry) < nth) {
            problems += " the fault never fired";
        }
        if (o.init != e.init || o.exec1 != e.exec1 || o.exec2 != e.exec2) {
            problems += " statuses " + StatusText(o.init) + " " + StatusText(o.exec1) + " " + StatusText(o.exec2) +
                " want " + StatusText(e.init) + " " + StatusText(e.exec1) + " " + StatusText(e.exec2);
        }
        const Lines got = Compared(e.road, o.lines);
        if (got != e.lines) {
            problems += " log differs, first at " + FirstDifference(got, e.lines);
        }
        std::printf("%-26s %4u %-8s %6d | %-4s %-5s %-5s | %-8s | %-6s | %s\n", e.entry, nth, RoadName(e.road),
            static_cast<int>(e.code), StatusText(o.init).c_str(), StatusText(o.exec1).c_str(),
            StatusText(o.exec2).c_str(), Leftovers(o).c_str(), problems.empty() ? "ok" : "FAIL",
            got.empty() ? "-" : Shorten(got.front().substr(2)).c_str());
        EXPECT_EQ(problems, "") << "\n  all lines:" << Describe(o.lines) << "\n  child output:\n" << o.output;
    }
    std::fflush(stdout);

    for (const char* entry : ENTRY_POINTS) {
        unsigned count = 0;
        for (const auto& road : cleanCalls) {
            count = std::max(count, ValueOf(road.second, entry));
        }
        const std::set<unsigned>& calls = covered[entry];
        EXPECT_TRUE(count > 0 && calls.count(1) == 1 && (count < 2 || calls.count(2) == 1) && calls.count(count) == 1)
            << entry << ": " << count << " calls in its road, " << calls.size() << " of them swept";
    }
}


// The road each entry point is swept on, and a typical status of its own.
struct Sweep {
    const char* entry;
    Road road;
    cl_int code;
};

std::vector<Sweep> EverySweep()
{
    std::vector<Sweep> sweeps;
    for (const char* entry : ENTRY_POINTS) {
        Road road = Road::PROFILE;
        if (std::strcmp(entry, "clEnqueueReadImage") == 0) {
            road = Road::DUMP;
        } else if (std::strcmp(entry, "clGetProgramBuildInfo") == 0) {
            road = Road::BUILD_FAILURE;
        } else if (std::strcmp(entry, "clGetEventInfo") == 0) {
            road = Road::QUEUED;
        }
        sweeps.push_back({entry, road, std::strcmp(entry, "clBuildProgram") == 0 ? CL_BUILD_PROGRAM_FAILURE
                                                                                  : CL_OUT_OF_RESOURCES});
    }
    return sweeps;
}

// Every call of every entry point, not only those of the table: no crash or
// leak, no double release, and each failed status carries its final message.
TEST(DriverFaultSweep, EveryCallOfEveryEntryPointFailsCleanly)
{
    // The dump road writes into the default dump directory.
    ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
    const std::shared_ptr<zu::CompiledTarget> target = CompileOnce();
    ASSERT_NE(target, nullptr) << "the compile road failed";
    std::map<Road, std::map<std::string, unsigned>> cleanCalls;
    for (Road road : {Road::PROFILE, Road::DUMP, Road::BUILD_FAILURE, Road::QUEUED}) {
        cleanCalls[road] = CleanCalls(road);
    }
    // The last message of a failed Execute: a launch or a host transfer failed.
    const Lines execFailed = {RUN_FAILED, INPUT_NOT_BOUND.back(), OUTPUT_NOT_BOUND, EndUnknown(B2I_OP),
        EndUnknown(RESIZE_OP), EndUnknown(I2B_OP)};
    std::printf("\n%-26s %-8s %5s | %9s %9s %9s\n", "entry point", "road", "calls", "Init fail", "Exec fail",
        "all pass");
    for (const Sweep& sweep : EverySweep()) {
        const unsigned count = cleanCalls[sweep.road][sweep.entry];
        const bool isRelease = std::strncmp(sweep.entry, "clRelease", 9) == 0;
        unsigned initFailed = 0;
        unsigned execFailedRuns = 0;
        unsigned passed = 0;
        for (unsigned nth = 1; nth <= count; ++nth) {
            SCOPED_TRACE(std::string(sweep.entry) + " call " + std::to_string(nth) + " (" + RoadName(sweep.road) + ")");
            const Outcome o = RunCase(sweep.road, Fault{sweep.entry, nth, sweep.code}, target);
            std::string problems = EndProblems(o);
            // A refused release leaves its one object; nothing else may stay.
            unsigned left = 0;
            for (const auto& kind : o.exitLive) {
                left += kind.second;
            }
            if (left != (isRelease ? 1U : 0U)) {
                problems += " " + Leftovers(o) + " left at exit";
            }
            const Lines got = Compared(sweep.road, o.lines);
            const bool generateLogged = std::find(got.begin(), got.end(), GENERATE_FAILED) != got.end();
            const long runsFailed = std::count_if(got.begin(), got.end(), [&execFailed](const std::string& line) {
                return std::find(execFailed.begin(), execFailed.end(), line) != execFailed.end();
            });
            if ((o.init == 1) != generateLogged || (o.init != 0 && o.init != 1)) {
                problems += " Init " + StatusText(o.init) + " against its log";
            }
            if (o.init == 0 && ((o.exec1 != 0 && o.exec1 != 1) || (o.exec2 != 0 && o.exec2 != 1) ||
                                   runsFailed != o.exec1 + o.exec2)) {
                problems += " Execute " + StatusText(o.exec1) + " " + StatusText(o.exec2) + " against its log";
            }
            if (o.init != 0 && (o.exec1 != NOT_RUN || o.exec2 != NOT_RUN)) {
                problems += " ran after a failed Init";
            }
            EXPECT_EQ(problems, "") << "\n  all lines:" << Describe(o.lines) << "\n  child output:\n" << o.output;
            initFailed += o.init == 1 ? 1U : 0U;
            execFailedRuns += o.init == 0 && (o.exec1 == 1 || o.exec2 == 1) ? 1U : 0U;
            passed += o.init == 0 && o.exec1 == 0 && o.exec2 == 0 ? 1U : 0U;
        }
        std::printf("%-26s %-8s %5u | %9u %9u %9u\n", sweep.entry, RoadName(sweep.road), count, initFailed,
            execFailedRuns, passed);
    }
    std::fflush(stdout);
}

} // namespace
