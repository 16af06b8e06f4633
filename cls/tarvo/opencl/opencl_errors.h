// OpenCL statuses in words, for messages. No driver and no logging here: the
// command-line tools compile this file as well.
#ifndef TARVO_OPENCL_ERRORS_H
#define TARVO_OPENCL_ERRORS_H

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <string>

namespace tarvo {

// Symbolic name of an OpenCL status, the ICD loader's own included.
const char* OpenclErrorName(cl_int code);

// "CL_INVALID_IMAGE_SIZE (-40)"; the ICD loader's "no platform" adds where
// the loader looks for drivers.
std::string OpenclStatusText(cl_int code);

} // namespace tarvo

#endif // TARVO_OPENCL_ERRORS_H
