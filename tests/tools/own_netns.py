"""Runs a command in a network namespace of its own, with its own loopback
up: `own_netns.py COMMAND [ARG...]`.

The program's single-instance lock is an abstract Unix socket with a fixed,
machine-wide name, and the whole-program tests end the program by sending
"exit" to it. Run in the machine's own namespace they would end (or be
refused by) a copy the user has running; abstract sockets live per network
namespace, so in a namespace of their own the tests see only their own
copies. 127.0.0.1 works inside as outside; nothing outside is reachable.

As root the namespace is made directly; otherwise inside a new user
namespace that maps only the caller's own user and group. Where neither is
allowed it says so and exits 77 (ctest's SKIP_RETURN_CODE in the tests that
use it)."""
import ctypes
import fcntl
import os
import socket
import struct
import sys

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
SKIP = 77


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def enter():
    """Moves this process into a new network namespace with loopback up;
    False when not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
            return False
        try:
            _write("/proc/self/setgroups", "deny")
            _write("/proc/self/uid_map", f"{uid} {uid} 1")
            _write("/proc/self/gid_map", f"{gid} {gid} 1")
        except OSError:
            return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, SIOCGIFFLAGS, ifreq))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))
    return True


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not enter():
        print("own_netns: no network namespace of our own (run as root, or allow user namespaces)",
              file=sys.stderr)
        return SKIP
    os.execvp(argv[1], argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
