#!/usr/bin/env bash
# Makes the virtual machine's guest from Debian packages on this machine:
# the kernel image package's vmlinuz and the modules the device needs
# (usbip-core, vhci-hcd, snd-usb-audio with its dependencies, usbhid,
# hid-generic, virtio-serial), busybox-static, and the test's own static
# guest program, packed as an initramfs. No disk image is made.
#   make_guest.sh OUTDIR
# Leaves OUTDIR/vmlinuz and OUTDIR/initramfs.cpio. The kernel package is
# downloaded once into OUTDIR/cache (apt-get download: Debian's mirror only).
set -euo pipefail
source "$(dirname "$0")/guest_modules.sh"
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make_guest.sh OUTDIR}
mkdir -p "$out/cache"
out=$(cd "$out" && pwd)

# The kernel package behind the metapackage, downloaded once.
if ! ls "$out"/cache/linux-image-*-amd64_*.deb >/dev/null 2>&1; then
  pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -n1)
  [[ -n "$pkg" ]] || { echo "make_guest: no kernel image package known to apt" >&2; exit 1; }
  (cd "$out/cache" && apt-get download -qq "$pkg" 2>&1 | grep -v "^W: Download is performed unsandboxed" || true)
fi
deb=$(ls "$out"/cache/linux-image-*-amd64_*.deb | head -n1)
[[ -f "$deb" ]] || { echo "make_guest: kernel package download failed" >&2; exit 1; }
kx="$out/cache/kernel"
if [[ ! -d "$kx/boot" ]]; then
  rm -rf "$kx"
  dpkg-deb -x "$deb" "$kx"
fi
kver=$(ls "$kx/lib/modules" | head -n1)
cp "$kx/boot/vmlinuz-$kver" "$out/vmlinuz"

root="$out/root"
rm -rf "$root"
mkdir -p "$root"/{bin,modules,proc,sys,dev,tmp}
cp /bin/busybox "$root/bin/busybox"
file -L "$root/bin/busybox" | grep -q 'statically linked' || { echo "make_guest: busybox is not static (install busybox-static)" >&2; exit 1; }
gcc -static -O2 -Wall -Wextra -o "$root/bin/vm_guest" "$here/vm_guest.c" -lm
cp "$here/init.sh" "$root/init"
chmod 755 "$root/init"

guest_modules "$kx/lib/modules/$kver" "$root" virtio_pci virtio_console vhci-hcd snd-usb-audio usbhid hid-generic

(cd "$root" && find . | cpio -o -H newc --quiet) > "$out/initramfs.cpio"
echo "make_guest: kernel $kver, $(wc -l < "$root/modules.order") modules, $(du -h "$out/initramfs.cpio" | cut -f1) initramfs"
