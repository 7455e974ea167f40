#!/usr/bin/env bash
# Tests of the Debian package, one step per ctest test:
#   package_test.sh build        BUILD_DIR WORK_DIR   makes the package with cpack into WORK_DIR
#   package_test.sh contents     BUILD_DIR WORK_DIR   the package holds the layout, nothing beside it
#   package_test.sh lintian      BUILD_DIR WORK_DIR   lintian finds no error, and overrides only /opt
#   package_test.sh install-root BUILD_DIR WORK_DIR   unpacked into a scratch root, the units, the
#                                                     menu entry and the link reach the programs
#   package_test.sh scripts      BUILD_DIR WORK_DIR   the maintainer scripts create the service
#                                                     account and start and enable nothing
# Everything is written under WORK_DIR. Exits 77 (skipped) when a tool it needs is missing.
set -euo pipefail

step=$1
build=$(cd "$2" && pwd)
work=$3

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian package $2)"; }
package() {
  local debs=("$work"/out/*.deb)
  [ -f "${debs[0]}" ] || fail "no package in $work/out: the package_build test makes it"
  echo "${debs[0]}"
}

case "$step" in
build)
  need dpkg-deb dpkg
  need dpkg-shlibdeps dpkg-dev
  cpack=${CPACK:-cpack}
  command -v "$cpack" >/dev/null 2>&1 || skip "cpack is not installed"
  rm -rf "$work"
  mkdir -p "$work/out"
  if ! (cd "$work/out" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack could not make the package"
  fi
  deb=$(package)
  echo "built $deb"
  ;;

contents)
  need dpkg-deb dpkg
  deb=$(package)
  # Every entry that is not a folder, with its mode and owner; a link with its target.
  listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { line = $6; for (i = 7; i <= NF; i++) line = line " " $i; print $1, $2, line }' | sort -k3)
  echo "$listing"
  expected=$(sort <<'EOF'
-rwxr-xr-x root/root ./opt/hourloom/bin/HLoomServer
-rwxr-xr-x root/root ./opt/hourloom/bin/ffsrvice
-rwxr-xr-x root/root ./opt/hourloom/bin/hlmonitor
-rwxr-xr-x root/root ./opt/hourloom/bin/hloomctl
-rw-r--r-- root/root ./opt/hourloom/lib/systemd/system/FF2Service.service
-rw-r--r-- root/root ./opt/hourloom/lib/systemd/system/hlMonitorSvc.service
lrwxrwxrwx root/root ./usr/bin/hloomctl -> /opt/hourloom/bin/hloomctl
-rw-r--r-- root/root ./usr/share/applications/hourloom-monitor.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/hourloom-monitor.svg
-rw-r--r-- root/root ./usr/share/man/man1/HLoomServer.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/hloomctl.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/ffsrvice.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/hlmonitor.8.gz
-rw-r--r-- root/root ./usr/share/polkit-1/rules.d/50-hourloom.rules
-rw-r--r-- root/root ./usr/lib/sysusers.d/hourloom.conf
-rw-r--r-- root/root ./usr/share/bash-completion/completions/hloomctl
-rw-r--r-- root/root ./usr/share/doc/hourloom/copyright
-rw-r--r-- root/root ./usr/share/doc/hourloom/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/hourloom
EOF
)
  expected=$(sort -k3 <<<"$expected")
  if [ "$listing" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$listing") || true
    fail "the package's files differ from the layout (< expected, > in the package)"
  fi
  # Library dependencies come from the programs themselves.
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for lib in libqt6core6 libqt6widgets6 libqt6network6 libzip4 libc6; do
    [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] || fail "Depends lacks $lib"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = hourloom ] || fail "package name"
  for script in postinst prerm postrm; do
    dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "no $script in the package"
  done
  ;;

lintian)
  need lintian lintian
  deb=$(package)
  status=0
  out=$(lintian "$deb" 2>&1) || status=$?
  echo "$out"
  if grep -q '^E: ' <<<"$out" || [ "$status" -ne 0 ]; then
    fail "lintian reports errors (exit status $status)"
  fi
  # The package overrides one tag only: its programs live in /opt, as an add-on's do.
  overridden=$(lintian --show-overrides --fail-on none "$deb" 2>&1 | awk '$1 == "O:" { print $3 }' | sort -u)
  echo "overridden: ${overridden:-none}"
  if [ -n "$overridden" ] && [ "$overridden" != "dir-or-file-in-opt" ]; then
    fail "lintian tags overridden besides dir-or-file-in-opt: $overridden"
  fi
  ;;

install-root)
  need dpkg dpkg
  deb=$(package)
  root=$work/root
  rm -rf "$root"
  dpkg -x "$deb" "$root"
  # The units run the installed programs.
  for unit in FF2Service:ffsrvice hlMonitorSvc:hlmonitor; do
    file=$root/opt/hourloom/lib/systemd/system/${unit%%:*}.service
    exec_start=$(sed -n 's/^ExecStart=//p' "$file")
    [ "$exec_start" = "/opt/hourloom/bin/${unit##*:}" ] || fail "$file runs '$exec_start'"
    [ -x "$root$exec_start" ] || fail "$exec_start is not in the package"
    grep -qx 'WantedBy=multi-user.target' "$file" || fail "$file has no [Install] target"
    grep -qx 'User=hourloom' "$file" || fail "$file does not run as the service account"
  done
  # The menu entry starts the installed window and names an icon the package has.
  desktop=$root/usr/share/applications/hourloom-monitor.desktop
  [ "$(sed -n 's/^Exec=//p' "$desktop")" = /opt/hourloom/bin/HLoomServer ] || fail "menu entry: $(grep ^Exec= "$desktop")"
  [ -x "$root/opt/hourloom/bin/HLoomServer" ] || fail "HLoomServer is not in the package"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "icon $icon is not in the package"
  if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the menu entry"
  else
    echo "desktop-file-validate is not installed (Debian package desktop-file-utils): entry not validated"
  fi
  # The command line is reached from the PATH, and the installed (stripped) program runs.
  [ "$(readlink "$root/usr/bin/hloomctl")" = /opt/hourloom/bin/hloomctl ] || fail "/usr/bin/hloomctl"
  help=$(HOURLOOM_APPDATA=$work/appdata "$root/opt/hourloom/bin/hloomctl" --help) || fail "installed hloomctl --help"
  grep -q backup <<<"$help" || fail "installed hloomctl --help lists no backup command"
  # Manual pages: valid gzip, a page each, hloomctl's with its commands.
  for page in man1/HLoomServer.1 man1/hloomctl.1 man8/hlmonitor.8 man8/ffsrvice.8; do
    gzip -t "$root/usr/share/man/$page.gz" || fail "$page.gz is not gzip"
    zcat "$root/usr/share/man/$page.gz" | grep -q '^\.TH ' || fail "$page has no title line"
  done
  zcat "$root/usr/share/man/man1/hloomctl.1.gz" | grep -q 'hloomctl service install' || fail "hloomctl.1 lacks its commands"
  # The installed completion script completes the installed command.
  reply=$(bash -c 'source "$1"; COMP_WORDS=(hloomctl ba); COMP_CWORD=1; _hloomctl; echo "${COMPREPLY[*]}"' _ \
          "$root/usr/share/bash-completion/completions/hloomctl")
  [ "$reply" = backup ] || fail "installed completion: 'hloomctl ba' gives '$reply'"
  ;;

scripts)
  # Runs the maintainer scripts as dpkg would, on a host that looks run by systemd: a private
  # mount namespace gets its own /run with /run/systemd/system in it. systemctl and the other
  # service tools are stand-ins that only write down how they were called.
  need dpkg-deb dpkg
  need unshare util-linux
  [ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
  unshare --mount true 2>/dev/null || skip "this machine allows no private mount namespace"
  deb=$(package)
  control=$work/control
  stubs=$work/stubs
  log=$work/calls.log
  rm -rf "$control" "$stubs"
  mkdir -p "$stubs"
  dpkg-deb -e "$deb" "$control"
  for tool in systemctl deb-systemd-invoke deb-systemd-helper invoke-rc.d service update-rc.d adduser useradd; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$log" >"$stubs/$tool"
    chmod +x "$stubs/$tool"
  done
  # No account or group is known, whatever this machine has: the service account is always made.
  printf '#!/bin/sh\nexit 2\n' >"$stubs/getent"
  chmod +x "$stubs/getent"
  account='adduser --system --group --no-create-home --home /nonexistent --quiet hourloom'
  run() {  # SCRIPT ARGS...: the script's calls, one a line
    : >"$log"
    unshare --mount sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec "$@"' _ \
      env PATH="$stubs:/usr/sbin:/usr/bin:/sbin:/bin" "$control/$1" "${@:2}" || fail "$* failed"
    cat "$log"
  }
  calls=$(run postinst configure)
  echo "postinst configure: $calls"
  [ "$calls" = "$account" ] || fail "a first install makes the service account and touches no service: $calls"
  calls=$(run postinst configure 2016.2-1)
  echo "postinst configure (upgrade): $calls"
  [ "$calls" = "$(printf '%s\nsystemctl --system daemon-reload\ndeb-systemd-invoke try-restart FF2Service.service hlMonitorSvc.service' "$account")" ] ||
    fail "an upgrade may only restart services that run: $calls"
  calls=$(run prerm upgrade 2016.4-1)
  [ -z "$calls" ] || fail "prerm upgrade stops services: $calls"
  calls=$(run prerm remove)
  echo "prerm remove: $calls"
  [ "$calls" = "$(printf 'deb-systemd-invoke stop hlMonitorSvc.service\ndeb-systemd-invoke stop FF2Service.service')" ] ||
    fail "removal stops the monitor service, then the server: $calls"
  for action in remove purge; do
    calls=$(run postrm "$action")
    [ "$calls" = "systemctl --system daemon-reload" ] || fail "postrm $action: $calls"
  done
  ;;

*)
  fail "unknown step $step"
  ;;
esac
echo "passed: $step"
