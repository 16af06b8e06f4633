# Syntax-checks every embedded program with clang's OpenCL C front end, on
# one half path: MODE fp16 (cl_khr_fp16 on, no define) or fallback
# (TARVO_HALF_FALLBACK, extension off). Inputs: CLANG, DUMP (the dump tool),
# WORK_DIR, MODE. Warnings count as failures.
if(NOT CLANG OR NOT EXISTS "${CLANG}")
  message(FATAL_ERROR "clang-15 not found (CLANG='${CLANG}'); install clang-15")
endif()
if(MODE STREQUAL "fp16")
  set(modeFlags -Xclang -cl-ext=+cl_khr_fp16)
elseif(MODE STREQUAL "fallback")
  set(modeFlags -DTARVO_HALF_FALLBACK -Xclang -cl-ext=-cl_khr_fp16)
else()
  message(FATAL_ERROR "MODE must be fp16 or fallback, not '${MODE}'")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}")
foreach(program buffer2image image2buffer upsample)
  set(text "${WORK_DIR}/${program}.cl")
  execute_process(COMMAND "${DUMP}" ${program} "${text}" RESULT_VARIABLE dumped)
  if(NOT dumped EQUAL 0)
    message(FATAL_ERROR "could not dump program ${program}")
  endif()
  execute_process(
    COMMAND "${CLANG}" -x cl -cl-std=CL1.2 -Xclang -finclude-default-header ${modeFlags}
            -target spir64 -fsyntax-only -Werror "${text}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} (${MODE}) does not compile:\n${out}${err}")
  endif()
  message(STATUS "${program} (${MODE}): ok")
endforeach()
