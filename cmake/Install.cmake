# Install rules: headers, the library, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KORVIZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KORVisOctreeTools)

install(TARGETS KORVisOctreeTools KORVisOctreePrepared
  EXPORT KORVisOctreeToolsTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
  DESTINATION ${KORVIZ_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h"
)
install(EXPORT KORVisOctreeToolsTargets
  NAMESPACE KORVisOctreeTools::
  DESTINATION ${KORVIZ_CMAKE_DIR}
)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/KORVisOctreeToolsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KORVisOctreeToolsConfig.cmake
  INSTALL_DESTINATION ${KORVIZ_CMAKE_DIR}
)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/KORVisOctreeToolsConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
)
install(FILES
  ${PROJECT_BINARY_DIR}/KORVisOctreeToolsConfig.cmake
  ${PROJECT_BINARY_DIR}/KORVisOctreeToolsConfigVersion.cmake
  DESTINATION ${KORVIZ_CMAKE_DIR}
)

# pkg-config wants paths relative to its prefix where it can have them. The
# prefix itself is found from the .pc file's own place (${pcfiledir}), so the
# file stays right for `cmake --install --prefix P`, DESTDIR and moved trees
# alike, not only for the prefix chosen when configuring.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KORVIZ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KORVIZ_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" KORVIZ_PC_UP "${KORVIZ_PC_UP}")
  set(KORVIZ_PC_PREFIX "\${pcfiledir}/${KORVIZ_PC_UP}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KORVIZ_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(KORVIZ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${KORVIZ_INSTALL_INCLUDEDIR}")
  set(KORVIZ_PC_INCLUDEDIR "${KORVIZ_INSTALL_INCLUDEDIR}")
else()
  set(KORVIZ_PC_INCLUDEDIR "\${prefix}/${KORVIZ_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/KORVisOctreeTools.pc.in
  ${PROJECT_BINARY_DIR}/KORVisOctreeTools.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/KORVisOctreeTools.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
