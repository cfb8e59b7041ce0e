"""The attach helper as a system D-Bus service, on a private bus with a
system bus's policy (and the package's policy file for the helper's name),
polkit played by python3-dbusmock: callers of several uids, switched to with
setpriv, each with a USB/IP server of its own, against a fake vhci sysfs
folder. Needs root (the helper owns its name as root, callers switch uid)."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))
from child import WAIT, readline_within, reap  # noqa: E402

HELPER = os.environ.get("PLEQ_ATTACH_HELPER")
RESPONDER = os.environ.get("VBUS_USBIP_RESPONDER")
SOURCE = pathlib.Path(os.environ.get("PLEQ_SOURCE_DIR", HERE.parent.parent))
NAME = "org.corvane.PleqConnectorAttach1"
ACTION = "org.corvane.pleq-connector.attach"

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not HELPER or not RESPONDER or not shutil.which("setpriv"),
                                reason="needs root, setpriv, PLEQ_ATTACH_HELPER and VBUS_USBIP_RESPONDER")

# Every uid a test calls as.
TEST_UIDS = [0, 1000, 1001, 1002, 1003, 1666, 4242, 1668600001]
# Two free high-speed ports.
STATUS = ("hub port sta spd dev      sockfd local_busid\n"
          "hs  0000 004 000 00000000 000000 0-0\n"
          "hs  0001 004 000 00000000 000000 0-0\n")
USED0 = STATUS.replace("hs  0000 004 000 00000000 000000 0-0", "hs  0000 006 002 00010001 000005 1-1")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.PolicyKit1"/>
    <allow send_destination="org.freedesktop.PolicyKit1"/>
  </policy>
  <includedir>{policies}</includedir>
</busconfig>
"""


class System:
    """The private system bus, polkit, the fake sysfs folder and the helper."""

    def __init__(self, base):
        self.base = base
        self.children = []
        base.chmod(0o755)
        (base / "policies").mkdir()
        shutil.copy(SOURCE / "packaging" / f"{NAME}.conf", base / "policies")
        socket = base / "system_bus_socket"
        (base / "bus.conf").write_text(BUS_CONFIG.format(socket=socket, policies=base / "policies"))
        self.address = f"unix:path={socket}"
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        # The bus looks every caller's uid up: the test's users exist for it
        # alone, in a passwd and group file of its own mount namespace.
        users = [*TEST_UIDS, 65534]
        (base / "passwd").write_text("".join(f"u{u}:x:{u}:{u}::/:/bin/false\n" for u in users)
                                     .replace("u0:x:0:0", "root:x:0:0"))
        (base / "group").write_text("".join(f"g{u}:x:{u}:\n" for u in users).replace("g0:x:0:", "root:x:0:"))
        daemon = self.spawn(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                             'mount --bind "$0" /etc/passwd && mount --bind "$1" /etc/group && shift && exec "$@"',
                             str(base / "passwd"), str(base / "group"),
                             "dbus-daemon", "--config-file", str(base / "bus.conf"), "--nofork", "--print-address"])
        assert readline_within(daemon.stdout).strip(), "the bus did not start"
        self.polkit = self.spawn(["/usr/bin/python3",
                                  "-m", "dbusmock", "--system", "--template", str(HERE / "polkitd_agent_template.py")])
        self.wait_for_name("org.freedesktop.PolicyKit1")
        self.mock("SetAllowed", f"['{ACTION}']")
        self.sysfs = base / "vhci"
        self.sysfs.mkdir()
        for name, text in (("status", STATUS), ("attach", ""), ("detach", "")):
            (self.sysfs / name).write_text(text)
        self.state = base / "state"
        self.records = base / "vhci_hcd"
        self.helper = self.spawn([HELPER, "--sysfs", str(self.sysfs), "--state", str(self.state),
                                  "--usbip-records", str(self.records), "--idle-exit", "600"], stderr=True)
        self.wait_for_name(NAME)

    def spawn(self, argv, stderr=False):
        # Standard input stays open while the child runs (the responder
        # ends when it closes).
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                stderr=subprocess.PIPE if stderr else subprocess.DEVNULL)
        self.children.append(proc)
        return proc

    def wait_for_name(self, name):
        subprocess.run(["gdbus", "wait", "--system", "--timeout", str(int(WAIT)), name], env=self.env,
                       check=True, timeout=WAIT + 5)

    def mock(self, method, *args):
        """Calls a control method of the polkit mock, arguments in gdbus's
        text form; its answer."""
        out = subprocess.run(["gdbus", "call", "--system", "--dest", "org.freedesktop.PolicyKit1", "--object-path",
                               "/org/freedesktop/PolicyKit1/Authority", "--method",
                               f"org.freedesktop.DBus.Mock.{method}", *args],
                              env=self.env, capture_output=True, text=True, timeout=WAIT)
        assert out.returncode == 0, out.stderr
        return out.stdout

    def rule(self, uid, rule):
        self.mock("SetRule", str(uid), rule)

    def subjects(self):
        """The (kind, bus name, flags) polkit was asked about since last time."""
        return re.findall(r"\('([^']*)', '([^']*)', (?:uint32 )?(\d+)\)", self.mock("TakeSubjects"))

    def server(self, uid):
        """A USB/IP server of uid's with the test device at bus port 1; its
        TCP port."""
        proc = self.spawn(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", RESPONDER,
                           "--pace-ms", "0"])
        line = readline_within(proc.stdout)
        assert line.startswith("port "), line
        return int(line.split()[1])

    def call(self, uid, method, *args, interactive=False):
        """gdbus call as uid: (True, its output) or (False, the error)."""
        argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "gdbus", "call", "--system",
                "--dest", NAME, "--object-path", "/org/corvane/PleqConnectorAttach1", "--method",
                f"{NAME}.{method}", "--timeout", str(int(WAIT)), *[str(a) for a in args]]
        if interactive:
            argv.insert(argv.index("call") + 1, "--interactive")
        out = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=WAIT + 5)
        if out.returncode == 0:
            return True, out.stdout.strip()
        m = re.search(r"GDBus\.Error:(\S+): (.*)", out.stderr)
        assert m, out.stderr
        return False, (m.group(1), m.group(2).strip())

    def attach(self, uid, server_port, busid="1-1", **kw):
        return self.call(uid, "Attach", busid, f"uint16 {server_port}", **kw)

    def close(self):
        for proc in reversed(self.children):
            reap(proc)
        log = ""
        if self.helper.stderr is not None:
            log = self.helper.stderr.read()
        return log


@pytest.fixture
def system():
    base = pathlib.Path(tempfile.mkdtemp(prefix="pleq-attach-bus-"))
    s = System(base)
    try:
        yield s
    finally:
        log = s.close()
        print(log)
        shutil.rmtree(base)


def test_allowed_caller_attaches_its_own_device_and_detaches_it(system):
    """Any uid, a domain user's above a million included: the helper asks
    polkit about the caller's bus name, attaches the caller's device,
    records the port for it and for `usbip port`, and detaches it for that
    uid only."""
    for uid in (0, 1000, 1668600001):
        (system.sysfs / "status").write_text(STATUS)
        (system.sysfs / "attach").write_text("")
        (system.sysfs / "detach").write_text("")
        system.rule(uid, "yes")
        port = system.server(uid)
        system.subjects()
        assert system.attach(uid, port) == (True, "(uint32 0,)"), uid
        line = (system.sysfs / "attach").read_text()
        assert re.fullmatch(r"0 \d+ 65537 2", line), line
        assert (system.state / "port-0").read_text() == f"{uid}\n"
        assert (system.records / "port0").read_text() == f"127.0.0.1 {port} 1-1\n"
        subjects = system.subjects()
        assert len(subjects) == 1 and subjects[0][0] == "system-bus-name" and subjects[0][1].startswith(":"), subjects
        (system.sysfs / "status").write_text(USED0)
        other = 4242 if uid != 4242 else 4243
        system.rule(other, "yes")
        assert system.call(other, "Detach", "uint32 0") == (
            False, (f"{NAME}.Error.Refused", f"port 0 was attached for uid {uid}")), uid
        assert (system.sysfs / "detach").read_text() == ""
        assert system.call(uid, "Detach", "uint32 0") == (True, "()"), uid
        assert (system.sysfs / "detach").read_text() == "0"
        assert not (system.state / "port-0").exists() and not (system.records / "port0").exists()


def test_refusals(system):
    """A caller polkit refuses, one asking for another user's server, and
    auth_admin without and with interaction (an agent answering): nothing
    reaches the kernel's files unless allowed."""
    mine = system.server(1000)
    theirs = system.server(1001)
    system.rule(1000, "yes")
    cases = [
        ("polkit says no", 1002, mine, {}, (False, (f"{NAME}.Error.NotAuthorized", "not authorised by polkit"))),
        ("another user's server", 1000, theirs, {},
         (False, (f"{NAME}.Error.Refused", f"the listener on 127.0.0.1:{theirs} belongs to uid 1001"))),
        ("malformed bus id", 1000, mine, {"busid": "1-01"},
         (False, (f"{NAME}.Error.Refused", 'malformed bus id "1-01" (only 1-N is attached)'))),
        ("auth_admin without interaction", 1003, system.server(1003), {},
         (False, (f"{NAME}.Error.NotAuthorized", "polkit asks for an authentication, which the call did not allow"))),
    ]
    system.rule(1003, "auth_admin")
    for name, uid, port, kw, answer in cases:
        assert system.attach(uid, port, **kw) == answer, name
        assert (system.sysfs / "attach").read_text() == "", name
    # The agent answers once the call allows interaction, and polkit was
    # told so.
    system.subjects()
    assert system.attach(1003, system.server(1003), interactive=True) == (True, "(uint32 0,)")
    assert [int(flags) for _, _, flags in system.subjects()] == [1]


def test_only_root_owns_the_name_and_a_flood_costs_the_others_nothing(system):
    """The bus policy: another user cannot take the helper's name. A user
    who floods the helper with calls gets refusals; another user's attach is
    answered meanwhile."""
    taken = subprocess.run(["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/usr/bin/python3", "-c",
                            f"import dbus; dbus.SystemBus().request_name('{NAME}')"],
                           env=system.env, capture_output=True, text=True, timeout=WAIT)
    assert taken.returncode != 0 and "AccessDenied" in taken.stderr, taken.stderr

    flooder = 1666
    system.rule(flooder, "yes")
    system.rule(1000, "yes")
    # The flooder's server accepts and never answers: each of its calls
    # holds its place until the import's bound.
    hold = system.spawn(["setpriv", f"--reuid={flooder}", f"--regid={flooder}", "--clear-groups", "/usr/bin/python3",
                         "-c", "import socket, sys\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen(512)\n"
                         "print(s.getsockname()[1], flush=True)\nsys.stdin.read()"])
    silent_port = int(readline_within(hold.stdout).strip())
    results = []
    lock = threading.Lock()
    floods = []

    def flood():
        r = system.attach(flooder, silent_port)
        with lock:
            results.append(r)

    for _ in range(40):
        t = threading.Thread(target=flood)
        t.start()
        floods.append(t)
    try:
        port = system.server(1000)
        assert system.attach(1000, port) == (True, "(uint32 0,)")
    finally:
        for t in floods:
            t.join(timeout=WAIT * 2)
    busy = [r for r in results if r[0] is False and r[1][0] == f"{NAME}.Error.Refused" and "in progress" in r[1][1]]
    assert len(busy) >= 30, results


@pytest.mark.skipif(not os.environ.get("PLEQ_CONNECTOR") or not os.environ.get("PLEQ_TEST_PKI_DIR"),
                    reason="needs PLEQ_CONNECTOR and PLEQ_TEST_PKI_DIR")
def test_the_program_attaches_through_the_helper_and_detaches_at_exit(system):
    """The program as an ordinary uid cannot write the attach file; it calls
    the helper on the system bus, which attaches the program's device for it,
    and detaches it at exit."""
    import signal

    import program_support as prog
    from phone_sim import PhoneSim
    from test_app import PKI, provision

    nobody = 65534
    system.rule(nobody, "yes")
    appdata = system.base / "appdata"
    provision(appdata, "tcp")
    run = system.base / "run"
    run.mkdir(mode=0o700)
    subprocess.run(["chown", "-R", f"{nobody}:{nobody}", str(appdata), str(run)], check=True)
    with PhoneSim(transport="tcp", pki_dir=PKI, auto_active_ok=True, keepalive="reply") as sim:
        p = prog.Program(appdata, phone_port=sim.port, runtime=run, uid=nobody,
                         env_extra={"HOME": str(appdata), "PLEQ_VHCI_SYSFS": str(system.sysfs),
                                    "DBUS_SYSTEM_BUS_ADDRESS": system.address})
        try:
            m = p.wait_log(r"vhci: (1-\d+) attached at port 0 by the attach helper", timeout=30)
            line = (system.sysfs / "attach").read_text()
            assert re.fullmatch(rf"0 \d+ {(1 << 16) | int(m.group(1)[2:])} 2", line), line
            assert (system.state / "port-0").read_text() == f"{nobody}\n"
            (system.sysfs / "status").write_text(USED0)
            code, _, err = p.end(signal.SIGTERM)
        finally:
            p.kill()
        assert code == 0, err
    assert (system.sysfs / "detach").read_text() == "0"
    assert any("vhci: " + m.group(1) + " detached from port 0" in line for line in p.log_lines())
    assert not (system.state / "port-0").exists()
