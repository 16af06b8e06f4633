# What a host project finds after an install:
#   find_package(tarvo)   tarvo::graph (the host graph library with its zu/
#                         headers), tarvo::headers (every host interface
#                         header: zu/, the plug-in's entry points, its logging
#                         exports, tarvo_version.h), tarvo::plugin (the
#                         plug-in, for dlopen: $<TARGET_FILE:tarvo::plugin>)
#                         and TARVO_PLUGIN_PATH
#   pkg-config tarvo      the same headers and library; the plug-in's path in
#                         the variable "plugin"
include(CMakePackageConfigHelpers)

add_library(tarvo_headers INTERFACE)
set_target_properties(tarvo_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(tarvo_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/host/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
  $<INSTALL_INTERFACE:${TARVO_INSTALL_INCLUDEDIR}>)
# The headers are C++17: a consumer's target is built as C++17 at least.
target_compile_features(tarvo_headers INTERFACE cxx_std_17)
install(TARGETS tarvo_headers EXPORT tarvoTargets)

# The same names for a project that builds TARVO as a subdirectory.
add_library(tarvo::graph ALIAS zu_graph)
add_library(tarvo::headers ALIAS tarvo_headers)
add_library(tarvo::plugin ALIAS tarvo)
install(FILES ${PROJECT_BINARY_DIR}/generated/tarvo_version.h DESTINATION ${TARVO_INSTALL_INCLUDEDIR})

set(TARVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo)
install(EXPORT tarvoTargets NAMESPACE tarvo:: DESTINATION ${TARVO_INSTALL_CMAKEDIR})

# The host engine opens the plug-in by this name.
set(TARVO_PLUGIN_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}tarvo${CMAKE_SHARED_LIBRARY_SUFFIX})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/tarvoConfig.cmake
  INSTALL_DESTINATION ${TARVO_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tarvoConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/tarvoConfig.cmake ${PROJECT_BINARY_DIR}/package/tarvoConfigVersion.cmake
  DESTINATION ${TARVO_INSTALL_CMAKEDIR})

# pkg-config: the prefix is the one the tree is installed to (`cmake
# --install --prefix` may name another than the configured one), written at
# install time and normalised, so every flag is a plain absolute path. A tree
# moved as a whole is found with `pkg-config --define-prefix`, which takes the
# prefix from where tarvo.pc lies.
set(TARVO_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(TARVO_PC_PREFIX "@TARVO_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvo.pc.in ${PROJECT_BINARY_DIR}/package/tarvo.pc.in @ONLY)
install(CODE "set(tarvo_pc_template \"${PROJECT_BINARY_DIR}/package/tarvo.pc.in\")
set(tarvo_pc_destination \"${TARVO_INSTALL_PKGCONFIGDIR}\")")
install(CODE [[
  # A relative --prefix is taken from the directory cmake runs in.
  get_filename_component(TARVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  cmake_path(NORMAL_PATH TARVO_PC_PREFIX)
  string(REGEX REPLACE "(.)/+$" "\\1" TARVO_PC_PREFIX "${TARVO_PC_PREFIX}")
  get_filename_component(tarvo_pc_staged "${tarvo_pc_template}" DIRECTORY)
  configure_file("${tarvo_pc_template}" "${tarvo_pc_staged}/install/tarvo.pc" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${tarvo_pc_destination}" TYPE FILE
    FILES "${tarvo_pc_staged}/install/tarvo.pc")
]])
