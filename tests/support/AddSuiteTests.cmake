# Run by CTest before the tests (registered in tests/CMakeLists.txt): lists the
# tests of one test program and registers one CTest case per gtest suite. A process start of an
# ASan program with an application object costs about as much CPU as an average test, so a suite
# shares one process; TestMain.cpp gives every test a fresh private home and settings.
#
# Input variables: EXE, CTEST_FILE, X11_TIMEOUT (seconds per test of a suite that uses an X
# display), X11_LOCK (the shared display's resource lock; empty for a program whose suites start X
# servers of their own), SKIP_CODE (the exit code of a run whose tests all skipped, TestMain.cpp),
# COST (optional: CTest starts cases of a higher cost first, until it has timings of its own) and
# ONE_CASE_PER_TEST (optional). CTest names a case <area>.<suite>, or <area>.<suite>.<test> with
# ONE_CASE_PER_TEST; the output of a failing case names its failing tests, that of a passing one
# its skipped tests.

if(NOT SKIP_CODE)
  message(FATAL_ERROR "AddSuiteTests.cmake needs SKIP_CODE")
endif()

execute_process(COMMAND env QUORVI_TEST_WITHOUT_APPLICATION=1 "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXE} failed (${result}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.[ ]*$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
    set(names_${suite} "")
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
      list(APPEND names_${suite} "${suite}.${test}")
    endif()
  endif()
endforeach()

# Named <area>.<suite>: two programs may hold suites of one name.
get_filename_component(area "${EXE}" NAME)
string(REGEX REPLACE "^test_" "" area "${area}")
set(out "")
foreach(suite IN LISTS suites)
  set(n ${count_${suite}})
  if(n EQUAL 0)
    continue()
  endif()
  # Suites named *X11* or XTest* (or holding such a test) draw on the shared X display.
  set(x11 FALSE)
  if(suite MATCHES "X11|^XTest" OR names_${suite} MATCHES "X11|(^|;)XTest")
    set(x11 TRUE)
  endif()
  # A hang is still cut off: the time of a test, and a little more for every further test.
  if(x11)
    math(EXPR timeout "${X11_TIMEOUT} + ${X11_TIMEOUT} / 2 * (${n} - 1)")
  else()
    math(EXPR timeout "120 + 30 * (${n} - 1)")
  endif()
  if(timeout GREATER 900)
    set(timeout 900)
  endif()
  # A program whose tests are long runs each test as a case of its own, side by side.
  if(ONE_CASE_PER_TEST)
    set(cases ${names_${suite}})
    if(x11)
      set(timeout ${X11_TIMEOUT})
    else()
      set(timeout 120)
    endif()
  else()
    set(cases "${suite}.*")
  endif()
  foreach(filter IN LISTS cases)
    string(REGEX REPLACE "\\.\\*$" "" name "${area}.${filter}")
    string(APPEND out "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n")
    # Skipped by its exit code, never by a pattern of its output: a failure printed beside a skip
    # still fails the case.
    string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT ${timeout} SKIP_RETURN_CODE ${SKIP_CODE}")
    if(x11 AND X11_LOCK)
      string(APPEND out " RESOURCE_LOCK ${X11_LOCK}")
    endif()
    if(COST)
      string(APPEND out " COST ${COST}")
    endif()
    string(APPEND out ")\n")
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
