#!/usr/bin/env bash
# Installs, removes and purges the Debian package built into DEB_DIR (the
# first argument) with dpkg, starts
# the installed program and, where systemd and the system bus run, asks the
# bus for the attach helper; removal leaves nothing of it under /run.
# Changes the machine, so it runs only as root (CI) and only when the package
# is not installed already; otherwise it reports itself skipped (exit 77).
set -euo pipefail
DEB_DIR=$1
if [[ $(id -u) -ne 0 ]]; then echo "skipped: needs root"; exit 77; fi
if dpkg-query -W -f='${Status}' pleq-connector 2>/dev/null | grep -q installed; then
  echo "skipped: pleq-connector is installed on this machine"; exit 77
fi

tmp=$(mktemp -d)
cleanup() { dpkg -P pleq-connector >/dev/null 2>&1 || true; rm -rf "$tmp"; }
trap cleanup EXIT

deb=$(ls "$DEB_DIR"/pleq-connector_*.deb)
dpkg -i "$deb"
mapfile -t files < <(dpkg -L pleq-connector | while read -r f; do [[ -f $f ]] && echo "$f"; done)
for f in /usr/bin/pleq-connector /usr/libexec/pleq-connector-attach /etc/xdg/autostart/pleq-connector.desktop \
         /lib/systemd/system/pleq-connector-attach.service \
         /usr/share/dbus-1/system.d/org.corvane.PleqConnectorAttach1.conf \
         /usr/share/dbus-1/system-services/org.corvane.PleqConnectorAttach1.service \
         /usr/share/polkit-1/actions/org.corvane.pleq-connector.attach.policy; do
  [[ -e $f ]] || { echo "missing after install: $f"; exit 1; }
done
[[ ! -e /usr/lib/udev/rules.d/60-pleq-connector-vhci.rules ]] || { echo "the udev rule is installed"; exit 1; }

[[ ! -e /lib/systemd/system/pleq-connector-attach.socket ]] || { echo "the socket unit is installed"; exit 1; }

if [[ -d /run/systemd/system && -S /run/dbus/system_bus_socket ]]; then
  # The bus knows the name and starts the helper for it.
  gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.StartServiceByName org.corvane.PleqConnectorAttach1 0
  echo "helper started by the bus"
else
  echo "helper start skipped: systemd or the system bus is not running on this machine"
fi
# What a helper leaves while devices are attached: its record of a port and
# the one for `usbip port`.
mkdir -p -m 0700 /run/pleq-connector-attach /run/vhci_hcd
echo 1000 > /run/pleq-connector-attach/port-3
echo "127.0.0.1 3240 1-1" > /run/vhci_hcd/port3

# The start at login with AutoRun 0 ends at once, successfully, and opens no log.
data="$tmp/appdata/Corvane/Corvane Pleq Connector"
mkdir -p "$data"
printf '[common]\r\nAutoRun=0\r\n' > "$data/Pleq.ini"
# Boxes go to standard error, so a box can never wait for a click here.
mkdir -m 0700 "$tmp/run"
APPDATA="$tmp/appdata" XDG_RUNTIME_DIR="$tmp/run" PLEQ_FAKE_BOXES=1 QT_QPA_PLATFORM=offscreen \
  timeout 30 /usr/bin/pleq-connector -startup
[[ ! -e $data/Pleq.log ]] || { echo "-startup with AutoRun 0 opened the log"; exit 1; }

# Removal leaves only the conffile; purge takes it too.
dpkg -r pleq-connector
for f in /run/pleq-connector-attach /run/vhci_hcd/port3 /run/pleq-connector-attach.socket; do
  [[ ! -e $f ]] || { echo "left after removal: $f"; exit 1; }
done
for f in "${files[@]}"; do
  [[ $f == /etc/xdg/autostart/pleq-connector.desktop ]] && continue
  [[ ! -e $f ]] || { echo "left after removal: $f"; exit 1; }
done
[[ -e /etc/xdg/autostart/pleq-connector.desktop ]] || { echo "removal took the conffile"; exit 1; }
dpkg -P pleq-connector
for f in "${files[@]}"; do
  [[ ! -e $f ]] || { echo "left after purge: $f"; exit 1; }
done
echo "installed, started, removed and purged cleanly"
