# Builds no_exceptions.cpp with one compiler and -fno-exceptions against the
# public headers and the built library, then runs it twice: once through
# every check, once with a list growth that finds no memory, which must end
# in abort. Inputs: CXX, SOURCE, INCLUDE_DIR, LIBRARY, WORK_DIR.
cmake_minimum_required(VERSION 3.25)

if(NOT CXX OR NOT EXISTS "${CXX}")
  message(FATAL_ERROR "ConsumerTest: no compiler '${CXX}'")
endif()
get_filename_component(name "${CXX}" NAME)
file(MAKE_DIRECTORY "${WORK_DIR}")
set(program "${WORK_DIR}/no_exceptions-${name}")
get_filename_component(library_dir "${LIBRARY}" DIRECTORY)

execute_process(
  COMMAND "${CXX}" -std=c++11 -fno-exceptions -Wall -Wextra -Werror -pedantic
          -I "${INCLUDE_DIR}" "${SOURCE}" -o "${program}" "${LIBRARY}"
          "-Wl,-rpath,${library_dir}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ConsumerTest: ${name} -fno-exceptions build failed (${status}):\n${out}")
endif()

execute_process(COMMAND "${program}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ConsumerTest: ${name}: the checks failed (${status}):\n${out}")
endif()

execute_process(COMMAND "${program}" grow-fail RESULT_VARIABLE status OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(NOT status MATCHES "abort")
  message(FATAL_ERROR "ConsumerTest: ${name}: a failed growth must abort, got '${status}':\n${out}")
endif()
message(STATUS "ConsumerTest: ${name} builds without exceptions; a failed growth aborts")
