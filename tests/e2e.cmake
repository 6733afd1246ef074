# Backup runs against a fake engine, in-process.
morvane_suite(engine_run_test PREFIX engine LABELS integration TIMEOUT 300
  LINK morvane_app
  DEFINES MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The built program: start-up rules, backups with the real restic, and its end
# while a run is under way.
foreach(suite startup e2e)
  morvane_suite(${suite}_test PREFIX ${suite} LABELS e2e TIMEOUT 300
    DEFINES MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            MORVANE_PROGRAM="$<TARGET_FILE:main>"
    DEPENDS main)
endforeach()
# The repositories' upkeep: retention and checks run by the program, and
# morvane-check's view of the same keys.
morvane_suite(maintenance_test PREFIX maintenance LABELS e2e TIMEOUT 300
  DEFINES MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
          MORVANE_PROGRAM="$<TARGET_FILE:main>"
          MORVANE_CHECK="$<TARGET_FILE:morvane-check>"
  DEPENDS main morvane-check)
morvane_suite(shutdown_e2e PREFIX shutdown_e2e LABELS e2e TIMEOUT 300
  DEFINES MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
          MORVANE_PROGRAM="$<TARGET_FILE:main>"
  DEPENDS main)
