# Batches: a target's units compile sixteen at a time, one compiler run per
# batch, which pays the Asio, Beast, gtest and record-codec headers and their
# instantiations once a batch instead of once a unit (a quarter of the CPU).
# Names private to a unit must therefore be unique within its batch: before a
# batch compiles, tavrin-file-local-names (file_local_names.cpp) fails the
# build on a file-local name that two of its units declare where the one's
# code can find the other's. A unit that cannot share a batch is named in
# TAVRIN_UNBATCHED with the reason. The batch files name their units relative
# to the checkout, so that the compiler cache serves every checkout on the
# machine. Written only when they change.
set(TAVRIN_BATCH_SIZE 16)
add_executable(tavrin-file-local-names ${CMAKE_CURRENT_LIST_DIR}/file_local_names.cpp)
# A plain build of a small tool, whatever the build's own options
# (sanitizers, the fuzzer's coverage): it runs before every batch.
set_target_properties(tavrin-file-local-names PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
# tavrin_batch(BATCH_VAR NAME UNITS...): the batch NAME of these units, and
# the check of their file-local names that its object waits for.
function(tavrin_batch out_var name)
  set(batch ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}.cpp)
  set(content "")
  set(relatives "")
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    list(APPEND relatives ${relative})
  endforeach()
  file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
  set(checked ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}.names)
  add_custom_command(OUTPUT ${checked}
    COMMAND tavrin-file-local-names ${PROJECT_SOURCE_DIR} ${name} ${relatives}
    COMMAND ${CMAKE_COMMAND} -E touch ${checked}
    DEPENDS tavrin-file-local-names ${ARGN}
    COMMENT "Checking the file-local names of the batch ${name}"
    VERBATIM)
  # A target's custom commands run before its objects compile.
  set(${out_var} ${batch} ${checked} PARENT_SCOPE)
endfunction()
function(tavrin_batched out_var name)
  if(NOT TAVRIN_BATCHES)
    set(${out_var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batches "")
  set(alone "")
  set(units "")
  set(index 0)
  foreach(source IN LISTS ARGN)
    if(source IN_LIST TAVRIN_UNBATCHED)
      list(APPEND alone ${source})
      continue()
    endif()
    list(APPEND units ${source})
    list(LENGTH units count)
    if(count EQUAL TAVRIN_BATCH_SIZE)
      tavrin_batch(batch ${name}_${index} ${units})
      list(APPEND batches ${batch})
      set(units "")
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(units)
    tavrin_batch(batch ${name}_${index} ${units})
    list(APPEND batches ${batch})
  endif()
  set(${out_var} ${batches} ${alone} PARENT_SCOPE)
endfunction()

# One static library per folder: every .cpp beside the CMakeLists except main.cpp.
# Sources are globbed so that a new unit needs no edit here.
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/|/main\\.cpp$|/web-console/|/front-end/")
  tavrin_batched(sources ${name} ${sources})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# A suite of Node's test runner or Vitest: add_test(... COMMAND ${TAVRIN_RUN_NODE_TEST} NAME node ...).
set(TAVRIN_RUN_NODE_TEST bash ${PROJECT_SOURCE_DIR}/cmake/run_node_test.sh)

# One test program per library, from its tests/ and each subsystem folder's tests/.
# UNSANITIZED names the cases (gtest patterns) that the sanitized build leaves
# out, each for a reason given where it is named; the Release build runs them.
# Each suite is a test of its own, run in a process of its own; ONE_PROCESS
# runs every suite in one, for a program whose cases share no outside state.
# PROCESS_WORLD runs each run of the program in a PID namespace of its own
# (test-support/process_world.cpp): its cases see only their own processes.
# A program needs it whose cases run a program named tavrin-ai-chat or have
# the updater look for one: the updater looks at every process and waits
# while one runs from the installed path after its file was replaced (as an
# upgrade beside a running chat leaves it), and must meet none of the suites
# beside it, of another checkout's tests or of another account.
function(tavrin_tests name)
  cmake_parse_arguments(ARG "ONE_PROCESS;PROCESS_WORLD" "" "DEPS;UNSANITIZED" ${ARGN})
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  tavrin_batched(sources ${name} ${sources})
  add_executable(${name} ${sources})
  # A test program's own units only drive and check: unoptimized they compile
  # in half the time (a third under the sanitizers), while the libraries they
  # test keep the build's optimization.
  target_compile_options(${name} PRIVATE ${TAVRIN_UNOPTIMIZED})
  if(TAVRIN_FUZZ)
    # Only the libraries feed the fuzzers' coverage.
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavrin-test-main)
  if(ARG_PROCESS_WORLD)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test-support/process_world.cpp)
  endif()
  # A suite's cases run in one process. The crash tables restart the server
  # dozens of times: under the sanitizers they take several times as long.
  if(TAVRIN_SANITIZE)
    set(test_timeout 1800)
  else()
    set(test_timeout 600)
  endif()
  set(excluded "")
  if(TAVRIN_SANITIZE)
    list(JOIN ARG_UNSANITIZED ":" excluded)
  endif()
  set(one_process "")
  if(ARG_ONE_PROCESS)
    set(one_process ${name})
  endif()
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${name}> -DTEST_FILE=${suites}
            -DTEST_TIMEOUT=${test_timeout} -DTEST_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} "-DTEST_EXCLUDE=${excluded}"
            -DTEST_ONE_PROCESS=${one_process}
            -DRUN_SUITE=${PROJECT_SOURCE_DIR}/cmake/run_gtest_suite.sh
            -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS [==[${suites}]==])\n  include([==[${suites}]==])\nelse()\n"
       "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)
