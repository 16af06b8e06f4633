# Field-level changes of saved targets made from host-library graphs, run as
# far as they get on the CPU device of each PoCL build.
tarvo_add_test(field_target_sweep_pocl_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/field_target_sweep_test.cpp LIBS tarvo_objects tarvo_host_graph tarvo_plugin_loader ${CMAKE_DL_LIBS}
  NO_TEST)
tarvo_add_opencl_tests(field_target_sweep COMMAND field_target_sweep_pocl_test
  ENVIRONMENT TARVO_OPENCL_DEVICE_TYPE=cpu PROPERTIES TIMEOUT 300)
