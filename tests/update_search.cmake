# The update search (search_for_update) against repositories that the release
# publisher made (tests/support/update_repo.h): the update cache, the console output
# and the installer hand-off, and the searches that fail.
morvane_suite(update_search_integration PREFIX update_search_integration
  LABELS integration TIMEOUT 120
  LINK morvane_app
  DEFINES MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
          MORVANE_REPO_TOOL="$<TARGET_FILE:morvane-repo>"
          MORVANE_PACK_RELEASE="${PROJECT_SOURCE_DIR}/scripts/pack-release"
  DEPENDS morvane-repo)
