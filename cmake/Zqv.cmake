# zqv_add_bundle(NAME SOURCES...): a plug-in bundle build/plugins/NAME.so whose only exported
# dynamic symbol is REALPluginMain. Everything else, static support code included, stays local.
function(zqv_add_bundle name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${ZQV_PLUGIN_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/bundle.map -Wl,--exclude-libs,ALL)
  # Every symbol a bundle needs must resolve at link time. clang does not link its sanitizer
  # runtimes into shared objects (the executable brings them), so sanitized clang builds are the
  # one case where a bundle legitimately has undefined symbols.
  if(NOT (ZQV_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# zqv_add_test(NAME SOURCES... [LIBS libs...] [RESOURCE_LOCK names...]): a GoogleTest executable
# registered with CTest, one CTest test per test case. Cases that share something no two may use at
# once (the private sound server, whose sink monitor they record) name it as a resource lock, so
# ctest never runs two of them together. Parameterized cases are named by their index or by the
# suite's own name generator, never by a dump of the parameter's bytes. In the thread sanitizer
# build every test (and every process it starts) reads the suppressions of cmake/tsan.supp.
function(zqv_add_test name)
  cmake_parse_arguments(T "" "" "LIBS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    ZQV_BUILD_DIR="${CMAKE_BINARY_DIR}" ZQV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Each test's processes keep to pools of their own (ZQV_WORKER_SLOTS=0): tests running side by
  # side, or other processes of the user, would otherwise take the slots of the workers' budget
  # and make what a test sees depend on the machine's load. The budget's own tests set it.
  set(_props TIMEOUT 300 ENVIRONMENT_MODIFICATION ZQV_WORKER_SLOTS=set:0)
  if(T_RESOURCE_LOCK)
    list(JOIN T_RESOURCE_LOCK ";" _locks)
    list(APPEND _props RESOURCE_LOCK "${_locks}")
  endif()
  if("thread" IN_LIST ZQV_SANITIZE)
    list(APPEND _props ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${_props})
endfunction()

# zqv_add_one_worker_test(NAME TARGET FILTER): the cases of the test executable TARGET that the
# GoogleTest FILTER names, registered once more as the CTest test NAME, with a pool of one
# engine worker (and the thread sanitizer's suppressions, as above).
function(zqv_add_one_worker_test name target filter)
  set(_env ZQV_ENGINE_WORKERS=1 ZQV_WORKER_SLOTS=0)
  if("thread" IN_LIST ZQV_SANITIZE)
    list(APPEND _env "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  add_test(NAME ${name} COMMAND ${target} "--gtest_filter=${filter}")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT 300)
endfunction()

# zqv_add_child_folders(): adds every subfolder of the current folder that has a CMakeLists.txt,
# in name order. Test, benchmark and tool folders mirror the source tree this way.
macro(zqv_add_child_folders)
  file(GLOB _zqv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _zqv_children)
  foreach(_zqv_child ${_zqv_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_zqv_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_zqv_child}/CMakeLists.txt)
      add_subdirectory(${_zqv_child})
    endif()
  endforeach()
endmacro()
