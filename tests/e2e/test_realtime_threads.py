"""The running program's threads, read from /proc/<pid>/task/*/stat: with
the right to use SCHED_FIFO (root, as on CI) the threads that carry call
audio and its timing run SCHED_FIFO at the audio path's priority, the UI,
the pair manager's worker and the interrupt thread do not; every thread
carries the name of its role, and the log says the outcome once."""
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

import program_support as prog  # noqa: E402
from phone_sim import PhoneSim  # noqa: E402

SCHED_OTHER, SCHED_FIFO = 0, 1
AUDIO_PATH = {"pleq-reader", "pleq-audio", "pleq-clock", "pleq-usbip"}
NORMAL = {"pleq-connector", "pleq-worker", "pleq-interrupt", "pleq-log"}


def may_use_fifo():
    return shutil.which("chrt") and subprocess.run(["chrt", "-f", "1", "true"],
                                                   capture_output=True).returncode == 0


pytestmark = [pytest.mark.skipif(not prog.PROGRAM, reason="needs PLEQ_CONNECTOR"),
              pytest.mark.skipif(not may_use_fifo(), reason="this process may not set SCHED_FIFO")]


def threads(pid):
    """name -> list of (policy, rt_priority) of the process's threads."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
        except OSError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        # Fields after the name, counted from 3 (state).
        fields = stat[stat.rindex(")") + 2:].split()
        out.setdefault(name, []).append((int(fields[41 - 3]), int(fields[40 - 3])))
    return out


def test_audio_path_threads_run_fifo_and_the_others_do_not(tmp_path):
    folder = prog.data_dir(tmp_path)
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")
    with PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim:
        p = prog.Program(tmp_path, phone_port=sim.port)
        try:
            p.wait_log(r"current pair status: STATUS_PAIREDSIGNIN", timeout=30)
            end = time.monotonic() + 30
            seen = {}
            while time.monotonic() < end:
                seen = threads(p.proc.pid)
                if AUDIO_PATH | NORMAL <= seen.keys() and all(
                        pol == SCHED_FIFO for name in AUDIO_PATH for pol, _ in seen[name]):
                    break
                time.sleep(0.05)
            for name in AUDIO_PATH:
                assert seen.get(name) == [(SCHED_FIFO, 12)], (name, seen)
            for name in NORMAL:
                assert seen.get(name) and all(pol == SCHED_OTHER for pol, _ in seen[name]), (name, seen)
            # Every thread the program started carries its role's name;
            # threads of the libraries it uses keep theirs.
            assert not [n for n in seen if n.startswith("pleq-connecto") and n != "pleq-connector"], seen
            lines = [line for line in p.log_lines() if "realtime:" in line]
            assert len(lines) == 1 and "SCHED_FIFO priority 12" in lines[0], lines
            code, _, err = p.end("exit")
            assert code == 0, err
        finally:
            p.kill()
