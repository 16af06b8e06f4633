# Whole runs as the host engine makes them: libtarvo.so opened with dlopen,
# every service resolved by name, the graphs run on PoCL's CPU device (through
# the system's ICD loader, from the built-in candidate list).
find_package(Threads REQUIRED)
tarvo_add_test(execute_road_pocl_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/execute_road_pocl_test.cpp
  LIBS graph tarvo_platform tarvo_plugin_loader Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(execute_road_pocl_test tarvo)
target_compile_definitions(execute_road_pocl_test PRIVATE TARVO_LIBRARY_PATH="$<TARGET_FILE:tarvo>")
set_property(TEST execute_road_pocl_test APPEND PROPERTY ENVIRONMENT "TARVO_OPENCL_DEVICE_TYPE=cpu")
set_property(TEST execute_road_pocl_test PROPERTY ENVIRONMENT_MODIFICATION "TARVO_OPENCL_LIBRARY=unset:")
# It writes into the client dump directory, as other dump tests do.
set_property(TEST execute_road_pocl_test PROPERTY RESOURCE_LOCK tarvo_dump_dirs)
set_property(TEST execute_road_pocl_test PROPERTY TIMEOUT 240)
if(TARVO_SANITIZE)
  set_property(TEST execute_road_pocl_test APPEND PROPERTY ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/cls/tarvo/opencl/pocl_leaks.supp")
endif()
