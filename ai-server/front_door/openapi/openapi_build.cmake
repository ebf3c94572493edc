# The OpenAPI document: written by openapi/build.mjs from the folder's modules
# into the build folder, then embedded into the server. Its version is the
# program's own, read from the one constant that holds it.
set(openapi_source ${CMAKE_CURRENT_SOURCE_DIR}/front_door/openapi)
set(openapi_out ${CMAKE_CURRENT_BINARY_DIR}/openapi)
set(TAVRIN_OPENAPI_DOCUMENT ${openapi_out}/openapi.json)
set(openapi_version_source ${CMAKE_CURRENT_SOURCE_DIR}/startup/program.hpp)
file(STRINGS ${openapi_version_source} openapi_version_line REGEX "shipped_server_version = \"[^\"]+\"")
string(REGEX MATCH "\"([^\"]+)\"" openapi_version_quoted "${openapi_version_line}")
set(openapi_version ${CMAKE_MATCH_1})
if(NOT openapi_version)
  message(FATAL_ERROR "shipped_server_version not found in ${openapi_version_source}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${openapi_version_source})

file(GLOB openapi_inputs CONFIGURE_DEPENDS ${openapi_source}/*.mjs ${openapi_source}/schemas/*.mjs)
file(MAKE_DIRECTORY ${openapi_out})
add_custom_command(
  OUTPUT ${TAVRIN_OPENAPI_DOCUMENT}
  COMMAND ${TAVRIN_NODE} ${openapi_source}/build.mjs ${TAVRIN_OPENAPI_DOCUMENT} ${openapi_version}
  DEPENDS ${openapi_inputs}
  COMMENT "Building the OpenAPI document"
  VERBATIM)
add_custom_target(openapi-document DEPENDS ${TAVRIN_OPENAPI_DOCUMENT})
tavrin_embed_files(ai-server openapi ${openapi_out} DEPENDS ${TAVRIN_OPENAPI_DOCUMENT})

# The document's tests, once per CI run: in the Release pass only. Its
# validators come from the folder's lock file (scripts/setup.sh).
if(TAVRIN_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TAVRIN_SANITIZE)
  if(NOT EXISTS ${openapi_source}/node_modules/.package-lock.json)
    message(FATAL_ERROR "ai-server/front_door/openapi/node_modules is missing: run scripts/setup.sh")
  endif()
  add_test(NAME openapi-document COMMAND ${TAVRIN_RUN_NODE_TEST} openapi-document ${TAVRIN_NODE} --test tests/document.test.mjs
           WORKING_DIRECTORY ${openapi_source})
  set_tests_properties(openapi-document PROPERTIES TIMEOUT 300
                       ENVIRONMENT "TAVRIN_OPENAPI_DOCUMENT=${TAVRIN_OPENAPI_DOCUMENT};TAVRIN_ROUTE_LIST=$<TARGET_FILE:tavrin-route-list>")
  # The built test server's answers, with every peer it needs stood in.
  add_test(NAME openapi-live-answers COMMAND ${TAVRIN_RUN_NODE_TEST} openapi-live-answers ${TAVRIN_NODE} --test tests/live.test.mjs
           WORKING_DIRECTORY ${openapi_source})
  set_tests_properties(openapi-live-answers PROPERTIES TIMEOUT 600
                       ENVIRONMENT "TAVRIN_OPENAPI_DOCUMENT=${TAVRIN_OPENAPI_DOCUMENT};TAVRIN_TEST_SERVER_BINARY=$<TARGET_FILE:tavrin-test-server>;TAVRIN_SERVER_FIXTURE=$<TARGET_FILE:tavrin-server-fixture>;TAVRIN_STANDIN_ENGINE=$<TARGET_FILE:tavrin-standin-engine>;TAVRIN_FAKE_CATALOG=$<TARGET_FILE:tavrin-fake-catalog>;TAVRIN_UPDATE_STANDIN=$<TARGET_FILE:tavrin-update-standin>")
endif()
