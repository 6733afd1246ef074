# The application's update client (app::UpdateClient) against repositories that
# the release publisher made: morvane-repo and scripts/pack-release build the
# repository, tests/support/http_server.py serves it over HTTPS on 127.0.0.1 with a
# certificate of a test CA that the test makes with openssl.
morvane_suite(update_client_integration PREFIX update_client_integration
  LABELS integration TIMEOUT 120
  LINK morvane_app
  DEFINES MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
          MORVANE_REPO_TOOL="$<TARGET_FILE:morvane-repo>"
          MORVANE_PACK_RELEASE="${PROJECT_SOURCE_DIR}/scripts/pack-release"
  DEPENDS morvane-repo)
