# Faults from outside: the registry locked by another process past its busy
# timeout, the machine root and the home folder on a full file system, and
# where the pre-shared key and the PKCS #12 password end up.

# Holds the registry's write lock for the tests, as another program would.
add_executable(fault_registry_lock_holder fault_lock_holder_main.cpp)
target_link_libraries(fault_registry_lock_holder PRIVATE SQLite::SQLite3)

add_library(tavrel_fault_support STATIC fault_injection.cpp fault_store_snapshot.cpp)
target_link_libraries(tavrel_fault_support PUBLIC tavrel_core tavrel_test_support)
target_compile_definitions(tavrel_fault_support PRIVATE
  TAVREL_LOCK_HOLDER="$<TARGET_FILE:fault_registry_lock_holder>")
add_dependencies(tavrel_fault_support fault_registry_lock_holder)

# The policy store under a locked registry (no windows).
add_executable(fault_registry_test fault_registry_test.cpp)
target_link_libraries(fault_registry_test PRIVATE tavrel_fault_support GTest::gtest_main)
gtest_discover_tests(fault_registry_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The main window under the same faults, and the secrets scan (Xvfb; the
# scan runs a real tunnel in two namespaces when strongSwan is installed).
if(TARGET tavrel_connection AND TARGET tavrel_app_program AND TARGET tavrel_agent)
  tavrel_window_test_program(fault_window_test
    OUTPUT_FOLDER reliability
    SOURCES
      fault_connect_window_test.cpp
      secrets_scan.cpp
      secrets_scan_test.cpp
    LINK_LIBRARIES tavrel_fault_support
    DEPENDS tavrel-policy-agent
    TEST_PROPERTIES RESOURCE_LOCK x_display_input TIMEOUT 180)
  tavrel_test_labels(fault_window_test_TESTS reliability gui)
endif()

# The machine root and the home folder on a full file system (root only: a
# tmpfs in a mount namespace of the test program's own).
add_executable(fault_full_disk_test fault_full_disk_test.cpp)
target_link_libraries(fault_full_disk_test PRIVATE tavrel_fault_support tavrel_wx GTest::gtest_main)
gtest_discover_tests(fault_full_disk_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
