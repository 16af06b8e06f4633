# The graph executor and its factory on the fake OpenCL driver. One program;
# the tests that use the dump directories run in a process of their own with
# a private /data.
tarvo_add_fake_driver_test(gpu_graph_executor_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gpu_graph_executor_test.cpp LIBS tarvo_objects)
get_test_property(gpu_graph_executor_test ENVIRONMENT graph_executor_env)
set_property(TEST gpu_graph_executor_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-DumpDir*")

tarvo_add_private_data_test(gpu_graph_executor_dump_dirs gpu_graph_executor_test)
set_tests_properties(gpu_graph_executor_dump_dirs PROPERTIES
  ENVIRONMENT "${graph_executor_env};GTEST_FILTER=DumpDir*")

foreach(test gpu_graph_executor_test gpu_graph_executor_dump_dirs)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION "TARVO_OPENCL_DEVICE_TYPE=unset:")
endforeach()
set_property(TEST gpu_graph_executor_test gpu_graph_executor_dump_dirs APPEND PROPERTY LABELS concurrency)
