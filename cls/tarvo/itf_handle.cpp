/*
 * Exports the C functions through which the host collects the back-end's services. The getters
 * take a map from the host and file a service object in it, apart from GetTunedTargetCompilerObjs,
 * which leaves its map as it is. The kernel info store goes in as a handle to a singleton, the
 * others through TARVO_EXPORT_SERVICE. Initialize and Finalize have nothing to do, and GetProperty
 * forwards to the system parameter lookup.
 */
#include "cls/tarvo/itf_handle.h"

#include "cls/tarvo/compile/gpu_compatible_helper.h"
#include "cls/tarvo/compile/gpu_compiled_target_saver.h"
#include "cls/tarvo/compile/gpu_graph_compiler.h"
#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "cls/tarvo/compile/gpu_ops_kernel_info_store.h"
#include "cls/tarvo/execute/gpu_graph_executor_factory.h"
#include "cls/tarvo/gpu_device_event_handler.h"
#include "cls/tarvo/service_export.h"
#include "sys_param.h"

extern "C" {

VEXA_API void GetOpsKernelInfoStores(zu::OpsKernelInfoStoreMap& storeMap)
{
    // Allocating the handle's control block can throw, and no exception may leave a C entry point.
    // If that allocation fails, shared_ptr calls the deleter on the pointer, which is one more
    // reason for it to be empty.
    try {
        // The store is a process-wide singleton: the host's handles must never delete it.
        std::shared_ptr<tarvo::GPUOpsKernelInfoStore> store(
            tarvo::GPUOpsKernelInfoStore::GetInstance(), [](tarvo::GPUOpsKernelInfoStore*) {});
        tarvo::FileServiceObject(storeMap, store);
    } catch (...) {
        TARVO_LOGW("no memory to file the service object");
    }
}

VEXA_API void GetGraphOptimizerObjs(zu::GraphOptimizerMap& optimizerMap)
{
    TARVO_EXPORT_SERVICE(optimizerMap, tarvo::GPUGraphOptimizer, gpuGraphOptimizerPtr);
}

VEXA_API void GetDeviceEventHandlerObjs(zu::DeviceEventHandlerMap& handlerMap)
{
    TARVO_EXPORT_SERVICE(handlerMap, tarvo::GPUDeviceEventHandler, deviceEventHandlerPtr);
}

VEXA_API void GetGraphCompilerObjs(zu::GraphCompilerMap& compilerMap)
{
    TARVO_EXPORT_SERVICE(compilerMap, tarvo::GPUGraphCompiler, graphCompilerPtr);
}

VEXA_API void GetCompiledTargetSaverObjs(zu::CompiledTargetSaverMap& saverMap)
{
    TARVO_EXPORT_SERVICE(saverMap, tarvo::GPUCompiledTargetSaver, compiledTargetSaverPtr);
}

VEXA_API void GetCompatibleHelperObjs(zu::CompatibleHelperMap& helperMap)
{
    TARVO_EXPORT_SERVICE(helperMap, tarvo::GPUCompatibleHelper, compatibleHelperPtr);
}

VEXA_API void GetGraphExecutorFactoryObjs(zu::GraphExecutorFactoryMap& factoryMap)
{
    TARVO_EXPORT_SERVICE(factoryMap, tarvo::GPUGraphExecutorFactory, graphExecutorFactoryPtr);
}

// Defined although it files nothing, so that the host can still resolve the name.
VEXA_API void GetTunedTargetCompilerObjs(zu::TunedTargetCompilerMap& /*compilerMap*/) {}

VEXA_API void SetOnServiceDiedCallback(const zu::ServiceDiedCallback& /*callback*/) {}

VEXA_API uint32_t Initialize(const std::map<std::string, std::string>& /*options*/)
{
    return vexa::SUCCESS;
}

VEXA_API uint32_t Finalize()
{
    return vexa::SUCCESS;
}

VEXA_API int32_t GetProperty(const char* key, char* value)
{
    // Refused up front because the lookup is given value as its output buffer, with
    // PROPERTY_VALUE_MAX as the capacity.
    if (key == nullptr || value == nullptr) {
        return -1;
    }
    return GetParameter(key, "", value, zu::PROPERTY_VALUE_MAX);
}

} // extern "C"
