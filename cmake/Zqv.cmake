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
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/bundle.map -Wl,--exclude-libs,ALL
    -Wl,--no-undefined)
endfunction()

# zqv_add_test(NAME SOURCES... [LIBS libs...]): a GoogleTest executable registered with CTest.
function(zqv_add_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZQV_BUILD_DIR="${CMAKE_BINARY_DIR}" ZQV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
