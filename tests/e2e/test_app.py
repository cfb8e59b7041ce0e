"""The built program, headless, against the phone simulator: it pairs over
plain TCP and over TLS to STATUS_PAIREDSIGNIN, its virtual device shows in
`usbip list` while paired, SIGTERM ends it in order, and a second start only
says that it is already running."""
import os
import pathlib
import shutil
import signal
import socket
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

import program_support as prog  # noqa: E402
import usbip_test_support as uts  # noqa: E402
from phone_sim import PLEQ_CMD_C2P_VERSION_INFO, PhoneSim  # noqa: E402

PKI = os.environ.get("PLEQ_TEST_PKI_DIR")
pytestmark = pytest.mark.skipif(not prog.PROGRAM or not PKI, reason="needs PLEQ_CONNECTOR and PLEQ_TEST_PKI_DIR")

SIGNED_IN = r"current pair status: STATUS_PAIREDSIGNIN"


def provision(appdata, transport):
    """The configuration that points at the simulator on 127.0.0.1, and the
    TLS credentials in the data folder."""
    folder = prog.data_dir(appdata)
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(
        b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=%d\r\n" % (1 if transport == "tls" else 0))
    for src, dst in (("ca.crt", "CorvaneCA.cer"), ("client_text.crt", "Corvane_Pleq_Connector.cer"),
                     ("client_pkcs8.key", "Corvane_Pleq_Connector.key"),
                     ("client.pass", "Corvane_Pleq_Connector.pass")):
        shutil.copy(pathlib.Path(PKI) / src, folder / dst)


def index_of(lines, text, start=0):
    for i in range(start, len(lines)):
        if text in lines[i]:
            return i
    raise AssertionError(f"{text!r} not in the log after line {start}:\n" + "\n".join(lines))


@pytest.mark.parametrize("transport", ["tcp", "tls"])
def test_pairs_lists_device_and_ends_in_order_on_sigterm(tmp_path, transport):
    provision(tmp_path, transport)
    with PhoneSim(transport=transport, pki_dir=PKI, auto_active_ok=True, keepalive="reply") as sim:
        with prog.Program(tmp_path, phone_port=sim.port) as p:
            usbip_port = p.usbip_port()
            p.wait_log(SIGNED_IN)
            sim.wait_for(PLEQ_CMD_C2P_VERSION_INFO)
            assert sim.connections[-1].transport == transport
            listing = uts.usbip_list(usbip_port)
            uts.assert_lists_interfaces(listing, "1234:5678")

            code, _, err = p.end(signal.SIGTERM)
        assert code == 0, err
        lines = p.log_lines()
        # In order: the exit, the stop of pairing, the device unplugged and
        # closed, the server last.
        at = index_of(lines, "WM_CLOSE")
        at = index_of(lines, "DealWithExit StopPair", at)
        index_of(lines, "Switch to idle, unpair reason:-2", at)
        at = index_of(lines, "unplug success", at)
        at = index_of(lines, "all thread exit success", at)
        index_of(lines, "usbip server stopped", at)
        sim.wait_closed()
    # Nothing of the program listens any more.
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", usbip_port)) != 0


def test_second_start_says_already_running(tmp_path):
    provision(tmp_path / "first", "tcp")
    with PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim:
        with prog.Program(tmp_path / "first", phone_port=sim.port) as first:
            first.wait_log(SIGNED_IN)
            before = first.log_path().read_bytes()
            # The second copy: another data folder and session, the same machine.
            with prog.Program(tmp_path / "second", phone_port=sim.port) as second:
                out, err = second.proc.communicate(timeout=prog.WAIT)
            assert second.proc.returncode == 0
            assert "BOX Corvane Pleq Connector: Application is already running..." in err.decode()
            # It opened no log of its own and left the first one's alone.
            assert not (prog.data_dir(tmp_path / "second") / "Pleq.log").exists()
            assert first.log_path().read_bytes()[:len(before)] == before
            assert first.proc.poll() is None
            assert "Switch to idle" not in first.log_path().read_bytes()[len(before):].decode()
            code, _, err = first.end("exit")
            assert code == 0, err
            assert "application exit" in first.log_lines()


def test_usbip_port_taken_is_a_start_up_failure(tmp_path):
    # Another USB/IP server already listens on the program's port.
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        with prog.Program(tmp_path, env_extra={"PLEQ_USBIP_PORT": str(port)}) as p:
            _, err = p.proc.communicate(timeout=prog.WAIT)
        assert p.proc.returncode == 0
        assert "BOX Corvane Pleq Connector: USB driver init fail, please wait usb install" in err.decode()
        assert any(f"127.0.0.1:{port}" in line for line in p.log_lines())
