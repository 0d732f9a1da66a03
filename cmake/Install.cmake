# What `cmake --install` puts into a prefix (see cmake/InstallDirs.cmake for the layout) and the
# files that let C++ programs build against the installed host runtime.
include(CMakePackageConfigHelpers)

# The libraries: versioned file names and SONAMEs. The host runtime finds the platform library
# beside itself.
foreach(_lib zqv_platform zqv_hostrt)
  set_target_properties(${_lib} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()
set_target_properties(zqv_hostrt PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS zqv_platform zqv_hostrt LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The plug-in bundles find the platform library from lib/zqv/plugins.
_zqv_runpath_to_libdir(_zqv_bundle_runpath ${ZQV_INSTALL_PLUGINDIR})
foreach(_bundle ZQVSpeech ZQVException)
  set_target_properties(${_bundle} PROPERTIES INSTALL_RPATH "${_zqv_bundle_runpath}")
  install(TARGETS ${_bundle} LIBRARY DESTINATION ${ZQV_INSTALL_PLUGINDIR})
endforeach()

if(TARGET zqv-say)
  zqv_install_program(zqv-say DESTINATION ${CMAKE_INSTALL_BINDIR})
  zqv_install_program(zqv_say_program DESTINATION ${ZQV_INSTALL_LIBEXECDIR})
endif()
zqv_install_program(zqv-host DESTINATION ${CMAKE_INSTALL_BINDIR})

# The engine worker program goes to libexec/zqv, where the platform library starts it, with the
# sound output library it has in place of espeak-ng's (found there by "$ORIGIN").
zqv_install_program(zqv_engine_worker DESTINATION ${ZQV_INSTALL_LIBEXECDIR})
get_target_property(_zqv_worker_runpath zqv_engine_worker INSTALL_RPATH)
set_target_properties(zqv_engine_worker PROPERTIES INSTALL_RPATH "$ORIGIN;${_zqv_worker_runpath}")
install(TARGETS zqv_engine_worker_no_sound
        LIBRARY DESTINATION ${ZQV_INSTALL_LIBEXECDIR} NAMELINK_SKIP)

# The manual pages, compressed as man and Debian expect.
foreach(_page zqv-say zqv-host)
  set(_zqv_man ${CMAKE_BINARY_DIR}/share/man/man1/${_page}.1.gz)
  add_custom_command(OUTPUT ${_zqv_man}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/man/man1
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/${_page}.1 > ${_zqv_man}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${_page}.1
    COMMENT "Compressing the ${_page} manual page"
    VERBATIM)
  list(APPEND _zqv_man_pages ${_zqv_man})
endforeach()
add_custom_target(zqv_man ALL DEPENDS ${_zqv_man_pages})
install(FILES ${_zqv_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The host runtime's C++ API and the binary contract it includes, in one include folder.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/hostrt/include/zqv/host
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqv FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/include/zqv/plugin_abi.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqv)

# pkg-config: the prefix is the one the installation is made into (`cmake --install --prefix`
# or the package's /usr), so the file is written when installing.
set(ZQV_HOSTRT_LIBRARY_NAME zqvhostrt)
install(CODE "
  set(ZQV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZQV_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ZQV_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(ZQV_PC_PLUGINDIR \"${ZQV_INSTALL_PLUGINDIR}\")
  set(ZQV_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/install/zqv-host.pc.in\"
                 \"${CMAKE_BINARY_DIR}/install/zqv-host.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${CMAKE_BINARY_DIR}/install/zqv-host.pc\")
")

# The CMake package: find_package(ZQVHost) gives the target ZQV::host. It finds its prefix from
# its own place, so it is right for any prefix.
set(ZQV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZQVHost)
set(ZQV_HOSTRT_FILE
    ${CMAKE_SHARED_LIBRARY_PREFIX}zqvhostrt${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(ZQV_HOSTRT_SONAME
    ${CMAKE_SHARED_LIBRARY_PREFIX}zqvhostrt${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/ZQVHostConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/ZQVHostConfig.cmake
  INSTALL_DESTINATION ${ZQV_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR ZQV_INSTALL_PLUGINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/ZQVHostConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/ZQVHostConfig.cmake
              ${CMAKE_BINARY_DIR}/install/ZQVHostConfigVersion.cmake
        DESTINATION ${ZQV_CMAKE_PACKAGE_DIR})

# What the Debian package also carries.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/install/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Every installed program and library is built with the RUNPATH it is installed with (see
# zqv_runpath_as_installed), so that none in the build tree has an empty entry.
foreach(_zqv_target zqv_platform zqv_hostrt ZQVSpeech ZQVException zqv-say zqv_say_program zqv-host
                    zqv_engine_worker zqv_engine_worker_no_sound sd_zqv)
  if(TARGET ${_zqv_target})
    get_target_property(_zqv_type ${_zqv_target} TYPE)
    if(_zqv_type STREQUAL "EXECUTABLE")
      get_target_property(_zqv_folder ${_zqv_target} RUNTIME_OUTPUT_DIRECTORY)
    else()
      get_target_property(_zqv_folder ${_zqv_target} LIBRARY_OUTPUT_DIRECTORY)
    endif()
    zqv_runpath_as_installed(${_zqv_target} ${_zqv_folder})
  endif()
endforeach()
