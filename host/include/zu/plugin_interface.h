// What the host engine looks up by name in a back-end plug-in: the map types
// it passes in and the signatures of the exported C functions.
#ifndef ZU_PLUGIN_INTERFACE_H
#define ZU_PLUGIN_INTERFACE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zu/services.h"

namespace zu {

using OpsKernelInfoStoreMap = std::map<std::string, std::shared_ptr<OpsKernelInfoStore>>;
using GraphOptimizerMap = std::map<std::string, std::vector<std::shared_ptr<GraphOptimizer>>>;
using GraphCompilerMap = std::map<std::string, std::shared_ptr<GraphCompiler>>;
using GraphExecutorFactoryMap = std::map<std::string, std::shared_ptr<GraphExecutorFactory>>;
using CompatibleHelperMap = std::map<std::string, std::shared_ptr<CompatibleHelper>>;
using DeviceEventHandlerMap = std::map<std::string, std::vector<std::shared_ptr<DeviceEventHandler>>>;
using CompiledTargetSaverMap = std::map<std::string, std::shared_ptr<CompiledTargetSaver>>;
using TunedTargetCompilerMap = std::map<std::string, std::shared_ptr<TunedTargetCompiler>>;
using ServiceDiedCallback = std::function<void()>;

// Exported symbol names and their types, as the host resolves them.
using GetOpsKernelInfoStoresFunc = void (*)(OpsKernelInfoStoreMap&);
using GetGraphOptimizerObjsFunc = void (*)(GraphOptimizerMap&);
using GetGraphCompilerObjsFunc = void (*)(GraphCompilerMap&);
using GetGraphExecutorFactoryObjsFunc = void (*)(GraphExecutorFactoryMap&);
using GetCompatibleHelperObjsFunc = void (*)(CompatibleHelperMap&);
using GetDeviceEventHandlerObjsFunc = void (*)(DeviceEventHandlerMap&);
using GetCompiledTargetSaverObjsFunc = void (*)(CompiledTargetSaverMap&);
using GetTunedTargetCompilerObjsFunc = void (*)(TunedTargetCompilerMap&);
using SetOnServiceDiedCallbackFunc = void (*)(const ServiceDiedCallback&);
using InitializeFunc = uint32_t (*)(const std::map<std::string, std::string>&);
using FinalizeFunc = uint32_t (*)();
using GetPropertyFunc = int32_t (*)(const char* key, char* value);

// Size of the value buffer the host hands to GetProperty.
inline constexpr uint32_t PROPERTY_VALUE_MAX = 92;

} // namespace zu

#endif // ZU_PLUGIN_INTERFACE_H
