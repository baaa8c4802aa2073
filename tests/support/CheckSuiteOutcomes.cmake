# A CTest case: registers the suites of a probe program (runners/SuiteSkipProbe.cpp) as
# AddSuiteTests.cmake does for every test program, runs them with CTest in a scratch folder and
# checks what CTest shows for each: a suite whose tests all skipped is skipped, one that also
# passed tests is passed and names its skipped tests, a failure is a failure whatever it printed.
#
# Input variables: EXE (the probe), WORK (a scratch folder), SKIP_CODE, CTEST (the ctest program).

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(CTEST_FILE "${WORK}/suites.cmake")
set(X11_TIMEOUT 60)
set(X11_LOCK probe_display)
include("${CMAKE_CURRENT_LIST_DIR}/AddSuiteTests.cmake")
file(WRITE "${WORK}/CTestTestfile.cmake" "include(\"${CTEST_FILE}\")\n")

execute_process(COMMAND "${CTEST}" --test-dir "${WORK}" --verbose --timeout 120
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)

get_filename_component(area "${EXE}" NAME)
set(failures "")
foreach(pair IN ITEMS ProbeAllSkipped=Skipped ProbeSomeSkipped=Passed ProbeAllPassed=Passed ProbeFailsBesideASkipLine=Failed)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 suite)
  list(GET pair 1 expected)
  if(output MATCHES "Test +#[0-9]+: ${area}\\.${suite} \\.+ *(\\*\\*\\*)?([A-Za-z]+)")
    set(shown "${CMAKE_MATCH_2}")
  else()
    set(shown "(not run)")
  endif()
  if(NOT shown STREQUAL expected)
    string(APPEND failures "${area}.${suite}: CTest shows ${shown}, expected ${expected}\n")
  endif()
endforeach()
# gtest names the skipped test of a suite that passed at the end of its output.
if(NOT output MATCHES "\\[  SKIPPED \\] ProbeSomeSkipped\\.SkipsItself")
  string(APPEND failures "the output of ${area}.ProbeSomeSkipped does not name its skipped test\n")
endif()
# One suite fails on purpose.
if(result EQUAL 0)
  string(APPEND failures "ctest ended with 0 though a suite failed\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}\nCTest said:\n${output}")
endif()
message(STATUS "Suite outcomes as expected")
