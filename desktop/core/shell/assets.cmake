# The web front end, built and compiled into the program as the embedded asset
# table. Defines vesk_assets, a static library holding
# vesk::shell::embedded_assets(); only the executable links it, so the test
# programs build without Node.js. Included after vesk_shell is defined.
#
# Each build directory builds the front end into its own folder, so several
# build directories over one source tree never write the same files.

set(VESK_WEB_DIR ${PROJECT_SOURCE_DIR}/desktop/web)
set(VESK_WEB_DIST ${CMAKE_BINARY_DIR}/generated/web-dist)
set(VESK_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

find_program(VESK_NODE node)
find_program(VESK_NPM npm)
if(NOT VESK_NODE OR NOT VESK_NPM)
  message(WARNING "Node.js and npm not found: the front end is not embedded and the vesk executable is not built")
  return()
endif()

# The front end's packages, installed once from the lock file when missing.
if(NOT EXISTS ${VESK_WEB_DIR}/node_modules/.package-lock.json)
  message(STATUS "Installing the front end's packages (npm ci in ${VESK_WEB_DIR})")
  execute_process(
    COMMAND ${VESK_NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${VESK_WEB_DIR}
    RESULT_VARIABLE VESK_NPM_RESULT)
  if(NOT VESK_NPM_RESULT EQUAL 0)
    message(WARNING "npm ci failed in ${VESK_WEB_DIR}: the front end is not embedded and the vesk executable is not built")
    return()
  endif()
endif()

file(GLOB_RECURSE VESK_WEB_INPUTS CONFIGURE_DEPENDS
  ${VESK_WEB_DIR}/src/*
  ${VESK_WEB_DIR}/public/*)
list(APPEND VESK_WEB_INPUTS
  ${VESK_WEB_DIR}/index.html
  ${VESK_WEB_DIR}/build.mjs
  ${VESK_WEB_DIR}/package-lock.json
  ${VESK_WEB_DIR}/scripts/embed-assets.mjs)

add_custom_command(
  OUTPUT ${VESK_EMBEDDED_ASSETS_CPP}
  COMMAND ${VESK_NODE} ${VESK_WEB_DIR}/build.mjs --outdir ${VESK_WEB_DIST}
  COMMAND ${VESK_NODE} ${VESK_WEB_DIR}/scripts/embed-assets.mjs ${VESK_EMBEDDED_ASSETS_CPP} --dist ${VESK_WEB_DIST}
  DEPENDS ${VESK_WEB_INPUTS}
  WORKING_DIRECTORY ${VESK_WEB_DIR}
  COMMENT "Building the web front end and embedding it"
  VERBATIM)

add_library(vesk_assets STATIC ${VESK_EMBEDDED_ASSETS_CPP})
target_link_libraries(vesk_assets PUBLIC vesk_shell)
