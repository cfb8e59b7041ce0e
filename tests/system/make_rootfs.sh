#!/usr/bin/env bash
# Makes the whole-system test's guest: a Debian 12 root file system from
# Debian's mirror (mmdebstrap, minbase) with systemd, logind, polkit, udev,
# Debian's kernel, usbip, a sound server and everything the package under
# test needs, so that `apt install ./pleq-connector_*.deb` in the guest
# fetches nothing; packed as a raw ext4 image beside the kernel and initrd.
#   make_rootfs.sh OUTDIR VARIANT DEB
# VARIANT is "pipewire" (pipewire, pipewire-pulse, wireplumber) or
# "pulseaudio". DEB is the package that will be installed in the guest: its
# Depends and Recommends join the package list.
# Leaves OUTDIR/<variant>-<key>/{rootfs.img,vmlinuz,initrd.img} and prints
# that folder. The key is a hash of the package list and of the scripts that
# make the image, so a changed list or guest set-up makes a new image; an
# image already there is reused. PLEQ_SYSTEM_TEST_CACHE (default /var/cache/pleq-connector-system-test)
# is looked in first and, when that folder exists, filled too: a fresh clone
# on the same machine reuses it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make_rootfs.sh OUTDIR VARIANT DEB}
variant=${2:?usage: make_rootfs.sh OUTDIR VARIANT DEB}
deb=${3:?usage: make_rootfs.sh OUTDIR VARIANT DEB}
shared=${PLEQ_SYSTEM_TEST_CACHE:-/var/cache/pleq-connector-system-test}

packages=(systemd-sysv udev dbus dbus-user-session libpam-systemd polkitd linux-image-amd64 kmod usbip
          alsa-utils pulseaudio-utils python3
          # the phone simulator's SRTP and the test's own bus client
          python3-pylibsrtp python3-dbus)
case "$variant" in
  pipewire) packages+=(pipewire pipewire-pulse wireplumber) ;;
  pulseaudio) packages+=(pulseaudio) ;;
  *) echo "make_rootfs: unknown variant $variant" >&2; exit 2 ;;
esac
# What the package needs, first choice of each alternative, no versions.
for field in Depends Recommends; do
  for p in $(dpkg-deb -f "$deb" "$field" | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/ //g'); do
    [[ -n "$p" ]] && packages+=("$p")
  done
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

key=$( (printf '%s\n' "${packages[@]}"; cat "$0" "$here/guest_setup.sh" "$here/make_initrd.sh" "$here/../vm/guest_modules.sh") | sha256sum | cut -c1-16)
name=$variant-$key
for dir in "$out/$name" "$shared/$name"; do
  if [[ -f "$dir/done" ]]; then
    if [[ "$dir" != "$out/$name" && ! -f "$out/$name/done" ]]; then
      mkdir -p "$out" && rm -rf "$out/$name" && cp -a --sparse=always "$dir" "$out/$name"
    fi
    echo "$out/$name"
    exit 0
  fi
done

work=$out/$name.tmp
rm -rf "$work" "$out/$name"
mkdir -p "$work"
tree=$work/tree
include=$(IFS=,; echo "${packages[*]}")
echo "make_rootfs: mmdebstrap bookworm ($variant, ${#packages[@]} packages)" >&2
# The guest's own mkinitramfs is diverted to a no-op before the kernel comes
# in: make_initrd.sh makes a small initrd from the same kernel in seconds.
mmdebstrap --quiet --variant=minbase --include="$include" \
  --essential-hook='chroot "$1" dpkg-divert --quiet --local --rename --add /usr/sbin/update-initramfs &&
                    printf "#!/bin/sh\nexit 0\n" > "$1/usr/sbin/update-initramfs" &&
                    chmod 755 "$1/usr/sbin/update-initramfs"' \
  --customize-hook="bash $here/guest_setup.sh \"\$1\"" \
  bookworm "$tree" >&2

cp "$tree"/boot/vmlinuz-* "$work/vmlinuz"
bash "$here/make_initrd.sh" "$tree" "$work/initrd.img"
# Room for the package, the test's logs and what apt unpacks.
size=$(( $(du -sm "$tree" | cut -f1) + 768 ))
mkfs.ext4 -q -F -L pleq-root -d "$tree" "$work/rootfs.img" "${size}M"
rm -rf "$tree"
printf '%s\n' "${packages[@]}" > "$work/packages"
touch "$work/done"
mv "$work" "$out/$name"
if [[ -d "$shared" && -w "$shared" ]]; then
  rm -rf "$shared/$name.tmp"
  cp -a --sparse=always "$out/$name" "$shared/$name.tmp" && mv "$shared/$name.tmp" "$shared/$name" || true
fi
echo "$out/$name"
