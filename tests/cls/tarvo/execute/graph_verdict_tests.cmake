# Graphs as a host builds them, each refused at its step or run on the CPU
# device of each PoCL build and compared with the kernels' definition.
tarvo_add_test(graph_verdict_pocl_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_verdict_pocl_test.cpp
  LIBS tarvo_objects tarvo_host_graph tarvo_plugin_loader ${CMAKE_DL_LIBS}
  NO_TEST)
tarvo_add_opencl_tests(graph_verdict COMMAND graph_verdict_pocl_test
  ENVIRONMENT TARVO_OPENCL_DEVICE_TYPE=cpu PROPERTIES TIMEOUT 240)
