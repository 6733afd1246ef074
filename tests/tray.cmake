# The built program's tray icon against real tray hosts: a StatusNotifierWatcher
# on a private D-Bus (tests/support/sni_watcher.py, /usr/bin/python3 with python3-gi),
# trayer's XEmbed tray under Xvfb (xdotool, ImageMagick's import), and a machine
# with neither. Label "tray". Only where the Linux tray icon is built.
if(NOT MORVANE_LINUX_TRAY)
  return()
endif()
morvane_suite(tray_e2e PREFIX tray_e2e LABELS tray TIMEOUT 120
  DEFINES MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
          MORVANE_PROGRAM="$<TARGET_FILE:main>"
  DEPENDS main)
