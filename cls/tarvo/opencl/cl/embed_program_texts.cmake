# Writes a C++ source defining tarvo::OPENCL_PROGRAM_TEXTS from .cl files.
# Run with -P; inputs: OUTPUT, NAMES (program names) and FILES (the matching
# .cl files), both ';'-separated and in the same order. Every byte goes out
# as a character literal, so the text needs no escaping of its own.
if(NOT OUTPUT OR NOT NAMES OR NOT FILES)
  message(FATAL_ERROR "embed_program_texts: OUTPUT, NAMES and FILES are required")
endif()
string(REPLACE "|" ";" NAMES "${NAMES}")
string(REPLACE "|" ";" FILES "${FILES}")
list(LENGTH NAMES nameCount)
list(LENGTH FILES fileCount)
if(NOT nameCount EQUAL fileCount)
  message(FATAL_ERROR "embed_program_texts: ${nameCount} names for ${fileCount} files")
endif()

set(arrays "")
set(entries "")
math(EXPR last "${nameCount} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # Sixteen bytes per line, each as '\xNN',.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
         "\\1\n    " hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  # A NUL follows the text in memory but is not counted in its size.
  string(APPEND arrays "const char PROGRAM_${id}[] = {\n    ${bytes}'\\0'};\n\n")
  string(APPEND entries "    {\"${name}\", PROGRAM_${id}, ${size}},\n")
endforeach()

set(content "// Generated from the .cl files by embed_program_texts.cmake; do not edit.
#include \"cls/tarvo/opencl/opencl_program_texts.h\"

namespace tarvo {
namespace {

${arrays}} // namespace

const OpenclProgramText OPENCL_PROGRAM_TEXTS[OPENCL_PROGRAM_TEXT_COUNT] = {
${entries}};

} // namespace tarvo
")

# Rewrite only on change, so an unchanged text does not rebuild the library.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
