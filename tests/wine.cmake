# The Windows program under Wine: the Windows build (cmake --preset mingw)
# makes morvane_fake_engine.exe (tests/wine/fake_engine.cpp), a stand-in for
# the engine that records how it was started.
if(WIN32)
  add_executable(morvane_fake_engine ${CMAKE_CURRENT_LIST_DIR}/wine/fake_engine.cpp)
  target_link_libraries(morvane_fake_engine PRIVATE nlohmann_json::nlohmann_json shell32)
  target_link_options(morvane_fake_engine PRIVATE -municode)
  set_target_properties(morvane_fake_engine PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                       ${PROJECT_BINARY_DIR})
  add_dependencies(morvane_windows morvane_fake_engine)
endif()
