# Installation of the library, its headers, the random-source object, the
# library's manual page and the two package descriptions (pkg-config and a
# CMake package configuration).  Included from lib/CMakeLists.txt, where the
# targets hmm and drawsrc are defined.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HMMPOST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hmmpost)

install(TARGETS hmm EXPORT hmmpostTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/include/hmm.h ${PROJECT_SOURCE_DIR}/lib/include/nrutil.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hmmpost)
install(FILES ${DRAWSRC_O} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/libhmm.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

install(EXPORT hmmpostTargets NAMESPACE hmmpost:: DESTINATION ${HMMPOST_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hmmpostConfig.cmake.in
  ${PROJECT_BINARY_DIR}/hmmpostConfig.cmake
  INSTALL_DESTINATION ${HMMPOST_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/hmmpostConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/hmmpostConfig.cmake
  ${PROJECT_BINARY_DIR}/hmmpostConfigVersion.cmake
  DESTINATION ${HMMPOST_CMAKE_DIR})

# The prefix is known only when installing (cmake --install --prefix may
# differ from the configured one), so the pkg-config file is written then.
install(CODE "
  set(HMMPOST_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/hmmpost.pc.in\" \"${PROJECT_BINARY_DIR}/hmmpost.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/hmmpost.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")
