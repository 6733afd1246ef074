# bench_tuf_download: refresh + download + verification of a large target,
# Morvane's TUF client against tuf-js's Updater (see tuf_download.cpp).
add_executable(bench_tuf_download ${CMAKE_CURRENT_LIST_DIR}/tuf_download.cpp)
target_include_directories(bench_tuf_download PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_tuf_download PRIVATE morvane_tuf fmt::fmt nlohmann_json::nlohmann_json
                      OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(bench_tuf_download PRIVATE
  MORVANE_TUF_CLIENT="$<TARGET_FILE:tuf-conformance-client>"
  MORVANE_TUFJS_CLIENT="${PROJECT_SOURCE_DIR}/tests/tuf/tufjs_client.mjs")
# Measures the client built with it.
add_dependencies(bench_tuf_download tuf-conformance-client)
