// Runs one compiled graph: Init makes and wires one op executor per GPU node,
// Execute binds the host buffers and runs the executors in graph order.
// Init, Execute and Finalize of one executor take its own lock, so calls from
// two threads wait for each other instead of sharing the kernels' arguments.
#ifndef TARVO_EXECUTE_GPU_GRAPH_EXECUTOR_H
#define TARVO_EXECUTE_GPU_GRAPH_EXECUTOR_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cls/tarvo/execute/op_executor/op_executor.h"
#include "zu/graph.h"
#include "zu/services.h"

namespace tarvo {

inline constexpr char DUMP_FILE_PATH_DEFAULT[] = "/data/vendor/vexa/dump/";
inline constexpr char DUMP_FILE_PATH_CLIENT[] = "/data/local/tmp/dump/";

// "model_id" as a decimal integer: leading blanks, a sign, digits up to the
// first other character. False when no number leads or it does not fit 32 bits.
bool ParseModelId(const std::string& text, int32_t& id);

class GPUGraphExecutor : public zu::GraphExecutor {
public:
    GPUGraphExecutor() = default;
    ~GPUGraphExecutor() override;

    // Refused on an initialised executor; after a failed Init or a Finalize it
    // starts afresh. A graph that would run wrong (graph_rule.h) is refused
    // before anything is made for it.
    uint32_t Init(const zu::ExecutionOptions& options, std::shared_ptr<zu::CompiledTarget> compiledTarget,
        std::shared_ptr<zu::BinObject> binObject) override;
    uint32_t SetPriority(int32_t priority) override;
    // Passes the shapes the target runs and refuses others: the images and
    // kernels stay those Init made.
    uint32_t Reshape(std::vector<zu::Shape>& inputShapes, std::vector<zu::Shape>& outputShapes) override;
    // Fails without touching a buffer unless initialised and every host buffer
    // it binds has data and the bytes its tensor needs.
    uint32_t Execute(const std::vector<zu::BaseBuffer>& input, std::vector<zu::BaseBuffer>& output) override;
    uint32_t ExecuteFFRT(const std::vector<zu::BaseBuffer>& input, std::vector<zu::BaseBuffer>& output,
        const std::vector<const void*>& inputAddrs, const std::vector<const void*>& outputAddrs) override;
    uint32_t Finalize() override;
    void SetCpuPerformance(int32_t level, bool enable) override;
    // Stops the run in progress before its next op, which then fails; may come
    // from another thread and does not wait for the lock.
    void Cancel() override;

    // Steps of Init, which calls them under its lock.
    uint32_t LoadGraph(std::shared_ptr<zu::CompiledTarget> compiledTarget, std::shared_ptr<zu::ComputeGraph>& graph);
    uint32_t GenerateOp(const zu::ExecutionOptions& options, std::shared_ptr<zu::ComputeGraph> graph);
    uint32_t UpdateInputs(const std::shared_ptr<zu::Node>& nodePtr);

private:
    enum class State { NOT_INITIALISED, INITIALISED, FINALIZED };
    // CHECK looks at every host buffer an edge binds; BIND moves the data.
    enum class Pass { CHECK, BIND };

    // What a failed Init or a Finalize left, dropped before a new Init.
    void Clear();
    // The op executor of a node a host buffer is bound to; logs when there is none.
    OpExecutor* BoundOp(zu::Node& node);
    uint32_t BindInputs(const std::vector<zu::BaseBuffer>& input, Pass pass);
    uint32_t BindOutputs(std::vector<zu::BaseBuffer>& output, Pass pass);
    void WriteProfilingRecord(const std::shared_ptr<OpExecutor>& op);
    void CreateClientDumpDir();

    std::shared_ptr<zu::ComputeGraph> graph_;
    std::vector<std::shared_ptr<zu::Node>> dataNodes_;
    std::vector<std::shared_ptr<zu::Node>> outputNodes_;
    std::string modelName_;
    int32_t modelId_ = 0;
    bool profiler_ = false;
    bool dumpSwitch_ = false;
    std::string dumpPath_;
    std::map<std::string, std::shared_ptr<OpExecutor>> opMap_;
    std::vector<std::shared_ptr<OpExecutor>> opList_;
    std::atomic<bool> cancelFlag_{false};
    State state_ = State::NOT_INITIALISED;
    std::mutex mutex_;
};

} // namespace tarvo

#endif // TARVO_EXECUTE_GPU_GRAPH_EXECUTOR_H
