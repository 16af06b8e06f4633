# The OpenCL implementations the tests that run kernels run on, one CTest
# entry each, named after it:
#   pocl       Debian's PoCL, no cl_khr_fp16: the float fallback path
#   pocl_fp16  PoCL built with cl_khr_fp16 by .ci/install-deps: the native path
#   oclgrind   Oclgrind, no cl_khr_fp16: the fallback path under its checks
set(TARVO_POCL_FP16_PREFIX /opt/tarvo-pocl-fp16 CACHE PATH
  "Prefix of the half-capable PoCL (.ci/pocl-fp16/build.sh installs it there)")
find_file(TARVO_POCL_ICD pocl.icd PATHS /etc/OpenCL/vendors NO_DEFAULT_PATH)
find_file(TARVO_OCLGRIND_ICD_LIBRARY liboclgrind-rt-icd.so PATHS /usr/lib/oclgrind /usr/local/lib/oclgrind
  NO_DEFAULT_PATH)
# ocl-icd takes a file or a directory of .icd files; Oclgrind ships only the
# library, so its file is written here.
set(TARVO_OCLGRIND_ICD ${CMAKE_BINARY_DIR}/opencl_vendors/oclgrind.icd)
file(WRITE ${TARVO_OCLGRIND_ICD} "${TARVO_OCLGRIND_ICD_LIBRARY}\n")

set(TARVO_OPENCL_CONFIG_pocl_ICD ${TARVO_POCL_ICD})
set(TARVO_OPENCL_CONFIG_pocl_FP16 0)
set(TARVO_OPENCL_CONFIG_pocl_PLATFORM "Portable Computing Language")
set(TARVO_OPENCL_CONFIG_pocl_SETUP "install Debian's pocl-opencl-icd (bash .ci/install-deps)")
set(TARVO_OPENCL_CONFIG_pocl_fp16_ICD ${TARVO_POCL_FP16_PREFIX}/etc/OpenCL/vendors/pocl.icd)
set(TARVO_OPENCL_CONFIG_pocl_fp16_FP16 1)
set(TARVO_OPENCL_CONFIG_pocl_fp16_PLATFORM "Portable Computing Language")
set(TARVO_OPENCL_CONFIG_pocl_fp16_SETUP "build it with bash .ci/install-deps")
set(TARVO_OPENCL_CONFIG_oclgrind_ICD ${TARVO_OCLGRIND_ICD})
set(TARVO_OPENCL_CONFIG_oclgrind_FP16 0)
set(TARVO_OPENCL_CONFIG_oclgrind_PLATFORM "Oclgrind")
set(TARVO_OPENCL_CONFIG_oclgrind_SETUP "install Debian's oclgrind (bash .ci/install-deps)")

if(NOT EXISTS ${TARVO_OPENCL_CONFIG_pocl_fp16_ICD})
  message(WARNING "No half-capable PoCL at ${TARVO_POCL_FP16_PREFIX}: the _pocl_fp16 test entries fail "
    "until bash .ci/install-deps builds it")
endif()

# One setup entry per configuration, checked when the tests run, so a machine
# without the implementation fails every entry that needs it, by name,
# instead of skipping it.
foreach(config pocl pocl_fp16 oclgrind)
  add_test(NAME opencl_configuration_${config}
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${config} -DICD=${TARVO_OPENCL_CONFIG_${config}_ICD}
            "-DSETUP=${TARVO_OPENCL_CONFIG_${config}_SETUP}" -P ${CMAKE_CURRENT_LIST_DIR}/opencl_configuration_check.cmake)
  set_tests_properties(opencl_configuration_${config} PROPERTIES FIXTURES_SETUP opencl_${config})
endforeach()

# tarvo_add_opencl_tests(<name> [COMMAND <program> [<args>...]] [CONFIGS <config>...]
#                        [ENVIRONMENT <VAR=value>...] [ENVIRONMENT_MODIFICATION <op>...]
#                        [PROPERTIES <property> <value>...] [PRIVATE_DATA])
# Registers <name>_<config> for every configuration (default: pocl pocl_fp16)
# running <program> (default: the target <name>) with <args>, and sets
# TARVO_OPENCL_TESTS in the caller's scope to the entries' names. Each entry
# sees only its implementation (OCL_ICD_VENDORS, TARVO_OPENCL_LIBRARY unset),
# and gets TARVO_TEST_OPENCL_CONFIG (the configuration), TARVO_TEST_OPENCL_PLATFORM
# (the platform name it must find) and TARVO_TEST_EXPECT_FP16 (1 or 0: whether
# its device must give the native half path), on top of HILOG_STDERR=0 and
# the given environment. PRIVATE_DATA runs the program with a private /data
# (tarvo_add_private_data_test). PoCL keeps its compiled kernels in the build tree,
# one cache per configuration, not in the home directory. Under TARVO_SANITIZE the PoCL entries suppress, by
# name, the leaks of what PoCL and the ICD loader keep for built programs.
function(tarvo_add_opencl_tests name)
  cmake_parse_arguments(ARG "PRIVATE_DATA" "" "COMMAND;CONFIGS;ENVIRONMENT;ENVIRONMENT_MODIFICATION;PROPERTIES" ${ARGN})
  if(NOT ARG_COMMAND)
    set(ARG_COMMAND ${name})
  endif()
  if(NOT ARG_CONFIGS)
    set(ARG_CONFIGS pocl pocl_fp16)
  endif()
  set(tests)
  foreach(config ${ARG_CONFIGS})
    if(NOT DEFINED TARVO_OPENCL_CONFIG_${config}_FP16)
      message(FATAL_ERROR "tarvo_add_opencl_tests(${name}): unknown OpenCL configuration '${config}'")
    endif()
    set(test ${name}_${config})
    if(ARG_PRIVATE_DATA)
      set(arguments ${ARG_COMMAND})
      list(POP_FRONT arguments program)
      if(TARGET ${program})
        set(program $<TARGET_FILE:${program}>)
      endif()
      add_test(NAME ${test} COMMAND ${TARVO_PRIVATE_DATA_RUN} ${program} ${arguments})
      set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
    else()
      add_test(NAME ${test} COMMAND ${ARG_COMMAND})
    endif()
    set(env "HILOG_STDERR=0" "OCL_ICD_VENDORS=${TARVO_OPENCL_CONFIG_${config}_ICD}"
      "TARVO_TEST_OPENCL_CONFIG=${config}" "TARVO_TEST_OPENCL_PLATFORM=${TARVO_OPENCL_CONFIG_${config}_PLATFORM}"
      "TARVO_TEST_EXPECT_FP16=${TARVO_OPENCL_CONFIG_${config}_FP16}"
      "POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl_cache/${config}")
    # PoCL opens and closes the libraries of the kernels it builds; the stale
    # thread-local entries that leaves can kill the leak checker's tracer at
    # exit. Without thread-local storage as roots the checker can only report
    # more, never less.
    if(TARVO_SANITIZE AND config MATCHES "^pocl")
      list(APPEND env
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/cls/tarvo/opencl/pocl_leaks.supp:print_suppressions=0:use_tls=0")
    endif()
    list(APPEND env ${ARG_ENVIRONMENT})
    set(changes "TARVO_OPENCL_LIBRARY=unset:" ${ARG_ENVIRONMENT_MODIFICATION})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}" FIXTURES_REQUIRED opencl_${config})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${changes})
    if(ARG_PROPERTIES)
      set_tests_properties(${test} PROPERTIES ${ARG_PROPERTIES})
    endif()
    list(APPEND tests ${test})
  endforeach()
  set(TARVO_OPENCL_TESTS ${tests} PARENT_SCOPE)
endfunction()
