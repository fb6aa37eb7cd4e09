# cmake -DBINARY=<arm_e2e_tests> -P arm_e2e_patterns.cmake: fails when a
# pattern of VELA_ARM_E2E_RUNS names no scenario of the binary.
include(${CMAKE_CURRENT_LIST_DIR}/arm_e2e_runs.cmake)
set(_empty "")
foreach(_pattern IN LISTS VELA_ARM_E2E_RUNS)
  execute_process(COMMAND ${BINARY} --gtest_list_tests "--gtest_filter=${_pattern}"
    OUTPUT_VARIABLE _listed RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot list the scenarios of ${BINARY}")
  endif()
  string(REGEX MATCH "\n  [^\n]+" _one "${_listed}")
  if(NOT _one)
    list(APPEND _empty "${_pattern}")
  endif()
endforeach()
if(_empty)
  message(FATAL_ERROR "ARM scenario patterns that name no scenario: ${_empty}")
endif()
message(STATUS "every ARM scenario pattern names a scenario")
