# Every OpenCL entry point failing at its first, second and last call of a full
# road on the fake driver. Each case runs in a child process of its own (the
# context, queue and program cache are per process); one test holds them all.
# The dump cases read images back and hand them to the default dump
# directory, under a private /data.
tarvo_add_fake_driver_test(driver_fault_sweep_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/driver_fault_sweep_test.cpp LIBS tarvo_objects PRIVATE_DATA)
set_property(TEST driver_fault_sweep_test APPEND PROPERTY ENVIRONMENT_MODIFICATION "TARVO_OPENCL_DEVICE_TYPE=unset:")
set_tests_properties(driver_fault_sweep_test PROPERTIES TIMEOUT 300)
