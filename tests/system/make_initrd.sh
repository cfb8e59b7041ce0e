#!/usr/bin/env bash
# The whole-system guest's initrd: busybox-static and the modules that reach
# the root file system (virtio-pci, virtio-blk, ext4), taken from the guest's
# own kernel package, and an init that mounts /dev/vda and hands over to
# systemd. Made in seconds on this machine, where the guest's mkinitramfs
# (every storage driver, udev, depmod) takes many minutes on a busy one.
#   make_initrd.sh ROOT OUT    ROOT: the guest's tree; OUT: the cpio file
set -euo pipefail
source "$(dirname "$0")/../vm/guest_modules.sh"
root=${1:?usage: make_initrd.sh ROOT OUT}
out=${2:?usage: make_initrd.sh ROOT OUT}
kver=$(ls "$root/lib/modules" | head -n1)
moddir=$root/lib/modules/$kver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{bin,proc,sys,dev,root}
cp /bin/busybox "$work/bin/busybox"
file -L "$work/bin/busybox" | grep -q 'statically linked' || { echo "make_initrd: busybox is not static (install busybox-static)" >&2; exit 1; }

# ext4 asks the crypto layer for crc32c at mount time; where it is a module.
mods=(virtio_pci virtio_blk ext4)
guest_module_present "$moddir" crc32c_generic && mods+=(crc32c_generic)
guest_modules "$moddir" "$work" "${mods[@]}"

cat > "$work/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules.order); do insmod /modules/$m.ko; done
for i in $(seq 1 100); do [ -b /dev/vda ] && break; sleep 0.1; done
mount -t ext4 -o rw /dev/vda /root || { echo "initrd: cannot mount /dev/vda"; sleep 5; poweroff -f; }
umount /proc /sys
mount --move /dev /root/dev
exec switch_root /root /sbin/init
EOF
chmod 755 "$work/init"
(cd "$work" && find . | cpio -o -H newc --quiet) > "$out"
