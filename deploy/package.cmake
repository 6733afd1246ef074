# The installed layout of the packaged program (docs/admin.md), for
# `cmake --install` and scripts/build-deb:
#
#   /usr/lib/morvane/              the release the package ships, the tree of
#                                  the release-tree target as a release archive
#                                  holds it: main, the shipped root.json, the
#                                  engine (morvane_linux_64) and version. Never
#                                  run from here: the maintainer script
#                                  (deploy/debian/postinst) copies it into the
#                                  install directory /opt/Morvane, which the
#                                  program updates itself and which no file of
#                                  the package lies in, unless that holds the
#                                  same release or a newer one
#   /var/lib/morvane/engine/       the working directory; morvane_linux_64 is a
#                                  link to the engine in /opt/Morvane
#   /var/lib/morvane/config.json   a link to /etc/morvane/config.json
#   /var/lib/morvane/backup.log    a link to /var/log/morvane/backup.log
#   /etc/morvane/                  config.json and deployment.json, mode 0600
#   /etc/logrotate.d/morvane       the log's rotation
#
# Only the packaged form of the program is installed: a development build
# looks for the source tree it was built from. The destinations are absolute;
# stage them elsewhere with DESTDIR.
set(morvane_deploy_dir ${CMAKE_CURRENT_LIST_DIR})
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(NOT MORVANE_PACKAGED OR NOT MORVANE_RELEASE_ROOT)
  install(CODE [[
    message(FATAL_ERROR "Only the packaged program is installed: configure the build with "
                        "-DMORVANE_RELEASE_ROOT=<the update repository's metadata/root.json> "
                        "(scripts/build-deb does)")
  ]])
  return()
endif()

# The version that scripts/build-deb labels the package with.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package-version CONTENT "${morvane_version}\n")

set(morvane_install_dir /opt/Morvane)
set(morvane_release_dir /usr/lib/morvane)
set(morvane_state_dir /var/lib/morvane)
set(morvane_conf_dir /etc/morvane)
set(morvane_log_dir /var/log/morvane)
set(morvane_private_file OWNER_READ OWNER_WRITE)

# The release tree with the modes release-tree gave its files.
set(morvane_package_targets release-tree)
install(DIRECTORY ${morvane_release_tree}/ DESTINATION ${morvane_release_dir}
        USE_SOURCE_PERMISSIONS)
# Tools beside the program go onto the PATH.
foreach(tool morvane-check)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION /usr/bin)
    list(APPEND morvane_package_targets ${tool})
  endif()
endforeach()
# The targets that scripts/build-deb builds before it installs.
list(JOIN morvane_package_targets " " morvane_package_targets)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package-targets CONTENT "${morvane_package_targets}\n")

install(FILES ${morvane_deploy_dir}/config.json ${morvane_deploy_dir}/deployment.json
        DESTINATION ${morvane_conf_dir} PERMISSIONS ${morvane_private_file})
install(FILES ${morvane_deploy_dir}/morvane.logrotate DESTINATION /etc/logrotate.d
        RENAME morvane)
# The service and the desktop autostart entry, once they exist.
if(EXISTS ${morvane_deploy_dir}/morvane.service)
  install(FILES ${morvane_deploy_dir}/morvane.service DESTINATION /lib/systemd/system)
endif()
if(EXISTS ${morvane_deploy_dir}/morvane.desktop)
  install(FILES ${morvane_deploy_dir}/morvane.desktop DESTINATION /etc/xdg/autostart)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/admin.md ${PROJECT_SOURCE_DIR}/docs/config.md
              ${PROJECT_SOURCE_DIR}/docs/deployment.md ${PROJECT_SOURCE_DIR}/docs/check.md
              ${PROJECT_SOURCE_DIR}/docs/service.md
        DESTINATION /usr/share/doc/morvane)

# The log's directory: written by root, read by root.
install(DIRECTORY DESTINATION ${morvane_log_dir}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(DIRECTORY DESTINATION ${morvane_state_dir}/engine)

# The links, as (link, target) pairs.
set(morvane_links
    ${morvane_state_dir}/engine/morvane_linux_64 ${morvane_install_dir}/morvane_linux_64
    ${morvane_state_dir}/config.json ${morvane_conf_dir}/config.json
    ${morvane_state_dir}/backup.log ${morvane_log_dir}/backup.log)
install(CODE "set(morvane_links \"${morvane_links}\")")
install(CODE [[
  while(morvane_links)
    list(POP_FRONT morvane_links link target)
    set(staged "$ENV{DESTDIR}${link}")
    message(STATUS "Installing: ${staged} -> ${target}")
    get_filename_component(dir "${staged}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(REMOVE "${staged}")
    file(CREATE_LINK "${target}" "${staged}" SYMBOLIC)
  endwhile()
]])
