# End-to-end tests of the GTK desktop: real windows on an X display with a
# window manager. They skip without a display; run them in a private test
# desktop:
#   scripts/with-desktop ctest --test-dir build -L e2e
if(TARGET vesk_platform_linux)
  # Every *_e2e_test.cpp here; the ones that drive the built binary are in app/.
  file(GLOB VESK_DESKTOP_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_e2e_test.cpp)
  add_executable(vesk_desktop_e2e_tests ${VESK_DESKTOP_E2E_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/support/selections.cpp)
  target_link_libraries(vesk_desktop_e2e_tests PRIVATE vesk_test_support vesk_platform_linux vesk_lib)
  target_precompile_headers(vesk_desktop_e2e_tests REUSE_FROM vesk_test_support)
  vesk_unity_build(vesk_desktop_e2e_tests)
  # These include the X11 headers, whose macros (None, Status, Bool, ...)
  # would replace names in the sources after them in a batch.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/clipboard_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/screen_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/screen_recorder_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/selections.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_compile_definitions(vesk_desktop_e2e_tests PRIVATE VESK_E2E_SUPPORT_DIR="${CMAKE_CURRENT_LIST_DIR}/support"
    VESK_E2E_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
  # The clipboard's holder process is the application binary run with its flag.
  if(TARGET vesk)
    target_compile_definitions(vesk_desktop_e2e_tests PRIVATE VESK_BINARY="$<TARGET_FILE:vesk>")
    add_dependencies(vesk_desktop_e2e_tests vesk)
  endif()
  # One display and one window manager: tests that move focus and the
  # pointer must not run side by side.
  gtest_discover_tests(vesk_desktop_e2e_tests
    PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endif()
