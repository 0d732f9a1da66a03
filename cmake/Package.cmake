# The Debian package: `cpack -G DEB` in a build folder (scripts/package.sh builds one) makes
# zqv-speech_<version>_<arch>.deb of everything `cmake --install` installs, into /usr. Its
# dependencies come from dpkg-shlibdeps, and libpulse0 named; the speech-dispatcher output module stays usable
# without speech-dispatcher, so that is only recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zqv-speech)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZQV Speech developers")
set(CPACK_PACKAGE_CONTACT "ZQV Speech developers <zqv-speech@users.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "speech synthesis plug-in and command-line speaker on espeak-ng")
set(CPACK_PACKAGE_DESCRIPTION
    "ZQV Speech is a speech-synthesis plug-in for a BASIC-dialect development\n"
    "environment, made to run on Linux. It brings the plug-in bundles ZQVSpeech.so\n"
    "and ZQVException.so, the host runtime that loads them (with its C++ API,\n"
    "pkg-config file and CMake package), and the command-line program zqv-say,\n"
    "which speaks text aloud through the sound server or renders it into AIFF,\n"
    "WAV, FLAC, Ogg Vorbis, Opus or CAF files, with espeak-ng's voices.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME_DEFAULT OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The platform library loads libpulse when it first speaks aloud, so dpkg-shlibdeps does not
# see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpulse0")
# libespeak-ng1 brings the voices' data; speaking aloud needs a sound server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, speech-dispatcher")
# The libraries' shlibs entries, for packages of programs built against them, and the trigger
# that runs ldconfig after they are installed or removed.
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/shlibs.in ${CMAKE_BINARY_DIR}/install/shlibs
               @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/install/shlibs ${PROJECT_SOURCE_DIR}/cmake/install/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Files installed under /etc (such as a speech-dispatcher module's configuration) are conffiles.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/install/conffiles.cmake)

# A native package's changelog, in Debian's format, dated when configured (or SOURCE_DATE_EPOCH).
string(TIMESTAMP ZQV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/changelog.in
               ${CMAKE_BINARY_DIR}/install/changelog @ONLY)
set(_zqv_changelog ${CMAKE_BINARY_DIR}/install/changelog.gz)
add_custom_command(OUTPUT ${_zqv_changelog}
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/install/changelog > ${_zqv_changelog}
  DEPENDS ${CMAKE_BINARY_DIR}/install/changelog
  VERBATIM)
add_custom_target(zqv_changelog ALL DEPENDS ${_zqv_changelog})
install(FILES ${_zqv_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
