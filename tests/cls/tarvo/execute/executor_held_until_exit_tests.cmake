# A graph executor the host keeps in a global until exit, through the dlopen'd
# plug-in on the fake driver; each case is a process of its own.
tarvo_add_test(executor_held_until_exit_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/executor_held_until_exit_test.cpp
  LIBS zu_graph tarvo_platform tarvo_plugin_loader ${CMAKE_DL_LIBS})
add_dependencies(executor_held_until_exit_test tarvo fake_opencl)
target_compile_definitions(executor_held_until_exit_test PRIVATE TARVO_LIBRARY_PATH="$<TARGET_FILE:tarvo>")
set_property(TEST executor_held_until_exit_test APPEND PROPERTY ENVIRONMENT
  "TARVO_OPENCL_LIBRARY=$<TARGET_FILE:fake_opencl>" "TMPDIR=${CMAKE_CURRENT_BINARY_DIR}")
set_property(TEST executor_held_until_exit_test APPEND PROPERTY ENVIRONMENT_MODIFICATION
  "TARVO_OPENCL_DEVICE_TYPE=unset:")
