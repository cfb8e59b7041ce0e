#!/bin/bash
# Screenshots of the tray program for review (not part of the test suite):
# the tray menu (normal and with Ctrl), every dialog and every message box,
# in English and in Chinese, on a virtual X server with a tray host.
#
#   bash scripts/screenshots.sh [BUILD_DIR]     (default build/normal)
#
# The pictures land in BUILD_DIR/screenshots/en and BUILD_DIR/screenshots/zh.
# The Chinese texts need a CJK font (for example fonts-wqy-microhei); Qt's
# own texts in them (the boxes' buttons, the Save As dialog) come from
# qt6-translations-l10n.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! fc-list :lang=zh | grep -q .; then
  echo "no Chinese font installed: the Chinese pictures will show boxes" >&2
fi
if [ ! -e /usr/share/qt6/translations/qtbase_zh_CN.qm ]; then
  echo "qt6-translations-l10n is not installed: Qt's own texts stay English in the Chinese pictures" >&2
fi
build=${1:-build/normal}
cmake --build "$build" --target pleq_screenshots
tool="$build/tests/app/pleq_screenshots"

display=":$((90 + RANDOM % 9))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
xvfb=$!
trap 'kill $tray $xvfb 2>/dev/null || true' EXIT
sleep 1
DISPLAY=$display trayer --edge top --align right --widthtype request --height 32 &
tray=$!
sleep 1

for lang in en:en_US.UTF-8 zh:zh_CN.UTF-8; do
  out="$build/screenshots/${lang%%:*}"
  data=$(mktemp -d)
  DISPLAY=$display LC_ALL=${lang#*:} APPDATA=$data QT_QPA_PLATFORM=xcb "$tool" "$out"
  rm -rf "$data"
done
echo "screenshots in $build/screenshots"
