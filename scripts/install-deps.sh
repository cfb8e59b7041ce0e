#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  # program
  libssl-dev libcjson-dev qt6-base-dev libpulse-dev libarchive-dev libglib2.0-dev libglib2.0-bin
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsrtp2-dev libspandsp-dev
  tshark openssl usbip hwdata unzip libarchive-tools xvfb x11-utils
  python3 python3-pytest python3-pylibsrtp python3-dbusmock python3-numpy
  clang libclang-rt-14-dev
  # desktop: X screen-saver idle time, a private session bus for logind mocks
  libxss-dev dbus-daemon qt6-qpa-plugins
  # Qt's own texts in Chinese (the boxes' buttons, the file dialog), read by
  # the screenshot test
  qt6-translations-l10n
  # audio: a real pulse server for the default endpoint, peers for libdsp
  pulseaudio pulseaudio-utils libspeexdsp-dev espeak-ng sox
  # packaging: desktop entries, the Debian package built with debhelper and
  # checked by lintian, the helper's polkit check
  desktop-file-utils dpkg-dev fakeroot file debhelper lintian man-db polkitd
  # tests under load
  stress-ng
  # faults injected into the running program (the early crash handler)
  gdb
  # the device under a real kernel: qemu, a static busybox, the guest's
  # initramfs and module tools (the kernel image package itself is fetched
  # with apt-get download by tests/vm/make_guest.sh)
  qemu-system-x86 busybox-static cpio kmod
  # the package on a whole Debian 12 system: its root file system made from
  # Debian's mirror and packed as an ext4 image
  mmdebstrap e2fsprogs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
