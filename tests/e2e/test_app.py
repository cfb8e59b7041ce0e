"""The built program, headless, against the phone simulator: it pairs over
plain TCP and over TLS to STATUS_PAIREDSIGNIN, its virtual device shows in
`usbip list` while paired, SIGTERM ends it in order, and a second start only
says that it is already running."""
import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

import program_support as prog  # noqa: E402
import usbip_test_support as uts  # noqa: E402
from phone_sim import PLEQ_CMD_C2P_GET_PAIRED_INFO, PLEQ_CMD_C2P_VERSION_INFO, PhoneSim  # noqa: E402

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
            uts.assert_lists_interfaces(listing, "1209:0001")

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


# The credential files the pairing reads from the data folder.
CREDENTIALS = ["CorvaneCA.cer", "Corvane_Pleq_Connector.cer", "Corvane_Pleq_Connector.key",
               "Corvane_Pleq_Connector.pass"]


@pytest.mark.parametrize("name", CREDENTIALS)
def test_fifo_as_a_credential_file_pairs_over_tcp_and_sigterm_ends_it(tmp_path, name):
    # A plain connection lost while pairing makes the program look at the
    # credentials (may it switch to TLS?): a FIFO in the place of one must
    # not hold the pair worker there, nor the exit behind it.
    provision(tmp_path, "tcp")
    fifo = prog.data_dir(tmp_path) / name
    fifo.unlink()
    os.mkfifo(fifo)
    refusal = f"credential file {fifo} is not a regular file: not read, no TLS with the phone"
    with PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim:
        asked = []

        def first_two_dropped(s, frame):
            # Acknowledged, then the connection goes: twice while pairing.
            asked.append(frame)
            if len(asked) <= 2:
                s.connections[frame.conn - 1].request_close()
            else:
                PhoneSim._on_get_paired_info(s, frame)

        sim.on(PLEQ_CMD_C2P_GET_PAIRED_INFO, first_two_dropped)
        with prog.Program(tmp_path, phone_port=sim.port) as p:
            p.wait_log(SIGNED_IN)
            assert len(asked) == 3 and len({f.conn for f in asked}) == 3, asked
            assert [c.transport for c in sim.connections] == ["tcp"] * 3
            lines = p.log_lines()
            assert lines.count(refusal) == 1, "\n".join(lines)
            assert lines.count(f"no switch to TLS: cannot read {fifo}") == 1, "\n".join(lines)
            assert b"TransType=0\r\n" in (prog.data_dir(tmp_path) / "Pleq.ini").read_bytes()

            # The bound on a hang, from the signal on.
            try:
                code, _, err = p.end(signal.SIGTERM, timeout=3)
            except subprocess.TimeoutExpired:
                raise AssertionError("SIGTERM did not end the program within 3 s:\n"
                                     + "\n".join(p.log_lines())) from None
        assert code == 0, err
        assert err.count(refusal) == 1, err
        lines = p.log_lines()
        at = index_of(lines, "WM_CLOSE")
        index_of(lines, "usbip server stopped", at)
    assert stat.S_ISFIFO(fifo.lstat().st_mode)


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


# Without a display nobody can answer a box: each is written to the log with
# its text and takes its default answer at once, and SIGTERM still ends the
# program in order. PLEQ_FAKE_BOXES is left empty: the offscreen platform
# alone decides.
NO_FAKE_BOXES = {"PLEQ_FAKE_BOXES": ""}


def ends_on_sigterm_within_5_s(p):
    code, _, err = p.end(signal.SIGTERM, timeout=5)
    assert code == 0, err


@pytest.mark.parametrize("case", ["conflict", "disabled", "wrong_code", "update_url"])
def test_boxes_without_a_display_are_logged_and_never_hold_the_exit(tmp_path, case):
    provision(tmp_path, "tcp")
    ini = prog.data_dir(tmp_path) / "Pleq.ini"
    if case == "update_url":
        # A stored address of a newer version: the question before pairing.
        ini.write_bytes(ini.read_bytes() + b"UpdateURL=http://updates.example/pleq(99.0.0.0).zip\r\n")
    sim_kw = {"conflict": "192.168.1.20"} if case == "conflict" else (
        {"pair_mode": 1} if case == "wrong_code" else {"auto_active_ok": True})
    with PhoneSim(transport="tcp", keepalive="reply", **sim_kw) as sim:
        p = prog.Program(tmp_path, phone_port=sim.port, env_extra=NO_FAKE_BOXES)
        try:
            if case == "conflict":
                p.wait_log(r"BOX Corvane Pleq Info: The device has been connected by IP: 192\.168\.1\.20", timeout=30)
            elif case == "disabled":
                p.wait_log(SIGNED_IN, timeout=30)
                sim.send_disable()
                p.wait_log(r"BOX Corvane Pleq Info: Pair failed! Please check the Pleq mode on the phone", timeout=30)
            elif case == "wrong_code":
                # The code dialog opens all the same; the log says why
                # pairing waits. The phone then rejects a code.
                p.wait_log(r"the phone asks for a pairing code and there is no display to ask for it on", timeout=30)
                p.wait_log(r"^Dodal$")
                sim.send_verification_result(1)
                p.wait_log(r"BOX Corvane Pleq Connector: Wrong pairing code,check again please!", timeout=30)
            else:
                p.wait_log(r"BOX Update Info: A new version 99\.0\.0\.0 was found\. Do you want to update\?")
                # Answered No: the program goes on to pair.
                p.wait_log(SIGNED_IN, timeout=30)
            ends_on_sigterm_within_5_s(p)
        finally:
            p.kill()
    assert "DealWithExit StopPair" in p.log_lines()


def test_second_start_without_a_display_ends_at_once(tmp_path):
    provision(tmp_path / "first", "tcp")
    first = prog.Program(tmp_path / "first", env_extra=NO_FAKE_BOXES)
    try:
        first.wait_log(r"current pair status")
        second = prog.Program(tmp_path / "second", env_extra=NO_FAKE_BOXES)
        try:
            _, err = second.proc.communicate(timeout=20)
        finally:
            second.kill()
        assert second.proc.returncode == 0
        assert "BOX Corvane Pleq Connector: Application is already running..." in err.decode()
        ends_on_sigterm_within_5_s(first)
    finally:
        first.kill()


class Xvfb:
    """A private X server on a display number it picks itself; ended by its
    process id."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def window_titles(self):
        out = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=self.display),
                             capture_output=True, text=True, timeout=20).stdout
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.mark.skipif(not shutil.which("Xvfb") or not shutil.which("xwininfo"), reason="needs Xvfb and xwininfo")
def test_sigterm_under_x_closes_an_open_status_box(tmp_path):
    provision(tmp_path, "tcp")
    x = Xvfb()
    try:
        with PhoneSim(transport="tcp", keepalive="reply", conflict="192.168.1.20") as sim:
            p = prog.Program(tmp_path, phone_port=sim.port,
                             env_extra=dict(NO_FAKE_BOXES, DISPLAY=x.display, QT_QPA_PLATFORM="xcb"))
            try:
                p.wait_log(r"current pair status: STATUS_CONNECT_CONFLICT", timeout=30)
                end = time.monotonic() + 20
                while '"Corvane Pleq Info"' not in x.window_titles() and time.monotonic() < end:
                    time.sleep(0.1)
                assert '"Corvane Pleq Info"' in x.window_titles()
                # The box held the worker; the signal closes it and the
                # program ends in order.
                ends_on_sigterm_within_5_s(p)
            finally:
                p.kill()
        lines = p.log_lines()
        assert "WM_CLOSE" in lines and "DealWithExit StopPair" in lines
        assert not any(line.startswith("BOX Corvane Pleq Info") for line in lines)
    finally:
        x.stop()
