# The web console: type check and Vite build of web-console/ into the build
# folder, then embedded into the server. Offline: scripts/setup.sh installs
# node_modules from the lock file beforehand; this step only reads it.
# Empty, the console shows no such link.
set(TAVRIN_WEB_SITE "" CACHE STRING "The maker's web site, linked from the console; empty for none")
set(TAVRIN_CONTACT "" CACHE STRING "The maker's contact e-mail address, linked from the console's About page; empty for none")
set(TAVRIN_ACME_TERMS "https://letsencrypt.org/repository/" CACHE STRING "The certificate authority's terms page, linked from the console's HTTPS settings")
# Debian packages of the libraries the server links, and of libcurl and libsystemd, which it opens
# at run time; their copyright files join the console's licence page (libboost-json's carries the
# Boost licence of the header-only parts). Not a cache entry: the list follows the source.
set(TAVRIN_CONSOLE_LICENSE_PACKAGES
    libargon2-1 libboost-json1.81.0 libc6 libcurl4 libfmt9 libgcc-s1 libidn2-0 libnghttp2-14 libre2-9 libssl3
    libstdc++6 libsystemd0 libzip4 zlib1g)

set(console_source ${CMAKE_CURRENT_SOURCE_DIR}/web-console)
set(console_out ${CMAKE_CURRENT_BINARY_DIR}/web-console)
set(console_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-console.stamp)
if(NOT EXISTS ${console_source}/node_modules/.package-lock.json)
  message(FATAL_ERROR "ai-server/web-console/node_modules is missing: run scripts/setup.sh")
endif()
file(GLOB_RECURSE console_inputs CONFIGURE_DEPENDS
     ${console_source}/src/*
     ${console_source}/build-tools/*)
list(APPEND console_inputs ${console_source}/index.html ${console_source}/vite.config.ts
     ${console_source}/tsconfig.json ${console_source}/package-lock.json
     ${console_source}/node_modules/.package-lock.json)
foreach(package ${TAVRIN_CONSOLE_LICENSE_PACKAGES})
  list(APPEND console_inputs /usr/share/doc/${package}/copyright)
endforeach()
string(JOIN "," console_license_packages ${TAVRIN_CONSOLE_LICENSE_PACKAGES})

add_custom_command(
  OUTPUT ${console_stamp}
  COMMAND ${TAVRIN_NODE} node_modules/typescript/bin/tsc --noEmit -p .
  COMMAND ${CMAKE_COMMAND} -E env TAVRIN_CONSOLE_OUT=${console_out} TAVRIN_WEB_SITE=${TAVRIN_WEB_SITE}
          TAVRIN_CONTACT=${TAVRIN_CONTACT} TAVRIN_ACME_TERMS=${TAVRIN_ACME_TERMS} TAVRIN_LICENSE_PACKAGES=${console_license_packages}
          ${TAVRIN_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${console_stamp}
  WORKING_DIRECTORY ${console_source}
  DEPENDS ${console_inputs}
  COMMENT "Building the web console"
  VERBATIM)
add_custom_target(web-console DEPENDS ${console_stamp})
tavrin_embed_files(ai-server console ${console_out} DEPENDS ${console_stamp})

# The console's unit tests, once per CI run: in the Release pass only.
if(TAVRIN_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TAVRIN_SANITIZE)
  add_test(NAME web-console-vitest COMMAND ${TAVRIN_RUN_NODE_TEST} web-console-vitest ${TAVRIN_NODE} node_modules/vitest/vitest.mjs run
           WORKING_DIRECTORY ${console_source})
  set_tests_properties(web-console-vitest PROPERTIES TIMEOUT 300
                       ENVIRONMENT "TAVRIN_LICENSE_PACKAGES=${console_license_packages};TAVRIN_SERVER_PROGRAM=$<TARGET_FILE:tavrin-ai-server>")
endif()
# The console in Debian's chromium against the built test server.
if(TAVRIN_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TAVRIN_SANITIZE)
  add_test(NAME web-console-browser COMMAND ${TAVRIN_RUN_NODE_TEST} web-console-browser ${TAVRIN_NODE} --test tests/browser/console.test.mjs
           WORKING_DIRECTORY ${console_source})
  set_tests_properties(web-console-browser PROPERTIES TIMEOUT 600
                       ENVIRONMENT "TAVRIN_TEST_SERVER_BINARY=$<TARGET_FILE:tavrin-test-server>;TAVRIN_SERVER_FIXTURE=$<TARGET_FILE:tavrin-server-fixture>;TAVRIN_STANDIN_ENGINE=$<TARGET_FILE:tavrin-standin-engine>;TAVRIN_FAKE_CATALOG=$<TARGET_FILE:tavrin-fake-catalog>;TAVRIN_FAKE_PUBLIC_SOURCES=$<TARGET_FILE:tavrin-fake-public-sources>")
endif()
# The catalog page against the public services' fakes at their limits: slow
# answers, a rate-limited release list, an hour of the page left open in virtual time.
if(TAVRIN_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TAVRIN_SANITIZE)
  add_test(NAME web-console-browser-catalog COMMAND ${TAVRIN_RUN_NODE_TEST} web-console-browser-catalog ${TAVRIN_NODE} --test tests/browser/catalog.test.mjs
           WORKING_DIRECTORY ${console_source})
  set_tests_properties(web-console-browser-catalog PROPERTIES TIMEOUT 600
                       ENVIRONMENT "TAVRIN_TEST_SERVER_BINARY=$<TARGET_FILE:tavrin-test-server>;TAVRIN_FAKE_PUBLIC_SOURCES=$<TARGET_FILE:tavrin-fake-public-sources>")
endif()
# Every page in every language at two window sizes: no word split, nothing clipped.
if(TAVRIN_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TAVRIN_SANITIZE)
  add_test(NAME web-console-browser-layout COMMAND ${TAVRIN_RUN_NODE_TEST} web-console-browser-layout ${TAVRIN_NODE} --test tests/browser/layout.test.mjs
           WORKING_DIRECTORY ${console_source})
  set_tests_properties(web-console-browser-layout PROPERTIES TIMEOUT 600
                       ENVIRONMENT "TAVRIN_TEST_SERVER_BINARY=$<TARGET_FILE:tavrin-test-server>;TAVRIN_SERVER_FIXTURE=$<TARGET_FILE:tavrin-server-fixture>;TAVRIN_STANDIN_ENGINE=$<TARGET_FILE:tavrin-standin-engine>")
endif()
# The settings page in the browser, HTTPS included.
if(TAVRIN_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TAVRIN_SANITIZE)
  add_test(NAME web-console-browser-settings COMMAND ${TAVRIN_RUN_NODE_TEST} web-console-browser-settings ${TAVRIN_NODE} --test tests/browser/settings.test.mjs
           WORKING_DIRECTORY ${console_source})
  set_tests_properties(web-console-browser-settings PROPERTIES TIMEOUT 600
                       ENVIRONMENT "TAVRIN_TEST_SERVER_BINARY=$<TARGET_FILE:tavrin-test-server>")
endif()
# Storage, security and updates in chromium, with the stand-in updater.
if(TAVRIN_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TAVRIN_SANITIZE)
  add_test(NAME web-console-browser-storage-security-updates
           COMMAND ${TAVRIN_RUN_NODE_TEST} web-console-browser-storage-security-updates ${TAVRIN_NODE} --test tests/browser/storage-security-updates.test.mjs
           WORKING_DIRECTORY ${console_source})
  set_tests_properties(web-console-browser-storage-security-updates PROPERTIES TIMEOUT 600
                       ENVIRONMENT "TAVRIN_TEST_SERVER_BINARY=$<TARGET_FILE:tavrin-test-server>;TAVRIN_SERVER_FIXTURE=$<TARGET_FILE:tavrin-server-fixture>;TAVRIN_STANDIN_ENGINE=$<TARGET_FILE:tavrin-standin-engine>;TAVRIN_UPDATE_STANDIN=$<TARGET_FILE:tavrin-update-standin>")
endif()
