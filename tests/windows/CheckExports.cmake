# Checks KORVisOctreeTools.dll as Windows callers see it:
#  - its export table names exactly the symbols listed in EXPECTED, no more, no
#    fewer, and records the module name KORVisOctreeTools.dll;
#  - it imports from KERNEL32.dll and msvcrt.dll only: the GCC runtime is
#    linked in, and operator new is msvcrt.dll's malloc underneath;
#  - nothing of the library's own runs when the DLL is loaded or unloaded: no
#    object file of the library defines DllMain or an entry point, or carries
#    constructors, destructors, CRT initialisers or TLS callbacks.
# cmake -DOBJDUMP=... -DDLL=... -DEXPECTED=... "-DOBJECTS=a.obj;b.obj" -P CheckExports.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable OBJDUMP DLL EXPECTED OBJECTS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CheckExports.cmake: ${variable} is not set")
  endif()
endforeach()

set(failures "")

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${status}")
endif()

# The export directory's module name.
if(NOT headers MATCHES "\nName[ \t]+[0-9a-fA-F]+ ([^\n]+)\n")
  message(FATAL_ERROR "no export table in ${DLL}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "KORVisOctreeTools.dll")
  string(APPEND failures "export table names the module '${CMAKE_MATCH_1}', not KORVisOctreeTools.dll\n")
endif()

# The names: the lines "[   n] name" after "[Ordinal/Name Pointer] Table",
# up to the first empty line.
string(FIND "${headers}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no name table in the export table of ${DLL}")
endif()
string(SUBSTRING "${headers}" ${start} -1 table)
string(FIND "${table}" "\n\n" end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${table}" 0 ${end} table)
endif()
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exported "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exported "${name}")
endforeach()

file(STRINGS ${EXPECTED} lines)
set(expected "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line)
    list(APPEND expected "${line}")
  endif()
endforeach()

foreach(name IN LISTS expected)
  if(NOT name IN_LIST exported)
    string(APPEND failures "missing export: ${name}\n")
  endif()
endforeach()
foreach(name IN LISTS exported)
  if(NOT name IN_LIST expected)
    string(APPEND failures "unexpected export: ${name}\n")
  endif()
endforeach()
list(LENGTH exported exportedCount)
list(REMOVE_DUPLICATES exported)
list(LENGTH exported distinctCount)
if(NOT exportedCount EQUAL distinctCount)
  string(APPEND failures "a name is exported more than once\n")
endif()

# Imports.
string(REGEX MATCHALL "\n[ \t]*DLL Name: [^\n]+" imports "${headers}")
foreach(import IN LISTS imports)
  string(REGEX REPLACE ".*DLL Name: " "" import "${import}")
  string(TOLOWER "${import}" lowered)
  if(NOT lowered STREQUAL "kernel32.dll" AND NOT lowered STREQUAL "msvcrt.dll")
    string(APPEND failures "imports from ${import}: the runtime must be linked in\n")
  endif()
endforeach()
if(NOT headers MATCHES "DLL Name: msvcrt.dll")
  string(APPEND failures "does not import msvcrt.dll, whose free releases truncation results\n")
endif()

# Load and unload: the library's own objects.
foreach(object IN LISTS OBJECTS)
  get_filename_component(objectName ${object} NAME)
  execute_process(COMMAND ${OBJDUMP} -h -t ${object} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -h -t ${object} failed: ${status}")
  endif()
  # Section headers: "  n name size ...".
  string(REGEX MATCHALL "\n +[0-9]+ (\\.ctors|\\.dtors|\\.CRT\\$[^ ]*|\\.tls[^ ]*|\\.init_array|\\.fini_array)[ \n]" sections "${dump}")
  foreach(section IN LISTS sections)
    string(STRIP "${section}" section)
    string(APPEND failures "${objectName} has a load-time section: ${section}\n")
  endforeach()
  # Symbol table rows of defined symbols (section number above 0) end in the name.
  string(REGEX MATCHALL "\\(sec +[1-9][0-9]*\\)[^\n]* (DllMain|DllEntryPoint|_?DllMainCRTStartup)\n" entries "${dump}")
  foreach(entry IN LISTS entries)
    string(APPEND failures "${objectName} defines a DLL entry point: ${entry}")
  endforeach()
endforeach()

list(LENGTH expected expectedCount)
if(failures)
  message(FATAL_ERROR "${DLL}:\n${failures}")
endif()
list(LENGTH OBJECTS objectCount)
message(STATUS "${DLL}: exactly the ${expectedCount} expected exports; ${objectCount} objects without load-time code")
