#!/usr/bin/env bash
# Installs and removes the Debian package made from this build tree with
# dpkg, and starts the installed program. Changes the machine, so it runs
# only as root (CI) and only when the package is not installed already;
# otherwise it reports itself skipped (exit 77).
set -euo pipefail
BUILD=$1
if [[ $(id -u) -ne 0 ]]; then echo "skipped: needs root"; exit 77; fi
if dpkg-query -W -f='${Status}' pleq-connector 2>/dev/null | grep -q installed; then
  echo "skipped: pleq-connector is installed on this machine"; exit 77
fi

tmp=$(mktemp -d)
cleanup() { dpkg -r pleq-connector >/dev/null 2>&1 || true; rm -rf "$tmp"; }
trap cleanup EXIT

cpack -G DEB -B "$tmp/deb" --config "$BUILD/CPackConfig.cmake" >/dev/null
deb=$(ls "$tmp"/deb/*.deb)
dpkg -i "$deb"
files=(/usr/bin/pleq-connector /usr/share/applications/pleq-connector.desktop
       /etc/xdg/autostart/pleq-connector.desktop /usr/lib/udev/rules.d/60-pleq-connector-vhci.rules
       /usr/lib/modules-load.d/pleq-connector.conf /usr/share/icons/hicolor/48x48/apps/pleq-connector.png)
for f in "${files[@]}"; do
  [[ -e $f ]] || { echo "missing after install: $f"; exit 1; }
done

# The start at login with AutoRun 0 ends at once, successfully, and opens no log.
data="$tmp/appdata/Corvane/Corvane Pleq Connector"
mkdir -p "$data"
printf '[common]\r\nAutoRun=0\r\n' > "$data/Pleq.ini"
# Boxes go to standard error, so a box can never wait for a click here.
mkdir -m 0700 "$tmp/run"
APPDATA="$tmp/appdata" XDG_RUNTIME_DIR="$tmp/run" PLEQ_FAKE_BOXES=1 QT_QPA_PLATFORM=offscreen \
  timeout 30 /usr/bin/pleq-connector -startup
[[ ! -e $data/Pleq.log ]] || { echo "-startup with AutoRun 0 opened the log"; exit 1; }

dpkg -r pleq-connector
for f in "${files[@]}"; do
  [[ ! -e $f ]] || { echo "left after removal: $f"; exit 1; }
done
echo "installed, started and removed cleanly"
