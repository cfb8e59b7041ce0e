"""The phone-syslog receiver against logger, and the log export against
unzip, zipinfo and Python's zipfile, both through the support driver."""
import os
import pathlib
import socket
import stat
import subprocess
import sys
import time
import zipfile

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from child import WAIT, readline_within, reap, wait_or_reap  # noqa: E402

DRIVER = os.environ["PLEQ_SUPPORT_DRIVER"]
MAC = "02:00:00:0a:0b:0c"


def data_dir(appdata):
    return appdata / "Corvane" / "Corvane Pleq Connector"


def env_for(appdata):
    return dict(os.environ, APPDATA=str(appdata))


class Receiver:
    """The receiver as a child process, owned: `with` ends and waits for it
    on any way out of a test; stop() ends it by closing its input and
    checks its exit."""

    def __init__(self, appdata, phone_ip):
        self.proc = subprocess.Popen(
            [DRIVER, "syslog", "0", phone_ip, MAC], env=env_for(appdata),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = readline_within(self.proc.stdout)
            assert line.startswith("port "), line
        except BaseException:
            reap(self.proc)
            raise
        self.port = int(line.split()[1])
        self.file = data_dir(appdata) / "Corvane Phone log" / "0200000a0b0c.log"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        reap(self.proc)

    def settle(self, marker):
        """Waits (bounded) until the file ends with the marker."""
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            if self.file.exists() and self.file.read_bytes().endswith(marker):
                return self.file.read_bytes()
            time.sleep(0.01)
        pytest.fail("marker never arrived")

    def stop(self):
        self.proc.stdin.close()
        assert wait_or_reap(self.proc) == 0


def logger(port, text):
    """What logger sends, taken from a tap first, then sent for real. Without
    time and host the two datagrams are the same bytes."""
    args = ["logger", "-d", "-n", "127.0.0.1", "--rfc5424=notime,notq,nohost", "-t", "phone", text]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tap:
        tap.bind(("127.0.0.1", 0))
        tap.settimeout(WAIT)
        subprocess.run([*args[:5], "-P", str(tap.getsockname()[1]), *args[5:]], check=True, timeout=WAIT)
        sent = tap.recv(4096)
    subprocess.run([*args[:5], "-P", str(port), *args[5:]], check=True, timeout=WAIT)
    return sent


def test_logger_lines_from_the_phone_land_byte_for_byte(tmp_path):
    with Receiver(tmp_path, "127.0.0.1") as r:
        expected = b""
        for text in ["first line", "second ü line"]:
            expected += logger(r.port, text)
        # Another local address is not the phone.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.bind(("127.0.0.2", 0))
            other.sendto(b"<13>from elsewhere", ("127.0.0.1", r.port))
        expected += logger(r.port, "last")
        got = r.settle(expected[-20:])
        assert got == expected
        r.stop()
    assert stat.S_IMODE(r.file.stat().st_mode) == 0o600
    log = (data_dir(tmp_path) / "Pleq.log").read_bytes()
    assert b"syslog: dropped 1 datagram(s) not from the phone, last from 127.0.0.2\r\n" in log


def test_logger_lines_from_another_address_are_dropped(tmp_path):
    # The phone is 127.0.0.2 here: logger's datagrams come from 127.0.0.1.
    with Receiver(tmp_path, "127.0.0.2") as r:
        logger(r.port, "not the phone")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as phone:
            phone.bind(("127.0.0.2", 0))
            phone.sendto(b"marker", ("127.0.0.1", r.port))
        assert r.settle(b"marker") == b"marker"
        r.stop()


def make_data_folder(appdata):
    folder = data_dir(appdata)
    (folder / "Corvane Phone log").mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nAutoRun=1\r\nConvId=0123456789abcdef\r\n")
    (folder / "Corvane Phone log" / "0200000a0b0c.log").write_bytes(b"<13>phone says hi\n" * 200)
    (folder / "Corvane Phone log" / "phone_syslog.log").write_bytes(b"")
    (folder / "abc").mkdir()  # short names are real folders too
    (folder / "abc" / "note.txt").write_bytes(b"kept")
    for secret in ["CorvaneCA.cer", "Corvane_Pleq_Connector.cer", "Corvane_Pleq_Connector.key",
                   "Corvane_Pleq_Connector.pass"]:
        (folder / secret).write_bytes(b"SECRET")
    outside = appdata / "outside.txt"
    outside.write_bytes(b"not for the archive")
    (folder / "link.txt").symlink_to(outside)
    (folder / "linkdir").symlink_to(appdata)
    return folder


@pytest.mark.parametrize("inside", [False, True])
def test_export_archive(tmp_path, inside):
    folder = make_data_folder(tmp_path)
    archive = (folder if inside else tmp_path) / "Corvane_Pleq_log_05-01-2018_09-03-07.zip"
    out = subprocess.run([DRIVER, "export", str(archive)], env=env_for(tmp_path),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout == "1\n", out
    assert stat.S_IMODE(archive.stat().st_mode) == 0o600

    test = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, text=True, timeout=WAIT)
    assert test.returncode == 0 and "No errors detected" in test.stdout, test.stdout

    names = set(zipfile.ZipFile(archive).namelist())
    assert names == {
        "Pleq.ini", "Pleq.log", "Corvane Phone log/", "Corvane Phone log/0200000a0b0c.log",
        "Corvane Phone log/phone_syslog.log", "abc/", "abc/note.txt",
    }

    info = subprocess.run(["zipinfo", "-l", str(archive)], capture_output=True, text=True, timeout=WAIT).stdout
    for line in info.splitlines():
        if line.endswith("0200000a0b0c.log"):
            assert " defN " in line or " defX " in line or " defF " in line or " defS " in line, line

    with zipfile.ZipFile(archive) as z:
        for i in z.infolist():
            if not i.is_dir():
                assert i.compress_type == zipfile.ZIP_DEFLATED, i.filename
        assert z.read("Pleq.ini") == b"[common]\r\nAutoRun=1\r\nConvId=********\r\n"
        assert z.read("Corvane Phone log/0200000a0b0c.log") == b"<13>phone says hi\n" * 200
        assert z.read("abc/note.txt") == b"kept"
    # The file on disk is not touched.
    assert (folder / "Pleq.ini").read_bytes().endswith(b"ConvId=0123456789abcdef\r\n")
    log = (folder / "Pleq.log").read_bytes()
    assert b"export: link.txt not added (symbolic link)\r\n" in log
    assert b"export: linkdir not added (symbolic link)\r\n" in log
