/*
 * Gives the host a device event handler that ignores its message and reports success.
 */
#include "cls/tarvo/gpu_device_event_handler.h"

#include "infra/common/vexa_types.h"

namespace tarvo {

GPUDeviceEventHandler::~GPUDeviceEventHandler() {}

uint32_t GPUDeviceEventHandler::Handle(zu::DeviceEventMsg& /*msg*/)
{
    return vexa::SUCCESS;
}

int32_t GPUDeviceEventHandler::GetEventType()
{
    return 1;
}

} // namespace tarvo
