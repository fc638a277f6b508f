# Run after a test program is built: writes one ctest entry per suite the program lists.
# Inputs: EXECUTABLE, PARAMS (written by kelvarn_suite_tests), OUTPUT.
cmake_minimum_required(VERSION 3.25)
include(${PARAMS})

execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${_working_directory}
  TIMEOUT 60
  OUTPUT_VARIABLE _listing
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${_result}):\n${_listing}${_errors}")
endif()

string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_text "")
set(_count 0)
foreach(_line IN LISTS _lines)
  # A suite line is unindented and ends in a dot, perhaps followed by a comment.
  if(NOT _line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( *#.*)?$")
    continue()
  endif()
  set(_suite ${CMAKE_MATCH_1})
  string(REPLACE "/" ";" _parts ${_suite})
  set(_properties ${_PROPERTIES})
  foreach(_part IN LISTS _parts)
    if(_part IN_LIST _INTEGRATION_SUITES)
      set(_properties ${_INTEGRATION_PROPERTIES})
    endif()
  endforeach()
  set(_props "")
  foreach(_item IN LISTS _properties)
    string(APPEND _props " [==[${_item}]==]")
  endforeach()
  string(APPEND _text
    "add_test([==[${_suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
    "set_tests_properties([==[${_suite}]==] PROPERTIES WORKING_DIRECTORY "
    "[==[${_working_directory}]==]${_props})\n")
  math(EXPR _count "${_count} + 1")
endforeach()
if(_count EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${EXECUTABLE} lists no test suite")
endif()
file(WRITE ${OUTPUT} "${_text}")
