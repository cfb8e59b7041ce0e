"""The whole-system test's runner in the guest, as root, started by systemd
at boot. Installs the package with apt, has the desktop user's session run
the program against the phone simulator (through the session agent), and
prints one line per check:
  RESULT <check> pass|fail <JSON details>
to the console and to /mnt/share/out/results. The host judges them. Last
comes "RUNNER-END"; then the guest powers off."""
import glob
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import time

SHARE = pathlib.Path("/mnt/share")
OUT = SHARE / "out"
GUEST = SHARE / "guest"
NAME = "org.corvane.PleqConnectorAttach1"
UNIT = "pleq-connector-attach.service"
ACTION = "org.corvane.pleq-connector.attach"
AGENT = "/run/user/1000/systest-agent.sock"
WORK = "/tmp/systest-desk"  # the desktop user's side, one folder per run
BUSID = "1-1"
UNIT_STARTED = "39f53479d3a045ac8e11786248231fbf"
SECURITY_LIMIT = 3.0
results = open(OUT / "results", "a", buffering=1)


def result(check, ok, /, **details):
    line = f"RESULT {check} {'pass' if ok else 'fail'} {json.dumps(details, default=str)}"
    print(line, flush=True)
    results.write(line + "\n")
    return ok


def sh(cmd, timeout=120):
    r = subprocess.run(cmd, shell=isinstance(cmd, str), capture_output=True, text=True, timeout=timeout)
    return r.returncode, (r.stdout + r.stderr).strip()


def as_other(argv, **kw):
    """A second local user with no session at all: no PAM, no logind."""
    return ["setpriv", "--reuid=other", "--regid=other", "--init-groups", "--reset-env", *argv]


def agent(cmd, timeout=120, background=None):
    """Runs a shell command inside the desktop user's session."""
    req = {"cmd": cmd, "timeout": timeout}
    if background:
        req["background"] = background
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout + 30)
    try:
        s.connect(AGENT)
        s.sendall((json.dumps(req) + "\n").encode())
        with s.makefile("r") as f:
            return json.loads(f.readline())
    finally:
        s.close()


def wait(predicate, timeout, step=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = predicate()
        if v:
            return v
        time.sleep(step)
    return predicate()


def journal_cursor():
    _, out = sh(["journalctl", "-n", "0", "--show-cursor", "--no-pager"])
    m = re.search(r"-- cursor: (\S+)", out)
    return m.group(1) if m else None


def units_started(cursor):
    """The helper units systemd started since the cursor."""
    rc, out = sh(["journalctl", "-o", "json", "--no-pager", f"MESSAGE_ID={UNIT_STARTED}",
                  *([f"--after-cursor={cursor}"] if cursor else [])])
    units = []
    for line in out.splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if str(e.get("UNIT", "")).startswith("pleq-connector-attach"):
            units.append(e["UNIT"])
    return units


def program_log(run):
    try:
        raw = (pathlib.Path(WORK) / run / "appdata/Corvane/Corvane Pleq Connector/Pleq.log").read_bytes()
    except FileNotFoundError:
        return []
    return raw.decode("utf-8", errors="replace").split("\r\n")


def events(run):
    try:
        return [json.loads(line) for line in (pathlib.Path(WORK) / run / "events").read_text().splitlines()]
    except FileNotFoundError:
        return []


def event(run, name):
    return next((e for e in events(run) if e["event"] == name), None)


ATTACHED = re.compile(r"attached at port (\d+)")
REFUSED = re.compile(r"refus|not authori[sz]ed|not installed|unreachable", re.I)


def attach_outcome(run, timeout):
    """The program's first attach line: ("attached", line) or ("refused",
    line) or (None, last lines)."""
    def look():
        for line in program_log(run):
            if ATTACHED.search(line):
                return "attached", line
            if REFUSED.search(line):
                return "refused", line
        return None
    got = wait(look, timeout)
    return got or (None, "\n".join(program_log(run)[-15:]))


def start_program(run, mode):
    folder = pathlib.Path(WORK) / run
    return agent(f"mkdir -p {folder} && exec python3 {GUEST}/session_call.py {mode} {folder}",
                 background=f"{WORK}-{run}.out")


def stop_program(run):
    (pathlib.Path(WORK) / run / "stop").touch()
    return wait(lambda: event(run, "exited"), 90)


def vhci_device():
    """The USB device on vhci-hcd's bus: its sysfs folder."""
    for d in glob.glob("/sys/bus/usb/devices/*"):
        if ":" not in os.path.basename(d) and "vhci_hcd" in os.path.realpath(d) and \
                os.path.exists(f"{d}/idVendor") and os.path.basename(d)[0].isdigit() and "-" in os.path.basename(d):
            return d
    return None


def read(path):
    try:
        return pathlib.Path(path).read_text().strip()
    except OSError:
        return ""


def vhci_ports_in_use():
    used = []
    for status in glob.glob("/sys/devices/platform/vhci_hcd.*/status*"):
        for line in read(status).splitlines()[1:]:
            f = line.split()
            # hub, port, status (004: free), speed, ...
            if len(f) >= 3 and f[2] != "004":
                used.append(line)
    return used


def device_cards():
    return [line for line in read("/proc/asound/cards").splitlines() if "vhci_hcd" in line]


def check_install(deb):
    rc, out = sh(["apt-get", "install", "-y", "-o", "Dpkg::Use-Pty=0", deb], timeout=600)
    ok = result("install", rc == 0, rc=rc, out=out[-1500:])
    _, names = sh(["busctl", "--json=short", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus", "ListActivatableNames"])
    _, load = sh(["systemctl", "show", "-P", "LoadState", UNIT])
    _, active = sh(["systemctl", "show", "-P", "ActiveState", UNIT])
    result("helper-on-demand", NAME in names and load == "loaded" and active != "failed",
           activatable=NAME in names, load_state=load, active_state=active)
    result("vhci-not-loaded-after-install", not os.path.exists("/sys/module/vhci_hcd"))
    rc, out = sh(["systemd-analyze", "security", "--no-pager", UNIT])
    m = re.search(r"Overall exposure level for \S+: ([\d.]+)", out)
    score = float(m.group(1)) if m else None
    print(f"systemd-analyze security {UNIT}: {score}", flush=True)
    result("security-score", score is not None and score <= SECURITY_LIMIT, score=score, limit=SECURITY_LIMIT,
           out=out[-400:] if score is None else "")
    return ok


def check_first_pairing(run="first"):
    """The program's first run in the active session: attach, card, sound
    server defaults, HID, usbip port, a call, exit."""
    cursor = journal_cursor()
    start_program(run, "call")
    outcome, line = attach_outcome(run, 300)
    result("attach", outcome == "attached", outcome=outcome, log=line)
    if outcome != "attached":
        stop_program(run)
        return
    started = event(run, "started")
    units = units_started(cursor)
    result("one-helper-instance", units == [UNIT], units=units)
    rc, out = sh(["pkcheck", "--action-id", ACTION, "--process", str((started or {}).get("pid", 0))])
    result("polkit-yes", rc == 0, rc=rc, out=out)

    dev = wait(vhci_device, 30)
    product = read(f"{dev}/product") if dev else ""
    ids = f"{read(f'{dev}/idVendor')}:{read(f'{dev}/idProduct')}" if dev else ""
    wait(device_cards, 30)
    cards_text = read("/proc/asound/cards")
    result("card-named-after-device", bool(product) and any(product in c for c in cards_text.splitlines()),
           product=product, ids=ids, cards=cards_text)

    def hid():
        iface = f"{dev}/{os.path.basename(dev)}:1.3"
        hidraw = glob.glob(f"{iface}/*/hidraw/hidraw*")
        hid_drivers = [os.path.basename(os.path.realpath(f"{h}/driver")) for h in glob.glob(f"{iface}/0003:*")
                       if os.path.exists(f"{h}/driver")]
        return {"interface_driver": os.path.basename(os.path.realpath(f"{iface}/driver"))
                if os.path.exists(f"{iface}/driver") else None,
                "hidraw": [os.path.basename(h) for h in hidraw], "hid_drivers": hid_drivers,
                "inputs": [os.path.basename(i)
                           for i in glob.glob(f"{iface}/input/input*") + glob.glob(f"{iface}/*/input/input*")]}
    h = wait(lambda: dev and (lambda x: x if x["hidraw"] else None)(hid()), 20) or (hid() if dev else {})
    result("hidraw-interface-3", h.get("interface_driver") == "usbhid" and len(h.get("hidraw", [])) == 1
           and h.get("hid_drivers") == ["hid-generic"], ids=ids, **h)

    _, port_out = sh(["usbip", "port"])
    m = re.search(r"-> usbip://127\.0\.0\.1:\d+/(\S+)", port_out)
    result("usbip-port-names-device", bool(m) and m.group(1) == BUSID and bool(ids) and ids in port_out,
           out=port_out)

    d = wait(lambda: event(run, "defaults"), 120)
    d = d or {}
    secs = d.get("seconds")
    result("defaults-within-5s", secs is not None and secs <= 5.0,
           **{k: d.get(k) for k in ("seconds", "seconds_after_card", "nodes_after_card", "sink", "source",
                                    "default_sink", "default_source", "error", "all_sinks")})
    # A hang bound: the answer, a call that lasts until its recording is
    # whole, and the analysis, all in a slow guest.
    c = wait(lambda: event(run, "call"), 600) or {}
    result("tones-cross-both-ways",
           not c.get("error") and abs((c.get("phone_freq") or 0) - 1000) < 30
           and abs((c.get("recorded_freq") or 0) - 700) < 21 and (c.get("recorded_loud_ms") or 0) >= 2000
           and c.get("phone_unprotect_failures") == 0, **c)
    log = program_log(run)
    result("default-logged", any("default audio device set: sink" in line for line in log),
           lines=[line for line in log if "default audio device" in line][-3:])

    exited = stop_program(run)
    gone = wait(lambda: not vhci_ports_in_use() and not device_cards(), 30)
    result("exit-detached-card-gone", bool(exited) and bool(gone), exited=exited, ports=vhci_ports_in_use(),
           cards=device_cards())
    result("exit-clean", (exited or {}).get("rc") == 0, exited=exited, log=program_log(run)[-12:])


RESPONDER = SHARE / "bin/usb_device_responder"


def listening_ports():
    ports = set()
    for line in read("/proc/net/tcp").splitlines()[1:]:
        f = line.split()
        if f[3] == "0A":
            ports.add(int(f[1].split(":")[1], 16))
    return ports


def last_json(out):
    """A bus client's answer: its last output line, or what it printed
    instead."""
    try:
        return json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"ok": False, "out": out[-800:]}


def responder(port, user):
    """The test's USB/IP device server, owned by user ("desk" in the session,
    "other" outside it), serving until its input closes."""
    argv = [str(RESPONDER), "--tcp-port", str(port), "--name", "Pleq system test"]
    if user == "other":
        argv = as_other(argv)
        return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return agent(f"exec {RESPONDER} --tcp-port {port} --name 'Pleq system test' < <(sleep 900)",
                 background=f"{WORK}-responder.out")


def check_bus_callers():
    """Another user without a session is refused; a flood of that user's
    calls leaves the desktop user's attach answered at once; fifty attaches
    in a row are all accepted on this kernel."""
    other_srv = responder(3301, "other")
    desk = responder(3302, "desk")
    try:
        listening = wait(lambda: listening_ports() >= {3301, 3302}, 60)
        if not listening:
            result("responders-listening", False, ports=sorted(listening_ports()))
        rc, out = sh(as_other(["python3", f"{GUEST}/bus_client.py", "attach", BUSID, "3301"]))
        r = last_json(out)
        result("second-user-refused", r.get("ok") is False and r.get("error", "").endswith(
            (".Error.NotAuthorized", ".Error.Refused")), **r)

        def desk_attach():
            return last_json(agent(f"python3 {GUEST}/bus_client.py attach {BUSID} 3302", timeout=120).get("out", ""))
        baseline = desk_attach()
        flood = subprocess.Popen(as_other(["python3", f"{GUEST}/bus_client.py", "flood", "300", "2", BUSID, "3301"]),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(1.0)
        during = desk_attach()
        flood_out, _ = flood.communicate(timeout=120)
        # At once: no slower than a quiet attach plus what emulation costs.
        result("attach-answered-under-flood", during.get("ok") is True and baseline.get("ok") is True
               and during["seconds"] <= baseline["seconds"] + 3.0,
               baseline=baseline, during_flood=during, flood=flood_out.strip()[-300:])
        loop = last_json(agent(f"python3 {GUEST}/bus_client.py loop 50 {BUSID} 3302", timeout=900).get("out", ""))
        result("fifty-attaches-accepted", loop.get("accepted") == 50, **loop)
    finally:
        other_srv.stdin.close()
        other_srv.wait(timeout=30)
        if "pid" in desk:
            agent(f"kill {desk['pid']} 2>/dev/null; true")


def chvt(n):
    """Switches the foreground VT, as Ctrl+Alt+Fn does, and waits for it."""
    import fcntl
    vt_activate, vt_waitactive = 0x5606, 0x5607
    with open("/dev/tty0", "wb") as tty:
        fcntl.ioctl(tty, vt_activate, n)
        fcntl.ioctl(tty, vt_waitactive, n)


def check_inactive_vt(run="vt"):
    """The user's session on an inactive VT is refused; the program's attach
    is done once the VT is active again."""
    chvt(2)
    state = wait(lambda: sh(["loginctl", "show-user", "desk", "-P", "State"])[1] != "active" or None, 20)
    start_program(run, "idle")
    outcome, line = attach_outcome(run, 240)
    result("inactive-vt-refused", outcome == "refused", session_state=state, outcome=outcome, log=line)
    chvt(1)
    done = wait(lambda: any(ATTACHED.search(x) for x in program_log(run)), 120)
    result("attach-done-when-active-again", bool(done) and wait(vhci_device, 30) is not None,
           log=[x for x in program_log(run) if "attach" in x or REFUSED.search(x)][-6:])
    stop_program(run)
    wait(lambda: not vhci_ports_in_use(), 30)


def leftovers():
    found = []
    for pattern in ("/etc/systemd/system/pleq-connector*", "/lib/systemd/system/pleq-connector*",
                    "/usr/lib/systemd/system/pleq-connector*", "/run/pleq-connector*", "/run/systemd/*/pleq*",
                    f"/usr/share/dbus-1/system.d/{NAME}.conf", f"/usr/share/dbus-1/system-services/{NAME}.service",
                    "/etc/dbus-1/system.d/*pleq*", "/usr/share/polkit-1/actions/org.corvane.pleq-connector*",
                    "/var/lib/pleq-connector*", "/etc/pleq-connector*", "/run/vhci_hcd/*"):
        found += glob.glob(pattern)
    _, units = sh("systemctl list-units --all --plain --no-legend 'pleq-connector*'")
    _, files = sh("systemctl list-unit-files --no-legend 'pleq-connector*'")
    return found, units, files


def check_remove_purge():
    for step in ("remove", "purge"):
        rc, out = sh(["apt-get", step, "-y", "-o", "Dpkg::Use-Pty=0", "pleq-connector"], timeout=300)
        found, units, files = leftovers()
        result(f"{step}-leaves-nothing", rc == 0 and not found and not units.strip() and not files.strip(),
               rc=rc, files=found, units=units, unit_files=files, out=out[-600:] if rc else "")


def vhci_files():
    """vhci-hcd's attach and detach files: path, mode, group."""
    out = {}
    for f in sorted(glob.glob("/sys/devices/platform/vhci_hcd*/attach") +
                    glob.glob("/sys/devices/platform/vhci_hcd*/detach")):
        st = os.stat(f)
        out[f] = {"mode": oct(st.st_mode & 0o7777), "gid": st.st_gid}
    return out


def socket_unit():
    """The earlier package's socket unit as systemd and the disk see it. The
    list first: asking for a unit by name loads it for a moment."""
    _, units = sh("systemctl list-units --all --plain --no-legend 'pleq-connector-attach*.socket'")
    _, files = sh("systemctl list-unit-files --no-legend 'pleq-connector-attach*.socket'")
    _, load = sh(["systemctl", "show", "-P", "LoadState", "pleq-connector-attach.socket"])
    _, active = sh(["systemctl", "show", "-P", "ActiveState", "pleq-connector-attach.socket"])
    on_disk = [f for d in ("/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system", "/run/systemd")
               for f in glob.glob(f"{d}/**/pleq-connector-attach*.socket", recursive=True)]
    return {"load_state": load, "active_state": active, "units": units, "unit_files": files, "on_disk": on_disk,
            "listening": os.path.exists("/run/pleq-connector-attach.socket")}


def check_upgrade(earlier, deb):
    """The earlier package, whose helper a socket unit started, then this
    one installed over it: no socket unit is left, loaded or on disk, no
    vhci-hcd attach or detach file stays writable by group or others, and
    the bus can start the new helper. The package is purged after."""
    rc, out = sh(["apt-get", "install", "-y", "-o", "Dpkg::Use-Pty=0", earlier], timeout=600)
    sh(["modprobe", "vhci-hcd"])
    sh(["udevadm", "settle", "--timeout=60"], timeout=90)
    _, earlier_rules = sh(["dpkg", "-L", "pleq-connector"])
    earlier_rules = [f for f in earlier_rules.splitlines() if "udev" in f and f.endswith(".rules")]
    before = {"install_rc": rc, "socket": socket_unit(), "vhci": vhci_files(), "udev_rules": earlier_rules}
    if rc:
        before["out"] = out[-1000:]
    # What the oldest packages' udev rule did to the files, where this one's
    # left them as the kernel made them: the upgrade must undo it either way.
    if not any(int(v["mode"], 8) & 0o022 for v in before["vhci"].values()):
        for f in before["vhci"]:
            sh(["chgrp", "plugdev", f])
            sh(["chmod", "g+w", f])
        before["made_group_writable_as_oldest_rule"] = vhci_files()
    socket_was = before["socket"]["active_state"] == "active" and before["socket"]["listening"]
    rc, out = sh(["apt-get", "install", "-y", "-o", "Dpkg::Use-Pty=0", deb], timeout=600)
    _, version = sh(["dpkg-query", "-W", "-f", "${Version} ${Status}", "pleq-connector"])
    after_socket = socket_unit()
    after_vhci = vhci_files()
    writable = {f: v for f, v in after_vhci.items() if int(v["mode"], 8) & 0o022}
    _, names = sh(["busctl", "--json=short", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus", "ListActivatableNames"])
    _, load = sh(["systemctl", "show", "-P", "LoadState", UNIT])
    no_socket = after_socket["load_state"] in ("not-found", "") and not after_socket["units"].strip() \
        and not after_socket["unit_files"].strip() and not after_socket["on_disk"] and not after_socket["listening"]
    result("upgrade-from-socket-package",
           before["install_rc"] == 0 and socket_was and bool(before["vhci"]) and rc == 0 and no_socket
           and not writable and bool(after_vhci) and NAME in names and load == "loaded",
           before=before, upgrade_rc=rc, installed=version, socket_after=after_socket, vhci_after=after_vhci,
           writable_after=writable, activatable=NAME in names, helper_load_state=load,
           out=out[-1500:] if rc else out[-400:])
    sh(["apt-get", "purge", "-y", "pleq-connector"], timeout=300)
    sh(["modprobe", "-r", "vhci-hcd"])


def check_broken(deb):
    """A package without the polkit action: the program's attach must come
    back refused, with the refusal in its log."""
    rc, out = sh(["apt-get", "install", "-y", "-o", "Dpkg::Use-Pty=0", deb], timeout=600)
    start_program("broken", "idle")
    outcome, line = attach_outcome("broken", 240)
    result("broken-package-attach", outcome == "attached", variant="no polkit action", install_rc=rc,
           outcome=outcome, log=line)
    stop_program("broken")
    sh(["apt-get", "purge", "-y", "pleq-connector"], timeout=300)


def artefacts():
    keep = OUT / "artefacts"
    keep.mkdir(exist_ok=True)
    sh(f"journalctl -b --no-pager -o short-monotonic > {keep}/journal.txt", timeout=300)
    sh(f"dmesg > {keep}/dmesg.txt")
    for log in glob.glob(f"{WORK}/*/appdata/Corvane/Corvane Pleq Connector/Pleq.log"):
        run = log.split("/")[3]
        shutil.copy(log, keep / f"program-{run}.log")
    # A crash's report lands beside the log.
    for dump in glob.glob(f"{WORK}/*/appdata/Corvane/Corvane Pleq Connector/*.dmp"):
        run = dump.split("/")[3]
        shutil.copy(dump, keep / f"crash-{run}-{os.path.basename(dump)}")
    for f in glob.glob(f"{WORK}*.out") + glob.glob(f"{WORK}/*/program.out") + glob.glob(f"{WORK}/*/events"):
        shutil.copy(f, keep / f.replace("/", "_").strip("_"))


def main():
    started = time.monotonic()
    try:
        up = wait(lambda: os.path.exists(AGENT), 300, step=0.5)
        _, sessions = sh(["loginctl", "list-sessions", "--no-legend"])
        _, info = sh("loginctl show-session $(loginctl list-sessions --no-legend | awk '$3==\"desk\"{print $1; exit}')"
                     " -p Active -p Seat -p TTY -p Class")
        if not result("desktop-session", up and "Active=yes" in info and "Seat=seat0" in info, sessions=sessions,
                      info=info):
            return
        os.makedirs(WORK, mode=0o1777, exist_ok=True)
        os.chmod(WORK, 0o1777)
        debs = sorted(glob.glob(str(SHARE / "pkg/pleq-connector_*.deb")))
        shutil.copy(debs[0], "/root/")
        deb = "/root/" + os.path.basename(debs[0])
        if check_install(deb):
            check_first_pairing()
            check_bus_callers()
            check_inactive_vt()
            check_remove_purge()
            earlier = glob.glob(str(SHARE / "earlier/pleq-connector_*.deb"))
            shutil.copy(earlier[0], "/root/earlier.deb")
            check_upgrade("/root/earlier.deb", deb)
        broken = glob.glob(str(SHARE / "broken/pleq-connector_*.deb"))
        if broken:
            shutil.copy(broken[0], "/root/broken.deb")
            check_broken("/root/broken.deb")
    except Exception as e:  # noqa: BLE001 - the host must see why the run ended
        import traceback
        result("runner", False, error=repr(e), trace=traceback.format_exc()[-1500:])
    finally:
        print(f"runner took {time.monotonic() - started:.0f} s", flush=True)
        artefacts()
        print("RUNNER-END", flush=True)
        results.write("RUNNER-END\n")
        results.close()
        os.sync()
        subprocess.run(["systemctl", "poweroff", "--no-block"])


main()
