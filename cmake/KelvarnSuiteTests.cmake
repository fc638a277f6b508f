# One ctest entry per GoogleTest suite, found from the built program's own test list.
#
# A test program's start-up and a suite's fixtures (the generated flat map above all) cost more
# than most tests, so each suite runs in one process rather than one process per test. The list
# is read after every build of the program, so no suite a program holds is left out: a suite is
# whatever `--gtest_list_tests` names, parameterised and typed suites included.
#
# kelvarn_suite_tests(target [INTEGRATION_SUITES name...] [PROPERTIES key value...]
#                     [INTEGRATION_PROPERTIES key value...])
# PROPERTIES apply to every suite; a suite whose name (or a part of it between slashes) is one of
# INTEGRATION_SUITES gets INTEGRATION_PROPERTIES instead.
set(_KELVARN_SUITE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/kelvarn_list_suites.cmake)

function(kelvarn_suite_tests target)
  cmake_parse_arguments(_arg "" "" "INTEGRATION_SUITES;PROPERTIES;INTEGRATION_PROPERTIES" ${ARGN})
  set(_base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(_params "${_base}_suite_params.cmake")
  set(_tests "${_base}_suites.cmake")
  set(_text "set(_working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n")
  foreach(_list INTEGRATION_SUITES PROPERTIES INTEGRATION_PROPERTIES)
    set(_items)
    foreach(_item IN LISTS _arg_${_list})
      string(APPEND _items " [==[${_item}]==]")
    endforeach()
    string(APPEND _text "set(_${_list}${_items})\n")
  endforeach()
  file(WRITE ${_params} "${_text}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "EXECUTABLE=$<TARGET_FILE:${target}>" -D "PARAMS=${_params}"
      -D "OUTPUT=${_tests}" -P ${_KELVARN_SUITE_SCRIPT}
    BYPRODUCTS ${_tests}
    VERBATIM)
  set(_include "${_base}_include.cmake")
  file(WRITE ${_include}
    "if(EXISTS [==[${_tests}]==])\n  include([==[${_tests}]==])\n"
    "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
