# The program killed at random moments of Connect and Disconnect, the policy
# agent killed while it applies, two programs started at once. The trials run
# the real program and a driver of its real window on the test display.
if(TARGET tavrel_app_program AND TARGET tavrel_connection AND TARGET tavrel_agent)
  # The real window in process, Connect and Disconnect pressed in a loop (or
  # held), one line per step: what the trials kill.
  add_executable(tavrel-crash-driver
    ${CMAKE_CURRENT_SOURCE_DIR}/crash_driver.cpp
    ${PROJECT_SOURCE_DIR}/tests/connection/window_driving.cpp)
  target_include_directories(tavrel-crash-driver PRIVATE ${PROJECT_SOURCE_DIR}/tests/connection)
  target_link_libraries(tavrel-crash-driver PRIVATE tavrel_app_program)

  add_executable(crash_test
    ${CMAKE_CURRENT_SOURCE_DIR}/crash_trial_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/crash_kill_trials_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/crash_two_instances_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/crash_agent_killed_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/crash_registration_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/agent/charon_testbed.cpp)
  target_include_directories(crash_test PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/agent)
  target_link_libraries(crash_test PRIVATE tavrel_agent tavrel_core tavrel_test_support GTest::gtest_main)
  add_dependencies(crash_test tavrel-crash-driver tavrel-ipsec-tool tavrel-policy-agent)
  # The trials put windows on the shared display; 50 of them (make
  # reliability) take a few minutes.
  gtest_discover_tests(crash_test DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS gui RESOURCE_LOCK x_display_input TIMEOUT 900)
endif()
