# Run by ctest: fails when PROGRAM holds a GoogleTest suite that is not in
# the list file SUITES, that is, a suite no ctest of its own would run.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PROGRAM} --gtest_list_tests OUTPUT_VARIABLE listing
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${rc}")
endif()
file(READ ${SUITES} registered)
# Suite lines are the unindented ones: `Suite.`, `Prefix/Suite.`, or a typed
# suite's `Suite/0.`. The test lines may hold brackets, which a CMake list
# would not split, so the suites are picked from the text as a whole.
string(REGEX MATCHALL "\n[A-Za-z0-9_/]+\\." found "\n${listing}")
set(missing)
foreach(line IN LISTS found)
  string(REGEX REPLACE "^\n(.*)\\.$" "\\1" full "${line}")
  string(REGEX REPLACE "/[0-9]+$" "" suite "${full}")
  string(REGEX REPLACE "^.*/" "" suite "${suite}")
  if(NOT suite IN_LIST registered)
    list(APPEND missing ${full})
  endif()
endforeach()
list(LENGTH found count)
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no suites")
endif()
if(missing)
  message(FATAL_ERROR "suites without a ctest: ${missing}")
endif()
