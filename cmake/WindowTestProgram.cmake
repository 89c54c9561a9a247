# tavrel_window_test_program(<name>
#     OUTPUT_FOLDER <folder>        test-output/<folder> of the build takes the screenshots
#     SOURCES <file>...             the program's own sources
#     INCLUDE_DIRECTORIES <dir>...  beyond tests, tests/app, tests/connection, tests/agent
#     DEFINITIONS <definition>...   beyond TAVREL_APP_TEST_OUTPUT_DEFAULT
#     LINK_LIBRARIES <library>...   beyond tavrel_app_program and tavrel_agent
#     DEPENDS <target>...           programs the tests start
#     TEST_PROPERTIES <property>...) the PROPERTIES of gtest_discover_tests
#
# A test program of the real main window (Xvfb) on a real tunnel: the
# shell's test main and helpers, the window test helpers and the strongSwan
# testbed, then the program's own sources. Sources are relative to the
# calling folder.
function(tavrel_window_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "OUTPUT_FOLDER" "SOURCES;INCLUDE_DIRECTORIES;DEFINITIONS;LINK_LIBRARIES;DEPENDS;TEST_PROPERTIES")
  find_package(X11 REQUIRED)
  set(tests ${PROJECT_SOURCE_DIR}/tests)
  add_executable(${name}
    ${tests}/app/wx_test_main.cpp
    ${tests}/app/app_test_support.cpp
    ${tests}/app/x11_window.cpp
    ${tests}/connection/no_recorded_operations.cpp
    ${tests}/connection/window_test_support.cpp
    ${tests}/agent/charon_testbed.cpp
    ${arg_SOURCES})
  target_include_directories(${name} PRIVATE
    ${tests} ${tests}/app ${tests}/connection ${tests}/agent ${arg_INCLUDE_DIRECTORIES})
  target_compile_definitions(${name} PRIVATE
    TAVREL_APP_TEST_OUTPUT_DEFAULT="${CMAKE_BINARY_DIR}/test-output/${arg_OUTPUT_FOLDER}" ${arg_DEFINITIONS})
  target_link_libraries(${name} PRIVATE
    tavrel_app_program tavrel_agent ${arg_LINK_LIBRARIES} GTest::gtest X11::X11 ${CMAKE_DL_LIBS})
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  gtest_discover_tests(${name} PROPERTIES ${arg_TEST_PROPERTIES})
endfunction()
