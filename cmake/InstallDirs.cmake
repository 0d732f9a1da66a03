# Where an installed prefix keeps each part, fixed so that every program, library and bundle can
# find the others relative to itself:
#   bin/zqv-say, bin/zqv-host                      the programs
#   lib/libzqvplatform.so.N, lib/libzqvhostrt.so.N  the libraries
#   lib/zqv/plugins/ZQVSpeech.so, ZQVException.so  the plug-in bundles (beside the host runtime)
#   libexec/zqv/                                  programs that only the libraries start
#   include/zqv/host/*.h, include/zqv/plugin_abi.h the host runtime's C++ API
#   include/zqv/*.h                               the platform library's API for host programs
#   lib/pkgconfig/zqv-host.pc, zqv-platform.pc,   for programs built against the libraries
#   lib/cmake/ZQVHost/, lib/cmake/ZQVPlatform/
# The libraries go to lib/, so that `cmake --install --prefix` gives one layout for every prefix.
# The Debian packages set CMAKE_INSTALL_LIBDIR to the multiarch folder (lib/x86_64-linux-gnu):
# the bundles then go to lib/x86_64-linux-gnu/zqv/plugins, and each RUNPATH follows.
# A value given on the command line without a type is left to GNUInstallDirs, which keeps it
# relative; set() with the type PATH would make it absolute in the build folder.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

set(ZQV_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/zqv/plugins)
set(ZQV_INSTALL_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/zqv)

# The host runtime looks for the bundles in zqv/plugins beside its own library file. In the build
# tree that is a link to the folder the bundles are built in.
file(MAKE_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/zqv)
file(RELATIVE_PATH _zqv_plugins_link_target ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/zqv
     ${ZQV_PLUGIN_OUTPUT_DIRECTORY})
if(NOT IS_SYMLINK ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/zqv/plugins)
  file(CREATE_LINK ${_zqv_plugins_link_target} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/zqv/plugins
       SYMBOLIC)
endif()

# _zqv_runpath_to_libdir(VAR DESTINATION): the RUNPATH that leads from a file installed in
# DESTINATION (relative to the prefix, or absolute) to the libraries.
function(_zqv_runpath_to_libdir var destination)
  if(IS_ABSOLUTE ${destination})
    set(_from ${destination})
  else()
    set(_from ${CMAKE_INSTALL_PREFIX}/${destination})
  endif()
  file(RELATIVE_PATH _rel ${_from} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" _rel "${_rel}")
  if(_rel STREQUAL "")
    set(${var} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${var} "$ORIGIN/${_rel}" PARENT_SCOPE)
  endif()
endfunction()

# zqv_install_program(TARGET DESTINATION dir): installs a program into dir (bin, libexec/zqv, or
# another folder) with a RUNPATH that finds the project's libraries from there, so the installed
# program runs with LD_LIBRARY_PATH unset wherever the prefix is.
function(zqv_install_program target)
  cmake_parse_arguments(P "" "DESTINATION" "" ${ARGN})
  if(NOT P_DESTINATION)
    set(P_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  _zqv_runpath_to_libdir(_runpath ${P_DESTINATION})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_runpath}")
  install(TARGETS ${target} RUNTIME DESTINATION ${P_DESTINATION})
endfunction()

# zqv_runpath_as_installed(TARGET BUILD_FOLDER): links TARGET, which the build tree keeps in
# BUILD_FOLDER, with its installed RUNPATH, to which the entry that leads from BUILD_FOLDER to the
# build tree's libraries is added where the two layouts differ (an entry that then leads nowhere
# inside the prefix). Left to itself CMake links an installed target with the build tree's folder
# and rewrites that when installing, for which it pads the entry with a trailing ':': an empty
# entry, which the dynamic loader takes for the current folder, so that a program of the build
# tree would load a library of a needed name from whatever folder it is run in.
function(zqv_runpath_as_installed target build_folder)
  get_target_property(_runpath ${target} INSTALL_RPATH)
  if(NOT _runpath)
    set(_runpath "")
  endif()
  file(RELATIVE_PATH _rel ${build_folder} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  string(REGEX REPLACE "/$" "" _rel "${_rel}")
  if(_rel STREQUAL "")
    set(_built "$ORIGIN")
  else()
    set(_built "$ORIGIN/${_rel}")
  endif()
  if(NOT _built IN_LIST _runpath)
    list(APPEND _runpath "${_built}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_runpath}" BUILD_WITH_INSTALL_RPATH ON)
endfunction()
