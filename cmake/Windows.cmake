# Windows builds of the library, its tests and examples.
#
# With MinGW-w64 every binary links the GCC runtime statically (libgcc,
# libstdc++ and winpthread): KORVisOctreeTools.dll then imports only
# KERNEL32.dll and the system C runtime msvcrt.dll, and the test programs run
# under Wine without any runtime DLL next to them. The DLL keeps its own copy
# of libstdc++, so its operator new is its own: a thin layer over msvcrt.dll's
# malloc, and its operator delete over msvcrt.dll's free. A caller releases the
# stream returned by KORVizTruncateVoxelTreeBySize with an operator delete that
# ends in that same free (any MinGW-w64 C++ program built against msvcrt), or,
# from C, with msvcrt.dll's free (README, "Windows").
if(MINGW)
  add_link_options(-static)
endif()

# Cross-built test programs run under Wine, in a private prefix under the
# build folder, quietly and without a display.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KORVIZ_WINE wine REQUIRED)
  find_program(KORVIZ_WINEBOOT wineboot REQUIRED)
  find_program(KORVIZ_WINESERVER wineserver REQUIRED)
  set(KORVIZ_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${PROJECT_BINARY_DIR}/wine-run
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
  # Created once by the build, so that no test waits for it.
  add_custom_command(OUTPUT ${KORVIZ_WINEPREFIX}/.korviz-ready
    COMMAND ${PROJECT_BINARY_DIR}/wine-run --init
    COMMENT "Creating the Wine prefix ${KORVIZ_WINEPREFIX}" VERBATIM)
  add_custom_target(korviz_wineprefix ALL DEPENDS ${KORVIZ_WINEPREFIX}/.korviz-ready)
endif()

# The DLL next to the programs that load it, as on a Windows machine: Windows
# looks for a DLL in the program's own folder first.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()
