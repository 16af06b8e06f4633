# Setup entry of one OpenCL configuration: its ICD file, and the library that
# file names when it names one by path, must be there.
if(NOT EXISTS "${ICD}")
  message(FATAL_ERROR "OpenCL configuration ${CONFIG}: ${ICD} is missing; ${SETUP}")
endif()
file(STRINGS "${ICD}" library LIMIT_COUNT 1)
if(library MATCHES "^/" AND NOT EXISTS "${library}")
  message(FATAL_ERROR "OpenCL configuration ${CONFIG}: ${ICD} names ${library}, which is missing; ${SETUP}")
endif()
message(STATUS "OpenCL configuration ${CONFIG}: ${ICD} -> ${library}")
