# Every single-byte change of a saved target, run as far as it gets on PoCL's
# CPU device (through the system's ICD loader, from the built-in list), in
# one process so the programs are built once.
tarvo_add_test(hostile_target_sweep_pocl_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hostile_target_sweep_test.cpp LIBS tarvo_objects tarvo_host_graph ${CMAKE_DL_LIBS})
set_property(TEST hostile_target_sweep_pocl_test APPEND PROPERTY ENVIRONMENT "TARVO_OPENCL_DEVICE_TYPE=cpu")
set_property(TEST hostile_target_sweep_pocl_test PROPERTY ENVIRONMENT_MODIFICATION "TARVO_OPENCL_LIBRARY=unset:")
set_property(TEST hostile_target_sweep_pocl_test PROPERTY TIMEOUT 300)
if(TARVO_SANITIZE)
  set_property(TEST hostile_target_sweep_pocl_test APPEND PROPERTY ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/cls/tarvo/opencl/pocl_leaks.supp")
endif()
