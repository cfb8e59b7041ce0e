"""Pieces the USB/IP tests share: a responder program run as a child (a
USB/IP server on an ephemeral port with a device plugged in), Debian's usbip
tool listing it, and tshark reading a recorded session back."""
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

from child import WAIT, readline_within, reap


class ResponderProcess:
    """Starts a responder program that prints "port N" once its server
    listens, logs to stderr and ends when its stdin closes. The object owns
    the program and the threads reading it: kill() (also what `with` and the
    fixtures end with) stops and waits for all of them on any way out of a
    test."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.log = []
        self.output = None
        self._threads = []
        try:
            line = readline_within(self.proc.stdout)
            m = re.fullmatch(r"port (\d+)\n", line)
            assert m, (line, self.proc.stderr.read() if self.proc.poll() is not None else "")
            self.port = int(m.group(1))
            self.reader(self._read_log)
        except BaseException:
            self.kill()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def reader(self, target):
        """Starts a thread that reads the program's output until it ends;
        kill() joins it."""
        thread = threading.Thread(target=target, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _read_log(self):
        for line in self.proc.stderr:
            self.log.append(line.rstrip("\n"))

    def wait_log(self, part, timeout=30.0):
        """True once a log line holds part."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(part in line for line in self.log):
                return True
            time.sleep(0.01)
        return False

    def end(self, timeout=WAIT):
        """Closes the program's input, which ends it, and waits; its exit
        code. A program that has not ended in time is killed."""
        try:
            if not self.proc.stdin.closed:
                self.proc.stdin.close()
            return self.proc.wait(timeout=timeout)
        finally:
            self.kill()

    def kill(self):
        """Ends the program at once if it still runs, waits for it and for
        the threads reading it. Safe to call again."""
        reap(self.proc, self._threads)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass

    def finish(self):
        """Ends the program and gives what it printed; it must exit 0."""
        try:
            if not self.proc.stdin.closed:
                self.proc.stdin.close()
            rc = self.proc.wait(timeout=WAIT)
            out = self.proc.stdout.read()
        finally:
            self.kill()
        assert rc == 0, (rc, out, "\n".join(self.log[-30:]))
        self.output = out
        return out


class WatchedResponder(ResponderProcess):
    """The device test responder (tests/e2e/usb_device_responder.cpp): the
    program's device behind a bus that counts the streams."""

    def stats(self):
        """What the responder's watching bus counted."""
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        m = re.fullmatch(r"stats (.*)\n", line)
        assert m, line
        return {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}

    def pauses(self, way):
        """How often the server logged that the host paused a stream."""
        return sum(f"{way} on endpoint" in line and "paused by the host" in line for line in self.log)


def usbip_list(port):
    """What `usbip list -r 127.0.0.1` prints for the server on port."""
    usbip = shutil.which("usbip") or "/usr/sbin/usbip"
    if not os.path.exists(usbip):
        pytest.skip("usbip (Debian package usbip) is not installed")
    out = subprocess.run([usbip, "--tcp-port", str(port), "list", "-r", "127.0.0.1"],
                         capture_output=True, text=True, timeout=30)
    print(out.stdout)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def assert_lists_interfaces(listing, vid_pid):
    assert re.search(r"1-1: .*\(%s\)" % vid_pid, listing)
    for triple in ("(01/01/00)", "(01/02/00)", "(03/00/00)"):
        assert triple in listing, triple


def tshark_reader(pcap, port):
    """A function that gives the lines of pcap that match a display filter,
    with the server's port dissected as USB/IP."""
    tshark = shutil.which("tshark")
    if not tshark:
        pytest.skip("tshark is not installed")

    def lines(display_filter):
        out = subprocess.run(
            [tshark, "-n", "-r", str(pcap), "-d", f"tcp.port=={port},usbip", "-Y", display_filter],
            capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return [line for line in out.stdout.splitlines() if line.strip()]

    return lines


def assert_clean_usbip_capture(lines, unlinks):
    """No malformed packet or warning; one device list, one import, the
    unlink replies and the submit replies of a streamed session."""
    assert lines("_ws.malformed || _ws.expert.severity >= \"warning\"") == []
    assert len(lines("usbip.operation == 0x0005")) == 1  # the device list
    assert len(lines("usbip.operation == 0x0003")) == 1  # the import reply
    assert len(lines("usbip.urb == 0x00000004")) == unlinks
    assert len(lines("usbip.urb == 0x00000003")) > 20


def unlink_pending_capture_request(s, emu):
    """Six ten-packet capture requests in flight, the last one unlinked: the
    unlink is confirmed with -ECONNRESET, the other five are answered, and
    the device's later answer to the sixth never reaches the host (the
    emulator fails on a reply after a confirmed unlink)."""
    s.set_interface(2, 1)
    urbs = [s.iso_in(2, 10, 32) for _ in range(6)]
    target = urbs[-1].seqnum
    unlink = s.unlink(target)
    reply = s.wait_for(unlink)
    assert (reply.kind, reply.seqnum, reply.status) == (emu.RET_UNLINK, unlink, -emu.ECONNRESET)
    for u in urbs[:-1]:
        assert s.wait_for(u.seqnum).actual_length == 320
    with pytest.raises(TimeoutError):
        s.receive(timeout=0.3)
    assert target in s.cancelled
