# What runs when the shared library is loaded and unloaded: the entries of
# its .preinit_array, .init_array, .ctors, .fini_array and .dtors. The
# library's own objects must bring none; the linked library may hold only the
# toolchain's own (crtbeginS.o registers and deregisters its frame and TM
# clones: frame_dummy, __do_global_dtors_aux).
# Inputs: OBJDUMP, NM, LIBRARY, OBJECTS (the library's object files).
cmake_minimum_required(VERSION 3.25)

set(tables .preinit_array .init_array .ctors .fini_array .dtors)
set(toolchain_entries frame_dummy __do_global_dtors_aux)

set(faults "")

# Sections of the library's own objects, by name.
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND "${OBJDUMP}" -h "${object}" RESULT_VARIABLE status
    OUTPUT_VARIABLE headers ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "CheckLoadTime: ${OBJDUMP} -h ${object} failed: ${error}")
  endif()
  get_filename_component(name "${object}" NAME)
  foreach(table IN LISTS tables)
    string(REPLACE "." "\\." pattern "${table}")
    if(headers MATCHES " ${pattern}(\\.[0-9]+)? ")
      list(APPEND faults "${name} has a ${table} section")
    endif()
  endforeach()
endforeach()

# Every address in the linked library's tables, named through its symbols.
execute_process(COMMAND "${NM}" --defined-only "${LIBRARY}" RESULT_VARIABLE status
  OUTPUT_VARIABLE symbols ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "CheckLoadTime: no symbols in ${LIBRARY} (stripped?): ${error}")
endif()
set(entries "")
foreach(table IN LISTS tables)
  execute_process(COMMAND "${OBJDUMP}" -s -j ${table} "${LIBRARY}" OUTPUT_VARIABLE dump
    ERROR_QUIET)
  string(REGEX MATCHALL "\n [0-9a-f]+ [0-9a-f ]+" rows "${dump}")
  set(hex "")
  foreach(row IN LISTS rows)
    # " ADDRESS WORD WORD WORD WORD  ascii": keep the (up to four) words.
    string(REGEX REPLACE "^\n [0-9a-f]+ " "" row "${row}")
    string(SUBSTRING "${row}" 0 35 row)
    string(REPLACE " " "" row "${row}")
    string(APPEND hex "${row}")
  endforeach()
  string(LENGTH "${hex}" length)
  set(at 0)
  while(at LESS length)
    # A little-endian 64-bit pointer.
    string(SUBSTRING "${hex}" ${at} 16 word)
    set(address "")
    foreach(byte RANGE 7 0 -1)
      math(EXPR offset "${byte} * 2")
      string(SUBSTRING "${word}" ${offset} 2 pair)
      string(APPEND address "${pair}")
    endforeach()
    string(REGEX REPLACE "^0+" "" short "${address}")
    if(short STREQUAL "" OR short STREQUAL "ffffffffffffffff")
      math(EXPR at "${at} + 16")
      continue() # list terminators of .ctors and .dtors
    endif()
    string(REGEX MATCH "\n0*${short} [tTwW] ([^\n]+)" found "\n${symbols}")
    if(found)
      set(entry "${CMAKE_MATCH_1}")
    else()
      set(entry "0x${short}")
    endif()
    list(APPEND entries "${table}: ${entry}")
    if(NOT entry IN_LIST toolchain_entries)
      list(APPEND faults "${table} runs ${entry}")
    endif()
    math(EXPR at "${at} + 16")
  endwhile()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "CheckLoadTime: code of the library's own runs at load or unload:\n  ${text}")
endif()
list(JOIN entries ", " text)
message(STATUS "CheckLoadTime: only the toolchain's entries (${text})")
