#ifndef TARVO_COMPILE_GPU_COMPILED_TARGET_SAVER_H
#define TARVO_COMPILE_GPU_COMPILED_TARGET_SAVER_H

#include <cstdint>
#include <memory>

#include "zu/buffer.h"
#include "zu/services.h"

namespace tarvo {

// The saved form of a target is the host's serialisation of its graph and
// nothing else, written from the first byte of the caller's buffer.
class GPUCompiledTargetSaver : public zu::CompiledTargetSaver {
public:
    GPUCompiledTargetSaver() = default;
    ~GPUCompiledTargetSaver() override;

    // compiledTarget must be one this back-end made. On failure the buffer's
    // contents are unspecified.
    uint32_t SaveToBuffer(std::shared_ptr<zu::CompiledTarget> compiledTarget, zu::BaseBuffer& buffer) override;
    // Reads the whole buffer; on failure compiledTarget keeps what it held.
    uint32_t RestoreFromBuffer(const zu::BaseBuffer& buffer, std::shared_ptr<zu::CompiledTarget>& compiledTarget) override;
};

} // namespace tarvo

#endif // TARVO_COMPILE_GPU_COMPILED_TARGET_SAVER_H
