#ifndef TARVO_COMPILE_GPU_COMPATIBLE_HELPER_H
#define TARVO_COMPILE_GPU_COMPATIBLE_HELPER_H

#include <cstdint>
#include <memory>

#include "zu/services.h"

namespace tarvo {

// Tells the host whether a target (say, one restored from a buffer) holds only
// operators this back-end runs, each judged by its own op definition, and
// still describes the graph the executor will build from it (graph_rule.h).
class GPUCompatibleHelper : public zu::CompatibleHelper {
public:
    GPUCompatibleHelper() = default;
    ~GPUCompatibleHelper() override;

    // type becomes 1 when every node passes, 3 at the first unsupported node
    // or the first inconsistency; it is not written on any other failure.
    // options are not read.
    uint32_t CheckCompatibility(const zu::CompatibilityOptions& options,
        std::shared_ptr<zu::CompiledTarget> compiledTarget, zu::CompatibilityType& type) override;
};

} // namespace tarvo

#endif // TARVO_COMPILE_GPU_COMPATIBLE_HELPER_H
