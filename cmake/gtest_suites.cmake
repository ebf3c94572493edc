# Run at build time after a test program links: lists its tests and writes
# one ctest test per test suite, or one for the whole program. A test program
# under the sanitizers takes most of a second to start, so one process per
# case would spend most of the run starting processes.
#   TEST_EXECUTABLE, TEST_FILE, TEST_TIMEOUT, TEST_DIRECTORY, RUN_SUITE,
#   TEST_EXCLUDE: gtest patterns (":" between) of cases this build leaves out
#   (a suite left out whole, "Suite.*", gets no test), and TEST_ONE_PROCESS:
#   the name of the single test that runs every suite, when there is one.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_DIRECTORY}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${errors}")
endif()

set(negative "")
if(TEST_EXCLUDE)
  set(negative "-${TEST_EXCLUDE}")
endif()
set(script "")
# add_entry NAME FILTER: one ctest test running the cases FILTER names.
macro(add_entry name filter)
  string(APPEND script
    "add_test([==[${name}]==] [==[${RUN_SUITE}]==] [==[${TEST_EXECUTABLE}]==] [==[${name}]==] [==[${filter}${negative}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_DIRECTORY}]==] TIMEOUT ${TEST_TIMEOUT})\n")
endmacro()
if(TEST_ONE_PROCESS)
  add_entry("${TEST_ONE_PROCESS}" "*")
else()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ...").
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR ":${TEST_EXCLUDE}:" MATCHES ":${suite}\\.\\*:")
        continue()
      endif()
      add_entry("${suite}" "${suite}.*")
    endif()
  endforeach()
endif()
file(WRITE "${TEST_FILE}" "${script}")
