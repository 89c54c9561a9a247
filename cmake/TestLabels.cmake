# tavrel_test_labels(<test list> <label>...): gives the tests that
# gtest_discover_tests put into <test list> (its TEST_LIST, <target>_TESTS
# unless named) exactly these labels, e.g. "gui" and "threads". Call it after
# gtest_discover_tests in the same folder. The PROPERTIES of
# gtest_discover_tests cannot carry a list in CMake 3.25: "gui;threads"
# falls apart into separate words there.
function(tavrel_test_labels test_list)
  string(MAKE_C_IDENTIFIER "${test_list}" script_name)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${script_name}_labels.cmake")
  string(JOIN ";" labels ${ARGN})
  file(WRITE "${script}"
    "if(${test_list})\n"
    "  set_tests_properties(\${${test_list}} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
