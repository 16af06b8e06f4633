// Service interfaces a back-end plug-in implements for the host engine, and
// the records the host passes to them. The virtual operations are declared in
// the slot order the plug-in ABI fixes: never reorder them.
#ifndef ZU_SERVICES_H
#define ZU_SERVICES_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zu/buffer.h"
#include "zu/graph.h"

namespace zu {

// Engine name under which a back-end files its service objects.
inline constexpr char TAR_VO[] = "TARVO";

struct OpInfo {
    std::string engine;
    std::string opKernelLib;
    int32_t computeCost = 0;
    bool flagPartial = false;
    bool flagAsync = false;
};

class OpsKernelInfoStore {
public:
    virtual ~OpsKernelInfoStore();
    virtual uint32_t Initialize(const std::map<std::string, std::string>& options) = 0;
    virtual uint32_t Finalize() = 0;
    virtual void GetAllOpsKernelInfo(std::map<std::string, OpInfo>& infos) const = 0;
    virtual std::vector<std::string> CheckSupported(std::shared_ptr<ComputeGraph> graph) const = 0;
};

struct GraphOptimizerOptions {
    std::map<std::string, std::string> options;
};

// First field the engine name, then the optimiser's scope code.
struct GraphOptimizerAttribute {
    std::string engineName;
    int32_t scope = 0;
};

class GraphOptimizer {
public:
    virtual ~GraphOptimizer();
    virtual uint32_t Optimize(const GraphOptimizerOptions& options, std::shared_ptr<ComputeGraph>& graph) = 0;
    virtual uint32_t GetAttributes(GraphOptimizerAttribute& attr) const = 0;
};

struct CompileOptions {
    std::map<std::string, std::string> options;
};

// Opaque compiled blob some back-ends hand out next to their target.
class BinObject {
public:
    virtual ~BinObject();
};

class CompiledTarget {
public:
    virtual ~CompiledTarget();
    virtual uint64_t GetSize() const = 0;
};

class GraphCompiler {
public:
    virtual ~GraphCompiler();
    virtual uint32_t Compile(const CompileOptions& options, std::shared_ptr<ComputeGraph> graph,
        std::shared_ptr<CompiledTarget>& compiledTarget, std::shared_ptr<BinObject>& binObject) = 0;
};

class CompiledTargetSaver {
public:
    virtual ~CompiledTargetSaver();
    virtual uint32_t SaveToBuffer(std::shared_ptr<CompiledTarget> compiledTarget, BaseBuffer& buffer) = 0;
    virtual uint32_t RestoreFromBuffer(const BaseBuffer& buffer, std::shared_ptr<CompiledTarget>& compiledTarget) = 0;
};

struct CompatibilityOptions {
    std::map<std::string, std::string> options;
};

enum CompatibilityType : uint32_t {
    COMPATIBILITY_UNKNOWN = 0,
    COMPATIBLE = 1,
    COMPATIBLE_NEED_REBUILD = 2,
    INCOMPATIBLE = 3,
};

class CompatibleHelper {
public:
    virtual ~CompatibleHelper();
    virtual uint32_t CheckCompatibility(const CompatibilityOptions& options,
        std::shared_ptr<CompiledTarget> compiledTarget, CompatibilityType& type) = 0;
};

// diagnosticMode: 0 none, 1 profiling records, 2 output dumps.
struct ExecutionOptions {
    int32_t diagnosticMode = 0;
    std::map<std::string, std::string> extraOptions;
};

class GraphExecutor {
public:
    virtual ~GraphExecutor();
    virtual uint32_t Init(const ExecutionOptions& options, std::shared_ptr<CompiledTarget> compiledTarget,
        std::shared_ptr<BinObject> binObject) = 0;
    virtual uint32_t SetPriority(int32_t priority) = 0;
    virtual uint32_t Reshape(std::vector<Shape>& inputShapes, std::vector<Shape>& outputShapes) = 0;
    virtual uint32_t GetFFRTTaskFunc(void** taskFunc);
    virtual uint32_t Execute(const std::vector<BaseBuffer>& input, std::vector<BaseBuffer>& output) = 0;
    virtual uint32_t ExecuteFFRT(const std::vector<BaseBuffer>& input, std::vector<BaseBuffer>& output,
        const std::vector<const void*>& inputAddrs, const std::vector<const void*>& outputAddrs) = 0;
    virtual uint32_t Finalize() = 0;
    virtual uint32_t FFRTTaskCheck(const std::vector<BaseBuffer>& input, std::vector<BaseBuffer>& output);
    virtual void SetCpuPerformance(int32_t level, bool enable) = 0;
    virtual void Cancel() = 0;
};

class GraphExecutorFactory {
public:
    virtual ~GraphExecutorFactory();
    virtual std::shared_ptr<GraphExecutor> CreateGraphExecutor() = 0;
};

struct DeviceEventMsg {
    int32_t eventType = 0;
    std::string message;
};

class DeviceEventHandler {
public:
    virtual ~DeviceEventHandler();
    virtual uint32_t Handle(DeviceEventMsg& msg) = 0;
    virtual int32_t GetEventType() = 0;
};

// Tuning compilers are not offered by every back-end; the host passes the map anyway.
class TunedTargetCompiler {
public:
    virtual ~TunedTargetCompiler();
};

} // namespace zu

#endif // ZU_SERVICES_H
