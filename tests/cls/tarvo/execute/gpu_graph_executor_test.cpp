// The graph executor on the fake OpenCL driver: what Init makes and wires,
// what Execute binds and runs, the diagnostics the options switch on, and that
// every driver object goes with the executor. The fake computes nothing, so
// data is followed through the bytes the driver holds, and the order of the
// runs through their profiling records.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "cls/tarvo/execute/gpu_graph_executor.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"
#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "fake_cl_control.h"
#include "hilog_sink.h"
#include "infra/log/ai_log.h"
#include "tests/cls/tarvo/client_dump_area.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/opencl/fake_driver_test_util.h"
#include "tests/cls/tarvo/util/util_test_support.h"
#include "trace_engine.h"
#include "zu/graph.h"
#include "zu/services.h"

namespace {

using cltest::DeviceBytes;
using cltest::ProbeHandle;
using cltest::RandomBytes;
using cltest::SameBytes;
using tarvo_test::GraphBuilder;
using tarvo_test::Names;
using util_test::TraceCapture;
using Bytes = std::vector<uint8_t>;
using Dims = std::vector<int64_t>;
using LogLines = std::vector<std::string>;
using Extra = std::map<std::string, std::string>;

// The context, the command queue and both managers are made on first use. Making them here keeps
// their driver objects out of the handle ranges and live counts that single tests measure.
class GraphExecutorEnvironment : public cltest::FakeDriverEnvironment {
protected:
    void MakeContext() override
    {
        // The lines of Enter() and End() are logged at debug level, so the log comparisons need
        // that level switched on for this tag before a test captures anything.
        AI_Log_SetLevel("TARVO", AI_LOG_DEBUG);
        // First use builds the driver, context and queue, and both managers.
        (void)tarvo::OpenclContextMngr::GetInstance().GetContext();
        (void)tarvo::OpenclKernelMngr::GetInstance();
        (void)tarvo::OpenclMemoryMngr::GetInstance();
    }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// to make the registration happen during static initialisation, before the tests are run.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GraphExecutorEnvironment);

// ---- expected log lines, as tarvo_test::Lines writes them ----

constexpr const char* EXECUTOR_FILE = "gpu_graph_executor.cpp";
// Init's and Execute's messages carry those names, whatever helpers they use;
// the edge visitors are lambdas.
constexpr const char* INIT = "Init";
constexpr const char* EXECUTE = "Execute";
// Inside a lambda __func__ reads "operator()", so a message logged in a visitor carries this text
// instead of the name of the surrounding method.
constexpr const char* VISITOR = "operator()";
// Passed to Check as the ending for checks that return vexa::FAILURE. The checks that return FAIL
// use its default ending, or "null, return FAIL." when a pointer was tested.
constexpr const char* RETURN_FAILURE = "false, return vexa::FAILURE.";

std::string Check(char level, const std::string& file, const std::string& function, const std::string& expr,
    const std::string& ending = "false, return FAIL.")
{
    return std::string(1, level) + " INFRA " + file + " " + function + "::\"" + expr + "\" \"" + ending + "\"";
}

// Builds the line of a plain message. It differs from Check in the tag, TARVO instead of INFRA,
// and in having one quoted part instead of two.
std::string Said(char level, const std::string& file, const std::string& function, const std::string& text)
{
    return std::string(1, level) + " TARVO " + file + " " + function + "::\"" + text + "\"";
}

// First line of each Execute call, also of one that is then refused. A list that expects a refusal
// therefore starts with this line too.
std::string Enter()
{
    return Said('D', EXECUTOR_FILE, EXECUTE, "Enter GPUGraphExecutor!");
}

// Written by a run that succeeded. The lists for failed or cancelled runs leave it out, so its
// presence there would fail the comparison.
std::string End()
{
    return Said('D', EXECUTOR_FILE, EXECUTE, "execute end");
}

// Expected when Init never ran or when the last Init failed. An executor that was initialised and
// then finalized answers with Finalized() instead.
std::string NotInitialised()
{
    return Said('E', EXECUTOR_FILE, EXECUTE, "graph executor not initialised, nothing run");
}

std::string Finalized()
{
    return Said('E', EXECUTOR_FILE, EXECUTE, "graph executor finalized, nothing run");
}

// The outermost line of an Init that fails while making or wiring op executors. The reason is
// logged first and this line last, as in the list {unwired, WiringFailed(), GenerateFailed()}.
std::string GenerateFailed()
{
    return Check('E', EXECUTOR_FILE, INIT, "GenerateOp(options, graph_) == vexa::SUCCESS", RETURN_FAILURE);
}

// The middle line of a wiring failure: a visitor has already logged which condition did not hold,
// and GenerateFailed() follows.
std::string WiringFailed()
{
    return Check('E', EXECUTOR_FILE, "GenerateOp", "UpdateInputs(nodePtr) == vexa::SUCCESS");
}

std::string ProfilerLine(int on)
{
    return Said('I', EXECUTOR_FILE, INIT, "profiler_:" + std::to_string(on));
}

// The number is the state of the dump switch alone. It stays 1 even when the client dump directory
// could not be made.
std::string InitDoneLine(int dump)
{
    return Said('I', EXECUTOR_FILE, INIT, "GraphExecutor init success. dumpSwitch_:" + std::to_string(dump));
}

// The executor's own lines compared without the name of the function that
// logged them: one test below holds those names, the others hold the rest.
LogLines WithoutExecutorFunctions(const LogLines& lines)
{
    // Group 1 keeps level, tag and file name, and the function name up to "::" is dropped: E TARVO
    // gpu_graph_executor.cpp Init::"x" becomes E TARVO gpu_graph_executor.cpp ::"x". Lines of
    // other source files do not match and keep their function names, so those are still compared.
    static const std::regex EXECUTOR_LINE(R"(^(\S+ \S+ gpu_graph_executor\.cpp )\S+::)");
    LogLines plain;
    for (const std::string& line : lines) {
        plain.push_back(std::regex_replace(line, EXECUTOR_LINE, "$1::"));
    }
    return plain;
}

::testing::AssertionResult SameLog(const LogLines& got, const LogLines& want)
{
    // Number and order of the lines count, as whole vectors are compared. The failure text prints
    // the lines as they were logged, function names included.
    if (WithoutExecutorFunctions(got) == WithoutExecutorFunctions(want)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "log\n  " << ::testing::PrintToString(got) << "\nwant\n  "
                                         << ::testing::PrintToString(want);
}

// Profiler line first, closing line second. Tests that expect a warning place it between the two,
// as the model_id cases do with begin() + 1.
LogLines InitSucceeded(int profiler, int dump)
{
    return {ProfilerLine(profiler), InitDoneLine(dump)};
}

// ---- graphs ----

const Dims IN = {1, 5, 4, 6};  // image 12 x 4
// The sizes derived from IN and OUT all differ: 240 and 210 bytes as tensors of two-byte elements,
// 384 and 336 bytes as images. A check of an object's size therefore also tells which of the four
// it is.
const Dims OUT = {1, 5, 7, 3}; // image 6 x 7

// [width, height] of the image holding an NCHW tensor: four channels a texel.
Dims ImageOf(const Dims& nchw)
{
    // Adding 3 before dividing rounds the channel count up to whole texels. For IN, 5 channels
    // need (5 + 3) / 4 = 2 texels, so the width is 2 * 6 = 12 and the height 1 * 4 = 4. The list
    // must have four dimensions.
    return {(nchw[1] + 3) / 4 * nchw[3], nchw[0] * nchw[2]};
}

size_t ImageBytes(const Dims& nchw)
{
    const Dims image = ImageOf(nchw);
    // A texel holds four channels of two bytes, hence the 8. IN gives 12 * 4 * 8 = 384 bytes, more
    // than its 240 tensor bytes, because five channels occupy two texels with room for eight.
    return static_cast<size_t>(image[0] * image[1]) * 8U;
}

// Bytes of a tensor with two-byte elements. The product starts at the element size: IN gives 2 * 1
// * 5 * 4 * 6 = 240 and OUT gives 2 * 1 * 5 * 7 * 3 = 210, the numbers that appear in the size
// messages below.
size_t HalfBytes(const Dims& dims)
{
    size_t bytes = 2;
    for (int64_t d : dims) {
        bytes *= static_cast<size_t>(d);
    }
    return bytes;
}

// Nodes as the optimiser leaves them, image shapes included.
GraphBuilder& AddData(GraphBuilder& b, const std::string& name, const Dims& dims = IN)
{
    // The returned builder still stands at this node, so a caller can add a further output, as
    // TwoChains does for the second host input.
    return b.Node(name, "Data").Out(dims);
}

// The conversion changes the storage and not the shape, so input and output have the same
// dimensions. The node reads a buffer, so it carries an image shape for its output only.
GraphBuilder& AddToImage(GraphBuilder& b, const std::string& name, const Dims& dims = IN)
{
    return b.Node(name, "Buffer2Image").In(dims).Out(dims).AttrList("OutImageShape", ImageOf(dims));
}

// Leaves out one of the resize's two shape attributes to make Init fail at a chosen step. Without
// the input shape the wiring of the edges fails; without the output shape the op executor's own
// Init fails.
enum class Shapes { BOTH, NO_IN_IMAGE, NO_OUT_IMAGE };

GraphBuilder& AddResize(GraphBuilder& b, const std::string& name, const Dims& in = IN, const Dims& out = OUT,
    Shapes shapes = Shapes::BOTH)
{
    // The attributes below go to the node named last, so this call has to come before them.
    b.Node(name, "ResizeBilinear").In(in).Out(out);
    if (shapes != Shapes::NO_IN_IMAGE) {
        b.AttrList("InImageShape", ImageOf(in));
    }
    if (shapes != Shapes::NO_OUT_IMAGE) {
        b.AttrList("OutImageShape", ImageOf(out));
    }
    return b;
}

// Mirror of AddToImage: the node reads an image and writes a buffer, so it has an input image
// shape and none for an output.
GraphBuilder& AddToBuffer(GraphBuilder& b, const std::string& name, const Dims& dims = OUT)
{
    return b.Node(name, "Image2Buffer").In(dims).Out(dims).AttrList("InImageShape", ImageOf(dims));
}

// The position in `inputs` is the NetOutput input index, and that index chooses the host output
// buffer. With {OUT, OUT2}, host output 1 receives the OUT2 tensor.
GraphBuilder& AddOutput(GraphBuilder& b, const std::string& name, const std::vector<Dims>& inputs = {OUT})
{
    b.Node(name, "NetOutput");
    for (const Dims& dims : inputs) {
        b.In(dims).Out(dims);
    }
    return b;
}

// d -> b -> r -> i -> o, already optimised.
GraphBuilder HandChain(Shapes resizeShapes = Shapes::BOTH)
{
    // The node names occur in expected messages, for example "node b" and "node i", so renaming a
    // node here breaks those lists. With NO_OUT_IMAGE the failure comes at r, when b already has
    // its executor; tests use this to get an Init that fails half way.
    GraphBuilder b("hand_chain");
    AddData(b, "d");
    AddToImage(b, "b");
    AddResize(b, "r", IN, OUT, resizeShapes);
    AddToBuffer(b, "i");
    AddOutput(b, "o");
    b.Edge("d", "b").Edge("b", "r").Edge("r", "i").Edge("i", "o");
    return b;
}

// A resize fed by a NetOutput node, which has no executor.
GraphBuilder FedByNetOutput()
{
    // When r is wired, its producer o is looked up among the op executors and is not found, which
    // gives the check on opMap_.end().
    GraphBuilder b("fed_by_net_output");
    AddData(b, "d");
    AddOutput(b, "o", {IN});
    AddResize(b, "r").Edge("d", "o").Edge("o", "r");
    return b;
}

// This tensor takes 2 * 16 = 32 bytes and OUT2 takes 2 * 4 = 8. They differ from the 240 and 210
// bytes of the first chain, which is how ArgOfSize tells two kernels of the same name apart.
const Dims IN2 = {1, 1, 4, 4};
const Dims OUT2 = {1, 1, 2, 2};

// Two chains from outputs 0 and 1 of one Data node into inputs 0 and 1 of one NetOutput.
GraphBuilder TwoChains()
{
    GraphBuilder b("two_chains");
    // The first output, of shape IN, comes from AddData; the second one, of shape IN2, is added to
    // the same node.
    AddData(b, "d").Out(IN2);
    AddToImage(b, "b1");
    AddResize(b, "r1");
    AddToBuffer(b, "i1");
    AddToImage(b, "b2", IN2);
    AddResize(b, "r2", IN2, OUT2);
    AddToBuffer(b, "i2", OUT2);
    AddOutput(b, "o", {OUT, OUT2});
    // The output index on d selects the host input and the input index on o selects the host
    // output. Exchanging an index here would send a chain the buffer of the other one.
    b.Edge("d", 0, "b1", 0).Edge("b1", "r1").Edge("r1", "i1").Edge("i1", 0, "o", 0);
    b.Edge("d", 1, "b2", 0).Edge("b2", "r2").Edge("r2", "i2").Edge("i2", 0, "o", 1);
    return b;
}

// Wraps the graph without running the optimiser, so malformed graphs reach the executor exactly as
// they were built. If the graph cannot be built the result is null, which Init reports as a
// missing target.
std::shared_ptr<zu::CompiledTarget> TargetOf(const GraphBuilder& b)
{
    std::shared_ptr<zu::ComputeGraph> graph = b.Build();
    if (graph == nullptr) {
        return nullptr;
    }
    return tarvo::MakeCompiledTarget(graph);
}

// Data -> ResizeBilinear -> NetOutput through the real optimiser and compiler.
struct CompiledChain {
    // Stays null when building or optimising failed; StartChain checks it before it starts an
    // executor.
    std::shared_ptr<zu::CompiledTarget> target;
    std::string toImage; // node names; the two conversions are named by the optimiser
    std::string resize;
    std::string toBuffer;
};

// Starts from a graph without conversions and lets the optimiser insert them, in contrast to
// HandChain, whose nodes are written out by hand. On a failure the chain comes back without a
// target.
CompiledChain CompileChain()
{
    CompiledChain chain;
    std::shared_ptr<zu::ComputeGraph> graph = tarvo_test::ChainGraph(IN, OUT).Build();
    if (graph == nullptr) {
        return chain;
    }
    tarvo::GPUGraphOptimizer optimizer;
    if (optimizer.Optimize(zu::GraphOptimizerOptions{}, graph) != vexa::SUCCESS) {
        ADD_FAILURE() << "the optimiser refused the chain";
        return chain;
    }
    // The conversions are found by type because their names are not known beforehand. This relies
    // on the chain having one node of each type; with two, the later name would replace the
    // earlier one.
    for (const auto& node : graph->GetDirectNodes()) {
        const std::string& type = node->ROLE(NodeSpec).Type();
        const std::string& name = node->ROLE(NodeSpec).Name();
        if (type == "Buffer2Image") {
            chain.toImage = name;
        } else if (type == "ResizeBilinear") {
            chain.resize = name;
        } else if (type == "Image2Buffer") {
            chain.toBuffer = name;
        }
    }
    chain.target = tarvo::MakeCompiledTarget(graph);
    return chain;
}

// The factory is a temporary, so the executor does not depend on it afterwards. The caller gets
// the sole handle, and resetting that handle destroys the executor.
std::shared_ptr<zu::GraphExecutor> NewExecutor()
{
    return tarvo::GPUGraphExecutorFactory().CreateGraphExecutor();
}

// Mode 1 switches profiling records on and mode 2 dumps; 0 and 3 switch on neither. The extra
// options used here are "model_name", "model_id" and "client".
zu::ExecutionOptions Options(int32_t mode, Extra extra = {})
{
    zu::ExecutionOptions options;
    options.diagnosticMode = mode;
    options.extraOptions = std::move(extra);
    return options;
}

// ---- driver objects ----


struct MadeObjects {
    // These are bare handles and no reference is taken, so they may be used only as long as the
    // graph executor that owns the objects is alive.
    std::vector<cl_kernel> kernels; // in order of creation
    std::vector<cl_mem> mems;
};

// Finds the objects an action creates by taking one handle before and one after it and asking the
// driver about each value between. With probes 100 and 108 the values 101 to 107 are examined.
// This depends on handles being given out in rising order and on nothing else creating objects
// meanwhile.
MadeObjects ObjectsMadeBy(const std::function<void()>& action)
{
    const uintptr_t first = ProbeHandle();
    action();
    const uintptr_t last = ProbeHandle();
    MadeObjects made;
    for (uintptr_t h = first + 1; h < last; ++h) {
        // A value is first tried as a kernel, then as a memory object. One that is neither, such
        // as an event, is passed over.
        if (FakeClKernelName(reinterpret_cast<cl_kernel>(h)) != nullptr) {
            made.kernels.push_back(reinterpret_cast<cl_kernel>(h));
        } else if (FakeClMemSize(reinterpret_cast<cl_mem>(h)) != 0) {
            made.mems.push_back(reinterpret_cast<cl_mem>(h));
        }
    }
    return made;
}

// Keeps the order of creation and any duplicates, so comparing the result checks both how many
// kernels were made and in which order.
Names KernelNames(const MadeObjects& made)
{
    Names names;
    for (cl_kernel k : made.kernels) {
        names.push_back(FakeClKernelName(k));
    }
    return names;
}

std::vector<cl_kernel> KernelsNamed(const MadeObjects& made, const std::string& name)
{
    std::vector<cl_kernel> kernels;
    for (cl_kernel k : made.kernels) {
        if (name == FakeClKernelName(k)) {
            kernels.push_back(k);
        }
    }
    return kernels;
}

// The driver reports the size of the stored argument; anything but the size of a handle means the
// argument was not set to a memory object. That is recorded as a failure, yet the test goes on
// with whatever `mem` holds, null if nothing was written.
cl_mem ArgMem(cl_kernel kernel, cl_uint index)
{
    cl_mem mem = nullptr;
    EXPECT_EQ(FakeClKernelArg(kernel, index, &mem, sizeof(mem)), sizeof(cl_mem)) << "argument " << index;
    return mem;
}

// The memory object at `index` of the `name` kernel whose object there has `bytes` bytes.
cl_mem ArgOfSize(const MadeObjects& made, const std::string& name, cl_uint index, size_t bytes)
{
    // The first match is returned, so kernels of the same name must have objects of different
    // sizes at this index. In the two-chain graph those are 240 and 32 bytes at index 2 of the
    // input conversions, and 210 and 8 bytes at index 3 of the output conversions.
    for (cl_kernel k : KernelsNamed(made, name)) {
        cl_mem mem = ArgMem(k, index);
        if (FakeClMemSize(mem) == bytes) {
            return mem;
        }
    }
    ADD_FAILURE() << "no " << name << " kernel with a " << bytes << "-byte object at argument " << index;
    return nullptr;
}

// The compiled chain, initialised, with the objects its op executors were given.
struct RunningChain {
    // The target is kept along with the executor, so a test can offer the very same target to a
    // second Init.
    CompiledChain chain;
    std::shared_ptr<zu::GraphExecutor> executor;
    // Raw handles like those below it; the executor above owns the objects, and they end with it.
    MadeObjects made;
    LogLines initLines;
    cl_kernel toImage = nullptr;
    cl_kernel resize = nullptr;
    cl_kernel toBuffer = nullptr;
    cl_mem inBuffer = nullptr; // Buffer2Image's device buffer
    cl_mem inImage = nullptr;  // Buffer2Image's output image
    cl_mem outImage = nullptr; // ResizeBilinear's output image
    cl_mem outBuffer = nullptr; // Image2Buffer's device buffer
};

// Captures the log of Init only: callers capture after it.
::testing::AssertionResult StartChain(const zu::ExecutionOptions& options, RunningChain& run)
{
    // Compiling and creating the executor happen before the capture opens, so their log lines do
    // not get into initLines.
    run.chain = CompileChain();
    run.executor = NewExecutor();
    if (run.chain.target == nullptr || run.executor == nullptr) {
        return ::testing::AssertionFailure() << "no compiled chain or no executor";
    }
    uint32_t status = vexa::FAILURE;
    {
        platform::HiLogCapture capture;
        // Init runs inside the handle probe, so `made` holds exactly what this Init created and
        // not the objects of chains started earlier.
        run.made = ObjectsMadeBy([&] { status = run.executor->Init(options, run.chain.target, nullptr); });
        run.initLines = tarvo_test::Lines(capture);
    }
    if (status != vexa::SUCCESS) {
        return ::testing::AssertionFailure() << "Init returned " << status << ", log "
                                             << ::testing::PrintToString(run.initLines);
    }
    // Returns null when there is no kernel of that name and also when there are several, so a
    // duplicate executor makes StartChain fail instead of being picked at random.
    const auto one = [&run](const char* name) {
        std::vector<cl_kernel> kernels = KernelsNamed(run.made, name);
        return kernels.size() == 1 ? kernels[0] : nullptr;
    };
    run.toImage = one("NCHWBufferToImage");
    run.resize = one("Bilinear");
    run.toBuffer = one("ImageToNCHWBuffer");
    if (run.toImage == nullptr || run.resize == nullptr || run.toBuffer == nullptr) {
        return ::testing::AssertionFailure() << "kernels made by Init: "
                                             << ::testing::PrintToString(KernelNames(run.made));
    }
    // In the three kernels argument 2 is the source and argument 3 the destination. Following them
    // gives the data path: input buffer, input image, output image, output buffer.
    run.inBuffer = ArgMem(run.toImage, 2);
    run.inImage = ArgMem(run.toImage, 3);
    run.outImage = ArgMem(run.resize, 3);
    run.outBuffer = ArgMem(run.toBuffer, 3);
    return ::testing::AssertionSuccess();
}

// The form "name(type)" is the one used in profiling labels and in the op executor's messages. The
// order is the order in which the ops run.
Names ChainLabels(const RunningChain& run)
{
    return {run.chain.toImage + "(Buffer2Image)", run.chain.resize + "(ResizeBilinear)",
        run.chain.toBuffer + "(Image2Buffer)"};
}

// ---- host buffers and bytes ----

// One input and one output buffer; the input holds seeded bytes, the output zeros.
struct HostIo {
    // The BaseBuffers point into the two vectors and own nothing. `in` and `out` must therefore
    // not be resized after this constructor has run.
    HostIo(size_t inBytes, size_t outBytes, unsigned seed) : in(RandomBytes(inBytes, seed)), out(outBytes, 0)
    {
        inputs.emplace_back(in.data(), in.size());
        outputs.emplace_back(out.data(), out.size());
    }
    // The sizes fit the single chain: 240 input bytes and 210 output bytes.
    explicit HostIo(unsigned seed) : HostIo(HalfBytes(IN), HalfBytes(OUT), seed) {}
    // A copy would get its own bytes, but its BaseBuffers would still point at those of the
    // original, so copying is ruled out.
    HostIo(const HostIo&) = delete;
    HostIo& operator=(const HostIo&) = delete;

    Bytes in;
    Bytes out;
    std::vector<zu::BaseBuffer> inputs;
    std::vector<zu::BaseBuffer> outputs;
};

// Since no kernel computes anything, bytes put into the output conversion's buffer before a run
// are the result which that run reads back. Tests use this to tell where an output came from.
void FillDevice(cl_mem mem, const Bytes& bytes)
{
    EXPECT_EQ(FakeClWriteMem(mem, 0, bytes.data(), bytes.size()), bytes.size());
}

// ---- driver calls and live objects ----

struct Calls {
    // Initialisers such as {3, 1, 1} follow this order: launches, writes, reads. A whole run of
    // the single chain makes three launches, one write and one read.
    unsigned launches = 0;
    unsigned writes = 0; // host to device buffer
    unsigned reads = 0;  // device buffer to host

    static Calls Now()
    {
        // The counters belong to the process and keep growing, so only the difference between two
        // readings means anything. A call the driver refuses is counted as well: a run whose
        // second launch is refused shows two launches.
        return {FakeClCallCount("clEnqueueNDRangeKernel"), FakeClCallCount("clEnqueueWriteBuffer"),
            FakeClCallCount("clEnqueueReadBuffer")};
    }
    Calls Since(const Calls& before) const
    {
        return {launches - before.launches, writes - before.writes, reads - before.reads};
    }
    bool operator==(const Calls& o) const { return launches == o.launches && writes == o.writes && reads == o.reads; }
};

std::ostream& operator<<(std::ostream& os, const Calls& c)
{
    return os << "{launches " << c.launches << ", writes " << c.writes << ", reads " << c.reads << "}";
}

// Numbers of driver objects that exist right now, in contrast to Calls, which counts calls made.
// Equal values before and after a scope mean that the objects made in it were released.
struct Live {
    unsigned kernels = 0;
    unsigned mems = 0;
    unsigned events = 0;

    static Live Now() { return {FakeClLive("kernel"), FakeClLive("mem"), FakeClLive("event")}; }
    bool operator==(const Live& o) const { return kernels == o.kernels && mems == o.mems && events == o.events; }
};

std::ostream& operator<<(std::ostream& os, const Live& l)
{
    return os << "{kernels " << l.kernels << ", mems " << l.mems << ", events " << l.events << "}";
}

// ---- profiling records ----

struct Record {
    // The fields follow the record's layout: four bytes each for model id and kind, eight each for
    // time stamp and duration, 128 for the model name, four each for label size and reserved. That
    // makes 160 bytes, and the label with its terminator follows.
    unsigned tag = 0;
    size_t length = 0;
    uint32_t modelId = 0;
    uint32_t kind = 0;
    uint64_t timeStamp = 0;
    uint64_t duration = 0;
    std::string modelName;
    uint32_t labelSize = 0;
    uint32_t reserved = 0;
    std::string label;
};

// Puts the value together byte by byte, lowest first, so the byte order of the host does not
// matter: the bytes 01 02 give 0x0201 = 513. `size` may be at most 8, and the caller must make
// sure that the range lies inside the record.
uint64_t LittleEndian(const Bytes& bytes, size_t offset, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        // The byte is widened before it is shifted. As a plain int, a shift by 32 or more bits
        // would be undefined.
        value |= static_cast<uint64_t>(bytes[offset + i]) << (8U * i);
    }
    return value;
}

// Ends at the first zero byte or at `limit`, whichever comes first, so a field without a
// terminator is not read past its end.
std::string TextAt(const Bytes& bytes, size_t offset, size_t limit)
{
    const char* text = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(text, strnlen(text, limit));
}

// Takes the records out of the trace, so the next call returns only those written since. A test
// can drop the records of a preparatory run by calling this and ignoring the result.
std::vector<Record> TakeRecords()
{
    std::vector<Record> records;
    for (const platform::TraceItem& item : platform::TraceTakeItems()) {
        const Bytes& b = item.bytes;
        // 160 bytes of fixed fields and at least the label's terminator make 161. A shorter record
        // is reported and skipped, because the fixed offsets below would read past its end.
        if (b.size() < 161) {
            ADD_FAILURE() << "a record of " << b.size() << " bytes";
            continue;
        }
        Record r;
        r.tag = item.tag;
        r.length = b.size();
        r.modelId = static_cast<uint32_t>(LittleEndian(b, 0, 4));
        r.kind = static_cast<uint32_t>(LittleEndian(b, 4, 4));
        r.timeStamp = LittleEndian(b, 8, 8);
        r.duration = LittleEndian(b, 16, 8);
        r.modelName = TextAt(b, 24, 128);
        r.labelSize = static_cast<uint32_t>(LittleEndian(b, 152, 4));
        r.reserved = static_cast<uint32_t>(LittleEndian(b, 156, 4));
        // The limit is what remains after the fixed part. A label of 20 characters makes a record
        // of 181 bytes and leaves 21, terminator included.
        r.label = TextAt(b, 160, b.size() - 160);
        records.push_back(r);
    }
    return records;
}

Names Labels(const std::vector<Record>& records)
{
    Names labels;
    for (const Record& r : records) {
        labels.push_back(r.label);
    }
    return labels;
}

// Wall clock time in microseconds, the clock and unit in which the records' time stamps are
// compared.
uint64_t NowMicros()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
}

// ====================================================================

TEST(GraphExecutorFactory, EachCallMakesANewEmptyExecutor)
{
    tarvo::GPUGraphExecutorFactory factory;
    platform::HiLogCapture capture;
    std::shared_ptr<zu::GraphExecutor> first = factory.CreateGraphExecutor();
    std::shared_ptr<zu::GraphExecutor> second = factory.CreateGraphExecutor();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(dynamic_cast<tarvo::GPUGraphExecutor*>(first.get()), nullptr);
    EXPECT_EQ(first.use_count(), 1) << "the caller holds the only handle";
    const std::string created =
        Said('D', "gpu_graph_executor_factory.cpp", "CreateGraphExecutor", "Create GPUGraphExecutor SUCCESS");
    // Reading the lines also empties the capture, so the comparison at the end of this test sees
    // only what Execute logged.
    EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{created, created})));

    // Nothing to bind or run yet.
    const Calls before = Calls::Now();
    std::vector<zu::BaseBuffer> inputs;
    std::vector<zu::BaseBuffer> outputs;
    // Both buffer lists are empty as well, yet the expected message is about the missing Init:
    // that state is examined before any buffer.
    EXPECT_EQ(first->Execute(inputs, outputs), vexa::FAILURE);
    EXPECT_EQ(Calls::Now().Since(before), Calls{});
    EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), NotInitialised()})));
}

// The host reads Init's and Execute's messages under those names, whatever
// helpers do the work behind them.
TEST(GraphExecutorLog, MessagesNameTheFunctionThatLogs)
{
    {
        // Both executors are made before the capture opens, because the factory logs a line for
        // each one.
        std::shared_ptr<zu::GraphExecutor> noTarget = NewExecutor();
        std::shared_ptr<zu::GraphExecutor> unwired = NewExecutor();
        platform::HiLogCapture capture;
        EXPECT_EQ(noTarget->Init(Options(0), nullptr, nullptr), vexa::FAILURE);
        EXPECT_EQ(unwired->Init(Options(0), TargetOf(FedByNetOutput()), nullptr), vexa::FAILURE);
        // Compared directly and not through SameLog, which would remove the function names this
        // test is about.
        EXPECT_EQ(tarvo_test::Lines(capture),
            (LogLines{Check('E', EXECUTOR_FILE, "Init", "compiledTarget", "null, return FAIL."),
                Check('E', EXECUTOR_FILE, "operator()", "it != opMap_.end()"),
                Check('E', EXECUTOR_FILE, "GenerateOp", "UpdateInputs(nodePtr) == vexa::SUCCESS"),
                Check('E', EXECUTOR_FILE, "Init", "GenerateOp(options, graph_) == vexa::SUCCESS", RETURN_FAILURE)}));
    }

    // The unusable model id adds a warning, so that line's function name is covered too.
    RunningChain run;
    ASSERT_TRUE(StartChain(Options(0, {{"model_id", "x"}}), run));
    EXPECT_EQ(run.initLines,
        (LogLines{Said('I', EXECUTOR_FILE, "Init", "profiler_:0"),
            Said('W', EXECUTOR_FILE, "Init", "model_id x is not a 32-bit decimal number, id 0 is used"),
            Said('I', EXECUTOR_FILE, "Init", "GraphExecutor init success. dumpSwitch_:0")}));

    HostIo io(2);
    platform::HiLogCapture capture;
    EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
    // The count starts when the failure is armed, so 3 means the third launch of the next run, the
    // Image2Buffer op. The call with 0 below switches the failure off again, since the setting
    // belongs to the driver and would reach later runs.
    FakeClFailCall("clEnqueueNDRangeKernel", 3, CL_OUT_OF_RESOURCES);
    EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::FAILURE);
    FakeClFailCall("clEnqueueNDRangeKernel", 0, CL_SUCCESS);
    const std::string enter = Said('D', EXECUTOR_FILE, "Execute", "Enter GPUGraphExecutor!");
    // The first run contributes two lines and the failing one five. These go from the driver call
    // outwards to Execute, and there is no closing line.
    EXPECT_EQ(tarvo_test::Lines(capture),
        (LogLines{enter, Said('D', EXECUTOR_FILE, "Execute", "execute end"), enter,
            Check('E', "opencl_kernel_mngr.cpp", "EnqueueKernel", "ret == CL_SUCCESS"),
            Said('E', "op_executor.cpp", "Run", "ret 1"),
            Said('I', "op_executor.cpp", "Run", "op " + run.chain.toBuffer + "(Image2Buffer): its launch failed"),
            Check('E', EXECUTOR_FILE, "Execute", "op->Run() == vexa::SUCCESS")}));
}

TEST(GraphExecutorInit, ChainGetsOneExecutorPerGpuNodeWiredInGraphOrder)
{
    const Calls before = Calls::Now();
    const unsigned eventsBefore = FakeClLive("event");
    RunningChain run;
    ASSERT_TRUE(StartChain(Options(0), run));
    EXPECT_TRUE(SameLog(run.initLines, InitSucceeded(0, 0)));
    EXPECT_EQ(KernelNames(run.made), (Names{"NCHWBufferToImage", "Bilinear", "ImageToNCHWBuffer"}))
        << "one kernel per GPU node, in graph order";

    // Two output images (of "OutImageShape") and the two conversion buffers, nothing else.
    EXPECT_EQ(std::set<cl_mem>(run.made.mems.begin(), run.made.mems.end()),
        (std::set<cl_mem>{run.inBuffer, run.inImage, run.outImage, run.outBuffer}));
    // The probe lists each handle once. Four entries, together with the equal sets above, mean
    // that the four arguments are four different objects and that nothing else was allocated.
    EXPECT_EQ(run.made.mems.size(), 4U);
    EXPECT_EQ(FakeClMemSize(run.inImage), ImageBytes(IN));
    EXPECT_EQ(FakeClMemSize(run.outImage), ImageBytes(OUT));
    EXPECT_EQ(FakeClMemSize(run.inBuffer), HalfBytes(IN));
    EXPECT_EQ(FakeClMemSize(run.outBuffer), HalfBytes(OUT));
    // Each executor reads the image of its producer.
    EXPECT_EQ(ArgMem(run.resize, 2), run.inImage);
    // Checked by handle: the consumer uses the very object its producer writes, not a second image
    // of the same size.
    EXPECT_EQ(ArgMem(run.toBuffer, 2), run.outImage);

    EXPECT_EQ(Calls::Now().Since(before), Calls{}) << "Init launches and transfers nothing";
    EXPECT_EQ(FakeClLive("event"), eventsBefore);
}

// What the memory manager says of an image the driver refused (the fake's limit, 16384 x 16384).
std::string ImageRefused(const std::string& shape)
{
    // `shape` is width x height, "12x4" for IN and "6x7" for OUT. The number -4 is the OpenCL code
    // that the tests arm for the refused call.
    return Said('I', "opencl_memory_mngr.cpp", "LogImageRefused",
        "image " + shape + " (width x height) not allocated: clCreateImage failed with "
        "CL_MEM_OBJECT_ALLOCATION_FAILURE (-4); the device's largest 2-D image is 16384x16384");
}

TEST(GraphExecutorInit, FailuresAreReportedInOrder)
{
    struct Case {
        std::string name;
        // A function and not a ready target, so that each case builds its target inside the loop,
        // after the live objects have been counted.
        std::function<std::shared_ptr<zu::CompiledTarget>()> target;
        const char* failingCall; // fails at its nth call from Init on, when set
        unsigned nth;
        LogLines lines;
    };
    // No op executor exists for CastT, so the factory returns nothing and the check on "op" fails.
    GraphBuilder cast("cast");
    AddData(cast, "d").Node("c", "CastT").In(IN).Out(IN);
    AddOutput(cast, "o", {IN}).Edge("d", "c").Edge("c", "o");
    GraphBuilder fromToBuffer("from_to_buffer"); // an Image2Buffer executor has no output images
    AddData(fromToBuffer, "d");
    AddToImage(fromToBuffer, "b");
    AddToBuffer(fromToBuffer, "i", IN);
    AddResize(fromToBuffer, "r").Edge("d", "b").Edge("b", "i").Edge("i", "r");
    // The edge into r leaves b at output index 1. The description has two outputs, but the
    // executor of b has one image, so the test 1 < 1 fails.
    GraphBuilder fromSecondOutput("from_second_output");
    AddData(fromSecondOutput, "d");
    AddToImage(fromSecondOutput, "b").Out(IN); // described, but the executor makes one image
    AddResize(fromSecondOutput, "r").Edge("d", "b").Edge("b", 1, "r", 0);

    // Two cases share this line. An Image2Buffer producer has no images, so index 0 fails against
    // size 0; in the other case index 1 fails against size 1.
    const std::string unwired = Check('E', EXECUTOR_FILE, VISITOR, "srcIndex < outputs.size()");
    // The lines in each row go from the innermost reason to the message of Init. A row with a
    // failing call also names which call fails: image 1 belongs to node b and image 2 to node r.
    const std::vector<Case> cases = {
        {"no target", [] { return nullptr; }, nullptr, 0,
            {Check('E', EXECUTOR_FILE, INIT, "compiledTarget", "null, return FAIL.")}},
        {"target without graph", [] { return std::make_shared<tarvo::GPUCompiledTarget>(); }, nullptr, 0,
            {Check('E', EXECUTOR_FILE, INIT, "graph_", "null, return FAIL.")}},
        {"cast node", [&] { return TargetOf(cast); }, nullptr, 0,
            {Said('D', "op_executor_factory.cpp", "CreateOp", "Not supported OP, type = CastT"),
                Check('E', EXECUTOR_FILE, "GenerateOp", "op"), GenerateFailed()}},
        {"producer without executor", [] { return TargetOf(FedByNetOutput()); }, nullptr, 0,
            {Check('E', EXECUTOR_FILE, VISITOR, "it != opMap_.end()"), WiringFailed(), GenerateFailed()}},
        {"fed by an Image2Buffer node", [&] { return TargetOf(fromToBuffer); }, nullptr, 0,
            {unwired, WiringFailed(), GenerateFailed()}},
        {"fed from an output the producer has no image for", [&] { return TargetOf(fromSecondOutput); }, nullptr,
            0, {unwired, WiringFailed(), GenerateFailed()}},
        {"consumer without InImageShape", [] { return TargetOf(HandChain(Shapes::NO_IN_IMAGE)); }, nullptr, 0,
            {Check('E', EXECUTOR_FILE, VISITOR,
                 R"(zu::AttrUtils::GetListInt(node->GetOpDesc(), \"InImageShape\", shapeList))"),
                WiringFailed(), GenerateFailed()}},
        {"op executor Init fails", [] { return TargetOf(HandChain(Shapes::NO_OUT_IMAGE)); }, nullptr, 0,
            {Check('E', "resizebilinear_op_executor.cpp", "Init", "outShapeList.size() == 2"),
                Check('E', EXECUTOR_FILE, "GenerateOp", "op->Init() == vexa::SUCCESS"),
                Said('I', EXECUTOR_FILE, "GenerateOp", "node r (ResizeBilinear): its executor was not initialised"),
                GenerateFailed()}},
        // Beside the check, the image against the device's limit and the node it was for.
        {"first image not allocated", [] { return TargetOf(HandChain()); }, "clCreateImage", 1,
            {ImageRefused("12x4"), Check('E', "opencl_memory_mngr.cpp", "AllocImage2D", "err == CL_SUCCESS"),
                Said('I', EXECUTOR_FILE, "GenerateOp", "node b (Buffer2Image): its output image was not allocated"),
                GenerateFailed()}},
        {"second image not allocated", [] { return TargetOf(HandChain()); }, "clCreateImage", 2,
            {ImageRefused("6x7"), Check('E', "opencl_memory_mngr.cpp", "AllocImage2D", "err == CL_SUCCESS"),
                Said('I', EXECUTOR_FILE, "GenerateOp", "node r (ResizeBilinear): its output image was not allocated"),
                GenerateFailed()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Live before = Live::Now();
        // Equal live counts need not reveal a handle that was released once too often, so the
        // driver's count of bad releases is compared as well.
        const unsigned badReleases = FakeClBadReleases();
        std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
        std::shared_ptr<zu::CompiledTarget> target = c.target();
        ASSERT_NE(executor, nullptr);
        uint32_t status = vexa::SUCCESS;
        {
            platform::HiLogCapture capture;
            if (c.failingCall != nullptr) {
                // Armed after the target was built and directly before Init, so `nth` counts the
                // calls of Init alone.
                FakeClFailCall(c.failingCall, c.nth, CL_MEM_OBJECT_ALLOCATION_FAILURE);
            }
            // Profiling is requested, but none of the expected lists contains the profiler line:
            // an Init that fails does not get as far as reporting that switch.
            status = executor->Init(Options(1), target, nullptr);
            if (c.failingCall != nullptr) {
                FakeClFailCall(c.failingCall, 0, CL_SUCCESS);
            }
            EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), c.lines));
        }
        EXPECT_EQ(status, vexa::FAILURE);
        // What was made up to the failure goes with the executor.
        executor.reset();
        // The executor and the target both have to go before the count, as either could keep the
        // graph alive.
        target.reset();
        EXPECT_EQ(Live::Now(), before);
        EXPECT_EQ(FakeClBadReleases(), badReleases);
    }
}

// Op generation fails at the resize: the Buffer2Image executor made before it
// is never run, and neither profiling nor dumps were switched on.
TEST(GraphExecutorInit, AFailedInitLeavesNothingToRun)
{
    // Mode 1 would leave records and mode 2 dump messages if the failed Init had switched them on.
    // Each of the two is looked for below.
    for (int32_t mode : {1, 2}) {
        SCOPED_TRACE("diagnostic mode " + std::to_string(mode));
        std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
        ASSERT_EQ(executor->Init(Options(mode, {{"model_name", "gxt_failed"}, {"client", ""}}),
                      TargetOf(HandChain(Shapes::NO_OUT_IMAGE)), nullptr),
            vexa::FAILURE);
        // The buffers have the right sizes, so the refusal can only come from the failed Init.
        HostIo io(1);
        TraceCapture trace;
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        EXPECT_EQ(executor->Execute(io.inputs, io.outputs), vexa::FAILURE);
        EXPECT_EQ(Calls::Now().Since(before), Calls{});
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), NotInitialised()}))) << "no dump";
        EXPECT_TRUE(TakeRecords().empty()) << "no profiling record";
    }
}

TEST(GraphExecutorExecute, ChainBindsTheHostBuffersAroundEveryRun)
{
    // Mode 1 is used for its records: they are the evidence for the order in which the ops ran.
    RunningChain run;
    ASSERT_TRUE(StartChain(Options(1, {{"model_name", "gxt_chain"}}), run));
    HostIo io(11);
    const Bytes result = RandomBytes(HalfBytes(OUT), 12);
    // The bytes are random and differ from the zeros the host output starts with, so equality at
    // the end proves that the device buffer was read back.
    FillDevice(run.outBuffer, result);

    TraceCapture trace;
    platform::HiLogCapture capture;
    const Calls before = Calls::Now();
    ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
    EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), End()})));
    EXPECT_EQ(Calls::Now().Since(before), (Calls{3, 1, 1})) << "one write before the runs, one read after the Image2Buffer run";
    EXPECT_TRUE(SameBytes(DeviceBytes(run.inBuffer), io.in)) << "input 0 into the Buffer2Image buffer";
    EXPECT_TRUE(SameBytes(io.out, result)) << "the Image2Buffer buffer into output 0";
    EXPECT_EQ(Labels(TakeRecords()), ChainLabels(run)) << "the executors run in graph order";
    // For OUT this is 6 by 7. The last op produces a buffer, but its launch covers the texels of
    // the image it reads and not the tensor's 3 by 7 plane.
    const Dims last = ImageOf(OUT);
    EXPECT_EQ(FakeClLastGlobalWorkSize(0), static_cast<size_t>(last[0])) << "the last launch walks the resized image";
    EXPECT_EQ(FakeClLastGlobalWorkSize(1), static_cast<size_t>(last[1]));
}

TEST(GraphExecutorExecute, EachRunMovesItsOwnBuffers)
{
    RunningChain run;
    ASSERT_TRUE(StartChain(Options(0), run));
    // HostIo can be neither copied nor moved, so the vector holds pointers. The host buffers then
    // stay where they are while the vector grows.
    std::vector<std::unique_ptr<HostIo>> runs;
    std::vector<Bytes> results;
    for (unsigned k = 0; k < 3; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        runs.push_back(std::make_unique<HostIo>(20 + k));
        results.push_back(RandomBytes(HalfBytes(OUT), 30 + k));
        FillDevice(run.outBuffer, results.back());
        ASSERT_EQ(run.executor->Execute(runs.back()->inputs, runs.back()->outputs), vexa::SUCCESS);
        EXPECT_TRUE(SameBytes(DeviceBytes(run.inBuffer), runs.back()->in));
        // The outputs of earlier runs are compared again after each run. A run that still wrote
        // through an old buffer binding would change one of them.
        for (size_t j = 0; j < runs.size(); ++j) {
            EXPECT_TRUE(SameBytes(runs[j]->out, results[j])) << "output of run " << j;
        }
    }
}

TEST(GraphExecutorExecute, BindingAndRunFailures)
{
    // The rows give the size and number of host buffers, one fault at most, and then the status,
    // log and driver calls that must follow.
    struct Case {
        std::string name;
        GraphBuilder graph;
        size_t inputs; // buffers of inBytes each
        size_t inBytes;
        size_t outputs; // buffers of outBytes each
        size_t outBytes;
        // A refused call is one the driver turns down at once. In contrast, failingLaunch is a
        // launch the driver takes and that goes wrong later; the two are noticed at different
        // points of the run.
        const char* failingCall; // fails at its nth call from Execute on, when set
        unsigned nth;
        uint32_t status;
        LogLines lines;
        Calls calls;
        // It stands last and has a default, so rows without such a fault can leave it out.
        unsigned failingLaunch = 0; // accepted, then fails while executing, when set
    };
    // Init accepts this graph and the next one. Which node types may touch host buffers is judged
    // by Execute, so the refusal is expected there.
    GraphBuilder dataToResize("data_to_resize");
    AddData(dataToResize, "d");
    AddResize(dataToResize, "r");
    AddToBuffer(dataToResize, "i");
    AddOutput(dataToResize, "o").Edge("d", "r").Edge("r", "i").Edge("i", "o");
    GraphBuilder resizeToOutput("resize_to_output");
    AddData(resizeToOutput, "d");
    AddToImage(resizeToOutput, "b");
    AddResize(resizeToOutput, "r");
    AddOutput(resizeToOutput, "o").Edge("d", "b").Edge("b", "r").Edge("r", "o");

    // 240 and 210 bytes. The rows that are a byte short therefore quote 239 and 209 in their
    // messages.
    const size_t inBytes = HalfBytes(IN);
    const size_t outBytes = HalfBytes(OUT);
    const std::vector<Case> cases = {
        {"chain", HandChain(), 1, inBytes, 1, outBytes, nullptr, 0, vexa::SUCCESS, {Enter(), End()}, {3, 1, 1}},
        {"second input buffer unused", HandChain(), 2, inBytes, 1, outBytes, nullptr, 0, vexa::SUCCESS,
            {Enter(), End()}, {3, 1, 1}},
        {"no input buffer", HandChain(), 0, inBytes, 1, outBytes, nullptr, 0, vexa::FAILURE,
            {Enter(), Check('E', EXECUTOR_FILE, VISITOR, "srcIndex < input.size()", RETURN_FAILURE),
                Said('I', EXECUTOR_FILE, VISITOR,
                    "node b (Buffer2Image) reads host input 0, and 0 input buffers were given")},
            {0, 0, 0}},
        // Every buffer the run binds is looked at before anything is written or run.
        {"no output buffer", HandChain(), 1, inBytes, 0, outBytes, nullptr, 0, vexa::FAILURE,
            {Enter(), Check('E', EXECUTOR_FILE, VISITOR, "dstIndex < output.size()", RETURN_FAILURE),
                Said('I', EXECUTOR_FILE, VISITOR,
                    "node i (Image2Buffer) writes host output 0, and 0 output buffers were given")},
            {0, 0, 0}},
        {"Data feeds a resize", dataToResize, 1, inBytes, 1, outBytes, nullptr, 0, vexa::FAILURE,
            {Enter(),
                Check('E', EXECUTOR_FILE, VISITOR, R"(node.ROLE(NodeSpec).Type() == \"Buffer2Image\")",
                    RETURN_FAILURE),
                Said('I', EXECUTOR_FILE, VISITOR,
                    "node r (ResizeBilinear) reads host input 0; only a Buffer2Image reads a host input")},
            {0, 0, 0}},
        {"NetOutput fed by a resize", resizeToOutput, 1, inBytes, 1, outBytes, nullptr, 0, vexa::FAILURE,
            {Enter(),
                Check('E', EXECUTOR_FILE, VISITOR, R"(node.ROLE(NodeSpec).Type() == \"Image2Buffer\")",
                    RETURN_FAILURE),
                Said('I', EXECUTOR_FILE, VISITOR,
                    "node r (ResizeBilinear) writes host output 0; only an Image2Buffer writes a host output")},
            {0, 0, 0}},
        // Nothing reaches the host buffer before the Image2Buffer run.
        {"second launch fails", HandChain(), 1, inBytes, 1, outBytes, "clEnqueueNDRangeKernel", 2, vexa::FAILURE,
            {Enter(), Check('E', "opencl_kernel_mngr.cpp", "EnqueueKernel", "ret == CL_SUCCESS"),
                Said('E', "op_executor.cpp", "Run", "ret 1"),
                Said('I', "op_executor.cpp", "Run", "op r(ResizeBilinear): its launch failed"),
                Check('E', EXECUTOR_FILE, EXECUTE, "op->Run() == vexa::SUCCESS")},
            {2, 1, 0}},
        // Enqueued without waiting, so found when the run has been read back.
        {"second launch fails while executing", HandChain(), 1, inBytes, 1, outBytes, nullptr, 0, vexa::FAILURE,
            {Enter(),
                Said('E', "op_executor.cpp", "CheckLaunch",
                    "op r(ResizeBilinear): its launch failed while executing with CL_OUT_OF_RESOURCES (-5)")},
            {3, 1, 1}, 2},
        {"status of a launch unreadable", HandChain(), 1, inBytes, 1, outBytes, "clGetEventInfo", 1, vexa::FAILURE,
            {Enter(),
                Said('E', "opencl_kernel_mngr.cpp", "GetEventExecutionStatus",
                    "reading the launch's execution status failed with CL_OUT_OF_RESOURCES (-5)"),
                Said('E', "op_executor.cpp", "CheckLaunch", "op i(Image2Buffer): how its launch ended is unknown")},
            {3, 1, 1}},
        {"input a byte short", HandChain(), 1, inBytes - 1, 1, outBytes, nullptr, 0, vexa::FAILURE,
            {Enter(), Said('E', EXECUTOR_FILE, EXECUTE, "input buffer 0 (node b) holds 239 bytes, 240 needed")},
            {0, 0, 0}},
        {"output a byte short", HandChain(), 1, inBytes, 1, outBytes - 1, nullptr, 0, vexa::FAILURE,
            {Enter(), Said('E', EXECUTOR_FILE, EXECUTE, "output buffer 0 (node i) holds 209 bytes, 210 needed")},
            {0, 0, 0}},
        // A transfer that fails after the checks fails the run all the same.
        {"input write fails", HandChain(), 1, inBytes, 1, outBytes, "clEnqueueWriteBuffer", 1, vexa::FAILURE,
            {Enter(), Said('E', "opencl_memory_mngr.cpp", "WriteCLBuffer", "OpenclEnqueueWriteBuffer failed"),
                Check('E', EXECUTOR_FILE, VISITOR, "op->UpdateInput(0, input[srcIndex]) == vexa::SUCCESS")},
            {0, 1, 0}},
        {"output read fails", HandChain(), 1, inBytes, 1, outBytes, "clEnqueueReadBuffer", 1, vexa::FAILURE,
            {Enter(), Said('E', "opencl_memory_mngr.cpp", "ReadCLBuffer", "OpenclEnqueueReadBuffer failed -5"),
                Check('E', EXECUTOR_FILE, VISITOR, "op->UpdateOutput(0, output[dstIndex]) == vexa::SUCCESS")},
            {3, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
        // Init must succeed in each row, so whatever fails afterwards belongs to Execute.
        ASSERT_EQ(executor->Init(Options(0), TargetOf(c.graph), nullptr), vexa::SUCCESS);
        // Filling the vector copies the bytes, so each buffer has storage of its own. The vectors
        // are not changed once the BaseBuffers point into them.
        std::vector<Bytes> in(c.inputs, RandomBytes(c.inBytes, 7));
        std::vector<Bytes> out(c.outputs, Bytes(c.outBytes, 0));
        std::vector<zu::BaseBuffer> inputs;
        std::vector<zu::BaseBuffer> outputs;
        for (Bytes& b : in) {
            inputs.emplace_back(b.data(), b.size());
        }
        for (Bytes& b : out) {
            outputs.emplace_back(b.data(), b.size());
        }
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        if (c.failingCall != nullptr) {
            // Armed after Init, so calls made during initialisation do not count towards `nth`.
            FakeClFailCall(c.failingCall, c.nth, CL_OUT_OF_RESOURCES);
        }
        if (c.failingLaunch != 0) {
            FakeClSetLaunchExecutionStatus(c.failingLaunch, CL_OUT_OF_RESOURCES);
        }
        const uint32_t status = executor->Execute(inputs, outputs);
        if (c.failingCall != nullptr) {
            FakeClFailCall(c.failingCall, 0, CL_SUCCESS);
        }
        // Done for each row, armed or not; launch number 0 means no launch is affected.
        FakeClSetLaunchExecutionStatus(0, CL_COMPLETE);
        EXPECT_EQ(Calls::Now().Since(before), c.calls);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), c.lines));
    }
}

// The transfers, launches and waits a run makes, in order.
Names TransfersAndWaits()
{
    // Other driver calls, such as setting arguments, are left out. Image reads are kept although a
    // plain run makes none, so an unexpected one would show up in the comparison.
    Names calls;
    for (const std::string& call : cltest::RecordedCalls()) {
        if (call == "clEnqueueWriteBuffer" || call == "clEnqueueNDRangeKernel" || call == "clWaitForEvents" ||
            call == "clEnqueueReadBuffer" || call == "clEnqueueReadImage") {
            calls.push_back(call);
        }
    }
    return calls;
}

TEST(GraphExecutorExecute, WithoutRecordsTheOutputReadIsTheRunsOnlyWait)
{
    const std::string write = "clEnqueueWriteBuffer";
    const std::string launch = "clEnqueueNDRangeKernel";
    const std::string wait = "clWaitForEvents";
    const std::string read = "clEnqueueReadBuffer";
    struct Case {
        std::string name;
        int32_t mode;
        Names calls;
    };
    // A record holds the launch's device times, and OpenCL provides those only once the launch has
    // finished. With records on, a wait therefore follows each launch; without them the three
    // launches are queued back to back.
    const std::vector<Case> cases = {
        {"no records", 0, {write, launch, launch, launch, read}},
        {"profiling records", 1, {write, launch, wait, launch, wait, launch, wait, read}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningChain run;
        ASSERT_TRUE(StartChain(Options(c.mode), run));
        const Bytes result = RandomBytes(HalfBytes(OUT), 60);
        FillDevice(run.outBuffer, result);
        TraceCapture trace;
        // The second run shows that the sequence is the same when op executors already hold the
        // launch of an earlier run.
        for (unsigned k = 0; k < 2; ++k) {
            SCOPED_TRACE("run " + std::to_string(k));
            HostIo io(61 + k);
            // Recording is on only around Execute, so filling the device buffer and setting up the
            // chain do not appear in the list.
            FakeClRecordCalls(1);
            ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
            FakeClRecordCalls(0);
            EXPECT_EQ(TransfersAndWaits(), c.calls);
            // A read that does not block could return before the device has written the data, and
            // then nothing would make the host wait in the mode without records.
            EXPECT_TRUE(FakeClLastTransferBlocking()) << "the output read is the wait";
            EXPECT_TRUE(SameBytes(io.out, result));
        }
    }
}

// With launches that run on after their enqueue, every way out of a queued
// run waits for what it enqueued, and only the whole run touches the host
// output buffer.
TEST(GraphExecutorExecute, EveryWayOutOfAQueuedRunLeavesNothingInFlight)
{
    // Each row ends the run at a different point and says how many explicit waits this takes.
    struct Case {
        std::string name;
        const char* failingCall; // fails at its nth call from the run on, when set
        unsigned nth;
        unsigned cancelAtLaunch; // Cancel() from inside that launch, when set
        uint32_t status;
        Calls calls;
        unsigned waits;
        std::string lastLine;
    };
    // The whole run needs no explicit wait because its blocking read does that job. In the other
    // rows one wait covers what is queued: two launches after the cancel, two after the refused
    // third, and three when the read itself fails.
    const std::vector<Case> cases = {
        {"a whole run: the output read is the wait", nullptr, 0, 0, vexa::SUCCESS, {3, 1, 1}, 0, End()},
        {"cancelled after the second launch", nullptr, 0, 2, vexa::FAILURE, {2, 1, 0}, 1,
            Said('W', EXECUTOR_FILE, EXECUTE, "cancel task!")},
        {"the third launch refused", "clEnqueueNDRangeKernel", 3, 0, vexa::FAILURE, {3, 1, 0}, 1,
            Check('E', EXECUTOR_FILE, EXECUTE, "op->Run() == vexa::SUCCESS")},
        {"the output read refused", "clEnqueueReadBuffer", 1, 0, vexa::FAILURE, {3, 1, 1}, 1,
            Check('E', EXECUTOR_FILE, VISITOR, "op->UpdateOutput(0, output[dstIndex]) == vexa::SUCCESS")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningChain run;
        ASSERT_TRUE(StartChain(Options(0), run));
        const Bytes result = RandomBytes(HalfBytes(OUT), 80);
        FillDevice(run.outBuffer, result);
        HostIo io(81);
        // A copy of the zeros the output starts with, for the rows in which the host buffer must
        // stay as it was.
        const Bytes untouched = io.out;
        // From here on launches stay pending after their enqueue until something waits for them.
        // Without this the check for pending launches could not fail.
        FakeClSetDeferredLaunches(1);
        if (c.cancelAtLaunch != 0) {
            // The hook is a plain function pointer, so the lambda captures nothing and gets the
            // executor through the void pointer. It casts back to zu::GraphExecutor*, the type
            // that get() returned.
            FakeClSetLaunchHook(c.cancelAtLaunch, [](void* executor) {
                static_cast<zu::GraphExecutor*>(executor)->Cancel();
            }, run.executor.get());
        }
        if (c.failingCall != nullptr) {
            FakeClFailCall(c.failingCall, c.nth, CL_OUT_OF_RESOURCES);
        }
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        const unsigned waits = FakeClCallCount("clWaitForEvents");
        EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), c.status);
        // Has to be read before deferred launches are switched off below, while the state is still
        // the one Execute left.
        EXPECT_EQ(FakeClPendingLaunches(), 0U) << "a launch of the run still in flight";
        EXPECT_EQ(FakeClCallCount("clWaitForEvents") - waits, c.waits);
        EXPECT_EQ(Calls::Now().Since(before), c.calls);
        if (c.failingCall != nullptr) {
            FakeClFailCall(c.failingCall, 0, CL_SUCCESS);
        }
        FakeClSetLaunchHook(0, nullptr, nullptr);
        FakeClSetDeferredLaunches(0);
        const LogLines lines = tarvo_test::Lines(capture);
        ASSERT_FALSE(lines.empty());
        // Only the last line is compared: it tells which way out was taken. The lines before it
        // are held by other tests.
        EXPECT_EQ(lines.back(), c.lastLine);
        EXPECT_TRUE(SameBytes(io.out, c.status == vexa::SUCCESS ? result : untouched));
    }
}

// With each launch waited for (records or dumps on), a launch that does not
// complete fails the run at once, before any later op runs or any output is
// read, and the message names the op.
TEST(GraphExecutorExecute, AWaitedLaunchThatDoesNotCompleteFailsTheRun)
{
    struct Case {
        std::string name;
        const char* failingCall; // its first call from the run on fails, when set
        unsigned failingLaunch;  // accepted, then fails while executing, when set
        std::string waitError;
    };
    // In the second row the launch ends with CL_OUT_OF_RESOURCES, but clWaitForEvents does not
    // pass that on. It reports -14, meaning that an event in its list ended in error, and this is
    // the code that gets logged.
    const std::vector<Case> cases = {
        {"the wait fails", "clWaitForEvents", 0, "CL_OUT_OF_RESOURCES (-5)"},
        {"the launch fails while executing", nullptr, 1,
            "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST (-14)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningChain run;
        // Mode 1 makes the run wait for each launch. In mode 0 a launch that fails while executing
        // is noticed only after the output has been read.
        ASSERT_TRUE(StartChain(Options(1), run));
        HostIo io(70);
        const Bytes untouched = io.out;
        TraceCapture trace;
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        if (c.failingCall != nullptr) {
            FakeClFailCall(c.failingCall, 1, CL_OUT_OF_RESOURCES);
        }
        if (c.failingLaunch != 0) {
            FakeClSetLaunchExecutionStatus(c.failingLaunch, CL_OUT_OF_RESOURCES);
        }
        EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::FAILURE);
        if (c.failingCall != nullptr) {
            FakeClFailCall(c.failingCall, 0, CL_SUCCESS);
        }
        FakeClSetLaunchExecutionStatus(0, CL_COMPLETE);
        // The input was written and the first op launched. The two later launches and the output
        // read must not happen.
        EXPECT_EQ(Calls::Now().Since(before), (Calls{1, 1, 0}));
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture),
            (LogLines{Enter(),
                Said('E', "opencl_kernel_mngr.cpp", "WaitForEvent", "waiting for the launch failed with " + c.waitError),
                Said('E', "op_executor.cpp", "Run", "ret 1"),
                Said('I', "op_executor.cpp", "Run", "op " + run.chain.toImage + "(Buffer2Image): its launch failed"),
                Check('E', EXECUTOR_FILE, EXECUTE, "op->Run() == vexa::SUCCESS")})));
        EXPECT_TRUE(TakeRecords().empty()) << "no record of a launch that did not complete";
        EXPECT_TRUE(SameBytes(io.out, untouched));
        // The next run is whole again.
        HostIo next(71);
        EXPECT_EQ(run.executor->Execute(next.inputs, next.outputs), vexa::SUCCESS);
        // Three records again, one for each op. The failures were disarmed above, so this also
        // shows that the failed wait left nothing behind in the op executors.
        EXPECT_EQ(TakeRecords().size(), 3U);
    }
}

// One host buffer as the host hands it over: `allocated` real bytes, a size
// claim of `claimed`, or no data at all.
struct HostSide {
    // `claimed` goes into the BaseBuffer and `allocated` is the real storage. They differ where a
    // case needs a huge size without the memory for it.
    size_t allocated;
    size_t claimed;
    bool noData;
};

// The usual case: the host states the true size and passes data.
HostSide Exact(size_t bytes)
{
    return {bytes, bytes, false};
}

struct HostCase {
    std::string name;
    std::vector<HostSide> inputs;
    std::vector<HostSide> outputs;
    std::string message; // the one error after "Enter GPUGraphExecutor!"; none for a run
};

// Runs `c` on an initialised executor whose Image2Buffer buffers hold `results`:
// on a refusal nothing is transferred or run and every host output keeps its
// earlier bytes; otherwise each output holds its result.
void ExpectHostCase(const HostCase& c, zu::GraphExecutor& executor, const std::vector<Bytes>& results,
    size_t launches)
{
    // The executor is passed in and reused for several cases, so a refused run is followed by
    // others on the same objects.
    SCOPED_TRACE(c.name);
    // Only the byte value is used. As 0x3C is not zero, an output that was cleared by a refused
    // run would be noticed.
    const Bytes previous(1, 0x3C);
    std::vector<Bytes> in;
    std::vector<Bytes> out;
    std::vector<zu::BaseBuffer> inputs;
    std::vector<zu::BaseBuffer> outputs;
    unsigned seed = 150;
    for (const HostSide& side : c.inputs) {
        in.push_back(RandomBytes(side.allocated, seed++));
    }
    for (const HostSide& side : c.outputs) {
        out.emplace_back(side.allocated, previous[0]);
    }
    for (size_t k = 0; k < c.inputs.size(); ++k) {
        // "No data" is passed as an explicit null pointer, because data() of an empty vector need
        // not be null.
        inputs.emplace_back(c.inputs[k].noData ? nullptr : in[k].data(), c.inputs[k].claimed);
    }
    for (size_t k = 0; k < c.outputs.size(); ++k) {
        outputs.emplace_back(c.outputs[k].noData ? nullptr : out[k].data(), c.outputs[k].claimed);
    }
    // A copy taken before the run; the refusal branch compares the outputs with it.
    const std::vector<Bytes> before = out;
    platform::HiLogCapture capture;
    const Calls calls = Calls::Now();
    const uint32_t status = executor.Execute(inputs, outputs);
    const Calls made = Calls::Now().Since(calls);
    if (c.message.empty()) {
        EXPECT_EQ(status, vexa::SUCCESS);
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), End()})));
        EXPECT_EQ(made.launches, launches);
        for (size_t k = 0; k < out.size(); ++k) {
            // Compares as many bytes as the result has. The storage of each accepted output must
            // be at least that large, whatever size it claims.
            EXPECT_TRUE(SameBytes(Bytes(out[k].begin(), out[k].begin() + results[k].size()), results[k]))
                << "output " << k;
        }
        return;
    }
    EXPECT_EQ(status, vexa::FAILURE);
    EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), Said('E', EXECUTOR_FILE, EXECUTE, c.message)})));
    // Zero for launches, writes and reads alike: the sizes are examined before the first transfer,
    // also when it is a later buffer that does not fit.
    EXPECT_EQ(made, Calls{}) << "nothing written, run or read";
    for (size_t k = 0; k < out.size(); ++k) {
        EXPECT_TRUE(SameBytes(out[k], before[k])) << "output " << k << " was touched";
    }
}

TEST(GraphExecutorExecute, HostBuffersAreCheckedBeforeAnythingRuns)
{
    const size_t inBytes = HalfBytes(IN);
    const size_t outBytes = HalfBytes(OUT);
    // This is 4294967298. Cut to 32 bits it would be 2, less than the 210 bytes needed, and a
    // buffer that is large enough would be refused.
    const size_t overFourGiB = (size_t{1} << 32) + 2; // its low 32 bits say 2
    {
        std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
        uint32_t status = vexa::FAILURE;
        const MadeObjects made =
            ObjectsMadeBy([&] { status = executor->Init(Options(0), TargetOf(HandChain()), nullptr); });
        ASSERT_EQ(status, vexa::SUCCESS);
        const std::vector<Bytes> results{RandomBytes(outBytes, 151)};
        // Filled once for the whole list: the kernels compute nothing, so each accepted run reads
        // back the same bytes.
        FillDevice(ArgOfSize(made, "ImageToNCHWBuffer", 3, outBytes), results[0]);
        const std::vector<HostCase> cases = {
            {"input two bytes short", {Exact(inBytes - 2)}, {Exact(outBytes)},
                "input buffer 0 (node b) holds 238 bytes, 240 needed"},
            {"input empty", {{0, 0, true}}, {Exact(outBytes)},
                "input buffer 0 (node b) has no data, size 0, 240 bytes needed"},
            {"input of the right size without data", {{0, inBytes, true}}, {Exact(outBytes)},
                "input buffer 0 (node b) has no data, size 240, 240 bytes needed"},
            {"output two bytes short", {Exact(inBytes)}, {Exact(outBytes - 2)},
                "output buffer 0 (node i) holds 208 bytes, 210 needed"},
            {"output empty", {Exact(inBytes)}, {{0, 0, true}},
                "output buffer 0 (node i) has no data, size 0, 210 bytes needed"},
            {"output of the right size without data", {Exact(inBytes)}, {{0, outBytes, true}},
                "output buffer 0 (node i) has no data, size 210, 210 bytes needed"},
            // Sizes are compared in 64 bits; exactly the device buffer's bytes move.
            {"output claiming over 4 GiB", {Exact(inBytes)}, {{outBytes, overFourGiB, false}}, ""},
            {"input claiming over 4 GiB", {{inBytes, overFourGiB + inBytes, false}}, {Exact(outBytes)}, ""},
            {"exact sizes", {Exact(inBytes)}, {Exact(outBytes)}, ""},
        };
        // The refused cases come before the accepted ones on the same executor, so the last rows
        // also show that a refusal does not spoil it.
        for (const HostCase& c : cases) {
            ExpectHostCase(c, *executor, results, 3);
        }
    }

    // Two chains: each Data output binds its own input, each conversion needs its own size.
    std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
    uint32_t status = vexa::FAILURE;
    const MadeObjects made =
        ObjectsMadeBy([&] { status = executor->Init(Options(0), TargetOf(TwoChains()), nullptr); });
    ASSERT_EQ(status, vexa::SUCCESS);
    // 210 bytes for the first chain and 8 for the second, in the order of the host outputs.
    const std::vector<Bytes> results{RandomBytes(outBytes, 152), RandomBytes(HalfBytes(OUT2), 153)};
    FillDevice(ArgOfSize(made, "ImageToNCHWBuffer", 3, outBytes), results[0]);
    FillDevice(ArgOfSize(made, "ImageToNCHWBuffer", 3, HalfBytes(OUT2)), results[1]);
    // In the first row output 1 is 6 bytes long where 8 are needed. Output 0 fits, but
    // ExpectHostCase still requires that it keeps its bytes, so a run may not deliver some outputs
    // and refuse others.
    const std::vector<HostCase> cases = {
        {"second output short: the first is left alone too", {Exact(inBytes), Exact(HalfBytes(IN2))},
            {Exact(outBytes), Exact(HalfBytes(OUT2) - 2)}, "output buffer 1 (node i2) holds 6 bytes, 8 needed"},
        {"second input short", {Exact(inBytes), Exact(HalfBytes(IN2) - 2)}, {Exact(outBytes), Exact(HalfBytes(OUT2))},
            "input buffer 1 (node b2) holds 30 bytes, 32 needed"},
        {"both right", {Exact(inBytes), Exact(HalfBytes(IN2))}, {Exact(outBytes), Exact(HalfBytes(OUT2))}, ""},
    };
    for (const HostCase& c : cases) {
        ExpectHostCase(c, *executor, results, 6);
    }
}

// Execute needs a successful Init that was not finalized since; otherwise it
// binds, runs and writes nothing.
TEST(GraphExecutorLifecycle, ExecuteWithoutAWorkingInitRunsNothing)
{
    // Op generation stops at a lone cast node, after the Data node but before
    // the Buffer2Image node it feeds.
    GraphBuilder castFirst("cast_first");
    // The cast stands between d and b in node order and is connected to neither. Init therefore
    // stops before b gets an executor, although b is the node that reads the host input.
    AddData(castFirst, "d").Node("x", "CastT").In(IN).Out(IN);
    AddToImage(castFirst, "b");
    AddResize(castFirst, "r");
    AddToBuffer(castFirst, "i");
    AddOutput(castFirst, "o").Edge("d", "b").Edge("b", "r").Edge("r", "i").Edge("i", "o");
    struct Case {
        std::string name;
        // Brings the fresh executor into the state under test. It runs before the capture opens,
        // so its own log lines are not compared.
        std::function<void(zu::GraphExecutor&)> before;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"never initialised", [](zu::GraphExecutor&) {}, NotInitialised()},
        {"Init failed at the resize",
            [](zu::GraphExecutor& e) { EXPECT_NE(e.Init(Options(0), TargetOf(HandChain(Shapes::NO_OUT_IMAGE)), nullptr), vexa::SUCCESS); },
            NotInitialised()},
        {"Init stopped before a bound Buffer2Image node",
            [&](zu::GraphExecutor& e) { EXPECT_NE(e.Init(Options(0), TargetOf(castFirst), nullptr), vexa::SUCCESS); },
            NotInitialised()},
        {"finalized",
            [](zu::GraphExecutor& e) {
                EXPECT_EQ(e.Init(Options(0), TargetOf(HandChain()), nullptr), vexa::SUCCESS);
                EXPECT_EQ(e.Finalize(), vexa::SUCCESS);
            },
            Finalized()},
        {"finalized twice",
            [](zu::GraphExecutor& e) {
                EXPECT_EQ(e.Init(Options(0), TargetOf(HandChain()), nullptr), vexa::SUCCESS);
                EXPECT_EQ(e.Finalize(), vexa::SUCCESS);
                EXPECT_EQ(e.Finalize(), vexa::SUCCESS);
            },
            Finalized()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
        c.before(*executor);
        HostIo io(3);
        const Bytes untouched = io.out;
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        // Called twice, because a refused Execute must not change the state: the second call gets
        // the same answer.
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(executor->Execute(io.inputs, io.outputs), vexa::FAILURE) << "call " << k;
        }
        EXPECT_EQ(Calls::Now().Since(before), Calls{});
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), c.message, Enter(), c.message})));
        EXPECT_TRUE(SameBytes(io.out, untouched));
    }
}

TEST(GraphExecutorLifecycle, ASecondInitIsRefusedAndTheFirstKeepsWorking)
{
    RunningChain run;
    ASSERT_TRUE(StartChain(Options(0), run));
    const std::string refused = Said('E', EXECUTOR_FILE, INIT, "graph executor already initialised, Init refused");
    // The null target is expected to give the same refusal as the others and not the message about
    // a missing target, so the state is examined before the argument.
    const std::vector<std::pair<std::string, std::shared_ptr<zu::CompiledTarget>>> targets = {
        {"another graph", TargetOf(TwoChains())},
        {"the same target", run.chain.target},
        {"no target", nullptr},
    };
    unsigned seed = 160;
    for (const auto& target : targets) {
        SCOPED_TRACE(target.first);
        const Live live = Live::Now();
        {
            platform::HiLogCapture capture;
            const Calls before = Calls::Now();
            // Mode 1 differs from the mode of the first Init. If the refused call had taken over
            // its options, the run below would leave records.
            EXPECT_EQ(run.executor->Init(Options(1), target.second, nullptr), vexa::FAILURE);
            EXPECT_EQ(Calls::Now().Since(before), Calls{});
            EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{refused})));
        }
        EXPECT_EQ(Live::Now(), live) << "the refused Init made nothing";
        // The first Init's graph runs as before: its buffers, no profiling.
        HostIo io(seed++);
        const Bytes result = RandomBytes(HalfBytes(OUT), seed++);
        FillDevice(run.outBuffer, result);
        TraceCapture trace;
        const Calls before = Calls::Now();
        // After each refusal a whole run is made, so each target in the list is tried against an
        // executor that has worked before.
        EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        EXPECT_EQ(Calls::Now().Since(before), (Calls{3, 1, 1}));
        EXPECT_TRUE(SameBytes(DeviceBytes(run.inBuffer), io.in));
        EXPECT_TRUE(SameBytes(io.out, result));
        EXPECT_TRUE(TakeRecords().empty());
    }
}

// What a failed Init or a Finalize left behind is dropped by the next Init,
// which builds the graph executor as a new one.
TEST(GraphExecutorLifecycle, InitAfterAFailedInitOrFinalizeStartsAfresh)
{
    // Taken before the executor exists. The counts below are compared with it, so anything left
    // over from an earlier Init would show as a surplus.
    const Live empty = Live::Now();
    std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
    ASSERT_EQ(executor->Init(Options(0), TargetOf(HandChain(Shapes::NO_OUT_IMAGE)), nullptr), vexa::FAILURE);
    uint32_t status = vexa::FAILURE;
    MadeObjects made = ObjectsMadeBy([&] { status = executor->Init(Options(0), TargetOf(HandChain()), nullptr); });
    ASSERT_EQ(status, vexa::SUCCESS);
    // One chain has three kernels and four memory objects. The Buffer2Image executor made by the
    // failed Init would raise both numbers if it were still held.
    EXPECT_EQ(Live::Now(), (Live{empty.kernels + 3, empty.mems + 4, empty.events})) << "one chain's objects";
    {
        HostIo io(170);
        const Bytes result = RandomBytes(HalfBytes(OUT), 171);
        FillDevice(ArgOfSize(made, "ImageToNCHWBuffer", 3, HalfBytes(OUT)), result);
        const Calls before = Calls::Now();
        ASSERT_EQ(executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        EXPECT_EQ(Calls::Now().Since(before), (Calls{3, 1, 1})) << "only the new executors run";
        EXPECT_TRUE(SameBytes(DeviceBytes(ArgOfSize(made, "NCHWBufferToImage", 2, HalfBytes(IN))), io.in));
        EXPECT_TRUE(SameBytes(io.out, result));
    }

    ASSERT_EQ(executor->Finalize(), vexa::SUCCESS);
    // The second graph differs from the first, so objects or bindings that survived the Finalize
    // would be recognisable by number and size.
    made = ObjectsMadeBy([&] { status = executor->Init(Options(0), TargetOf(TwoChains()), nullptr); });
    ASSERT_EQ(status, vexa::SUCCESS);
    // Six kernels and eight memory objects belong to the two chains alone. The first chain's three
    // and four are gone, and so are the events of its launches.
    EXPECT_EQ(Live::Now(), (Live{empty.kernels + 6, empty.mems + 8, empty.events})) << "the two chains' objects";
    Bytes in = RandomBytes(HalfBytes(IN), 172);
    Bytes in2 = RandomBytes(HalfBytes(IN2), 174);
    Bytes out0(HalfBytes(OUT), 0);
    Bytes out1(HalfBytes(OUT2), 0);
    const Bytes result1 = RandomBytes(HalfBytes(OUT2), 173);
    FillDevice(ArgOfSize(made, "ImageToNCHWBuffer", 3, HalfBytes(OUT2)), result1);
    std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(in.data(), in.size()), zu::BaseBuffer(in2.data(), in2.size())};
    std::vector<zu::BaseBuffer> outputs{
        zu::BaseBuffer(out0.data(), out0.size()), zu::BaseBuffer(out1.data(), out1.size())};
    const Calls before = Calls::Now();
    ASSERT_EQ(executor->Execute(inputs, outputs), vexa::SUCCESS);
    // Six launches, two writes and two reads: two chains of three ops each. Ops kept from the
    // first graph would add launches.
    EXPECT_EQ(Calls::Now().Since(before), (Calls{6, 2, 2}));
    EXPECT_TRUE(SameBytes(out1, result1));
    executor.reset();
    EXPECT_EQ(Live::Now(), empty);
}

TEST(GraphExecutorExecute, EachDataOutputBindsItsOwnInput)
{
    std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
    uint32_t status = vexa::FAILURE;
    const MadeObjects made =
        ObjectsMadeBy([&] { status = executor->Init(Options(0), TargetOf(TwoChains()), nullptr); });
    ASSERT_EQ(status, vexa::SUCCESS);
    // Handles are chosen by kernel name, argument index and size, since both chains use the same
    // three kernels.
    const cl_mem inBuffer1 = ArgOfSize(made, "NCHWBufferToImage", 2, HalfBytes(IN));
    const cl_mem inBuffer2 = ArgOfSize(made, "NCHWBufferToImage", 2, HalfBytes(IN2));
    const cl_mem outBuffer1 = ArgOfSize(made, "ImageToNCHWBuffer", 3, HalfBytes(OUT));
    const cl_mem outBuffer2 = ArgOfSize(made, "ImageToNCHWBuffer", 3, HalfBytes(OUT2));
    const Bytes result1 = RandomBytes(HalfBytes(OUT), 42);
    const Bytes result2 = RandomBytes(HalfBytes(OUT2), 43);
    FillDevice(outBuffer1, result1);
    FillDevice(outBuffer2, result2);

    // Four independent blocks of random bytes are used, two inputs and two results. An exchanged
    // binding could not pass the comparisons by chance.
    const Bytes input0 = RandomBytes(HalfBytes(IN), 41);
    const Bytes input1 = RandomBytes(HalfBytes(IN2), 44);
    Bytes output0(HalfBytes(OUT), 0);
    Bytes output1(HalfBytes(OUT2), 0);
    std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(const_cast<uint8_t*>(input0.data()), input0.size()),
        zu::BaseBuffer(const_cast<uint8_t*>(input1.data()), input1.size())};
    std::vector<zu::BaseBuffer> outputs{
        zu::BaseBuffer(output0.data(), output0.size()), zu::BaseBuffer(output1.data(), output1.size())};
    const Calls before = Calls::Now();
    ASSERT_EQ(executor->Execute(inputs, outputs), vexa::SUCCESS);
    // Six runs; each output is read once, after its Image2Buffer run.
    EXPECT_EQ(Calls::Now().Since(before), (Calls{6, 2, 2}));
    EXPECT_TRUE(SameBytes(DeviceBytes(inBuffer1), input0)) << "Data output 0 takes input 0";
    EXPECT_TRUE(SameBytes(DeviceBytes(inBuffer2), input1)) << "Data output 1 takes input 1";
    EXPECT_TRUE(SameBytes(output0, result1)) << "NetOutput input 0 into output 0";
    EXPECT_TRUE(SameBytes(output1, result2)) << "NetOutput input 1 into output 1";
}

// A graph that would run wrong gets no executor, image or buffer: a second
// Data node (whose output 0 would bind input 0 too), an input no edge feeds
// (whose buffer nobody writes), a Buffer2Image that does not read the Data
// node, an extent the host has not filled in.
TEST(GraphExecutorInit, GraphsThatWouldRunWrongAreRefusedBeforeAnythingIsMade)
{
    // Each Data node feeds a complete chain, so the only thing wrong with this graph is that there
    // are two of them.
    GraphBuilder twoData("two_data");
    AddData(twoData, "d1");
    AddToImage(twoData, "b1");
    AddResize(twoData, "r1");
    AddToBuffer(twoData, "i1");
    AddData(twoData, "d2", IN2);
    AddToImage(twoData, "b2", IN2);
    AddResize(twoData, "r2", IN2, OUT2);
    AddToBuffer(twoData, "i2", OUT2);
    AddOutput(twoData, "o", {OUT, OUT2});
    twoData.Edge("d1", "b1").Edge("b1", "r1").Edge("r1", "i1").Edge("i1", 0, "o", 0);
    twoData.Edge("d2", "b2").Edge("b2", "r2").Edge("r2", "i2").Edge("i2", 0, "o", 1);
    // The Data node is present but has no edge, so the input of b has no producer.
    GraphBuilder unfed("unfed");
    AddData(unfed, "d");
    AddToImage(unfed, "b");
    AddResize(unfed, "r");
    AddToBuffer(unfed, "i");
    AddOutput(unfed, "o").Edge("b", "r").Edge("r", "i").Edge("i", "o");
    // The first resize keeps the shape IN, so b2 gets the dimensions it declares. What is wrong is
    // its producer, which makes an image and not a host buffer.
    GraphBuilder resizeIntoImage("resize_into_image");
    AddData(resizeIntoImage, "d");
    AddToImage(resizeIntoImage, "b");
    AddResize(resizeIntoImage, "r", IN, IN);
    AddToImage(resizeIntoImage, "b2");
    AddResize(resizeIntoImage, "r2");
    AddToBuffer(resizeIntoImage, "i");
    AddOutput(resizeIntoImage, "o").Edge("d", "b").Edge("b", "r").Edge("r", "b2").Edge("b2", "r2").Edge("r2", "i")
        .Edge("i", "o");
    // With -1 channels ImageOf gives (-1 + 3) / 4 = 0 texels, so the image would have width 0. The
    // rule names dimension 1, where the unknown extent stands.
    const Dims unknown = {1, -1, 8, 8};
    GraphBuilder unknownExtent("unknown_extent");
    AddData(unknownExtent, "d", unknown);
    AddToImage(unknownExtent, "b", unknown);
    AddResize(unknownExtent, "r", unknown, {1, -1, 4, 4});
    AddToBuffer(unknownExtent, "i", {1, -1, 4, 4});
    AddOutput(unknownExtent, "o", {{1, -1, 4, 4}}).Edge("d", "b").Edge("b", "r").Edge("r", "i").Edge("i", "o");
    struct Case {
        const char* name;
        // A reference to one of the builders above, which live until the end of the test.
        const GraphBuilder& graph;
        const char* function;
        const char* reason;
    };
    const Case cases[] = {
        {"two Data nodes", twoData, "JudgeNode",
            "node d2: a second Data node beside node d1; the host's inputs are the outputs of one Data node"},
        {"Buffer2Image input fed by no edge", unfed, "InputsAreFed", "node b: input 0 is fed by no edge"},
        {"a Buffer2Image fed by a resize", resizeIntoImage, "ImageInputIsBound",
            "node b2: input 0 comes from node r of type ResizeBilinear; only the Data node's buffers are written "
            "into a Buffer2Image"},
        {"an unknown extent", unknownExtent, "ExtentsAreKnown",
            "node b: input 0 has an unknown extent at dimension 1, so its image size is unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
        const Live before = Live::Now();
        uint32_t status = vexa::SUCCESS;
        platform::HiLogCapture capture;
        status = executor->Init(Options(0), TargetOf(c.graph), nullptr);
        EXPECT_EQ(status, vexa::FAILURE);
        // The first line comes from another source file, so SameLog compares its function name as
        // well. It tells which rule refused the graph.
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture),
            (LogLines{Said('W', "graph_rule.cpp", c.function, c.reason),
                Check('E', EXECUTOR_FILE, INIT, "CheckGraphRunnable(*graph_, GraphStage::EXECUTION) == vexa::SUCCESS",
                    RETURN_FAILURE)})));
        EXPECT_EQ(Live::Now(), before) << "nothing made";
    }
}

TEST(GraphExecutorFinalize, KeepsTheRunListAndRunsNothing)
{
    RunningChain run;
    ASSERT_TRUE(StartChain(Options(0), run));
    HostIo io(5);
    FillDevice(run.outBuffer, RandomBytes(HalfBytes(OUT), 6));
    const Live live = Live::Now();
    EXPECT_EQ(run.executor->Finalize(), vexa::SUCCESS);
    // Finalize releases nothing; the driver objects stay until the executor is destroyed or
    // initialised again.
    EXPECT_EQ(Live::Now(), live) << "the executors and their objects stay";
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::FAILURE);
        EXPECT_EQ(Calls::Now().Since(before), Calls{});
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), Finalized()})));
        // The device buffer holds random bytes and the host output starts as zeros, so a stray
        // read would be visible here.
        EXPECT_TRUE(SameBytes(io.out, Bytes(HalfBytes(OUT), 0))) << "no output bound";
        // Called again in the loop, so the second pass meets an executor that was finalized more
        // than once.
        EXPECT_EQ(run.executor->Finalize(), vexa::SUCCESS);
    }
}

// Replaces Execute to show that ExecuteFFRT calls it as a virtual method and hands on both buffer
// lists and the result.
class CountingExecutor : public tarvo::GPUGraphExecutor {
public:
    uint32_t Execute(const std::vector<zu::BaseBuffer>& input, std::vector<zu::BaseBuffer>& output) override
    {
        ++calls;
        inputs = input.size();
        outputs = output.size();
        // Must come back unchanged from ExecuteFFRT.
        return 7;
    }
    int calls = 0;
    size_t inputs = 0;
    size_t outputs = 0;
};

TEST(GraphExecutorExecute, ExecuteFFRTRunsLikeExecute)
{
    RunningChain run;
    ASSERT_TRUE(StartChain(Options(0), run));
    int somewhere = 0;
    const std::vector<const void*> none;
    // One null and one real address. Neither changes the run: log, driver calls and bytes are
    // required to be the same as without addresses.
    const std::vector<const void*> some{nullptr, &somewhere};
    using Entry = std::function<uint32_t(HostIo&)>;
    // Execute itself is the first entry, so the three ways in are held to the same expectations.
    const std::vector<std::pair<std::string, Entry>> entries = {
        {"Execute", [&](HostIo& io) { return run.executor->Execute(io.inputs, io.outputs); }},
        {"ExecuteFFRT, no addresses",
            [&](HostIo& io) { return run.executor->ExecuteFFRT(io.inputs, io.outputs, none, none); }},
        {"ExecuteFFRT, some addresses",
            [&](HostIo& io) { return run.executor->ExecuteFFRT(io.inputs, io.outputs, some, none); }},
    };
    unsigned seed = 60;
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.first);
        HostIo io(seed++);
        const Bytes result = RandomBytes(HalfBytes(OUT), seed++);
        FillDevice(run.outBuffer, result);
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        EXPECT_EQ(entry.second(io), vexa::SUCCESS);
        EXPECT_EQ(Calls::Now().Since(before), (Calls{3, 1, 1}));
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), End()})));
        EXPECT_TRUE(SameBytes(DeviceBytes(run.inBuffer), io.in));
        EXPECT_TRUE(SameBytes(io.out, result));
    }

    // Through Execute as a virtual operation.
    CountingExecutor counting;
    // One input and two outputs, so a mix-up of the two lists would show in the counts. The
    // buffers are empty and the executor was never initialised, which does not matter as the base
    // class's Execute is not reached.
    std::vector<zu::BaseBuffer> inputs(1);
    std::vector<zu::BaseBuffer> outputs(2);
    EXPECT_EQ(counting.ExecuteFFRT(inputs, outputs, some, some), 7U);
    EXPECT_EQ(counting.calls, 1);
    EXPECT_EQ(counting.inputs, 1U);
    EXPECT_EQ(counting.outputs, 2U);
}

TEST(GraphExecutor, ConstantAnswersChangeNothing)
{
    RunningChain run;
    ASSERT_TRUE(StartChain(Options(0), run));
    HostIo io(70);
    // This is the shape the target was built for. Reshape accepts it and must leave both lists as
    // they are.
    std::vector<zu::Shape> inShapes{zu::Shape(IN)};
    std::vector<zu::Shape> outShapes;
    platform::HiLogCapture capture;
    EXPECT_EQ(run.executor->SetPriority(5), 0U);
    EXPECT_EQ(run.executor->SetPriority(-1), 0U);
    EXPECT_EQ(run.executor->Reshape(inShapes, outShapes), 0U);
    EXPECT_EQ(inShapes.size(), 1U);
    EXPECT_EQ(inShapes[0].GetDims(), IN);
    EXPECT_TRUE(outShapes.empty());
    void* task = nullptr;
    EXPECT_EQ(run.executor->GetFFRTTaskFunc(&task), 0U);
    EXPECT_EQ(run.executor->FFRTTaskCheck(io.inputs, io.outputs), 0U);
    run.executor->SetCpuPerformance(3, true);
    // None of the calls above may log anything, so the capture is still empty.
    EXPECT_TRUE(capture.Take().empty());

    // A whole run with the usual calls shows that none of the calls above altered the executor.
    const Calls before = Calls::Now();
    EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
    EXPECT_EQ(Calls::Now().Since(before), (Calls{3, 1, 1}));
}

// The images and kernels are made for the target's shapes: Reshape passes
// those and refuses any other, which a run would not honour, naming the
// input. Nothing changes either way.
TEST(GraphExecutor, ReshapeToShapesTheTargetDoesNotRunIsRefused)
{
    // The common start of the refusal, with the opening quote. Each row adds the rest and the
    // closing quote. The function name is part of it, and the lines are compared without SameLog.
    const std::string refused = "E TARVO gpu_graph_executor.cpp Reshape::\"Reshape refused: host input ";
    struct Case {
        const char* what;
        std::vector<zu::Shape> inputs;
        uint32_t status;
        LogLines lines;
    };
    // The number after "host input" is the position in the list passed in. In the last row shape 0
    // fits, so the complaint is about index 1, for which the target has no input.
    const Case cases[] = {
        {"the target's shape", {zu::Shape(IN)}, vexa::SUCCESS, {}},
        {"no shapes", {}, vexa::SUCCESS, {}},
        {"a taller input", {zu::Shape({1, 5, 8, 6})}, vexa::FAILURE,
            {refused + "0 is 1x5x8x6, the target runs 1x5x4x6\""}},
        {"a 3-D input", {zu::Shape({5, 4, 6})}, vexa::FAILURE, {refused + "0 is 5x4x6, the target runs 1x5x4x6\""}},
        {"an input the target does not have", {zu::Shape(IN), zu::Shape(IN)}, vexa::FAILURE,
            {refused + "1 is 1x5x4x6, the target has no input 1\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunningChain run;
        ASSERT_TRUE(StartChain(Options(0), run));
        // Reshape takes both lists by non-const reference, so a copy is passed and its length is
        // compared with the case afterwards.
        std::vector<zu::Shape> inputs = c.inputs;
        std::vector<zu::Shape> outputs;
        platform::HiLogCapture capture;
        EXPECT_EQ(run.executor->Reshape(inputs, outputs), c.status);
        EXPECT_EQ(tarvo_test::Lines(capture), c.lines);
        EXPECT_EQ(inputs.size(), c.inputs.size());
        EXPECT_TRUE(outputs.empty());
        HostIo io(71);
        const Calls before = Calls::Now();
        // The buffers have the target's sizes, and the run must work also after a refusal.
        EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        EXPECT_EQ(Calls::Now().Since(before), (Calls{3, 1, 1}));
    }
}

TEST(GraphExecutorCancel, ACancelBetweenRunsIsForgottenByTheNextRun)
{
    RunningChain run;
    ASSERT_TRUE(StartChain(Options(0), run));
    HostIo io(80);
    // Both variants finish before Execute is called, the second because the thread is joined. The
    // cancel thus reaches an idle executor, and starting a run clears it.
    const std::vector<std::pair<std::string, std::function<void()>>> cancels = {
        {"same thread", [&] { run.executor->Cancel(); }},
        {"other thread", [&] { std::thread([&] { run.executor->Cancel(); }).join(); }},
    };
    for (const auto& cancel : cancels) {
        SCOPED_TRACE(cancel.first);
        cancel.second();
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        EXPECT_EQ(Calls::Now().Since(before), (Calls{3, 1, 1}));
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), End()})));
    }
}

TEST(GraphExecutorProfiling, OneRecordPerExecutorAndRun)
{
    struct Timing {
        cl_ulong start; // device time stamps, ns
        cl_ulong end;
        uint64_t micros; // (end - start) / 1000, truncated
    };
    // 3000 - 1000 = 2000 ns gives 2; 999 ns gives 0 as the fraction is cut off; 123456789007 - 7
    // leaves 123456789000 ns, which gives 123456789.
    const Timing timings[] = {
        {1000, 3000, 2},
        {0, 999, 0},
        {5000, 6000, 1},
        {7, 123456789007ULL, 123456789},
        // end before start: the difference wraps modulo 2^64, and the double
        // nearest to 2^64 - 5, divided by 1000, is 18446744073709552.
        {10, 5, 18446744073709552ULL},
    };
    for (const Timing& t : timings) {
        SCOPED_TRACE("start " + std::to_string(t.start) + ", end " + std::to_string(t.end));
        // Set before the chain starts. The driver reports these times for each launch, so the
        // records of one pass share the same duration.
        FakeClSetProfilingTimes(t.start, t.end);
        RunningChain run;
        ASSERT_TRUE(StartChain(Options(1, {{"model_name", "gxt_profile"}, {"model_id", "7"}}), run));
        EXPECT_TRUE(SameLog(run.initLines, InitSucceeded(1, 0)));
        HostIo io(90);
        TraceCapture trace;
        const uint64_t from = NowMicros();
        ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        const uint64_t to = NowMicros();
        const std::vector<Record> records = TakeRecords();
        const Names once = ChainLabels(run);
        Names labels = once;
        // Two runs of three ops give six labels, the same three twice over.
        labels.insert(labels.end(), once.begin(), once.end());
        EXPECT_EQ(Labels(records), labels) << "one record per executor and run, in run order";
        // Moves along with the loop: each time stamp must be no earlier than the one before it,
        // and the first no earlier than the moment before the first run.
        uint64_t previous = from;
        for (size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            SCOPED_TRACE("record " + std::to_string(i));
            EXPECT_EQ(r.tag, 12U);
            EXPECT_EQ(r.modelId, 7U);
            EXPECT_EQ(r.kind, 5U);
            EXPECT_EQ(r.modelName, "gxt_profile");
            // The stored size counts the terminating zero byte, so it is one more than the length
            // of the text.
            EXPECT_EQ(r.labelSize, r.label.size() + 1);
            EXPECT_EQ(r.reserved, 0U);
            EXPECT_EQ(r.length, 160 + r.label.size() + 1);
            EXPECT_EQ(r.duration, t.micros);
            EXPECT_GE(r.timeStamp, previous) << "read after the run, in run order";
            EXPECT_LE(r.timeStamp, to);
            previous = r.timeStamp;
        }
    }
    // The times are a setting of the driver for the whole process, so they are put back for the
    // tests that follow.
    FakeClSetProfilingTimes(1000, 3000);
}

TEST(GraphExecutorProfiling, AFailedTimeReadStillWritesTheRecord)
{
    // The start is read first, then the end; a run after a failed read keeps
    // no stale time of the run before.
    struct Case {
        std::string name;
        unsigned failingRead; // of clGetEventProfilingInfo, counted from the second run on
    };
    // Profiling reads two values per launch. Read 1 is the start and read 2 the end of the first
    // op, so both cases hit the same record.
    const std::vector<Case> cases = {{"start", 1}, {"end", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " read fails");
        FakeClSetProfilingTimes(1000, 3000);
        RunningChain run;
        ASSERT_TRUE(StartChain(Options(1), run));
        HostIo io(91);
        TraceCapture trace;
        // This run gives the op executors a valid duration of (3000 - 1000) / 1000 = 2, the value
        // that would turn up below if it were kept.
        ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        (void)TakeRecords();
        FakeClSetProfilingTimes(5000, 9000);
        platform::HiLogCapture capture;
        FakeClFailCall("clGetEventProfilingInfo", c.failingRead, CL_PROFILING_INFO_NOT_AVAILABLE);
        // Missing times do not fail a run: the launches completed, and only the record loses its
        // duration.
        EXPECT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS) << "the outputs are right";
        FakeClFailCall("clGetEventProfilingInfo", 0, CL_SUCCESS);
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture),
            (LogLines{Enter(), Check('E', "opencl_kernel_mngr.cpp", "GetEventProfilingInfo", "ret == CL_SUCCESS"),
                End()})));
        const std::vector<Record> records = TakeRecords();
        EXPECT_EQ(Labels(records), ChainLabels(run));
        std::vector<uint64_t> durations;
        for (const Record& r : records) {
            durations.push_back(r.duration);
        }
        // The later ops report (9000 - 5000) / 1000 = 4. The first one reports 0, and not the 2
        // left over from the run before.
        EXPECT_EQ(durations, (std::vector<uint64_t>{0, 4, 4})) << "no duration for the failed read";
    }
    FakeClSetProfilingTimes(1000, 3000);
}

TEST(GraphExecutorOptions, ModelNameAndIdReachTheRecords)
{
    // One run's three records all carry that name and id.
    const auto expectRecordsCarry = [](RunningChain& run, unsigned seed, const std::string& name, uint32_t id) {
        // An ASSERT in a lambda leaves only the lambda, so the callers wrap this in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        HostIo io(seed);
        TraceCapture trace;
        ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        const std::vector<Record> records = TakeRecords();
        ASSERT_EQ(records.size(), 3U);
        for (const Record& r : records) {
            EXPECT_EQ(r.modelName, name);
            EXPECT_EQ(r.modelId, id);
        }
    };
    {
        SCOPED_TRACE("neither name nor id");
        RunningChain run;
        ASSERT_TRUE(StartChain(Options(1), run));
        // The name used when the options contain none. A missing id becomes 0.
        ASSERT_NO_FATAL_FAILURE(expectRecordsCarry(run, 100, "model_name_get_fail", 0U));
    }

    struct IdCase {
        const char* text;
        bool parses;
        uint32_t id; // as the record carries it
    };
    // Leading blanks and a sign are accepted, and text after the digits is ignored. A value has to
    // fit into a signed 32-bit number: 2147483647 does and 2147483648 does not. The record keeps
    // the bits unsigned, so -3 appears as 4294967293.
    const IdCase cases[] = {
        {"42", true, 42},
        {" 7x", true, 7},
        {"-3", true, 0xFFFFFFFDU},
        {"+5", true, 5},
        {"2147483647", true, 2147483647U},
        {"-2147483648", true, 0x80000000U},
        {"abc", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"+", false, 0},
        {"2147483648", false, 0},
        {"99999999999", false, 0},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(std::string("model_id \"") + c.text + "\"");
        RunningChain run;
        ASSERT_TRUE(StartChain(Options(1, {{"model_name", "gxt_id"}, {"model_id", c.text}}), run));
        LogLines lines = InitSucceeded(1, 0);
        // The warning is expected between the profiler line and the closing line. Init still
        // succeeds, with id 0.
        if (!c.parses) {
            lines.insert(lines.begin() + 1, Said('W', EXECUTOR_FILE, INIT,
                std::string("model_id ") + c.text + " is not a 32-bit decimal number, id 0 is used"));
        }
        EXPECT_TRUE(SameLog(run.initLines, lines));
        ASSERT_NO_FATAL_FAILURE(expectRecordsCarry(run, 101, "gxt_id", c.id));
    }
}

TEST(GraphExecutorRelease, DestroyedExecutorsLeaveNoDriverObject)
{
    // Counted before the inner scope. The same numbers must hold after it, when its successful and
    // its failed executors have been destroyed.
    const Live before = Live::Now();
    const unsigned badReleases = FakeClBadReleases();
    {
        std::vector<RunningChain> chains(2);
        for (RunningChain& run : chains) {
            ASSERT_TRUE(StartChain(Options(1), run));
            HostIo io(110);
            TraceCapture trace;
            ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
            ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        }
        // Per chain: three kernels, two images, two buffers, and the latest event of each executor.
        EXPECT_EQ(Live::Now(), (Live{before.kernels + 6, before.mems + 8, before.events + 6}));

        std::shared_ptr<zu::GraphExecutor> twoChains = NewExecutor();
        ASSERT_EQ(twoChains->Init(Options(0), TargetOf(TwoChains()), nullptr), vexa::SUCCESS);
        Bytes in(HalfBytes(IN), 1);
        Bytes in2(HalfBytes(IN2), 1);
        Bytes out0(HalfBytes(OUT), 0);
        Bytes out1(HalfBytes(OUT2), 0);
        std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(in.data(), in.size()), zu::BaseBuffer(in2.data(), in2.size())};
        std::vector<zu::BaseBuffer> outputs{
            zu::BaseBuffer(out0.data(), out0.size()), zu::BaseBuffer(out1.data(), out1.size())};
        ASSERT_EQ(twoChains->Execute(inputs, outputs), vexa::SUCCESS);

        std::shared_ptr<zu::GraphExecutor> noImage = NewExecutor();
        // The first image succeeds and the second is refused, so this Init fails when the executor
        // of the first conversion already exists.
        FakeClFailCall("clCreateImage", 2, CL_MEM_OBJECT_ALLOCATION_FAILURE);
        EXPECT_EQ(noImage->Init(Options(0), TargetOf(HandChain()), nullptr), vexa::FAILURE);
        FakeClFailCall("clCreateImage", 0, CL_SUCCESS);
        std::shared_ptr<zu::GraphExecutor> noResize = NewExecutor();
        EXPECT_EQ(noResize->Init(Options(0), TargetOf(HandChain(Shapes::NO_OUT_IMAGE)), nullptr), vexa::FAILURE);
        // The executors made before each failure stay until their graph executor goes; none runs.
        HostIo io(111);
        EXPECT_EQ(noResize->Execute(io.inputs, io.outputs), vexa::FAILURE);
        EXPECT_GT(Live::Now().kernels, before.kernels + 6);
    }
    EXPECT_EQ(Live::Now(), before);
    EXPECT_EQ(FakeClBadReleases(), badReleases);
}

// ---- dump directories (a process of their own, with a private /data) ----

constexpr const char* CLIENT_DIR = "/data/local/tmp/dump";
// Where dumps go without the "client" option. The tests need it to be absent: writing there then
// fails with the realpath message and leaves no files.
constexpr const char* DEFAULT_DIR = "/data/vendor/vexa/dump";
// Clean-up deletes by this prefix, so a model name without it would leave its dump files behind.
constexpr const char* MODEL_PREFIX = "gxt_"; // every dump these tests write starts with it

// Uses lstat, so a symbolic link counts as existing even if its target is missing.
bool Exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Follows symbolic links, unlike Exists, and is false when nothing is there.
bool IsDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The client dump directory's parents exist for the test, the directory
// itself does not; what the test made is removed again at the end.
class ClientDumpArea {
public:
    ClientDumpArea()
    {
        for (const char* dir : {"/data", "/data/local", "/data/local/tmp"}) {
            // Only directories that this call really made are remembered. Those that existed
            // before are left in place by the destructor.
            if (mkdir(dir, 0755) == 0) {
                made_.push_back(dir);
            } else if (errno != EEXIST) {
                ADD_FAILURE() << "cannot make " << dir << ": " << strerror(errno);
            }
        }
        RemoveDumpDir(); // left by an interrupted run of these tests
        // The clean-up above removes only files with the tests' prefix, and rmdir fails on a
        // directory that is not empty. If it still exists here, something else is in it, and it is
        // reported and not deleted.
        if (Exists(CLIENT_DIR)) {
            ADD_FAILURE() << CLIENT_DIR << " exists and holds files of others";
        }
    }
    ~ClientDumpArea()
    {
        RemoveDumpDir();
        // Goes through the list backwards, since a parent directory can be removed only after its
        // child. A directory that is not empty stays.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            (void)rmdir(*it);
        }
    }
    ClientDumpArea(const ClientDumpArea&) = delete;
    ClientDumpArea& operator=(const ClientDumpArea&) = delete;

    // Names without the path. A missing directory gives an empty set, just like an empty one, so
    // tests that care about the difference use IsDirectory.
    static std::set<std::string> Files()
    {
        std::set<std::string> names;
        DIR* dir = opendir(CLIENT_DIR);
        if (dir == nullptr) {
            return names;
        }
        for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        (void)closedir(dir);
        return names;
    }

private:
    // The names are collected before the first one is deleted, so the directory is not changed
    // while it is being read. Files without the prefix are kept, and then rmdir leaves the
    // directory too.
    static void RemoveDumpDir()
    {
        for (const std::string& name : Files()) {
            if (name.compare(0, std::strlen(MODEL_PREFIX), MODEL_PREFIX) == 0) {
                (void)unlink((std::string(CLIENT_DIR) + "/" + name).c_str());
            }
        }
        (void)rmdir(CLIENT_DIR);
    }

    std::vector<const char*> made_;
};

// model + node + "_" + each dimension and "_" + element count + "_" + index,
// "/" and "." made "_", then ".dump".
std::string DumpName(const std::string& model, const std::string& node, const Dims& dims)
{
    // For model "gxt_m", node "b" and IN the elements number 1 * 5 * 4 * 6 = 120, and the name is
    // gxt_mb_1_5_4_6_120_0.dump. There is no separator between model and node.
    std::string name = model + node + "_";
    int64_t count = 1;
    for (int64_t d : dims) {
        name += std::to_string(d) + "_";
        count *= d;
    }
    name += std::to_string(count) + "_0";
    // The replacement runs before the extension is added, so the dot of ".dump" survives.
    for (char& ch : name) {
        if (ch == '/' || ch == '.') {
            ch = '_';
        }
    }
    return name + ".dump";
}

std::string DumpNameLine(const std::string& fileName)
{
    return Said('I', "common_util.cpp", "WriteToFile", "Dump file name:" + fileName);
}

// A file that cannot be opened gives an empty result, which then differs from the bytes the caller
// expects.
Bytes FileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(DumpDirModes, TheDiagnosticModeSwitchesRecordsOrDumps)
{
    // An empty string means the private /data is in place. This has to come first, because the
    // test makes and removes directories below it.
    ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
    ASSERT_FALSE(Exists(DEFAULT_DIR)) << "these cases expect the default dump directory to be absent";
    struct Case {
        int32_t mode;
        bool client;
        int profiler;
        int dump;
        size_t records;
        bool dumpFiles; // in the client directory, which exists only then
    };
    // Records and dumps exclude each other, and mode 3 gives neither. The two rows for mode 2
    // differ only in the "client" option, which decides which directory the dumps go to.
    const Case cases[] = {
        {0, true, 0, 0, 0, false},
        {1, true, 1, 0, 3, false},
        {2, true, 0, 1, 0, true},
        {2, false, 0, 1, 0, false},
        {3, true, 0, 0, 0, false},
    };
    const std::string model = std::string(MODEL_PREFIX) + "modes";
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.client ? " with client" : " without client"));
        // Made anew for each case, so the client directory is absent when Init runs and its
        // existence afterwards is the work of this Init.
        ClientDumpArea area;
        Extra extra{{"model_name", model}};
        if (c.client) {
            // The value differs between the tests, "yes" here and empty elsewhere. The presence of
            // the key is what counts.
            extra["client"] = "yes";
        }
        RunningChain run;
        ASSERT_TRUE(StartChain(Options(c.mode, extra), run));
        EXPECT_TRUE(SameLog(run.initLines, InitSucceeded(c.profiler, c.dump)));
        EXPECT_EQ(IsDirectory(CLIENT_DIR), c.dumpFiles);

        HostIo io(120);
        TraceCapture trace;
        platform::HiLogCapture capture;
        ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
        EXPECT_EQ(TakeRecords().size(), c.records);
        // Dumps of the two executors with an output image, each after its run.
        const std::string inName = DumpName(model, run.chain.toImage, IN);
        const std::string outName = DumpName(model, run.chain.resize, OUT);
        LogLines lines{Enter()};
        // Two dumps are expected and not three: the Image2Buffer op has no output image. Without
        // "client" each name line is followed by the realpath error, as the default directory does
        // not exist, and the run still succeeds.
        if (c.dump == 1) {
            const std::string unresolved = Said('E', "common_util.cpp", "WriteToFile", "realpath failed !!! ");
            lines.push_back(DumpNameLine(inName));
            if (!c.client) {
                lines.push_back(unresolved);
            }
            lines.push_back(DumpNameLine(outName));
            if (!c.client) {
                lines.push_back(unresolved);
            }
        }
        lines.push_back(End());
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), lines));
        EXPECT_EQ(ClientDumpArea::Files(),
            (c.dumpFiles ? std::set<std::string>{inName, outName} : std::set<std::string>{}));
    }
}

TEST(DumpDirClient, MadeWithMode0775AndFilledWithTheOutputImages)
{
    ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
    ClientDumpArea area;
    ASSERT_FALSE(Exists(CLIENT_DIR));
    const std::string model = std::string(MODEL_PREFIX) + "client";
    const zu::ExecutionOptions options = Options(2, {{"model_name", model}, {"client", ""}});
    // mkdir removes the bits of the process's mask from the mode: with a mask of 022, 0775 would
    // become 0755. The mask is cleared for Init and put back before the result is asserted, so a
    // failed start cannot leave it cleared.
    const mode_t mask = umask(0);
    RunningChain run;
    const ::testing::AssertionResult started = StartChain(options, run);
    (void)umask(mask);
    ASSERT_TRUE(started);
    EXPECT_TRUE(SameLog(run.initLines, InitSucceeded(0, 1)));
    struct stat st;
    ASSERT_EQ(stat(CLIENT_DIR, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 includes the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0775U);

    // The kernels compute nothing here: the files hold what the images hold.
    const Bytes inImage = RandomBytes(ImageBytes(IN), 130);
    // Images of 384 and 336 bytes. A dump holds the whole image, padding channels included, and
    // not the smaller tensor.
    const Bytes outImage = RandomBytes(ImageBytes(OUT), 131);
    FillDevice(run.inImage, inImage);
    FillDevice(run.outImage, outImage);
    HostIo io(132);
    ASSERT_EQ(run.executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
    const std::string inName = DumpName(model, run.chain.toImage, IN);
    const std::string outName = DumpName(model, run.chain.resize, OUT);
    EXPECT_EQ(ClientDumpArea::Files(), (std::set<std::string>{inName, outName}));
    EXPECT_TRUE(SameBytes(FileBytes(std::string(CLIENT_DIR) + "/" + inName), inImage));
    EXPECT_TRUE(SameBytes(FileBytes(std::string(CLIENT_DIR) + "/" + outName), outImage));

    // A directory that exists is taken as it is.
    RunningChain again;
    // The directory is still there from the first Init. The log must be the plain success list,
    // without a warning that it could not be made.
    ASSERT_TRUE(StartChain(options, again));
    EXPECT_TRUE(SameLog(again.initLines, InitSucceeded(0, 1)));
}

TEST(DumpDirClient, ADirectoryThatCannotBeMadeIsOnlyWarnedAbout)
{
    ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
    ClientDumpArea area;
    // mkdir fails when the path is taken by a regular file. ClientDumpArea has already made the
    // parent directories, so opening the file works.
    FILE* blocker = fopen(CLIENT_DIR, "w"); // a file where the directory belongs
    ASSERT_NE(blocker, nullptr);
    (void)fclose(blocker);
    RunningChain run;
    const ::testing::AssertionResult started = StartChain(Options(2, {{"client", ""}}), run);
    (void)unlink(CLIENT_DIR);
    ASSERT_TRUE(started);
    const std::string warning =
        Check('W', EXECUTOR_FILE, "CreateClientDumpDir", "mkdir(DUMP_FILE_PATH_CLIENT, 0775) == 0", "false, return.");
    // The warning stands between the two usual lines, and the dump switch is still reported as 1:
    // the missing directory does not fail Init.
    EXPECT_TRUE(SameLog(run.initLines, (LogLines{ProfilerLine(0), warning, InitDoneLine(1)})));
    ASSERT_EQ(run.initLines.size(), 3U);
    // SameLog ignores the function name in the executor's lines, so the warning is compared once
    // more in full.
    EXPECT_EQ(run.initLines[1], warning) << "named after the step that makes the directory";
}

// An op description that calls a hook on the next read of an output
// description after Arm(): the dump reads one right after its op's run.
class HookedOpDesc : public zu::OpDesc {
public:
    // Copies the whole description, so apart from the hook the node behaves like the one it was
    // made from.
    explicit HookedOpDesc(const zu::OpDesc& desc) : zu::OpDesc(desc) {}
    // To be called after Init, so that reads of the description during initialisation do not use
    // up the hook.
    void Arm(std::function<void()> hook) { hook_ = std::move(hook); }
    const zu::TensorDesc& GetOutputDesc(uint32_t index) const override
    {
        if (hook_) {
            // The hook is taken out and cleared before it is called, so it fires once and a read
            // from inside it does not call it again. A moved-from std::function has no specified
            // content, hence the explicit nullptr.
            std::function<void()> hook = std::move(hook_);
            hook_ = nullptr;
            hook();
        }
        return zu::OpDesc::GetOutputDesc(index);
    }

private:
    // Mutable because the hook is used up inside a const method.
    mutable std::function<void()> hook_;
};

// HandChain with the Buffer2Image node's description hooked.
std::shared_ptr<zu::ComputeGraph> HookedChain(std::shared_ptr<HookedOpDesc>& hooked)
{
    // The builder is used only as a source of descriptions. The graph is put together by hand so
    // that b can get the hooked object in place of a plain copy.
    const GraphBuilder declared = HandChain();
    std::shared_ptr<zu::ComputeGraph> graph = zu::ComputeGraph::Make("hooked_chain");
    if (graph == nullptr) {
        return nullptr;
    }
    std::vector<zu::Node*> nodes;
    for (const char* name : {"d", "b", "r", "i", "o"}) {
        std::shared_ptr<zu::OpDesc> desc = std::make_shared<zu::OpDesc>(*declared.Op(name));
        if (std::string(name) == "b") {
            // The caller receives a shared handle to the same object the node uses, and through it
            // can arm the hook later.
            hooked = std::make_shared<HookedOpDesc>(*desc);
            desc = hooked;
        }
        nodes.push_back(graph->ROLE(GraphModifier).AddNode(desc));
    }
    // Joins each node to the next, output 0 to input 0, which is the order of the names above. A
    // failing edge gives a null graph.
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
        if (graph->ROLE(GraphModifier).AddEdge(*nodes[i], 0, *nodes[i + 1], 0) != zu::GRAPH_SUCCESS) {
            return nullptr;
        }
    }
    return graph;
}

TEST(DumpDirCancel, ACancelFromAnotherThreadStopsBeforeTheNextExecutor)
{
    ASSERT_EQ(tarvo_test::PrivateDataDir(), "");
    ClientDumpArea area;
    const std::string model = std::string(MODEL_PREFIX) + "cancel";
    std::shared_ptr<HookedOpDesc> hooked;
    std::shared_ptr<zu::ComputeGraph> graph = HookedChain(hooked);
    ASSERT_NE(graph, nullptr);
    std::shared_ptr<zu::GraphExecutor> executor = NewExecutor();
    ASSERT_EQ(executor->Init(Options(2, {{"model_name", model}, {"client", ""}}), tarvo::MakeCompiledTarget(graph),
                  nullptr),
        vexa::SUCCESS);
    HostIo io(140);
    // Node names are b and r here, as the graph did not pass through the optimiser.
    const std::string inDump = DumpNameLine(DumpName(model, "b", IN));
    const std::string outDump = DumpNameLine(DumpName(model, "r", OUT));

    // While the first executor's output is dumped, another thread cancels: the
    // run stops there and fails, its output never written in full.
    hooked->Arm([&executor] { std::thread([&executor] { executor->Cancel(); }).join(); });
    {
        platform::HiLogCapture capture;
        const Calls before = Calls::Now();
        EXPECT_EQ(executor->Execute(io.inputs, io.outputs), vexa::FAILURE);
        // One launch and one write. The cancel came during the first op's dump, so that dump is
        // still completed and the second op is not launched.
        EXPECT_EQ(Calls::Now().Since(before), (Calls{1, 1, 0})) << "nothing read into the host buffer";
        EXPECT_TRUE(SameLog(tarvo_test::Lines(capture),
            (LogLines{Enter(), inDump, Said('W', EXECUTOR_FILE, EXECUTE, "cancel task!")})));
    }
    // The next run starts afresh.
    platform::HiLogCapture capture;
    const Calls before = Calls::Now();
    // The hook has fired and is empty, so this run is not cancelled. Both dumps appear, and the
    // earlier cancel has no effect.
    EXPECT_EQ(executor->Execute(io.inputs, io.outputs), vexa::SUCCESS);
    EXPECT_EQ(Calls::Now().Since(before), (Calls{3, 1, 1}));
    EXPECT_TRUE(SameLog(tarvo_test::Lines(capture), (LogLines{Enter(), inDump, outDump, End()})));
}

} // namespace
