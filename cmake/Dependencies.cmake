# Every library comes from Debian's packages (scripts/setup.sh installs them). In the i386 build
# pkg-config reads the i386 multiarch .pc files (set by cmake/i386-toolchain.cmake).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(FFI REQUIRED IMPORTED_TARGET libffi)
pkg_check_modules(ESPEAK REQUIRED IMPORTED_TARGET espeak-ng)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)

# uriparser: Debian's development package exists for one architecture at a time, so the i386
# build uses the amd64 headers (architecture-independent) and links the i386 runtime library.
find_path(URIPARSER_INCLUDE_DIR uriparser/Uri.h REQUIRED)
find_library(URIPARSER_LIBRARY NAMES uriparser liburiparser.so.1 REQUIRED)
add_library(zqv_uriparser INTERFACE)
target_include_directories(zqv_uriparser INTERFACE ${URIPARSER_INCLUDE_DIR})
target_link_libraries(zqv_uriparser INTERFACE ${URIPARSER_LIBRARY})

if(ZQV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZQV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
