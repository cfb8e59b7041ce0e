"""The package on a whole Debian 12 system in a virtual machine: a bookworm
root file system made from Debian's packages (tests/system/make_rootfs.sh),
booted under qemu with systemd, logind, polkit, udev, Debian's kernel, a
sound server and a built-in sound card, a desktop user logged in on tty1.
The guest's runner (tests/system/guest/runner.py) installs the package built
by scripts/package.sh with apt, has the user's session run the program with
the phone simulator, and prints one RESULT line per check; each check is a
test here. The guest has no network device: everything it needs comes in
the root file system or the 9p share.

PLEQ_SYSTEM_TEST_PULSEAUDIO=1 adds the run with PulseAudio in place of
PipeWire (scripts/test-under-load.sh sets it). PLEQ_SYSTEM_TEST_DEB names a
package already built by scripts/package.sh from this tree, to try the guest
side again without building it anew."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

SOURCE = pathlib.Path(os.environ.get("PLEQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
WORK = pathlib.Path(os.environ.get("PLEQ_SYSTEM_DIR", SOURCE / "build" / "system"))
RESPONDER = os.environ.get("USB_DEVICE_RESPONDER")
QEMU = shutil.which("qemu-system-x86_64")
# A hang bound for one boot, not a speed figure.
BOOT_LIMIT = 2400

VARIANTS = ["pipewire"] + (["pulseaudio"] if os.environ.get("PLEQ_SYSTEM_TEST_PULSEAUDIO") == "1" else [])

# The checks of one run, in the order the runner makes them.
CHECKS = [
    "desktop-session", "install", "helper-on-demand", "vhci-not-loaded-after-install", "security-score",
    "attach", "one-helper-instance", "polkit-yes", "card-named-after-device", "hidraw-interface-3",
    "usbip-port-names-device", "defaults-within-5s", "tones-cross-both-ways", "default-logged",
    "exit-detached-card-gone", "exit-clean", "second-user-refused", "attach-answered-under-flood",
    "fifty-attaches-accepted",
    "inactive-vt-refused", "attach-done-when-active-again", "remove-leaves-nothing", "purge-leaves-nothing",
    "upgrade-from-socket-package",
]
# The earlier package, whose helper a socket unit started: built once from
# this commit with its own scripts/package.sh and kept under the build tree.
EARLIER = "74c3ea0ac7cc1420af719fd63337905d1434803a"


def run(argv, **kw):
    print("+", " ".join(map(str, argv)), flush=True)
    return subprocess.run(argv, check=True, **kw)


@pytest.fixture(scope="session")
def packages():
    """The package from this tree, and the same package without its polkit
    action (the run that must fail)."""
    if os.environ.get("PLEQ_SYSTEM_TEST_DEB"):
        deb = pathlib.Path(os.environ["PLEQ_SYSTEM_TEST_DEB"])
    else:
        out = WORK / "package"
        run(["bash", str(SOURCE / "scripts" / "package.sh"), str(out)], timeout=3600)
        deb = sorted(p for p in out.glob("pleq-connector_*.deb"))[0]
    broken = WORK / "broken"
    shutil.rmtree(broken, ignore_errors=True)
    broken.mkdir(parents=True)
    tree = broken / "tree"
    run(["dpkg-deb", "-R", str(deb), str(tree)])
    policies = list(tree.glob("usr/share/polkit-1/actions/*.policy"))
    assert policies, "the package carries no polkit action"
    for p in policies:
        p.unlink()
    sums = tree / "DEBIAN" / "md5sums"
    sums.write_text("".join(line + "\n" for line in sums.read_text().splitlines() if "polkit-1/actions" not in line))
    run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(broken / deb.name)], stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)
    return deb, broken / deb.name, earlier_package()


def earlier_package():
    """The earlier package built from its own commit's sources, once per
    commit. It carries the same version as this tree's; it is stamped a
    version below it so that apt takes the install over it as an upgrade."""
    cache = WORK / f"earlier-{EARLIER[:12]}"
    done = sorted(cache.glob("pleq-connector_*~socket_*.deb"))
    if done:
        return done[0]
    work = WORK / f"earlier-{EARLIER[:12]}.tmp"
    shutil.rmtree(work, ignore_errors=True)
    src = work / "src"
    src.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(SOURCE), "archive", EARLIER], check=True, stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
    # Its package.sh copies the files git knows of.
    run(["git", "-C", str(src), "init", "-q"])
    run(["git", "-C", str(src), "add", "-A"])
    run(["bash", str(src / "scripts" / "package.sh"), str(work / "package")], timeout=3600)
    deb = sorted((work / "package").glob("pleq-connector_*.deb"))[0]
    tree = work / "tree"
    run(["dpkg-deb", "-R", str(deb), str(tree)])
    control = tree / "DEBIAN" / "control"
    version = re.search(r"^Version: (\S+)$", control.read_text(), re.M).group(1)
    control.write_text(re.sub(r"^Version: \S+$", f"Version: {version}~socket", control.read_text(), flags=re.M))
    arch = re.search(r"^Architecture: (\S+)$", control.read_text(), re.M).group(1)
    out = work / f"pleq-connector_{version}~socket_{arch}.deb"
    run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(out)], stdout=subprocess.DEVNULL)
    shutil.rmtree(cache, ignore_errors=True)
    cache.mkdir(parents=True)
    shutil.move(out, cache / out.name)
    shutil.rmtree(work)
    return cache / out.name


def boot(variant, deb, broken, earlier):
    """Makes (or reuses) the variant's root file system, boots it with the
    share and waits for the runner's end; the results and the console."""
    if not QEMU:
        pytest.fail("qemu-system-x86_64 is missing (scripts/install-deps.sh installs qemu-system-x86)")
    if not RESPONDER:
        pytest.fail("USB_DEVICE_RESPONDER is not set")
    image = pathlib.Path(subprocess.run(["bash", str(SOURCE / "tests/system/make_rootfs.sh"), str(WORK / "rootfs"),
                                         variant, str(deb)], check=True, stdout=subprocess.PIPE, text=True,
                                        timeout=3600).stdout.strip().splitlines()[-1])
    share = WORK / f"share-{variant}"
    shutil.rmtree(share, ignore_errors=True)
    shutil.copytree(SOURCE / "tests/system/guest", share / "guest")
    (share / "tools").mkdir()
    for name in ("phone_sim.py", "child.py", "tls_peer.py"):
        shutil.copy(SOURCE / "tests/tools" / name, share / "tools")
    for folder, src in (("pkg", deb), ("broken", broken), ("earlier", earlier), ("bin", RESPONDER)):
        (share / folder).mkdir()
        shutil.copy(src, share / folder)
    (share / "out").mkdir()
    for p in share.rglob("*"):
        p.chmod(p.stat().st_mode | 0o755 if p.is_dir() else p.stat().st_mode | 0o444)
    share.chmod(0o755)

    # Software emulation here (no /dev/kvm) with a thread per vCPU; a VGA
    # device without a display gives tty1 a real VT; the built-in sound card
    # makes "default" mean something.
    cpus = max(2, min(4, len(os.sched_getaffinity(0))))
    accel = ["-accel", "kvm", "-cpu", "host"] if os.access("/dev/kvm", os.R_OK | os.W_OK) else \
        ["-accel", "tcg,thread=multi", "-cpu", "max"]
    console = share / "console.log"
    argv = [QEMU, *accel, "-smp", str(cpus), "-m", "2048", "-no-reboot", "-monitor", "none",
            "-display", "none", "-vga", "std", "-nic", "none", "-serial", f"file:{console}",
            "-kernel", str(image / "vmlinuz"), "-initrd", str(image / "initrd.img"),
            # no_timer_check: a starved emulated CPU fails the IO-APIC timer's
            # boot check, and the kernel would panic.
            "-append", "root=/dev/vda rw console=tty0 console=ttyS0 quiet loglevel=2 no_timer_check panic=-1 "
                       "systemd.show_status=0",
            "-drive", f"file={image / 'rootfs.img'},if=virtio,format=raw,snapshot=on",
            "-virtfs", f"local,path={share},mount_tag=share,security_model=none,id=share",
            "-audiodev", "none,id=snd", "-device", "intel-hda", "-device", "hda-duplex,audiodev=snd"]
    print("+", " ".join(argv), flush=True)
    start = time.monotonic()
    with open(share / "qemu.log", "w") as log:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            proc.wait(timeout=BOOT_LIMIT)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
    print(f"guest ran {time.monotonic() - start:.0f} s on {cpus} vCPUs", flush=True)
    text = (share / "out" / "results").read_text(errors="replace") if (share / "out" / "results").exists() else ""
    return share, text


def parse(text):
    out = {}
    for line in text.splitlines():
        m = re.match(r"RESULT (\S+) (pass|fail) (.*)", line)
        if m:
            out[m.group(1)] = (m.group(2) == "pass", json.loads(m.group(3)))
    return out


@pytest.fixture(scope="session", params=VARIANTS)
def system(request, packages):
    share, text = boot(request.param, *packages)
    print(text)
    results = parse(text)
    failed = "RUNNER-END" not in text or not all(ok for name, (ok, _) in results.items()
                                                 if name != "broken-package-attach")
    if failed:
        print(f"artefacts (journal, dmesg, the program's logs, console): {share / 'out' / 'artefacts'}, "
              f"{share / 'console.log'}")
        print((share / "console.log").read_text(errors="replace")[-6000:] if (share / "console.log").exists() else "")
    return request.param, results, text


@pytest.mark.parametrize("check", CHECKS)
def test_check(system, check):
    variant, results, text = system
    assert "RUNNER-END" in text, "the guest's runner did not finish within its limit"
    assert check in results, f"{variant}: no result for {check} (an earlier step stopped the run)"
    ok, details = results[check]
    print(f"{variant} {check}: {json.dumps(details)}")
    assert ok, f"{variant} {check}: {details}"


def test_a_package_without_the_polkit_action_fails_with_the_refusal(system):
    """The test can fail: with the action gone, the attach check of the same
    runner fails and the program's refusal is in its output."""
    variant, results, text = system
    assert "broken-package-attach" in results, "the broken variant did not run"
    ok, details = results["broken-package-attach"]
    print(f"{variant} broken-package-attach: {json.dumps(details)}")
    assert not ok, details
    assert details["outcome"] == "refused" and re.search(r"refus|not authori[sz]ed", details["log"], re.I), details
