# End-to-end test of the real application binary on a display.
if(TARGET vesk)
  add_executable(vesk_app_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/app_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dictation_e2e_test.cpp)
  target_link_libraries(vesk_app_e2e_tests PRIVATE vesk_test_support)
  target_precompile_headers(vesk_app_e2e_tests REUSE_FROM vesk_test_support)
  target_compile_definitions(vesk_app_e2e_tests PRIVATE VESK_BINARY="$<TARGET_FILE:vesk>"
    VESK_E2E_SUPPORT_DIR="${CMAKE_CURRENT_LIST_DIR}/support")
  add_dependencies(vesk_app_e2e_tests vesk)
  gtest_discover_tests(vesk_app_e2e_tests
    PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 180
    DISCOVERY_TIMEOUT 60)
endif()
