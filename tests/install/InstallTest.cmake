# The installed package as a user meets it. One step per run:
#   STEP=install    build the project if needed, then install it afresh into PREFIX
#   STEP=cmake      configure, build and run consumer/ against PREFIX with
#                   find_package(KORVisOctreeTools 1.0 CONFIG REQUIRED)
#   STEP=pkgconfig  check `pkg-config --cflags --libs` against PREFIX, then
#                   compile consumer/main.cpp with those flags alone and run it
#   STEP=subproject configure subproject/, which adds SOURCE_DIR as a
#                   subdirectory, build its consumer and check that its tests
#                   are the parent's alone
#   STEP=library    configure SOURCE_DIR afresh as a user who wants the library
#                   alone would (no tests, tools or examples) with GoogleTest,
#                   CLI11, nlohmann-json and libpng hidden, install it, check
#                   that only the library came, and build consumer/ against it
# Other inputs: BINARY_DIR (the project's build folder), CONFIG, WORK_DIR,
# CONSUMER_DIR, LIBDIR, INCLUDEDIR, VERSION, GENERATOR, CXX, CXX_FLAGS,
# LINKER_FLAGS, PKG_CONFIG, SOURCE_DIR.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "InstallTest: `${command}` failed (${status}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")

if(STEP STREQUAL "install")
  # Everything that is installed must exist; after a full build this does
  # nothing.
  run(${CMAKE_COMMAND} --build "${BINARY_DIR}" --config "${CONFIG}")
  file(REMOVE_RECURSE "${PREFIX}")
  run(${CMAKE_COMMAND} --install "${BINARY_DIR}" --config "${CONFIG}" --prefix "${PREFIX}")
  foreach(file
      ${INCLUDEDIR}/KORVizPtrList.h ${INCLUDEDIR}/KORVizOctree.h
      ${INCLUDEDIR}/KORVizOctreeIterator.h ${INCLUDEDIR}/KORVisOctreeTools.h
      ${INCLUDEDIR}/KORVizExport.h
      ${LIBDIR}/libKORVisOctreeTools.so ${LIBDIR}/libKORVisOctreePrepared.a
      ${INCLUDEDIR}/KORVizPreparedTree.h
      ${LIBDIR}/cmake/KORVisOctreeTools/KORVisOctreeToolsConfig.cmake
      ${LIBDIR}/cmake/KORVisOctreeTools/KORVisOctreeToolsConfigVersion.cmake
      ${LIBDIR}/pkgconfig/KORVisOctreeTools.pc)
    if(NOT EXISTS "${PREFIX}/${file}")
      message(FATAL_ERROR "InstallTest: ${file} is not installed under ${PREFIX}")
    endif()
  endforeach()
  message(STATUS "InstallTest: installed into ${PREFIX}")

elseif(STEP STREQUAL "library")
  set(build "${WORK_DIR}/library-only")
  set(prefix "${WORK_DIR}/library-prefix")
  file(REMOVE_RECURSE "${build}" "${prefix}")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_BUILD_TYPE=${CONFIG}" "-DCMAKE_CXX_COMPILER=${CXX}"
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      "-DCMAKE_SHARED_LINKER_FLAGS=${LINKER_FLAGS}"
      -DBUILD_TESTING=OFF -DKORVIZ_BUILD_EXAMPLES=OFF
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON)
  # The tool turned itself off for want of its libraries.
  file(STRINGS "${build}/CMakeCache.txt" tools REGEX "^KORVIZ_BUILD_TOOLS:")
  if(NOT tools MATCHES "=OFF$")
    message(FATAL_ERROR "InstallTest: without CLI11 the cache says ${tools}")
  endif()
  run(${CMAKE_COMMAND} --build "${build}" --config "${CONFIG}" --parallel 4)
  run(${CMAKE_COMMAND} --install "${build}" --config "${CONFIG}" --prefix "${prefix}")
  if(EXISTS "${prefix}/bin")
    file(GLOB extra "${prefix}/bin/*")
    message(FATAL_ERROR "InstallTest: a library-only install holds programs: ${extra}")
  endif()
  # Nor the viewer's folder, which this build never made.
  if(EXISTS "${prefix}/share/korviz")
    message(FATAL_ERROR "InstallTest: a library-only install holds ${prefix}/share/korviz")
  endif()
  set(consumer "${WORK_DIR}/library-consumer")
  file(REMOVE_RECURSE "${consumer}")
  run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${consumer}" -G "${GENERATOR}"
      "-DCMAKE_BUILD_TYPE=${CONFIG}" "-DCMAKE_CXX_COMPILER=${CXX}"
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  run(${CMAKE_COMMAND} --build "${consumer}" --config "${CONFIG}")
  run("${consumer}/consumer")
  message(STATUS "${run_output}")

elseif(STEP STREQUAL "subproject")
  set(build "${WORK_DIR}/subproject")
  file(REMOVE_RECURSE "${build}")
  run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}/../subproject" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_BUILD_TYPE=${CONFIG}" "-DCMAKE_CXX_COMPILER=${CXX}"
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      "-DCMAKE_SHARED_LINKER_FLAGS=${LINKER_FLAGS}" "-DKORVIZ_SOURCE_DIR=${SOURCE_DIR}"
      -DKORVIZ_BUILD_TOOLS=OFF -DKORVIZ_BUILD_PYTHON=OFF)
  run(${CMAKE_COMMAND} --build "${build}" --config "${CONFIG}" --target consumer --parallel 3)
  run(${CMAKE_CTEST_COMMAND} --test-dir "${build}" -N)
  if(NOT run_output MATCHES "Total Tests: 1\n")
    message(FATAL_ERROR "InstallTest: the parent sees tests other than its own:\n${run_output}")
  endif()
  run(${CMAKE_CTEST_COMMAND} --test-dir "${build}" --output-on-failure)
  message(STATUS "InstallTest: built as a subproject in ${build}")

elseif(STEP STREQUAL "cmake")
  set(build "${WORK_DIR}/cmake-consumer")
  file(REMOVE_RECURSE "${build}")
  run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_BUILD_TYPE=${CONFIG}" "-DCMAKE_CXX_COMPILER=${CXX}"
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      "-DCMAKE_PREFIX_PATH=${PREFIX}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  # The package must come from PREFIX, not from the build tree or the system.
  file(STRINGS "${build}/CMakeCache.txt" found REGEX "^KORVisOctreeTools_DIR:")
  string(REGEX REPLACE "^[^=]*=" "" found "${found}")
  file(REAL_PATH "${found}" found)
  file(REAL_PATH "${PREFIX}/${LIBDIR}/cmake/KORVisOctreeTools" expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "InstallTest: package found in ${found}, expected ${expected}")
  endif()
  run(${CMAKE_COMMAND} --build "${build}" --config "${CONFIG}")
  set(program "${build}/consumer")
  if(EXISTS "${build}/${CONFIG}/consumer")
    set(program "${build}/${CONFIG}/consumer")
  endif()
  run("${program}")
  message(STATUS "${run_output}")
  # Prepared trees: the static library of the same package.
  set(program "${build}/prepared_consumer")
  if(EXISTS "${build}/${CONFIG}/prepared_consumer")
    set(program "${build}/${CONFIG}/prepared_consumer")
  endif()
  run("${program}")
  message(STATUS "${run_output}")

elseif(STEP STREQUAL "pkgconfig")
  set(env ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig")
  run(${env} "${PKG_CONFIG}" --modversion KORVisOctreeTools)
  string(STRIP "${run_output}" version)
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "InstallTest: pkg-config reports version ${version}, expected ${VERSION}")
  endif()
  run(${env} "${PKG_CONFIG}" --cflags --libs KORVisOctreeTools)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  # The .pc file locates the prefix relative to itself; compare real paths.
  set(seen "")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-([IL])(.+)$")
      file(REAL_PATH "${CMAKE_MATCH_2}" path)
      list(APPEND seen "-${CMAKE_MATCH_1}${path}")
    else()
      list(APPEND seen "${flag}")
    endif()
  endforeach()
  file(REAL_PATH "${PREFIX}" prefix)
  set(expected "-I${prefix}/${INCLUDEDIR}" "-L${prefix}/${LIBDIR}" -lKORVisOctreeTools)
  if(NOT seen STREQUAL expected)
    message(FATAL_ERROR "InstallTest: pkg-config gives '${seen}', expected '${expected}'")
  endif()
  set(program "${WORK_DIR}/pkgconfig-consumer")
  file(REMOVE "${program}")
  run("${CXX}" ${cxx_flags} -std=c++11 "${CONSUMER_DIR}/main.cpp" ${flags} ${linker_flags}
      -o "${program}")
  run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}" "${program}")
  message(STATUS "${run_output}")

else()
  message(FATAL_ERROR "InstallTest: STEP must be install, cmake, pkgconfig, subproject or library")
endif()
