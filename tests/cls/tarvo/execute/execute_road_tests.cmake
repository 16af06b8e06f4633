# Whole runs as the host engine makes them: libtarvo.so opened with dlopen,
# every service resolved by name, the graphs run on PoCL's CPU device (through
# the system's ICD loader, from the built-in candidate list), on both PoCL
# builds. It writes into the client dump directory, as other dump tests do.
find_package(Threads REQUIRED)
# One case dumps into the client dump directory: the program runs with a private /data.
tarvo_add_test(execute_road_pocl_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/execute_road_pocl_test.cpp
  LIBS zu_graph tarvo_platform tarvo_plugin_loader Threads::Threads ${CMAKE_DL_LIBS} NO_TEST)
add_dependencies(execute_road_pocl_test tarvo)
target_compile_definitions(execute_road_pocl_test PRIVATE TARVO_LIBRARY_PATH="$<TARGET_FILE:tarvo>")
tarvo_add_opencl_tests(execute_road_test COMMAND execute_road_pocl_test ENVIRONMENT TARVO_OPENCL_DEVICE_TYPE=cpu
  GTEST_FILTER=-ExecuteRoadWorkers.* PROPERTIES TIMEOUT 240 PRIVATE_DATA)
# The first programs of a process built on worker threads, PoCL compiling
# them there (its kernel cache off). Under the sanitizers without
# AddressSanitizer's alternate signal stacks: PoCL's compiler (LLVM) puts a
# signal stack of its own on each thread it compiles on, and at the end of
# that thread AddressSanitizer, unmapping what it takes for its own stack,
# dies in its own check ("unable to unmap"). The memory checks stay on.
set(workers_changes)
if(TARVO_SANITIZE)
  set(workers_changes ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::use_sigaltstack=0")
endif()
tarvo_add_opencl_tests(execute_road_workers COMMAND execute_road_pocl_test
  ENVIRONMENT TARVO_OPENCL_DEVICE_TYPE=cpu GTEST_FILTER=ExecuteRoadWorkers.* POCL_KERNEL_CACHE=0
  ${workers_changes} PROPERTIES TIMEOUT 240)
