"""Runs the built pleq-connector with a temporary data folder, ends it at
once through its exit request, and checks what its start-up leaves behind:
the log's banner and the configuration file."""
import collections
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_support  # noqa: E402
from program_support import data_dir  # noqa: E402

PREFIX = re.compile(r"^\[\d{2}/\d{2}/\d{4} : \d{2}:\d{2}:\d{2}\.\d{3}\]")
Result = collections.namedtuple("Result", "returncode stdout stderr")


# Pairing has begun: the configuration has been written by then.
PAIRING = r"current pair status: STATUS_GETIP"


def run(appdata, *args, env_extra=None, wait=None):
    return Result(*program_support.run(appdata, *args, env_extra=env_extra, wait=wait))


def log_lines(appdata):
    raw = (data_dir(appdata) / "Pleq.log").read_bytes()
    assert raw.endswith(b"\r\n")
    return raw.decode("utf-8").split("\r\n")[:-1]


def test_first_start_writes_banner_and_default_configuration(tmp_path):
    result = run(tmp_path, wait=PAIRING)
    assert result.returncode == 0, result.stderr
    lines = log_lines(tmp_path)
    texts = []
    for line in lines:
        m = PREFIX.match(line)
        assert m, line
        texts.append(line[m.end():])
    assert texts[0] == "EMERG: " + "=" * 63
    assert texts[1] == "EMERG: Version : 6.0.10.0 "
    assert texts[2].startswith("EMERG: SYSTEM  : ")
    assert re.fullmatch(r"EMERG: BUILD   : \w{3} [ \d]\d \d{4} \d{2}:\d{2}:\d{2}", texts[3])
    assert texts[4] == "EMERG: " + "=" * 63
    assert texts[5] == " INFO: start_up 0, wired 1, language_id:409"

    ini = (data_dir(tmp_path) / "Pleq.ini").read_bytes()
    # The first start begins pairing (wired is on by default) with a new
    # conversation id; the exit's stop (reason -2) clears it again.
    assert re.fullmatch(
        rb"\[common\]\r\nPhoneIP=0\.0\.0\.0\r\nAutoIP=1\r\nAutoRun=1\r\nLogLevel=6\r\n"
        rb"TransType=1\r\nAlreadyAutoTestCount=0\r\nUpdateURL=\r\nConvId=\r\n", ini), ini
    assert (data_dir(tmp_path) / "Pleq.ini").stat().st_mode & 0o777 == 0o600
    assert (data_dir(tmp_path) / "Pleq.log").stat().st_mode & 0o777 == 0o600
    assert data_dir(tmp_path).stat().st_mode & 0o777 == 0o700
    assert (data_dir(tmp_path) / "Corvane Phone log").is_dir()


def test_existing_configuration_is_kept_and_log_level_applies(tmp_path):
    folder = data_dir(tmp_path)
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(
        b"; written by hand\r\n[common]\r\nPhoneIP=192.168.1.10\r\nAutoIP=0\r\n"
        b"LogLevel=3\r\nAutoTestInterval=30\r\n"
    )
    result = run(tmp_path, env_extra={"LC_ALL": "zh_CN.UTF-8"})
    assert result.returncode == 0
    ini = (folder / "Pleq.ini").read_bytes()
    assert ini.startswith(b"; written by hand\r\n[common]\r\nPhoneIP=192.168.1.10\r\nAutoIP=0\r\nLogLevel=3\r\n"
                          b"AutoTestInterval=30\r\n")
    # Level 3: the banner (level 0) is written, the level-6 start-up line is not.
    lines = log_lines(tmp_path)
    assert all("INFO:" not in line for line in lines)
    assert "start_up" not in "".join(lines)


def test_startup_switch_with_autorun_off_ends_quietly(tmp_path):
    folder = data_dir(tmp_path)
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nAutoRun=0\r\n")
    result = run(tmp_path, "-startup")
    assert result.returncode == 0
    assert not (folder / "Pleq.log").exists()
    # The same word in capitals is no switch.
    result = run(tmp_path, "-STARTUP")
    assert result.returncode == 0
    assert (folder / "Pleq.log").exists()


def test_startup_switch_inside_a_longer_argument_counts(tmp_path):
    result = run(tmp_path, "x-startupy")
    assert result.returncode == 0
    assert any(line.endswith("start_up 1, wired 1, language_id:409") for line in log_lines(tmp_path))


def test_data_folder_is_made_when_its_base_is_missing(tmp_path):
    base = tmp_path / "not" / "there"
    result = run(base, wait=PAIRING)
    assert result.returncode == 0
    assert (data_dir(base) / "Pleq.log").exists()
    assert (data_dir(base) / "Pleq.ini").exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="switching between two users needs root")
def test_login_start_of_another_user_ends_silently_while_one_runs(tmp_path):
    """The package starts the program at every user's login. While user A
    runs it, user B's login start ends without a box: at once and without a
    word with AutoRun=0, with one line with AutoRun=1; B's start by hand
    still says that the program is already running."""
    # Folders the two users can reach (pytest's own are root's alone).
    base = pathlib.Path(tempfile.mkdtemp(prefix="pleq-users-", dir="/tmp"))
    try:
        base.chmod(0o755)
        users = {}
        for name, uid in (("a", 61001), ("b", 61002)):
            home = base / name
            (home / "run").mkdir(parents=True)
            for d in (home, home / "run"):
                os.chown(d, uid, uid)
                d.chmod(0o700)
            users[name] = (home, uid)

        def start(name, *args, ini=None):
            home, uid = users[name]
            if ini is not None:
                folder = data_dir(home)
                folder.mkdir(parents=True, exist_ok=True)
                (folder / "Pleq.ini").write_bytes(ini)
                for d in (folder, folder.parent, folder / "Pleq.ini"):
                    os.chown(d, uid, uid)
            return program_support.Program(home, *args, runtime=home / "run", uid=uid,
                                           env_extra={"HOME": str(home)})

        def ends(p):
            out, err = p.proc.communicate(timeout=20)
            return p.proc.returncode, out.decode(), err.decode()

        a = start("a")
        try:
            a.wait_log(PAIRING)
            for autorun, said in ((b"0", ""), (b"1", "already running in another session; login start ends\n")):
                b = start("b", "-startup", ini=b"[common]\r\nAutoRun=" + autorun + b"\r\n")
                try:
                    code, out, err = ends(b)
                finally:
                    b.kill()
                assert (code, out, err) == (0, said, ""), autorun
                assert not (data_dir(users["b"][0]) / "Pleq.log").exists()
            b = start("b")
            try:
                code, _, err = ends(b)
            finally:
                b.kill()
            assert code == 0
            assert "BOX Corvane Pleq Connector: Application is already running..." in err
            assert a.proc.poll() is None
            # The exit request is taken from A's own user only: a signal.
            code, _, err = a.end(program_support.signal.SIGTERM)
            assert code == 0, err
        finally:
            a.kill()
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_crash_during_configuration_load_is_reported_on_standard_error(tmp_path):
    """A fault in the configuration's load, before any lock or the log:
    the debugger stops the program where the load begins and sends it into
    no code (as a call through a null pointer would), and the report goes
    to standard error with the load's caller in its frames."""
    gdb = shutil.which("gdb")
    if gdb is None:
        pytest.skip("gdb is not installed (scripts/install-deps.sh installs it)")
    err_path = tmp_path / "stderr"
    # A script, not -ex: an error in it (say, no such function) ends the
    # script, so the program is never run unstopped.
    script = tmp_path / "fault.gdb"
    script.write_text("handle SIGSEGV nostop noprint pass\n"
                      "break *CConfig::Load\n"
                      f"run 2>{err_path}\n"
                      "set $pc = 0\n"
                      "continue\n")
    appdata = tmp_path / "appdata"
    with program_support.Program(appdata, wrapper=(gdb, "-nx", "-batch", "-x", str(script), "--args")) as p:
        out, _ = p.proc.communicate(timeout=program_support.WAIT)
    out = out.decode(errors="replace")
    assert "Breakpoint 1, CConfig::Load" in out, out
    assert "Program terminated with signal SIGSEGV" in out, out
    err = err_path.read_text(errors="replace")
    assert re.search(r"^\[[^\]]+\]EMERG: E{63}\n\[[^\]]+\]EMERG: Version : 6\.0\.10\.0 \n", err, re.M), err
    assert ("crash report\nversion: 6.0.10.0\nsignal: 11 (SIGSEGV)\ncode: 1\n"
            "fault address: 0x0000000000000000\n") in err, err
    # The frames read from the stack: the first of the program's is the
    # load's caller (a return address: the call is the byte before it).
    marker = "the fault's instruction pointer is in no code; frames from its stack:\n"
    assert marker in err, err
    frames = err[err.index(marker):err.index("maps:\n")]
    offsets = re.findall(re.escape(program_support.PROGRAM) + r"\(\+0x([0-9a-f]+)\)", frames)
    assert offsets, err
    names = subprocess.run(["addr2line", "-f", "-C", "-e", program_support.PROGRAM, hex(int(offsets[0], 16) - 1)],
                           capture_output=True, text=True, check=True).stdout
    assert names.startswith("CPleqApp::InitInstance("), names
    # Nothing was written to the data folder: the log was not open yet.
    assert not list(appdata.rglob("*.dmp"))
    assert not list(appdata.rglob("Pleq.log"))
