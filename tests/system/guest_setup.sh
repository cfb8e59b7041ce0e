#!/usr/bin/env bash
# mmdebstrap's customize hook for the whole-system guest: $1 is the new root.
# A desktop user "desk" logged in on tty1 by getty (logind gives it the
# active session on seat0), a second user "other" who never logs in, the
# test share mounted from qemu's 9p device, and the test's runner started at
# boot. No network configuration: the guest has no network device.
set -euo pipefail
root=${1:?}
inroot() { chroot "$root" "$@"; }

echo pleq-guest > "$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 pleq-guest\n' > "$root/etc/hosts"
printf 'LABEL=pleq-root / ext4 defaults 0 1\n' > "$root/etc/fstab"
inroot useradd -m -u 1000 -s /bin/bash desk
inroot useradd -m -u 1001 -s /bin/bash other
inroot passwd -d root >/dev/null

# tty1: the desktop user's session. Its login shell hands over to the test's
# session agent, which runs what the runner asks inside that session.
mkdir -p "$root/etc/systemd/system/getty@tty1.service.d"
cat > "$root/etc/systemd/system/getty@tty1.service.d/autologin.conf" <<'EOF'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin desk --noclear %I $TERM
EOF
cat >> "$root/home/desk/.profile" <<'EOF'
if [ "$(tty)" = /dev/tty1 ] && [ -f /mnt/share/guest/agent.py ]; then
  exec /usr/bin/python3 /mnt/share/guest/agent.py
fi
EOF

mkdir -p "$root/mnt/share"
cat > "$root/etc/systemd/system/pleq-systest.service" <<'EOF'
[Unit]
Description=Whole-system test runner
After=systemd-user-sessions.service

[Service]
Type=simple
ExecStartPre=/sbin/modprobe 9pnet_virtio
ExecStartPre=/bin/mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /mnt/share
ExecStart=/usr/bin/python3 /mnt/share/guest/runner.py
StandardOutput=journal+console
StandardError=journal+console
EOF
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/pleq-systest.service "$root/etc/systemd/system/multi-user.target.wants/pleq-systest.service"

# Nothing that waits for a network or a clock the guest does not have.
for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer \
            man-db.timer systemd-timesyncd.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
# The journal in memory is enough; a persistent one costs the emulated disk.
mkdir -p "$root/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\n' > "$root/etc/systemd/journald.conf.d/volatile.conf"
