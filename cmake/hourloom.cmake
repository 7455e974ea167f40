# hl_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [QT])
# One test binary per library. QT links the Qt test main (offscreen platform, QApplication);
# otherwise GoogleTest's own main is used. Tests are discovered when ctest runs, not at build time.
# Server discovery in tests stays on loopback unless a test names an interface of its own.
function(hl_add_test name)
  cmake_parse_arguments(T "QT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(T_QT)
    target_link_libraries(${name} PRIVATE hl_testing_qtmain)
  else()
    target_link_libraries(${name} PRIVATE hl_testing GTest::gtest_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "HOURLOOM_BIN=${CMAKE_BINARY_DIR}/bin;QT_QPA_PLATFORM=offscreen;HOURLOOM_DISCOVERY_INTERFACES="
    DISCOVERY_TIMEOUT 60)
endfunction()
