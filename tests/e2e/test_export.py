"""The log export on odd data folders, through the support driver, checked
with the readers a support desk would use: unzip, Python's zipfile and
bsdtar."""
import os
import pathlib
import select
import signal
import socket
import struct
import subprocess
import time
import zipfile

import pytest

DRIVER = os.environ["PLEQ_SUPPORT_DRIVER"]
SANITIZED = os.environ.get("PLEQ_SANITIZE", "") != ""


def data_dir(appdata):
    folder = appdata / "Corvane" / "Corvane Pleq Connector"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def export(appdata, archive, timeout=600):
    """Runs the export to its end."""
    env = dict(os.environ, APPDATA=str(appdata), LC_ALL="C.UTF-8")
    out = subprocess.run([DRIVER, "export", str(archive)], env=env, capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0 and out.stdout == "1\n", out


def readers_accept(archive):
    """unzip, zipfile and bsdtar all open the archive and check every entry;
    returns zipfile's names."""
    test = subprocess.run(["unzip", "-t", str(archive)], capture_output=True)
    lines = test.stdout.splitlines()
    if test.returncode != 0:
        # unzip keeps names to 4 KiB (its own buffer) and warns about each
        # longer one; every entry must still test OK.
        assert test.returncode == 1, test.stdout[-2000:]
        warnings = [line for line in lines if line.startswith(b"warning:")]
        assert set(warnings) == {b"warning:  filename too long--truncating."}, warnings[:5]
        assert lines[-1].startswith(b"At least one warning-error"), lines[-1]
    else:
        assert lines[-1].startswith(b"No errors detected"), lines[-1]
    tested = [line for line in lines if line.startswith(b"    testing: ")]
    assert all(line.endswith(b" OK") for line in tested)
    listed = subprocess.run(["bsdtar", "-tf", str(archive)], capture_output=True)
    assert listed.returncode == 0, listed.stderr
    checked = subprocess.run(["bsdtar", "-xOf", str(archive)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert checked.returncode == 0, checked.stderr
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        names = z.namelist()
    assert len(listed.stdout.splitlines()) == len(names) == len(tested)
    return names


def local_extra_ids(archive, info):
    """The ids of the extra blocks in an entry's local header."""
    with open(archive, "rb") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        name_len, extra_len = struct.unpack("<HH", head[26:30])
        f.seek(name_len, os.SEEK_CUR)
        extra = f.read(extra_len)
    ids = []
    while len(extra) >= 4:
        block_id, size = struct.unpack("<HH", extra[:4])
        ids.append(block_id)
        extra = extra[4 + size:]
    return ids


def log_of(appdata):
    return (data_dir(appdata) / "Pleq.log").read_bytes()


def test_deep_folder_with_long_names(tmp_path):
    """340 folders deep with 200-byte names: the entry names pass the ZIP
    limit about 320 levels down. The folders above are stored, the first one
    over the limit is named in the log and nothing below it is looked at."""
    folder = data_dir(tmp_path)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    names = []
    try:
        for level in range(340):
            name = f"{level:03d}" + "d" * 197
            names.append(name)
            os.mkdir(name, dir_fd=fd)
            sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
            with open(os.open("f.txt", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd), "wb") as f:
                f.write(b"level %d\n" % level)
    finally:
        os.close(fd)
    archive = tmp_path / "deep.zip"
    export(tmp_path, archive)
    stored = set(readers_accept(archive))

    limit = 65535 - 1024
    path = ""
    first_left_out = None
    for level, name in enumerate(names):
        path += name + "/"
        if len(path) > limit:
            first_left_out = level
            break
        assert path in stored
        if len(path + "f.txt") <= limit:
            assert path + "f.txt" in stored
    assert first_left_out is not None and first_left_out < 340
    assert not any(n.startswith(path) for n in stored)
    log = log_of(tmp_path)
    # The log names it (cut in its middle) and says why.
    shown = (path[:160] + "..." + path[-160:] + f" ({len(path)} bytes)").encode()
    assert b"export: " + shown + b" not added (name too long for ZIP; its content is left out too)\r\n" in log
    assert log.count(b"its content is left out too") == 1


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's shadow memory is not the export's")
def test_sparse_three_gib_file_is_stored_whole_in_flat_memory(tmp_path):
    folder = data_dir(tmp_path)
    big = folder / "big.bin"
    size = 3 << 30
    with open(big, "wb") as f:
        f.truncate(size)
        f.seek(size - 6)
        f.write(b"theend")
    archive = tmp_path / "big.zip"
    env = dict(os.environ, APPDATA=str(tmp_path))
    out = subprocess.run([DRIVER, "export", str(archive)], env=env, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0 and out.stdout == "1\n", out
    peak = int(out.stderr.split("VmHWM:")[1].split()[0]) << 10
    print(f"peak resident memory of the export: {peak / 2**20:.1f} MiB")
    assert peak < 64 << 20
    assert b"big.bin not added" not in log_of(tmp_path)

    with zipfile.ZipFile(archive) as z:
        info = z.getinfo("big.bin")
        assert info.file_size == size
        # ZIP64: version 4.5, and the extension's block (id 1) in the local
        # header, which makes the data descriptor's sizes 64-bit.
        assert info.extract_version == 45
        assert 1 in local_extra_ids(archive, info)
        with z.open(info) as f:
            f.seek(size - 6)
            assert f.read() == b"theend"
    test = subprocess.run(["unzip", "-t", str(archive)], capture_output=True)
    assert test.returncode == 0 and b"No errors detected" in test.stdout, test.stdout


def test_odd_names_and_kinds(tmp_path):
    """A name that is not UTF-8, a FIFO, a socket, a name with a line feed."""
    folder = data_dir(tmp_path)
    raw = bytes(folder) + b"/caf\xe9-\xff.log"
    with open(raw, "wb") as f:
        f.write(b"latin-1 name")
    (folder / "ok-\u00fc.log").write_bytes(b"utf-8 name")
    os.mkfifo(folder / "pipe")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(str(folder / "sock"))
    (folder / "two\nlines.txt").write_bytes(b"kept")
    try:
        archive = tmp_path / "odd.zip"
        export(tmp_path, archive, timeout=120)
    finally:
        sock.close()
    names = readers_accept(archive)
    with zipfile.ZipFile(archive) as z:
        assert z.read("caf%E9-%FF.log") == b"latin-1 name"
        assert z.read("ok-\u00fc.log") == b"utf-8 name"
        assert z.read("two\nlines.txt") == b"kept"
    assert "pipe" not in names and "sock" not in names
    log = log_of(tmp_path)
    assert log.count(b"export: pipe not added (FIFO)\r\n") == 1
    assert log.count(b"export: sock not added (socket)\r\n") == 1
    assert b"export: caf%E9-%FF.log stored with %XX for each byte that is not UTF-8\r\n" in log
    # Names are escaped in the log: the line feed cannot start a forged line.
    assert b"two\nlines" not in log


def test_secrets_by_kind_and_every_settings_copy_masked(tmp_path):
    folder = data_dir(tmp_path)
    secret = b"-----BEGIN PRIVATE KEY----- do not send"
    secrets = ["Corvane_Pleq_Connector.PASS", "Corvane_Pleq_Connector.key~", "Corvane_Pleq_Connector.key.bak",
               "server.pem", "client.P12", "x.pfx", "CorvaneCA.crt", "CorvaneCA.cer", "old.key.OLD",
               "a.pass.tmp", "deep/inside/k.key"]
    for name in secrets:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(secret)
    os.link(folder / "server.pem", folder / "notes.txt")  # same bytes under a harmless name
    (folder / "keys.txt").write_bytes(b"a list, kept")
    ini = b"[common]\r\nAutoRun=1\r\nConvId=0123456789abcdef\r\n"
    copies = ["Pleq.ini", "Pleq.ini.bak", "Pleq.ini.tmp", "old/Pleq.ini", "old/deeper/PLEQ.INI~"]
    for name in copies:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(ini)
    archive = tmp_path / "s.zip"
    export(tmp_path, archive, timeout=120)
    names = readers_accept(archive)
    with zipfile.ZipFile(archive) as z:
        for name in names:
            data = z.read(name)
            assert secret not in data, name
            assert b"0123456789abcdef" not in data, name
        for name in copies:
            assert z.read(name) == b"[common]\r\nAutoRun=1\r\nConvId=********\r\n", name
        assert z.read("keys.txt") == b"a list, kept"
    for name in secrets + ["notes.txt"]:
        assert name not in names
    assert b"export: notes.txt left out (another name of a secret file)\r\n" in log_of(tmp_path)


def test_tray_answers_while_a_large_export_runs(tmp_path):
    """The export runs off the thread that started it: the driver's command
    loop, standing in for the tray's, answers while 500 MB are compressed, and
    a second export meanwhile is refused with a log line."""
    folder = data_dir(tmp_path)
    for i in range(5):
        with open(folder / f"big{i}.log", "wb") as f:
            for _ in range(100):
                f.write(os.urandom(1 << 20))
    archive = tmp_path / "large.zip"
    env = dict(os.environ, APPDATA=str(tmp_path))
    proc = subprocess.Popen([DRIVER, "export-ui", str(archive)], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)
    try:
        assert proc.stdout.readline() == "started 1\n"
        rounds = []
        answers = []
        for command in ["ping", "again", "ping", "ping"]:
            start = time.monotonic()
            proc.stdin.write(command + "\n")
            ready, _, _ = select.select([proc.stdout], [], [], 60)
            assert ready, "no answer within 60 s"
            answers.append(proc.stdout.readline())
            rounds.append(time.monotonic() - start)
        proc.stdin.close()
        assert proc.wait(timeout=600) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print("command round trips during the export (s):", ", ".join(f"{r:.4f}" for r in rounds))
    # The answers came while the export was still running (it takes seconds).
    assert answers[:2] == ["ping running=1\n", "again running=1\n"], answers
    assert max(rounds) < 10, rounds
    log = log_of(tmp_path)
    assert log.count(b"export: an export is still running; " + bytes(archive) + b" not written\r\n") == 1
    assert log.count(b"export: " + bytes(archive) + b" written\r\n") == 1
    with zipfile.ZipFile(archive) as z:
        assert z.getinfo("big4.log").file_size == 100 << 20
    assert not any(p.name.endswith(".tmp") for p in tmp_path.iterdir())


def read_position(pid, path):
    """Where the process stands in its open file at path, or None while it
    has the file not open."""
    fd_dir = pathlib.Path(f"/proc/{pid}/fd")
    try:
        for fd in fd_dir.iterdir():
            try:
                if os.readlink(fd) == str(path):
                    for line in (pathlib.Path(f"/proc/{pid}/fdinfo") / fd.name).read_text().splitlines():
                        if line.startswith("pos:"):
                            return int(line.split()[1])
            except OSError:
                continue
    except OSError:
        return None
    return None


def export_changing(appdata, archive, big, size, change):
    """Runs the export and, while it reads big (stopped between two reads,
    somewhere in its first half), applies change. True when the change came
    while the file was being read."""
    env = dict(os.environ, APPDATA=str(appdata), LC_ALL="C.UTF-8")
    proc = subprocess.Popen([DRIVER, "export", str(archive)], env=env, stdout=subprocess.PIPE, text=True)
    changed = False
    try:
        end = time.monotonic() + 300
        while proc.poll() is None and time.monotonic() < end:
            pos = read_position(proc.pid, big)
            if pos is not None and 0 < pos < size // 2:
                proc.send_signal(signal.SIGSTOP)
                try:
                    # Still in the middle after the stop: the change lands
                    # while the file is being read.
                    pos = read_position(proc.pid, big)
                    if pos is not None and 0 < pos < size:
                        change()
                        changed = True
                finally:
                    proc.send_signal(signal.SIGCONT)
                break
            time.sleep(0.001)
        assert proc.wait(timeout=600) == 0
        assert proc.stdout.read() == "1\n"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return changed


@pytest.mark.parametrize("kind", ["shrinks", "grows"])
def test_file_changing_while_exported_gives_an_entry_every_reader_takes(tmp_path, kind):
    """A 600 MB file cut back or appended to in the middle of its export:
    unzip, zipfile and bsdtar all read the archive, and the log says what
    happened. (Sparse: written in no time, compressed fast.)"""
    folder = data_dir(tmp_path)
    big = folder / "big.log"
    size = 600 << 20
    cut = 4 << 20
    archive = tmp_path / f"{kind}.zip"

    def change():
        if kind == "shrinks":
            os.truncate(big, cut)
        else:
            with open(big, "ab") as f:
                f.write(b"more" * 1024)

    for _ in range(3):  # a run whose change came too late is run again
        with open(big, "wb") as f:
            f.truncate(size)
        archive.unlink(missing_ok=True)
        if export_changing(tmp_path, archive, big, size, change):
            break
    else:
        pytest.fail("the export never stood in the middle of the file")
    assert "big.log" in readers_accept(archive)
    log = log_of(tmp_path)
    with zipfile.ZipFile(archive) as z:
        stored = z.getinfo("big.log").file_size
    if kind == "shrinks":
        assert stored < size
        assert b"export: big.log cut short: the file shrank to %d of %d bytes while read\r\n" % (stored, size) in log
    else:
        assert stored == size
        assert b"export: big.log grew while read; stored its first %d bytes of %d\r\n" % (size, size + 4096) in log


def test_deep_folder_is_walked_to_a_bound_in_little_memory(tmp_path):
    """10,000 nested folders: the export goes down to its depth bound, says
    so once, and stays small; its thread's stack is not what bounds it."""
    folder = data_dir(tmp_path)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\n")
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(10000):
            os.mkdir("d", dir_fd=fd)
            sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
    finally:
        os.close(fd)
    archive = tmp_path / "deep.zip"
    env = dict(os.environ, APPDATA=str(tmp_path))
    out = subprocess.run([DRIVER, "export", str(archive)], env=env, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0 and out.stdout == "1\n", out
    if not SANITIZED:
        peak = int(out.stderr.split("VmHWM:")[1].split()[0]) << 10
        print(f"peak resident memory of the export: {peak / 2**20:.1f} MiB")
        assert peak < 64 << 20
    names = readers_accept(archive)
    bound = 400
    assert "Pleq.ini" in names
    assert "d/" * bound in names
    assert not any(n.startswith("d/" * (bound + 1)) for n in names)
    log = log_of(tmp_path)
    assert log.count(b"folders more than 400 levels deep left out") == 1
