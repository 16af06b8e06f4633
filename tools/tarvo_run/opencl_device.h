// Which OpenCL device the plug-in will run on: the tool opens the same driver
// library the plug-in will open (same candidates, same first-existing rule)
// and asks the first platform for its first device of the chosen type, which
// is the device the plug-in's context takes.
#ifndef TOOLS_TARVO_RUN_OPENCL_DEVICE_H
#define TOOLS_TARVO_RUN_OPENCL_DEVICE_H

#include <string>
#include <vector>

namespace tarvo_run {

struct DeviceInfo {
    bool found = false;
    std::string library; // the driver library opened, if any
    std::vector<std::string> tried; // candidate paths, in order
    std::string typeName; // gpu, cpu, accelerator or all
    std::string name; // CL_DEVICE_NAME
    std::string kind; // the device's own type: gpu, cpu, accelerator, other
    bool fp16 = false; // cl_khr_fp16 listed: native half arithmetic
    std::string problem; // why no device was found
};

// `typeName` as the plug-in reads TARVO_OPENCL_DEVICE_TYPE; an unknown value
// is treated as gpu, as the plug-in does.
DeviceInfo QueryDevice(const std::string& typeName);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_OPENCL_DEVICE_H
