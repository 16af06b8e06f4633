# Cross build for AArch64 Linux with Debian's aarch64-linux-gnu toolchain.
# Test programs run under qemu-user: CTest prefixes every add_test() whose
# command is one of our targets with the emulator below.
#
#   cmake -S . -B build-a64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TARVO_CROSS_TRIPLE aarch64-linux-gnu)
set(TARVO_CROSS_ROOT /usr/${TARVO_CROSS_TRIPLE} CACHE PATH "Target libraries and headers")

set(CMAKE_C_COMPILER ${TARVO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARVO_CROSS_TRIPLE}-g++)
# Binutils of the target, for whatever CMake itself runs on our objects.
set(CMAKE_NM ${TARVO_CROSS_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_READELF ${TARVO_CROSS_TRIPLE}-readelf CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${TARVO_CROSS_TRIPLE}-objdump CACHE FILEPATH "")

# Debian's cross compiler already knows its own headers and libraries; the
# find root keeps find_library() and find_path() from picking host files.
set(CMAKE_FIND_ROOT_PATH ${TARVO_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${TARVO_CROSS_ROOT})

# The Khronos OpenCL headers are the same for every architecture but live in
# the host's /usr/include, which the cross compiler (rightly) never searches.
# Expose only the CL directory, through a link in the build tree, so no other
# host header can shadow a target one.
set(TARVO_CROSS_OPENCL_HEADERS /usr/include/CL CACHE PATH "Directory holding the Khronos CL/*.h headers")
set(TARVO_CROSS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/cross-include)
if(EXISTS ${TARVO_CROSS_OPENCL_HEADERS}/cl.h AND NOT EXISTS ${TARVO_CROSS_INCLUDE_DIR}/CL/cl.h)
  file(MAKE_DIRECTORY ${TARVO_CROSS_INCLUDE_DIR})
  file(CREATE_LINK ${TARVO_CROSS_OPENCL_HEADERS} ${TARVO_CROSS_INCLUDE_DIR}/CL SYMBOLIC)
endif()
# CLI11, header-only like them, for tarvo-probe.
set(TARVO_CROSS_CLI11_HEADERS /usr/include/CLI CACHE PATH "Directory holding the CLI11 CLI/*.hpp headers")
if(EXISTS ${TARVO_CROSS_CLI11_HEADERS}/CLI.hpp AND NOT EXISTS ${TARVO_CROSS_INCLUDE_DIR}/CLI/CLI.hpp)
  file(MAKE_DIRECTORY ${TARVO_CROSS_INCLUDE_DIR})
  file(CREATE_LINK ${TARVO_CROSS_CLI11_HEADERS} ${TARVO_CROSS_INCLUDE_DIR}/CLI SYMBOLIC)
endif()
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${TARVO_CROSS_INCLUDE_DIR})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${TARVO_CROSS_INCLUDE_DIR})
list(APPEND CMAKE_FIND_ROOT_PATH ${TARVO_CROSS_INCLUDE_DIR})
