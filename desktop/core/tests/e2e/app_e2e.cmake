# End-to-end tests of the real application binary on a display: every
# source in app/, with the shared session harness (app/app_session.h).
if(TARGET vesk)
  file(GLOB VESK_APP_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/app/*.cpp)
  add_executable(vesk_app_e2e_tests ${VESK_APP_E2E_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/support/selections.cpp)
  target_link_libraries(vesk_app_e2e_tests PRIVATE vesk_test_support)
  target_precompile_headers(vesk_app_e2e_tests REUSE_FROM vesk_test_support)
  vesk_unity_build(vesk_app_e2e_tests)
  # It includes the X11 headers, whose macros would replace names in the
  # sources after it in a batch.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/support/selections.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # Compiled alone as well: in a batch it would shift the sources after it
  # into other batches, where two files' helpers of the same name meet.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/app/kill_loop_e2e_test.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_compile_definitions(vesk_app_e2e_tests PRIVATE VESK_BINARY="$<TARGET_FILE:vesk>"
    VESK_E2E_SUPPORT_DIR="${CMAKE_CURRENT_LIST_DIR}/support"
    VESK_E2E_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
  add_dependencies(vesk_app_e2e_tests vesk)
  gtest_discover_tests(vesk_app_e2e_tests
    TEST_FILTER "-ExitUnderLoad.*:KillLoop.*"
    PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 180
    DISCOVERY_TIMEOUT 60)
  # Fifty starts and quits of the application take minutes on two cores.
  gtest_discover_tests(vesk_app_e2e_tests
    TEST_FILTER "ExitUnderLoad.*"
    PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 900
    DISCOVERY_TIMEOUT 60)
  # A few kills at random moments, each with its restart, and the retry
  # queue's pass 30 s after the last start; scripts/fuzz --kills runs more.
  gtest_discover_tests(vesk_app_e2e_tests
    TEST_FILTER "KillLoop.*"
    PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 900
    DISCOVERY_TIMEOUT 60)
endif()
