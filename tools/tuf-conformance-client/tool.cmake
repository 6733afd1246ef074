# tuf-conformance-client: the update client's metadata and target workflow
# behind the command line that TUF conformance harnesses drive (see main.cpp).
# Dynamically linked, so that a harness can move its clock with an
# LD_PRELOAD library.
add_executable(tuf-conformance-client ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tuf-conformance-client PRIVATE morvane_tuf fmt::fmt)
set_target_properties(tuf-conformance-client PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                        ${PROJECT_BINARY_DIR})
if(WIN32)
  add_dependencies(morvane_windows tuf-conformance-client)
endif()
