# The built program backs up into remote repositories for real, with the
# engine it ships: SFTP to a private sshd, REST to rclone's restic server with
# a login, and an rclone remote, each on 127.0.0.1.
morvane_suite(backends_test PREFIX backends LABELS e2e backends TIMEOUT 120 SKIPPABLE
  DEFINES MORVANE_PROGRAM="$<TARGET_FILE:main>"
  DEPENDS main)
