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
# Shared libraries and bundles are loaded, never run: not executable, as Debian has them.
set(_zqv_library_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS zqv_platform zqv_hostrt
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS ${_zqv_library_permissions})

# The plug-in bundles find the platform library from lib/zqv/plugins.
_zqv_runpath_to_libdir(_zqv_bundle_runpath ${ZQV_INSTALL_PLUGINDIR})
foreach(_bundle ZQVSpeech ZQVException)
  set_target_properties(${_bundle} PROPERTIES INSTALL_RPATH "${_zqv_bundle_runpath}")
  install(TARGETS ${_bundle}
          LIBRARY DESTINATION ${ZQV_INSTALL_PLUGINDIR} PERMISSIONS ${_zqv_library_permissions})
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
# Its search path is written as DT_RPATH, which the dynamic loader reads before LD_LIBRARY_PATH,
# not as DT_RUNPATH, which it reads after: with LD_LIBRARY_PATH naming a folder that holds
# espeak-ng's own sound output library (such as /usr/lib/x86_64-linux-gnu) the worker would load
# that one and fail to start.
target_link_options(zqv_engine_worker PRIVATE -Wl,--disable-new-dtags)
install(TARGETS zqv_engine_worker_no_sound
        LIBRARY DESTINATION ${ZQV_INSTALL_LIBEXECDIR} NAMELINK_SKIP
                PERMISSIONS ${_zqv_library_permissions})
# flite's worker program, where it was built (flite's development files were found), beside it.
if(TARGET zqv_flite_worker)
  zqv_install_program(zqv_flite_worker DESTINATION ${ZQV_INSTALL_LIBEXECDIR})
endif()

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

# The headers a host program includes. The host runtime's C++ API and the binary contract it
# includes; and the platform library's own API for host programs: the file formats and renders
# (audio_files.h), where an event is in the audio (speech_events.h), captions (captions.h), the
# synthesizer's pieces of a text (speech_text.h), the sound server's sinks (sound_server.h) and
# the speech engine's early start (speech_engine.h), and the Status and StatusOr those answer
# (status.h), and the lock annotations the speech client's header uses (thread_safety.h). The platform's object runtime headers are the bundles' and stay in the build, as
# do the engine worker start library's header and speech_engine_worker.h (zqv-say's own).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/hostrt/include/zqv/host
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqv FILES_MATCHING PATTERN "*.h")
# The speech client, a header alone, for host programs that use the speech bundle.
install(FILES ${PROJECT_SOURCE_DIR}/include/zqv/plugin_abi.h
              ${PROJECT_SOURCE_DIR}/tools/speech-client/include/zqv/speech_client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqv)
set(ZQV_PLATFORM_PUBLIC_HEADERS
    audio_files.h captions.h export.h sound_server.h speech_engine.h speech_events.h speech_text.h
    status.h thread_safety.h)
list(TRANSFORM ZQV_PLATFORM_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/platform/include/zqv/)
install(FILES ${ZQV_PLATFORM_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqv)

# zqv_install_development_files(LIBRARY name PKG_CONFIG name CMAKE_PACKAGE name): the pkg-config
# file cmake/install/<pkg-config name>.pc.in and the CMake package
# cmake/install/<package>Config.cmake.in of one library. The pkg-config file's prefix is the one
# the installation is made into (`cmake --install --prefix`, or the packages' /usr), so it is
# written when installing; the CMake package finds its prefix from its own place.
function(zqv_install_development_files)
  cmake_parse_arguments(D "" "LIBRARY;PKG_CONFIG;CMAKE_PACKAGE" "" ${ARGN})
  install(CODE "
    set(ZQV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(ZQV_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(ZQV_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(ZQV_PC_PLUGINDIR \"${ZQV_INSTALL_PLUGINDIR}\")
    set(ZQV_PC_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/install/${D_PKG_CONFIG}.pc.in\"
                   \"${CMAKE_BINARY_DIR}/install/${D_PKG_CONFIG}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
         TYPE FILE FILES \"${CMAKE_BINARY_DIR}/install/${D_PKG_CONFIG}.pc\")
  ")
  set(_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${D_CMAKE_PACKAGE})
  set(ZQV_LIBRARY_FILE
      ${CMAKE_SHARED_LIBRARY_PREFIX}${D_LIBRARY}${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
  set(ZQV_LIBRARY_SONAME
      ${CMAKE_SHARED_LIBRARY_PREFIX}${D_LIBRARY}${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/${D_CMAKE_PACKAGE}Config.cmake.in
    ${CMAKE_BINARY_DIR}/install/${D_CMAKE_PACKAGE}Config.cmake
    INSTALL_DESTINATION ${_dir}
    PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR ZQV_INSTALL_PLUGINDIR)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/${D_CMAKE_PACKAGE}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/install/${D_CMAKE_PACKAGE}Config.cmake
                ${CMAKE_BINARY_DIR}/install/${D_CMAKE_PACKAGE}ConfigVersion.cmake
          DESTINATION ${_dir})
endfunction()

# find_package(ZQVHost) gives ZQV::host, find_package(ZQVPlatform) ZQV::platform; pkg-config
# zqv-host and zqv-platform the same.
zqv_install_development_files(LIBRARY zqvhostrt PKG_CONFIG zqv-host CMAKE_PACKAGE ZQVHost)
zqv_install_development_files(LIBRARY zqvplatform PKG_CONFIG zqv-platform CMAKE_PACKAGE ZQVPlatform)

# Every installed program and library is built with the RUNPATH it is installed with (see
# zqv_runpath_as_installed), so that none in the build tree has an empty entry.
foreach(_zqv_target zqv_platform zqv_hostrt ZQVSpeech ZQVException zqv-say zqv_say_program zqv-host
                    zqv_engine_worker zqv_engine_worker_no_sound zqv_flite_worker sd_zqv)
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
