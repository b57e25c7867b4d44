# Installation of the library, its public headers, the random-source object,
# every manual page and the two package descriptions (pkg-config and a CMake
# package configuration).  Included from lib/CMakeLists.txt, where the
# targets hmm and drawsrc and the list HMM_PUBLIC_HEADERS are defined; the
# programs are installed beside their targets (programs/CMakeLists.txt).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HMMPOST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hmmpost)

install(TARGETS hmm EXPORT hmmpostTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${HMM_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hmmpost)
install(FILES ${DRAWSRC_O} DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Every page in man/ goes to the section its suffix names: the programs (1),
# the library (3) and the file formats (5).
foreach(section 1 3 5)
  file(GLOB pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.${section})
  if(pages)
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()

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
