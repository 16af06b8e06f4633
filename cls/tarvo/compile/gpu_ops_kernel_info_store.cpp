/*
 * Answers the host's question by putting each direct node's op description to IsNodeSupported and
 * listing the names of those accepted. The store holds no state of its own: the verdict comes from
 * the op definition registry, which must be filled before the first query. Initialize and Finalize
 * therefore have nothing to set up or release.
 */
#include "cls/tarvo/compile/gpu_ops_kernel_info_store.h"

#include <new>
#include <type_traits>

#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

GPUOpsKernelInfoStore* GPUOpsKernelInfoStore::GetInstance()
{
    // Built in static storage and never destructed: handles filed with the
    // host may outlive every static destructor of this library.
    static GPUOpsKernelInfoStore* const instance = [] {
        static std::aligned_storage_t<sizeof(GPUOpsKernelInfoStore), alignof(GPUOpsKernelInfoStore)> storage;
        return new (&storage) GPUOpsKernelInfoStore();
    }();
    return instance;
}

uint32_t GPUOpsKernelInfoStore::Initialize(const std::map<std::string, std::string>& /*options*/)
{
    return vexa::SUCCESS;
}

uint32_t GPUOpsKernelInfoStore::Finalize()
{
    return vexa::SUCCESS;
}

// Leaves the map as passed in; support is decided node by node in CheckSupported.
void GPUOpsKernelInfoStore::GetAllOpsKernelInfo(std::map<std::string, zu::OpInfo>& /*infos*/) const {}

std::vector<std::string> GPUOpsKernelInfoStore::CheckSupported(std::shared_ptr<zu::ComputeGraph> computeGraph) const
{
    std::vector<std::string> supported;
    VEXA_CHECK_NOTNULL_RET(AI_LOG_ERROR, computeGraph, supported);
    for (const auto& node : computeGraph->GetDirectNodes()) {
        std::shared_ptr<zu::OpDesc> opDescPtr = node->GetOpDesc();
        // A node without a description ends the walk, and the caller gets the names gathered up to
        // there.
        VEXA_CHECK_NOTNULL_RET(AI_LOG_ERROR, opDescPtr, supported);
        if (IsNodeSupported(opDescPtr)) {
            try {
                supported.push_back(node->ROLE(NodeSpec).Name());
            } catch (...) {
                TARVO_LOGE("no memory to list the supported nodes");
                return supported;
            }
        }
    }
    return supported;
}

} // namespace tarvo
