// Tells the host which nodes of a graph the GPU back-end can run.
#ifndef TARVO_COMPILE_GPU_OPS_KERNEL_INFO_STORE_H
#define TARVO_COMPILE_GPU_OPS_KERNEL_INFO_STORE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zu/services.h"

namespace tarvo {

class GPUOpsKernelInfoStore : public zu::OpsKernelInfoStore {
public:
    // The one store of the process; never destroyed.
    static GPUOpsKernelInfoStore* GetInstance();

    ~GPUOpsKernelInfoStore() override = default;
    uint32_t Initialize(const std::map<std::string, std::string>& options) override;
    uint32_t Finalize() override;
    void GetAllOpsKernelInfo(std::map<std::string, zu::OpInfo>& infos) const override;
    // Names of the supported nodes, in graph order.
    std::vector<std::string> CheckSupported(std::shared_ptr<zu::ComputeGraph> computeGraph) const override;

    GPUOpsKernelInfoStore(const GPUOpsKernelInfoStore&) = delete;
    GPUOpsKernelInfoStore& operator=(const GPUOpsKernelInfoStore&) = delete;

private:
    GPUOpsKernelInfoStore() = default;
};

} // namespace tarvo

#endif // TARVO_COMPILE_GPU_OPS_KERNEL_INFO_STORE_H
