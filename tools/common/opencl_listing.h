// tarvo-probe --list: every platform and device the driver offers, as
// `clinfo -l` prints them, with what the plug-in cares about on each device
// and which one it would take; as text or as one JSON object.
#ifndef TOOLS_COMMON_OPENCL_LISTING_H
#define TOOLS_COMMON_OPENCL_LISTING_H

#include <string>

#include "tools/common/opencl_devices.h"

namespace tarvo_tools {

// Prints the listing on stdout (`json`: one JSON object, only where
// TARVO_LISTING_JSON is defined) for the device type `typeName`, the settings
// named as `given`; returns the exit status: 0, or 1 when there is no driver
// or no platform (also reported, on stderr or as the JSON object).
int PrintOpenclListing(const std::string& tool, const std::string& typeName, const GivenOptions& given, bool json);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_OPENCL_LISTING_H
