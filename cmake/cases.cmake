# Run by CTest as it starts (a TEST_INCLUDE_FILES script): makes each
# GoogleTest case of BINARY that FILTER selects a test of its own, with the
# LABELS list, ENVIRONMENT and, for a program of another system, EMULATOR.
# The cases are listed at each start, so the list never goes stale.
execute_process(COMMAND ${EMULATOR} "${BINARY}" --gtest_list_tests "--gtest_filter=${FILTER}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE listed TIMEOUT 120)
get_filename_component(program "${BINARY}" NAME_WE)
if(NOT listed EQUAL 0)
  # Shown as a failing test rather than a silently missing set of cases.
  add_test("${program}: listing its cases failed" ${CMAKE_COMMAND} -E false)
  message(WARNING "${BINARY} --gtest_list_tests: ${listed}\n${listing_err}")
  return()
endif()
string(REPLACE "\r" "" listing "${listing}")  # a Windows program's line ends
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")  # the parameter's comment
  if(line MATCHES "^([^ ].*\\.)$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  (.+)$" AND NOT suite STREQUAL "")
    set(name "${suite}${CMAKE_MATCH_1}")
    add_test("${name}" ${EMULATOR} "${BINARY}" "--gtest_filter=${name}")
    set_tests_properties("${name}" PROPERTIES LABELS "${LABELS}" ENVIRONMENT "${ENVIRONMENT}"
      WORKING_DIRECTORY "${WORKDIR}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endforeach()
