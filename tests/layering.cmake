# The layer order of src/ and tools/: every #include "..." line against the
# table at the top of tests/layering.py. Reads the source tree only, so it
# runs with the unit tests.
if(NOT WIN32)
  add_test(NAME layering COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/layering.py
                                 ${PROJECT_SOURCE_DIR})
  set_tests_properties(layering PROPERTIES LABELS unit TIMEOUT 60)
  # The files of each unit-test program, which are compiled several as one
  # (cmake/test_program.cmake), against names that two of them define.
  add_test(NAME unity_names COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/unity_names.py
                                    ${PROJECT_SOURCE_DIR})
  set_tests_properties(unity_names PROPERTIES LABELS unit TIMEOUT 60)
endif()
