# Lays out, when installing, the files that name the installed programs or that the system looks
# for: the systemd units, the menu entry and its icon, the manual pages, the bash completion, the
# package's documents and the hloomctl link. cmake --install and cpack run it with
# CMAKE_INSTALL_PREFIX (and DESTDIR) of that install; the install rules set HOURLOOM_PACKAGING_DIR
# and HOURLOOM_DOCS_DIR.

set(HOURLOOM_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
# The units stay in the programs' own tree, out of systemd's sight: a unit in /lib/systemd/system
# would count as an installed service, so the monitor would only start it and never enable it,
# and the services would not come back after a reboot. The monitor installs the services itself
# (its own units in /etc/systemd/system, enabled); an administrator can use these instead with
# "systemctl enable --now <prefix>/lib/systemd/system/FF2Service.service".
set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
if(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
  # An add-on in /opt keeps its programs in its own folder; what the desktop and the manual reader
  # look for goes where they look, and the command line is reached from the PATH.
  set(share_dir /usr/share)
  set(link_dir /usr/bin)
else()
  set(share_dir "${CMAKE_INSTALL_PREFIX}/share")
  set(link_dir "")
endif()

# A file written with the installed program folder in it.
function(hourloom_install_configured source destination)
  set(target "$ENV{DESTDIR}${destination}")
  message(STATUS "Installing: ${target}")
  configure_file("${source}" "${target}" @ONLY)
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

function(hourloom_install_files destination)
  file(INSTALL ${ARGN} DESTINATION "${destination}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# The units name the installed programs, as the monitor's own do.
foreach(unit FF2Service hlMonitorSvc)
  hourloom_install_configured("${HOURLOOM_PACKAGING_DIR}/${unit}.service.in" "${unit_dir}/${unit}.service")
endforeach()

# The monitor window in the desktop's menu.
hourloom_install_configured("${HOURLOOM_PACKAGING_DIR}/hourloom-monitor.desktop.in"
                            "${share_dir}/applications/hourloom-monitor.desktop")
hourloom_install_files("${share_dir}/icons/hicolor/scalable/apps" "${HOURLOOM_PACKAGING_DIR}/hourloom-monitor.svg")

# Manual pages (built compressed), completion, and the documents every Debian package carries.
hourloom_install_files("${share_dir}/man/man1" "${HOURLOOM_DOCS_DIR}/man/man1/HLoomServer.1.gz")
if(EXISTS "${HOURLOOM_DOCS_DIR}/man/man1/hloomctl.1.gz")
  hourloom_install_files("${share_dir}/man/man1" "${HOURLOOM_DOCS_DIR}/man/man1/hloomctl.1.gz")
endif()
hourloom_install_files("${share_dir}/man/man8" "${HOURLOOM_DOCS_DIR}/man/man8/hlmonitor.8.gz"
                                               "${HOURLOOM_DOCS_DIR}/man/man8/ffsrvice.8.gz")
hourloom_install_files("${share_dir}/bash-completion/completions" "${HOURLOOM_DOCS_DIR}/bash-completion/hloomctl")
hourloom_install_files("${share_dir}/doc/hourloom" "${HOURLOOM_PACKAGING_DIR}/debian/copyright"
                                                   "${HOURLOOM_DOCS_DIR}/doc/changelog.Debian.gz")
file(INSTALL "${HOURLOOM_PACKAGING_DIR}/debian/lintian-overrides" DESTINATION "${share_dir}/lintian/overrides"
     RENAME hourloom FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(link_dir)
  set(link "$ENV{DESTDIR}${link_dir}/hloomctl")
  message(STATUS "Installing: ${link} -> ${HOURLOOM_BIN_DIR}/hloomctl")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${link_dir}")
  file(CREATE_LINK "${HOURLOOM_BIN_DIR}/hloomctl" "${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
endif()
