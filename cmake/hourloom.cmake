# hl_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [QT] [LABELS l...])
# One test binary per library. QT links the Qt test main (offscreen platform, QApplication);
# otherwise GoogleTest's own main is used. Tests are discovered when ctest runs, not at build time.
# Server discovery in tests stays on loopback unless a test names an interface of its own.
# LABELS name the groups the binary's tests belong to ("unit" unless given), so `ctest -L unit`,
# `-L system` or `-L namespace` runs one group alone.
function(hl_add_test name)
  cmake_parse_arguments(T "QT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(T_QT)
    target_link_libraries(${name} PRIVATE hl_testing_qtmain)
  else()
    target_link_libraries(${name} PRIVATE hl_testing GTest::gtest_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(environment "HOURLOOM_BIN=${CMAKE_BINARY_DIR}/bin;QT_QPA_PLATFORM=offscreen;HOURLOOM_DISCOVERY_INTERFACES=")
  if(HOURLOOM_SANITIZE STREQUAL "thread")
    # A race found in a test or in a program it starts ends that process, so the test fails.
    list(APPEND environment "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
  elseif(HOURLOOM_SANITIZE STREQUAL "address")
    # Undefined behaviour is reported and then let go unless the process is told to end there.
    list(APPEND environment "ASAN_OPTIONS=detect_leaks=0" "UBSAN_OPTIONS=halt_on_error=1 print_stacktrace=1")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # The environment and labels are set on the discovered tests by a file read after the list of
  # them (${name}_TESTS): given to gtest_discover_tests, a list value would lose all but its first
  # item.
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${environment}\" LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()

# HOURLOOM_SANITIZE=address|thread builds everything with that sanitizer (address comes with the
# undefined-behaviour checks). Use a build folder of its own.
set(HOURLOOM_SANITIZE "" CACHE STRING "Build with a sanitizer: address or thread (empty: none)")
set_property(CACHE HOURLOOM_SANITIZE PROPERTY STRINGS "" address thread)
if(HOURLOOM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(HOURLOOM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HOURLOOM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HOURLOOM_SANITIZE must be address, thread or empty, not ${HOURLOOM_SANITIZE}")
endif()
