#!/bin/busybox sh
# The guest's first process: loads the USB/IP, sound and HID modules, carries
# the USB/IP stream over the virtio-serial port, attaches the host's device
# and runs the checks the kernel command line asks for. Every line the host
# judges starts with "RESULT"; the last line is "VMTEST-END".
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules.order); do
  insmod /modules/$m.ko || echo "RESULT insmod failed=$m"
done
ifconfig lo 127.0.0.1 up

arg() { tr ' ' '\n' < /proc/cmdline | sed -n "s/^pleq\.$1=//p"; }
MODE=$(arg mode)
RATE=$(arg rate)
SECONDS_=$(arg seconds)
: "${SECONDS_:=5}"

end() {
  echo "DMESG-BEGIN"
  dmesg -r
  echo "DMESG-END"
  echo "VMTEST-END"
  sync
  poweroff -f
}

# A boot that only shows the guest runs (the host's check that its
# accelerator works).
[ "$MODE" = probe ] && end

port=""
for i in $(seq 1 50); do
  for p in /dev/vport*p1; do [ -e "$p" ] && port=$p; done
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "RESULT relay error=no-virtio-port"; end; }

vm_guest relay "$port" 3240 &
sleep 0.2
vm_guest attach 3240 1-1 || end
vm_guest wait-device "$(arg vid)" "$(arg pid)" 30 || end
# snd-usb-audio and usbhid bind after enumeration.
for i in $(seq 1 100); do
  [ -e /dev/snd/pcmC0D0c ] && [ -e /dev/hidraw0 ] && break
  sleep 0.1
done
echo "RESULT cards $(grep -c '^ *[0-9]' /proc/asound/cards)"
echo "RESULT card-name $(sed -n 's/^ *0 \[[^]]*\]: *//p' /proc/asound/cards | head -n1)"
echo "RESULT card-long $(sed -n '2p' /proc/asound/cards | sed 's/^ *//')"
echo "RESULT streams playback=$(grep -c 'Playback:' /proc/asound/card0/stream0) capture=$(grep -c 'Capture:' /proc/asound/card0/stream0)"
echo "RESULT rates $(grep -h 'Rates:' /proc/asound/card0/stream0 | tr -s ' ' | tr '\n' ';')"
for d in /sys/bus/usb/devices/*:1.*; do
  [ -e "$d/driver" ] && echo "RESULT binding $(basename "$d") driver=$(basename "$(readlink "$d/driver")")"
done
vm_guest hid

case "$MODE" in
  device)
    vm_guest hid-wait 04 10
    case "$(arg ways)" in
      playback) vm_guest playback "$RATE" "$SECONDS_" ;;
      capture) vm_guest capture "$RATE" "$SECONDS_" ;;
      *)
        # Both ways at once, as in a call.
        vm_guest playback "$RATE" "$SECONDS_" &
        player=$!
        vm_guest capture "$RATE" "$SECONDS_"
        wait $player
        ;;
    esac
    ;;
  program)
    echo "RESULT ready-for-call"
    # The call starts when both streams run; its HID report arrives meanwhile.
    vm_guest hid-wait 01 60 &
    hid=$!
    vm_guest tone-playback "$RATE" "$SECONDS_" 1000 &
    player=$!
    vm_guest tone-capture "$RATE" "$SECONDS_" 700
    wait $player $hid
    ;;
esac

vm_guest detach
for i in $(seq 1 50); do
  [ -e /dev/snd/pcmC0D0c ] || [ -e /dev/hidraw0 ] || break
  sleep 0.1
done
echo "RESULT after-detach pcm=$([ -e /dev/snd/pcmC0D0c ] && echo 1 || echo 0) hidraw=$([ -e /dev/hidraw0 ] && echo 1 || echo 0)"
end
