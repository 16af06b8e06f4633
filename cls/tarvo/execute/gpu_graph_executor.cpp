/*
 * Runs a compiled graph on the GPU. Init turns the graph's nodes into an ordered list of executors
 * joined by images, and Execute checks the host buffers, binds the inputs, launches the list in
 * order and binds the outputs. Host data enters through Buffer2Image nodes and leaves through
 * Image2Buffer nodes. Execute needs a successful Init, and after Finalize a new one. One mutex
 * serialises Init, Execute, Reshape and Finalize, while Cancel only sets an atomic flag and so can
 * reach a run in progress.
 */
#include "cls/tarvo/execute/gpu_graph_executor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/compile/graph_rule.h"
#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "cls/tarvo/util/dump_util.h"
#include "cls/tarvo/util/profiling_util.h"
#include "cls/tarvo/util/reason.h"
#include "infra/log/vexa_log.h"
#include "zu/attr_utils.h"
#include "zu/node.h"

namespace tarvo {

namespace {

// Both are values of the one diagnosticMode option, so a single Init turns on profiling or
// dumping, not both.
constexpr int32_t DIAGNOSTIC_PROFILING = 1;
constexpr int32_t DIAGNOSTIC_DUMP = 2;

unsigned long WallClockMicros()
{
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count());
}

} // namespace

// Reads optional white space, an optional sign and then decimal digits; text after the digits is
// ignored, so " -12ab" gives -12. On false, id keeps its old value.
bool ParseModelId(const std::string& text, int32_t& id)
{
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not. The
    // limit is held as a positive 64-bit number because the digits are summed without their sign.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : static_cast<int64_t>(std::numeric_limits<int32_t>::max());
    int64_t value = 0;
    size_t digits = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0; ++pos, ++digits) {
        value = value * 10 + (text[pos] - '0');
        // Tested after each digit, so value is at most ten times the limit plus 9 before the loop
        // stops, and a very long digit string cannot overflow 64 bits.
        if (value > limit) {
            return false;
        }
    }
    // Reached with no digits for an empty text, blanks alone or a lone sign.
    if (digits == 0) {
        return false;
    }
    id = static_cast<int32_t>(negative ? -value : value);
    return true;
}

GPUGraphExecutor::~GPUGraphExecutor() = default;

// A function-try-block, so messages name Init and nothing escapes to the host.
uint32_t GPUGraphExecutor::Init(const zu::ExecutionOptions& options,
    std::shared_ptr<zu::CompiledTarget> compiledTarget, std::shared_ptr<zu::BinObject> /*binObject*/)
try {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a live executor refuses. After Finalize, or after an Init that failed, Init may be
    // called again.
    if (state_ == State::INITIALISED) {
        TARVO_LOGE("graph executor already initialised, Init refused");
        return vexa::FAILURE;
    }
    // A failed Init may have left partly filled lists, and Finalize leaves the run list and the
    // graph. Without this, the new executors would be appended to the old ones.
    Clear();
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, compiledTarget);
    (void)LoadGraph(compiledTarget, graph_);
    // LoadGraph reports success in every case, so a null graph is the sign that the target held
    // none.
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, graph_);
    // The target may never have met CheckCompatibility: nothing is made for a
    // graph that would run wrong.
    VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, CheckGraphRunnable(*graph_, GraphStage::EXECUTION) == vexa::SUCCESS,
        vexa::FAILURE);
    VEXA_CHECK_TRUE_RET(AI_LOG_ERROR, GenerateOp(options, graph_) == vexa::SUCCESS, vexa::FAILURE);

    profiler_ = options.diagnosticMode == DIAGNOSTIC_PROFILING;
    TARVO_LOGI("profiler_:%d", profiler_ ? 1 : 0);
    modelName_ = "model_name_get_fail";
    const std::map<std::string, std::string> extraOptions = options.extraOptions;
    auto name = extraOptions.find("model_name");
    if (name != extraOptions.end()) {
        modelName_ = name->second;
    }
    auto id = extraOptions.find("model_id");
    if (id != extraOptions.end() && !ParseModelId(id->second, modelId_)) {
        TARVO_LOGW("model_id %s is not a 32-bit decimal number, id 0 is used", id->second.c_str());
        modelId_ = 0;
    }
    dumpSwitch_ = options.diagnosticMode == DIAGNOSTIC_DUMP;
    dumpPath_ = DUMP_FILE_PATH_DEFAULT;
    // Only the presence of the "client" key counts; its value is not read.
    if (dumpSwitch_ && extraOptions.find("client") != extraOptions.end()) {
        dumpPath_ = DUMP_FILE_PATH_CLIENT;
        CreateClientDumpDir();
    }
    TARVO_LOGI("GraphExecutor init success. dumpSwitch_:%d", dumpSwitch_ ? 1 : 0);
    // Set last, so each earlier exit leaves the state Clear set and Execute refuses to run a
    // half-built list.
    state_ = State::INITIALISED;
    return vexa::SUCCESS;
} catch (...) {
    TARVO_LOGE("no memory to initialise the graph executor");
    return vexa::FAILURE;
}

// Needs mutex_ held by the caller, since it empties the lists a run walks. Dropping opList_ and
// opMap_ gives up this object's shares in the executors.
void GPUGraphExecutor::Clear()
{
    state_ = State::NOT_INITIALISED;
    opList_.clear();
    opMap_.clear();
    dataNodes_.clear();
    outputNodes_.clear();
    graph_.reset();
    modelName_.clear();
    modelId_ = 0;
    profiler_ = false;
    dumpSwitch_ = false;
    dumpPath_.clear();
}

void GPUGraphExecutor::CreateClientDumpDir()
{
    // Opening the directory serves as the test that it exists. If it does not, mkdir makes only
    // the last path component, so the parent must be there; a failure is logged as a warning and
    // Init goes on.
    DIR* dir = opendir(DUMP_FILE_PATH_CLIENT);
    if (dir != nullptr) {
        (void)closedir(dir);
        return;
    }
    VEXA_CHECK_TRUE_VOID(AI_LOG_WARN, mkdir(DUMP_FILE_PATH_CLIENT, 0775) == 0);
}

// Dereferences the target without a test, so the caller must have ruled out null. The graph comes
// back through the reference.
uint32_t GPUGraphExecutor::LoadGraph(std::shared_ptr<zu::CompiledTarget> compiledTarget,
    std::shared_ptr<zu::ComputeGraph>& graph)
{
    graph = GraphOfTarget(*compiledTarget);
    return vexa::SUCCESS;
}

// Builds the run list in one pass, in the order ListDirectNodes gives. A producer must come before
// its consumers: wiring a node looks the producer up in opMap_ and copies its output images, which
// are set at the end of the producer's own turn.
uint32_t GPUGraphExecutor::GenerateOp(const zu::ExecutionOptions& /*options*/, std::shared_ptr<zu::ComputeGraph> graph)
{
    std::vector<std::shared_ptr<zu::Node>> nodes;
    if (!ListDirectNodes(*graph, nodes)) {
        return vexa::FAILURE;
    }
    for (const std::shared_ptr<zu::Node>& nodePtr : nodes) {
        std::shared_ptr<zu::OpDesc> opDescPtr = nodePtr->GetOpDesc();
        VEXA_CHECK_NOTNULL(AI_LOG_ERROR, opDescPtr);
        const std::string& type = nodePtr->ROLE(NodeSpec).Type();
        if (type == "Data") {
            dataNodes_.push_back(nodePtr);
            continue;
        }
        // A Const needs no executor. It shares the list of sinks, whose incoming edges BindOutputs
        // walks, so a Const without inputs adds nothing there.
        if (type == "NetOutput" || type == "Const") {
            outputNodes_.push_back(nodePtr);
            continue;
        }
        std::shared_ptr<OpExecutor> op = OpExecuteFactory::GetInstance().CreateOp(opDescPtr);
        VEXA_CHECK_TRUE(AI_LOG_ERROR, op);
        // A later node of the same name is still run; lookups find the first.
        (void)opMap_.emplace(opDescPtr->GetName(), op);
        TARVO_CHECK_TRUE_BECAUSE(AI_LOG_ERROR, op->Init() == vexa::SUCCESS,
            "node %s (%s): its executor was not initialised", opDescPtr->GetName().c_str(), type.c_str());
        // Must follow the insertion into opMap_, because UpdateInputs finds the executor to hand
        // the images to through that map.
        VEXA_CHECK_TRUE(AI_LOG_ERROR, UpdateInputs(nodePtr) == vexa::SUCCESS);
        opList_.push_back(op);

        std::vector<uint32_t> shape;
        // A node without this attribute is already in the run list; only the image allocation is
        // skipped for it.
        if (!zu::AttrUtils::GetListInt(opDescPtr, "OutImageShape", shape)) {
            continue;
        }
        // The list exists before the image does, so handing it over allocates nothing.
        std::vector<clImage> images(1);
        uint32_t ret = OpenclMemoryMngr::GetInstance().AllocImage2D(std::move(shape), images[0]);
        if (ret != vexa::SUCCESS) {
            TARVO_REASON(
                "node %s (%s): its output image was not allocated", opDescPtr->GetName().c_str(), type.c_str());
            return ret;
        }
        (void)op->SetOutputs(std::move(images));
    }
    return vexa::SUCCESS;
}

// Collects the output images of the node's producers in the order of the edge walk. Edges from
// Data and Const leave no gap: with input 0 from a Const and input 1 from an operator, the
// operator's image becomes entry 0 of the list.
uint32_t GPUGraphExecutor::UpdateInputs(const std::shared_ptr<zu::Node>& nodePtr)
{
    std::vector<clImage> inputs;
    const std::shared_ptr<zu::Node>& node = nodePtr;
    const std::function<uint32_t(zu::Edge&)> wire = [this, &inputs, &node](zu::Edge& edge) -> uint32_t {
        zu::Node& producer = edge.SrcNode();
        const std::string& producerType = producer.ROLE(NodeSpec).Type();
        if (producerType == "Data" || producerType == "Const") {
            return vexa::SUCCESS; // host inputs are bound at execution time
        }
        auto it = opMap_.find(producer.ROLE(NodeSpec).Name());
        VEXA_CHECK_TRUE(AI_LOG_ERROR, it != opMap_.end());
        const std::vector<clImage> outputs = it->second->GetOutputs();
        const uint32_t srcIndex = static_cast<uint32_t>(edge.SrcIdx());
        // A negative source index is refused here too, since the unsigned cast turns -1 into
        // 4294967295.
        VEXA_CHECK_TRUE(AI_LOG_ERROR, srcIndex < outputs.size());
        std::vector<uint32_t> shapeList;
        // Only the presence of a readable list matters here. InferImageShape of a resize node
        // merely logs a failed write, so this is where a missing InImageShape stops Init.
        VEXA_CHECK_TRUE(AI_LOG_ERROR, zu::AttrUtils::GetListInt(node->GetOpDesc(), "InImageShape", shapeList));
        inputs.push_back(outputs[srcIndex]);
        return vexa::SUCCESS;
    };
    uint32_t ret = nodePtr->ROLE(NodeWalker).ListInDataEdges(wire);
    if (ret != vexa::SUCCESS) {
        return ret;
    }
    auto self = opMap_.find(nodePtr->ROLE(NodeSpec).Name());
    if (self != opMap_.end()) {
        (void)self->second->SetInputs(inputs);
    }
    return vexa::SUCCESS;
}

namespace {

// A host buffer an edge binds: data, and at least the bytes its executor moves.
uint32_t CheckHostBuffer(const char* role, uint32_t index, zu::Node& node, const zu::BaseBuffer& buffer,
    const OpExecutor& op)
{
    const uint64_t needed = op.HostBytes();
    // A null pointer is refused even when zero bytes are needed.
    if (buffer.GetData() == nullptr) {
        TARVO_LOGE("%s buffer %u (node %s) has no data, size %zu, %llu bytes needed", role, index,
            node.ROLE(NodeSpec).Name().c_str(), buffer.GetSize(), static_cast<unsigned long long>(needed));
        return vexa::FAILURE;
    }
    // A larger buffer passes: with 4096 bytes needed, 4095 is refused while 4096 and 8192 are
    // accepted.
    if (static_cast<uint64_t>(buffer.GetSize()) < needed) {
        TARVO_LOGE("%s buffer %u (node %s) holds %zu bytes, %llu needed", role, index,
            node.ROLE(NodeSpec).Name().c_str(), buffer.GetSize(), static_cast<unsigned long long>(needed));
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

// The launches of one run left to the in-order queue. Every way out of the run
// waits for them, so no kernel of it still uses the executors' images and
// buffers afterwards; Finish also tells whether each one completed.
class QueuedLaunches {
public:
    // Keeps a reference to the run list, not a copy, so the list must outlive this object and stay
    // unchanged. Execute ensures that by holding mutex_ for the whole run.
    QueuedLaunches(const std::vector<std::shared_ptr<OpExecutor>>& ops, OpExecutor::Launch launch)
        : ops_(ops), queued_(launch == OpExecutor::Launch::QUEUED)
    {
    }
    // Covers the early returns and exceptions of a run, where the result no longer matters. After
    // an explicit Finish the count is 0 and this does nothing.
    ~QueuedLaunches() { (void)Finish(); }
    QueuedLaunches(const QueuedLaunches&) = delete;
    QueuedLaunches& operator=(const QueuedLaunches&) = delete;

    // Call once for each successful launch, in list order: the count also serves as the index of
    // the last launched executor.
    void Launched() { ++launched_; }

    uint32_t Finish()
    {
        if (!queued_ || launched_ == 0) {
            return vexa::SUCCESS; // waited launches were checked as they finished
        }
        // The queue is in order: once the last launch has finished, every
        // earlier one has, so at most this one waits.
        uint32_t ret = ops_[launched_ - 1]->CheckLaunch();
        // Goes on after a failure so that each launch is checked. With four launches, executor 3
        // is checked first, then 0, 1 and 2; with one launch the loop does not run.
        for (size_t i = 0; i + 1 < launched_; ++i) {
            if (ops_[i]->CheckLaunch() != vexa::SUCCESS) {
                ret = vexa::FAILURE;
            }
        }
        // Makes a second Finish, such as the destructor's, return at once.
        launched_ = 0;
        return ret;
    }

private:
    const std::vector<std::shared_ptr<OpExecutor>>& ops_;
    bool queued_;
    size_t launched_ = 0;
};

} // namespace

// The pointer is borrowed from opMap_, so it must not be kept beyond the time mutex_ is held. Null
// means that no executor has the node's name.
OpExecutor* GPUGraphExecutor::BoundOp(zu::Node& node)
{
    auto it = opMap_.find(node.ROLE(NodeSpec).Name());
    if (it == opMap_.end()) {
        TARVO_LOGE("op not found");
        return nullptr;
    }
    return it->second.get();
}

// Walks the edges leaving the Data nodes; the output index on the Data side is the index of the
// host buffer. One host input may feed several Buffer2Image nodes, and each edge is then checked
// and bound. CHECK changes no executor, while BIND hands the buffers over.
uint32_t GPUGraphExecutor::BindInputs(const std::vector<zu::BaseBuffer>& input, Pass pass)
{
    // One capture, so the visitor needs no allocation.
    struct Walk {
        GPUGraphExecutor& self;
        const std::vector<zu::BaseBuffer>& input;
        Pass pass;
    } walk{*this, input, pass};
    const std::function<uint32_t(zu::Edge&)> bind = [&walk](zu::Edge& edge) -> uint32_t {
        const std::vector<zu::BaseBuffer>& input = walk.input;
        zu::Node& node = edge.DstNode();
        const uint32_t srcIndex = static_cast<uint32_t>(edge.SrcIdx());
        TARVO_CHECK_TRUE_RET_BECAUSE(AI_LOG_ERROR, srcIndex < input.size(), vexa::FAILURE,
            "node %s (%s) reads host input %u, and %zu input buffers were given", node.ROLE(NodeSpec).Name().c_str(),
            node.ROLE(NodeSpec).Type().c_str(), srcIndex, input.size());
        TARVO_CHECK_TRUE_RET_BECAUSE(AI_LOG_ERROR, node.ROLE(NodeSpec).Type() == "Buffer2Image", vexa::FAILURE,
            "node %s (%s) reads host input %u; only a Buffer2Image reads a host input",
            node.ROLE(NodeSpec).Name().c_str(), node.ROLE(NodeSpec).Type().c_str(), srcIndex);
        OpExecutor* op = walk.self.BoundOp(node);
        if (op == nullptr) {
            return vexa::FAILURE;
        }
        if (walk.pass == Pass::CHECK) {
            return CheckHostBuffer("input", srcIndex, node, input[srcIndex], *op);
        }
        VEXA_CHECK_TRUE(AI_LOG_ERROR, op->UpdateInput(0, input[srcIndex]) == vexa::SUCCESS);
        return vexa::SUCCESS;
    };
    for (const std::shared_ptr<zu::Node>& data : dataNodes_) {
        // The walk ends before this call returns, so the visitor may safely refer to the local
        // walk.
        uint32_t ret = data->ROLE(NodeWalker).ListOutDataEdges(bind);
        if (ret != vexa::SUCCESS) {
            return ret;
        }
    }
    return vexa::SUCCESS;
}

// The mirror of BindInputs: walks the edges entering the sinks, and the sink's input index selects
// the host buffer. An Image2Buffer feeding input 2 of the sink therefore writes output[2].
uint32_t GPUGraphExecutor::BindOutputs(std::vector<zu::BaseBuffer>& output, Pass pass)
{
    struct Walk {
        GPUGraphExecutor& self;
        std::vector<zu::BaseBuffer>& output;
        Pass pass;
    } walk{*this, output, pass};
    const std::function<uint32_t(zu::Edge&)> bind = [&walk](zu::Edge& edge) -> uint32_t {
        std::vector<zu::BaseBuffer>& output = walk.output;
        zu::Node& node = edge.SrcNode();
        const uint32_t dstIndex = static_cast<uint32_t>(edge.DstIdx());
        TARVO_CHECK_TRUE_RET_BECAUSE(AI_LOG_ERROR, dstIndex < output.size(), vexa::FAILURE,
            "node %s (%s) writes host output %u, and %zu output buffers were given", node.ROLE(NodeSpec).Name().c_str(),
            node.ROLE(NodeSpec).Type().c_str(), dstIndex, output.size());
        TARVO_CHECK_TRUE_RET_BECAUSE(AI_LOG_ERROR, node.ROLE(NodeSpec).Type() == "Image2Buffer", vexa::FAILURE,
            "node %s (%s) writes host output %u; only an Image2Buffer writes a host output",
            node.ROLE(NodeSpec).Name().c_str(), node.ROLE(NodeSpec).Type().c_str(), dstIndex);
        OpExecutor* op = walk.self.BoundOp(node);
        if (op == nullptr) {
            return vexa::FAILURE;
        }
        if (walk.pass == Pass::CHECK) {
            return CheckHostBuffer("output", dstIndex, node, output[dstIndex], *op);
        }
        VEXA_CHECK_TRUE(AI_LOG_ERROR, op->UpdateOutput(0, output[dstIndex]) == vexa::SUCCESS);
        return vexa::SUCCESS;
    };
    for (const std::shared_ptr<zu::Node>& sink : outputNodes_) {
        uint32_t ret = sink->ROLE(NodeWalker).ListInDataEdges(bind);
        if (ret != vexa::SUCCESS) {
            return ret;
        }
    }
    return vexa::SUCCESS;
}

// The op must have completed, which Execute ensures by using waited launches while profiling.
void GPUGraphExecutor::WriteProfilingRecord(const std::shared_ptr<OpExecutor>& op)
{
    unsigned long start = 0;
    unsigned long end = 0;
    // After a failed read the times are partly stale: no duration, rather
    // than the wrapped difference of a new start and an old end.
    const bool timed = op->GetProfiling(start, end) == vexa::SUCCESS;
    const unsigned long now = WallClockMicros();
    const uint64_t elapsed = timed ? static_cast<uint64_t>(end) - static_cast<uint64_t>(start) : 0;
    // The division drops the fraction: a start of 1000000 and an end of 3500900 differ by 2500900
    // and give a duration of 2500.
    const unsigned long duration = static_cast<unsigned long>(static_cast<double>(elapsed) / 1000.0);
    ProfilingUtil::WriteProfiling(modelName_, static_cast<uint32_t>(modelId_), op, now, duration);
}

uint32_t GPUGraphExecutor::Execute(const std::vector<zu::BaseBuffer>& input, std::vector<zu::BaseBuffer>& output)
try {
    // Held until the run is over, so a second Execute, a Finalize or an Init waits for it.
    std::lock_guard<std::mutex> lock(mutex_);
    TARVO_LOGD("Enter GPUGraphExecutor!");
    if (state_ != State::INITIALISED) {
        if (state_ == State::FINALIZED) {
            TARVO_LOGE("graph executor finalized, nothing run");
        } else {
            TARVO_LOGE("graph executor not initialised, nothing run");
        }
        return vexa::FAILURE;
    }
    // Clears a request left from before this run; only a Cancel that arrives after this point can
    // stop it.
    cancelFlag_.store(false);
    // Every host buffer is looked at before any is written or any op runs.
    uint32_t ret = BindInputs(input, Pass::CHECK);
    if (ret == vexa::SUCCESS) {
        ret = BindOutputs(output, Pass::CHECK);
    }
    if (ret == vexa::SUCCESS) {
        ret = BindInputs(input, Pass::BIND);
    }
    if (ret != vexa::SUCCESS) {
        return ret;
    }
    // Records and dumps need each op complete before the next; without them
    // the in-order queue keeps the ops in sequence, and the output reads are
    // the run's only waits.
    const OpExecutor::Launch launch =
        profiler_ || dumpSwitch_ ? OpExecutor::Launch::WAITED : OpExecutor::Launch::QUEUED;
    // Declared after the lock, so it is destroyed first: the wait for queued kernels ends before
    // another thread can take the mutex and change the run list.
    QueuedLaunches queued(opList_, launch);
    // A separate loop, because BindOutputs after the first launch already visits executors that
    // come later in the list, and each of them must have begun this run by then.
    for (const std::shared_ptr<OpExecutor>& op : opList_) {
        op->BeginRun();
    }
    for (const std::shared_ptr<OpExecutor>& op : opList_) {
        // Polled once before each op. A kernel already launched is not interrupted; the return
        // waits for it through the destructor of queued.
        if (cancelFlag_.load()) {
            // The outputs are not the result.
            TARVO_LOGW("cancel task!");
            return vexa::FAILURE;
        }
        if (op->Run(launch) != vexa::SUCCESS) {
            // The message of a plain Run(), which the launch form does not change.
            VEXA_CHECK_LOG_(AI_LOG_ERROR, VEXA_QUOTE_LITERAL_("op->Run() == vexa::SUCCESS"), "false, return FAIL.");
            return vexa::FAILURE;
        }
        // Counted before anything that can return, so a failure in BindOutputs still waits for
        // this launch. A failed Run is not counted.
        queued.Launched();
        // Visits every output edge after each launch: five ops and two outputs make ten
        // UpdateOutput calls. UpdateOutput must therefore cope with an executor that has not
        // launched yet in this run.
        ret = BindOutputs(output, Pass::BIND);
        if (ret != vexa::SUCCESS) {
            return ret;
        }
        if (profiler_) {
            WriteProfilingRecord(op);
        }
        if (dumpSwitch_) {
            DumpUtil::DumpOpOut(dumpPath_, modelName_, op);
        }
    }
    // Called explicitly because the destructor drops the result: a queued kernel that failed must
    // fail the run.
    if (queued.Finish() != vexa::SUCCESS) {
        return vexa::FAILURE;
    }
    TARVO_LOGD("execute end");
    return vexa::SUCCESS;
} catch (...) {
    TARVO_LOGE("no memory to execute the graph");
    return vexa::FAILURE;
}

// Runs exactly as Execute does; the two address lists are ignored.
uint32_t GPUGraphExecutor::ExecuteFFRT(const std::vector<zu::BaseBuffer>& input, std::vector<zu::BaseBuffer>& output,
    const std::vector<const void*>& /*inputAddrs*/, const std::vector<const void*>& /*outputAddrs*/)
{
    return Execute(input, output);
}

uint32_t GPUGraphExecutor::Finalize()
{
    // The run list keeps its executors (and their GPU objects) until
    // destruction or the next Init.
    std::lock_guard<std::mutex> lock(mutex_);
    // With the state changed as well, Execute fails and Reshape accepts whatever it is given until
    // the next Init. Calling Finalize twice does no harm.
    opMap_.clear();
    dataNodes_.clear();
    outputNodes_.clear();
    state_ = State::FINALIZED;
    return vexa::SUCCESS;
}

// Reports success for each value, though the priority has no effect.
uint32_t GPUGraphExecutor::SetPriority(int32_t /*priority*/)
{
    return vexa::SUCCESS;
}

namespace {

// Gives "1x3x224x224" for the dimensions 1, 3, 224 and 224, and an empty text for a shape without
// dimensions.
std::string ShapeText(const zu::Shape& shape)
{
    std::string text;
    for (int64_t dim : shape.GetDims()) {
        text += (text.empty() ? "" : "x") + std::to_string(dim);
    }
    return text;
}

} // namespace

// Changes nothing: it only answers whether the given shapes are those the target was built for.
// Fewer shapes than the target has inputs, or none, are accepted, as only the given ones are
// compared.
uint32_t GPUGraphExecutor::Reshape(std::vector<zu::Shape>& inputShapes, std::vector<zu::Shape>& /*outputShapes*/)
try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::INITIALISED) {
        return vexa::SUCCESS; // no target yet: the one Init takes decides
    }
    // The images and kernels are made for the target's shapes; a run on
    // buffers of other shapes would read and write the old sizes.
    const std::shared_ptr<zu::OpDesc> data = dataNodes_.empty() ? nullptr : dataNodes_.front()->GetOpDesc();
    for (size_t k = 0; k < inputShapes.size(); ++k) {
        // Shape k is held against output k of the first Data node, the same numbering BindInputs
        // uses for host buffers.
        if (data == nullptr || k >= data->GetOutputsSize()) {
            TARVO_LOGE("Reshape refused: host input %zu is %s, the target has no input %zu", k,
                ShapeText(inputShapes[k]).c_str(), k);
            return vexa::FAILURE;
        }
        const zu::Shape& runs = data->GetOutputDesc(static_cast<uint32_t>(k)).GetShape();
        if (inputShapes[k] != runs) {
            TARVO_LOGE("Reshape refused: host input %zu is %s, the target runs %s", k,
                ShapeText(inputShapes[k]).c_str(), ShapeText(runs).c_str());
            return vexa::FAILURE;
        }
    }
    return vexa::SUCCESS;
} catch (...) {
    TARVO_LOGE("no memory to check the shapes of Reshape");
    return vexa::FAILURE;
}

void GPUGraphExecutor::SetCpuPerformance(int32_t /*level*/, bool /*enable*/) {}

// Takes no lock on purpose: Execute holds mutex_ for the whole run, so a locking Cancel would wait
// for the very run it should stop.
void GPUGraphExecutor::Cancel()
{
    cancelFlag_.store(true);
}

} // namespace tarvo
