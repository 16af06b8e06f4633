// The C entry points the host engine resolves by name in libtarvo.so.
#ifndef TARVO_ITF_HANDLE_H
#define TARVO_ITF_HANDLE_H

#include <cstdint>
#include <map>
#include <string>

#include "infra/log/ai_log.h"
#include "zu/plugin_interface.h"

extern "C" {

VEXA_API void GetOpsKernelInfoStores(zu::OpsKernelInfoStoreMap& storeMap);
VEXA_API void GetGraphOptimizerObjs(zu::GraphOptimizerMap& optimizerMap);
VEXA_API void GetDeviceEventHandlerObjs(zu::DeviceEventHandlerMap& handlerMap);
VEXA_API void GetGraphCompilerObjs(zu::GraphCompilerMap& compilerMap);
VEXA_API void GetCompiledTargetSaverObjs(zu::CompiledTargetSaverMap& saverMap);
VEXA_API void GetCompatibleHelperObjs(zu::CompatibleHelperMap& helperMap);
VEXA_API void GetGraphExecutorFactoryObjs(zu::GraphExecutorFactoryMap& factoryMap);
VEXA_API void GetTunedTargetCompilerObjs(zu::TunedTargetCompilerMap& compilerMap);
VEXA_API void SetOnServiceDiedCallback(const zu::ServiceDiedCallback& callback);
VEXA_API uint32_t Initialize(const std::map<std::string, std::string>& options);
VEXA_API uint32_t Finalize();
// value must hold at least zu::PROPERTY_VALUE_MAX bytes.
VEXA_API int32_t GetProperty(const char* key, char* value);

} // extern "C"

#endif // TARVO_ITF_HANDLE_H
