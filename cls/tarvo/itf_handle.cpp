#include "cls/tarvo/itf_handle.h"

#include "cls/tarvo/gpu_device_event_handler.h"
#include "cls/tarvo/service_export.h"
#include "sys_param.h"

extern "C" {

VEXA_API void GetDeviceEventHandlerObjs(zu::DeviceEventHandlerMap& handlerMap)
{
    TARVO_EXPORT_SERVICE(handlerMap, tarvo::GPUDeviceEventHandler, deviceEventHandlerPtr);
}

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
    if (key == nullptr || value == nullptr) {
        return -1;
    }
    return GetParameter(key, "", value, zu::PROPERTY_VALUE_MAX);
}

} // extern "C"
