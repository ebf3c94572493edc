# Run at build time after a test program links: lists its tests and writes
# one ctest test per test suite. A test program under the sanitizers takes
# seconds to start, so one process per case would spend most of the run
# starting processes.
#   TEST_EXECUTABLE, TEST_FILE, TEST_TIMEOUT, TEST_DIRECTORY, RUN_SUITE, and
#   TEST_EXCLUDE: gtest patterns (":" between) of cases this build leaves out;
#   a suite left out whole ("Suite.*") gets no test.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_DIRECTORY}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${errors}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ...").
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR ":${TEST_EXCLUDE}:" MATCHES ":${suite}\\.\\*:")
      continue()
    endif()
    string(APPEND script
      "add_test([==[${suite}]==] [==[${RUN_SUITE}]==] [==[${TEST_EXECUTABLE}]==] [==[${suite}]==] [==[${TEST_EXCLUDE}]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_DIRECTORY}]==] TIMEOUT ${TEST_TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${TEST_FILE}" "${script}")
