# Run by cpack after it has installed into its staging folder: every file the package puts under
# /etc is a configuration file the administrator may edit, so dpkg is told to keep it (conffiles).
file(GLOB_RECURSE _zqv_etc LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
     "${CPACK_TEMPORARY_DIRECTORY}/etc/*")
if(_zqv_etc)
  list(SORT _zqv_etc)
  list(TRANSFORM _zqv_etc PREPEND "/")
  list(JOIN _zqv_etc "\n" _zqv_lines)
  file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/conffiles" "${_zqv_lines}\n")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CPACK_TOPLEVEL_DIRECTORY}/conffiles")
endif()
