# korviz_build_options: the compile options every target of the project
# builds with, linked by each target (PRIVATE; $<BUILD_INTERFACE:...> where an
# installed static library links it) rather than set for the whole directory
# tree, so that a project embedding this one keeps its own options.
#
# The geometry is bit-exact single precision in a fixed order: no contraction
# into fused multiply-adds and never fast-math, for every target, the tests
# included (they compute expected floats too).
add_library(korviz_build_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(korviz_build_options INTERFACE
    -ffp-contract=off -fno-fast-math -Wall -Wextra -Wpedantic)
elseif(MSVC)
  target_compile_options(korviz_build_options INTERFACE /fp:precise /fp:contract- /W4)
endif()

# korviz_check_build_options(): fails configuring when a target that compiles
# sources under this project does not link korviz_build_options, so that a new
# target cannot silently build with contraction on.
function(korviz_check_build_options)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(missing "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${subdir}" NORMALIZE inside)
      if(inside)
        list(APPEND dirs ${subdir})
      endif()
    endforeach()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(libraries ${target} LINK_LIBRARIES)
      if(NOT libraries MATCHES "korviz_build_options")
        list(APPEND missing ${target})
      endif()
    endforeach()
  endwhile()
  if(missing)
    message(FATAL_ERROR "targets without korviz_build_options: ${missing}")
  endif()
endfunction()
