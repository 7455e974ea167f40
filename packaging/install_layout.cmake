# Lays out, when installing, the files that name the installed programs or that the system looks
# for: the systemd units, the polkit rule for the service account, the menu entry and its icon, the
# manual pages, the bash completion, the package's documents and the hloomctl link; and an install
# into the live system (as root, without DESTDIR) creates the service account as the package does.
# cmake --install and cpack run it with CMAKE_INSTALL_PREFIX (and DESTDIR) of that install; the
# install rules set HOURLOOM_PACKAGING_DIR and HOURLOOM_DOCS_DIR.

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
  set(lib_dir /usr/lib)
  set(link_dir /usr/bin)
else()
  set(share_dir "${CMAKE_INSTALL_PREFIX}/share")
  set(lib_dir "${CMAKE_INSTALL_PREFIX}/lib")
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

# The units name the installed programs, as the monitor's own do (both are made by the same code;
# the build writes these from it).
foreach(unit FF2Service hlMonitorSvc)
  hourloom_install_configured("${HOURLOOM_DOCS_DIR}/units/${unit}.service.in" "${unit_dir}/${unit}.service")
endforeach()
# The service account, declared for systemd-sysusers, which makes it at boot where it is missing;
# the monitor service, running as that account, may start and stop the server's unit.
set(sysusers_file "${lib_dir}/sysusers.d/hourloom.conf")
hourloom_install_files("${lib_dir}/sysusers.d" "${HOURLOOM_DOCS_DIR}/units/hourloom.conf")
hourloom_install_files("${share_dir}/polkit-1/rules.d" "${HOURLOOM_DOCS_DIR}/units/50-hourloom.rules")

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

# The services run as the system account "hourloom" (its own group, no home, no login). An install
# into the live system creates it when missing; one staged for a package leaves that to the
# package's postinst.
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE user_id OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND getent passwd hourloom RESULT_VARIABLE account_missing OUTPUT_QUIET ERROR_QUIET)
  if(NOT account_missing EQUAL 0)
    if(user_id STREQUAL "0")
      message(STATUS "Creating the service account hourloom")
      find_program(SYSUSERS systemd-sysusers)
      if(SYSUSERS)
        execute_process(COMMAND ${SYSUSERS} "${sysusers_file}" RESULT_VARIABLE create_failed)
      else()
        execute_process(COMMAND useradd --system --user-group --no-create-home --home-dir /nonexistent
                                --shell /usr/sbin/nologin --comment "Hourloom services" hourloom
                        RESULT_VARIABLE create_failed)
      endif()
      if(NOT create_failed EQUAL 0)
        message(WARNING "The service account hourloom could not be created; the services run as root until it exists")
      endif()
    else()
      message(STATUS "Not installing as root: the service account hourloom is not created")
    endif()
  endif()
endif()
