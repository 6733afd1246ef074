# morvane-check, the configuration checker for admins: a library of its
# checks (for the unit tests) and the command-line program in the build
# directory's root, beside the program. Installed into bin/ (with the prefix
# /usr: /usr/bin/morvane-check).
set(morvane_check_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(morvane_check_lib STATIC
  ${morvane_check_dir}/cli.cpp
  ${morvane_check_dir}/config_check.cpp
  ${morvane_check_dir}/deployment_check.cpp
  ${morvane_check_dir}/engine_check.cpp
  ${morvane_check_dir}/path_check.cpp
  ${morvane_check_dir}/report.cpp
  ${morvane_check_dir}/system_${morvane_tool_platform}.cpp)
target_include_directories(morvane_check_lib PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(morvane_check_lib PUBLIC morvane_app morvane_app_maintenance fmt::fmt nlohmann_json::nlohmann_json
                      OpenSSL::Crypto)

add_executable(morvane-check ${morvane_check_dir}/main.cpp)
target_link_libraries(morvane-check PRIVATE morvane_check_lib)
set_target_properties(morvane-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
if(WIN32)
  add_dependencies(morvane_windows morvane-check)
endif()
morvane_tool_smoke_test(morvane-check)

if(MORVANE_BUILD_TESTS AND NOT WIN32)
  file(GLOB morvane_check_test_srcs CONFIGURE_DEPENDS ${morvane_check_dir}/*_test.cpp)
  if(morvane_check_test_srcs)
    add_executable(morvane_check_tests ${morvane_check_test_srcs})
    morvane_test_program(morvane_check_tests)
    target_link_libraries(morvane_check_tests PRIVATE morvane_check_lib GTest::gtest
                          GTest::gtest_main)
    gtest_discover_tests(morvane_check_tests
      TEST_PREFIX "check."
      PROPERTIES LABELS unit TIMEOUT 120
      DISCOVERY_TIMEOUT 60)
  endif()
endif()
