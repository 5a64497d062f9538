# End-to-end tests of the GTK desktop: real windows on an X display with a
# window manager. They skip without a display; run them in a private test
# desktop:
#   scripts/with-desktop ctest --test-dir build -L e2e
if(TARGET vesk_platform_linux)
  add_executable(vesk_desktop_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/gtk_desktop_e2e_test.cpp)
  target_link_libraries(vesk_desktop_e2e_tests PRIVATE vesk_test_support vesk_platform_linux)
  # One display and one window manager: tests that move focus and the
  # pointer must not run side by side.
  gtest_discover_tests(vesk_desktop_e2e_tests
    PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endif()
