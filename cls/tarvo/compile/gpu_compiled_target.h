#ifndef TARVO_COMPILE_GPU_COMPILED_TARGET_H
#define TARVO_COMPILE_GPU_COMPILED_TARGET_H

#include <cstdint>
#include <memory>

#include "infra/common/vexa_types.h"
#include "zu/graph.h"
#include "zu/services.h"

namespace tarvo {

// A compiled target of this back-end is the optimised graph itself; all GPU
// work waits for the graph executor. The graph is shared, never copied.
class GPUCompiledTarget : public zu::CompiledTarget {
public:
    GPUCompiledTarget() = default;
    ~GPUCompiledTarget() override;

    // Bytes of the graph's serialised form; 1 (vexa::FAILURE) when it cannot be serialised.
    uint64_t GetSize() const override;

    vexa::Status SetComputeGraph(const std::shared_ptr<zu::ComputeGraph>& graph);
    std::shared_ptr<zu::ComputeGraph> GetComputeGraph() const;

private:
    std::shared_ptr<zu::ComputeGraph> graph_;
};

// A new target holding graph (which must not be empty), or an empty handle
// when out of memory; callers report that with their own check.
std::shared_ptr<GPUCompiledTarget> MakeCompiledTarget(const std::shared_ptr<zu::ComputeGraph>& graph);

// The graph of a target the host hands back; an empty handle, with the
// reason logged, for a target another back-end made (the host keeps the
// targets of several side by side).
std::shared_ptr<zu::ComputeGraph> GraphOfTarget(const zu::CompiledTarget& target);

} // namespace tarvo

#endif // TARVO_COMPILE_GPU_COMPILED_TARGET_H
