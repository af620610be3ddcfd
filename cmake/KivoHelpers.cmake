# Header-only helpers every test shares (<lumo/test/temp_dir.hpp>); kivo_add_test links it to each test.
add_library(kivo_test_support INTERFACE)
target_include_directories(kivo_test_support INTERFACE "${CMAKE_SOURCE_DIR}/utils/tests/support")

# kivo_add_test(<name> SOURCES ... [LIBS ...] [LABELS <label>])
# One GoogleTest executable per component; CTest lists its cases when the tests run.
function(kivo_add_test name)
  if(NOT KIVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABELS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kivo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KIVO_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    KIVO_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}/bin")
  set(labels "")
  if(T_LABELS)
    set(labels LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "KIVO_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}/bin" ${labels})
endfunction()

# kivo_add_bench(<name> SOURCES ... [LIBS ...])
function(kivo_add_bench name)
  if(NOT KIVO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# Common heavy headers, precompiled once per target that asks for them.
function(kivo_precompile target)
  target_precompile_headers(${target} PRIVATE
    <string> <string_view> <vector> <map> <memory> <functional> <optional> <variant>
    <system_error> <chrono> <filesystem> <mutex> <atomic>)
endfunction()

# kivo_add_plugin(<name> FACTORY <symbol> SOURCES ... [LIBS ...])
# A plug-in module built against the SDK that exports its factory and nothing else: hidden visibility alone still
# exports the standard library's template instances, so a version script keeps everything but the factory local.
function(kivo_add_plugin name)
  cmake_parse_arguments(P "" "FACTORY" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE iokit Threads::Threads ${P_LIBS})
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
  file(WRITE "${map}" "{ global: ${P_FACTORY}; local: *; };\n")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()
