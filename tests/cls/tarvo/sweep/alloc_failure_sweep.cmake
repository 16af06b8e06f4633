# Every allocation of the whole road made to fail in turn. The allocation
# functions are replaced, so the sweep is a program of its own; it re-runs
# itself as child processes for the first use of the OpenCL singletons.
tarvo_add_fake_driver_test(alloc_failure_sweep_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/alloc_failure_sweep_test.cpp LIBS tarvo_objects)
set(sweep_env_changes "TARVO_OPENCL_DEVICE_TYPE=unset:")
if(TARVO_SANITIZE)
  # Leaks are part of what the sweep looks for, in the children too.
  list(APPEND sweep_env_changes "ASAN_OPTIONS=set:detect_leaks=1")
endif()
set_property(TEST alloc_failure_sweep_test APPEND PROPERTY ENVIRONMENT_MODIFICATION ${sweep_env_changes})
