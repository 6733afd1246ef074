# Benchmarks: programs that print figures. They are not CTest tests and never
# judge timings by their exit status. bench/README.md describes them.

add_executable(bench_engine_stream ${CMAKE_CURRENT_LIST_DIR}/engine_stream.cpp)
target_include_directories(bench_engine_stream PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_engine_stream PRIVATE morvane_app_backup)

add_executable(bench_idle_footprint ${CMAKE_CURRENT_LIST_DIR}/idle_footprint.cpp)
target_include_directories(bench_idle_footprint PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_idle_footprint PRIVATE fmt::fmt)
target_compile_definitions(bench_idle_footprint PRIVATE
                           MORVANE_MAIN_PROGRAM="$<TARGET_FILE:main>")
# Measures the program built with it.
add_dependencies(bench_idle_footprint main)

add_executable(bench_engine_starts ${CMAKE_CURRENT_LIST_DIR}/engine_starts.cpp)
target_include_directories(bench_engine_starts PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_engine_starts PRIVATE morvane_proc)
