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
  PROPERTIES TIMEOUT 240 PRIVATE_DATA)
