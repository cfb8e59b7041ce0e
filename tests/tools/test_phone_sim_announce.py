"""The phone simulator as a command that announces itself again and again,
as a phone on the LAN does, so a connector started later still finds it."""
import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from child import WAIT, wait_or_reap  # noqa: E402
from phone_sim import announcement  # noqa: E402


def test_announces_repeatedly_until_stopped():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(WAIT)
        port = rx.getsockname()[1]
        sim = subprocess.Popen([sys.executable, os.path.join(HERE, "phone_sim.py"), "--port", "0",
                                "--announce", str(port), "--announce-every", "0.1", "--duration", "300"],
                               stdout=subprocess.DEVNULL)
        try:
            got = [rx.recvfrom(64) for _ in range(3)]
        finally:
            # Ended long before its --duration.
            sim.terminate()
            wait_or_reap(sim)
        for data, _ in got:
            assert data == announcement("127.0.0.1")
