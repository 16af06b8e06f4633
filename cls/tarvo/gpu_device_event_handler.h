#ifndef TARVO_GPU_DEVICE_EVENT_HANDLER_H
#define TARVO_GPU_DEVICE_EVENT_HANDLER_H

#include <cstdint>

#include "zu/services.h"

namespace tarvo {

// The GPU back-end reacts to no device event; the host still expects a handler.
class GPUDeviceEventHandler : public zu::DeviceEventHandler {
public:
    GPUDeviceEventHandler() = default;
    ~GPUDeviceEventHandler() override;
    uint32_t Handle(zu::DeviceEventMsg& msg) override;
    int32_t GetEventType() override;

private:
    // Held for the host; nothing in the back-end reads it.
    [[maybe_unused]] int32_t eventType_ = 0;
};

} // namespace tarvo

#endif // TARVO_GPU_DEVICE_EVENT_HANDLER_H
