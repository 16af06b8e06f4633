# Every single-byte change of a saved target, run as far as it gets on the
# CPU device of each PoCL build (through the system's ICD loader, from the
# built-in list), in one process so the programs are built once.
tarvo_add_test(hostile_target_sweep_pocl_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hostile_target_sweep_test.cpp LIBS tarvo_objects tarvo_host_graph tarvo_plugin_loader ${CMAKE_DL_LIBS}
  NO_TEST)
tarvo_add_opencl_tests(hostile_target_sweep COMMAND hostile_target_sweep_pocl_test
  ENVIRONMENT TARVO_OPENCL_DEVICE_TYPE=cpu PROPERTIES TIMEOUT 300)
