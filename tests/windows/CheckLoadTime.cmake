# What runs when the DLL is loaded, unloaded, or a thread starts or ends: the
# C++ constructor and destructor lists and the C runtime's initialiser and
# TLS callback tables (.CRT$XI, .CRT$XC, .CRT$XL). The library's own objects
# must bring none; the DLL may hold only the MinGW runtime's own entries,
# named in `runtime_entries` with what each does (README, "Windows").
# Inputs: OBJDUMP, NM, DLL, OBJECTS (the library's object files).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/ObjdumpWords.cmake)

set(runtime_entries
  pre_c_init          # C runtime start code: sets up the DLL's empty atexit table
  register_frame_ctor # libgcc's crtbegin.o: atexit of a frame deregistration that does nothing
  __dyn_tls_init      # C runtime: runs the .CRT$XD TLS initialisers (there are none)
  __dyn_tls_dtor      # C runtime: runs destructors registered for thread exit
  __dyn_tls_pthread   # winpthread: releases a thread's pthread record at thread exit
)

set(faults "")

foreach(object IN LISTS OBJECTS)
  objdump_section_headers("${OBJDUMP}" "${object}" headers)
  get_filename_component(name "${object}" NAME)
  if(headers MATCHES " (\\.ctors|\\.dtors|\\.CRT\\$X[ICLPT][A-Z]*|\\.tls\\$?)[^ ]* ")
    list(APPEND faults "${name} has a ${CMAKE_MATCH_1} section")
  endif()
endforeach()

execute_process(COMMAND "${NM}" --defined-only "${DLL}" RESULT_VARIABLE status
  OUTPUT_VARIABLE symbols ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "CheckLoadTime: no symbols in ${DLL} (stripped?): ${error}")
endif()

function(symbol_address name out)
  string(REGEX MATCH "\n([0-9a-f]+) [A-Za-z] ${name}\n" found "\n${symbols}\n")
  if(NOT found)
    message(FATAL_ERROR "CheckLoadTime: ${DLL} has no symbol ${name}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(symbol_at address out)
  string(REGEX REPLACE "^0+" "" short "${address}")
  # Section symbols (.text, .text.startup) share addresses with functions.
  string(REGEX MATCHALL "\n0*${short} [tT] [^.\n][^\n]*" found "\n${symbols}")
  if(found)
    list(GET found 0 first)
    string(REGEX REPLACE "^\n[0-9a-f]+ [tT] " "" first "${first}")
    set(${out} "${first}" PARENT_SCOPE)
  elseif("\n${symbols}" MATCHES "\n0*${short} [tT] ([^\n]+)")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "0x${short}" PARENT_SCOPE)
  endif()
endfunction()

# The 64-bit words from `first` (hex) up to `last` (hex, exclusive), in
# order, as hex without leading zeros; "0" for a null word.
function(read_words first last out)
  execute_process(COMMAND "${OBJDUMP}" -s "--start-address=0x${first}" "--stop-address=0x${last}"
    "${DLL}" OUTPUT_VARIABLE dump ERROR_QUIET)
  objdump_words("${dump}" words)
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

function(hex_add value offset out)
  math(EXPR sum "0x${value} + ${offset}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" sum "${sum}")
  set(${out} "${sum}" PARENT_SCOPE)
endfunction()

set(entries "")
macro(check_entries table words)
  foreach(word IN LISTS ${words})
    if(word STREQUAL "0" OR word STREQUAL "ffffffffffffffff")
      continue()
    endif()
    symbol_at("${word}" entry)
    list(APPEND entries "${table}: ${entry}")
    if(NOT entry IN_LIST runtime_entries)
      list(APPEND faults "${table} runs ${entry}")
    endif()
  endforeach()
endmacro()

# The initialiser and callback tables lie between their a and z markers.
foreach(table IN ITEMS i c l)
  symbol_address(__x${table}_a first)
  symbol_address(__x${table}_z last)
  read_words(${first} ${last} words)
  string(TOUPPER "${table}" upper)
  check_entries(".CRT$X${upper}" words)
endforeach()

# The constructor and destructor lists: a -1 word, the entries, a 0 word.
foreach(list IN ITEMS CTOR DTOR)
  symbol_address(__${list}_LIST__ first)
  hex_add(${first} 256 last)
  read_words(${first} ${last} words)
  set(listed "")
  foreach(word IN LISTS words)
    if(word STREQUAL "0")
      break()
    endif()
    list(APPEND listed "${word}")
  endforeach()
  check_entries("__${list}_LIST__" listed)
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "CheckLoadTime: code not of the MinGW runtime runs at load, unload or thread start:\n  ${text}")
endif()
string(REPLACE "$" "\$" entries "${entries}")
list(JOIN entries ", " text)
message(STATUS "CheckLoadTime: only the runtime's entries (${text})")
