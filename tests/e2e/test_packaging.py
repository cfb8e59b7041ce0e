"""The install rules and the Debian package made from them with debhelper:
the files a DESTDIR install leaves, the desktop entries, the attach helper's
unit, bus files and polkit action, the package's content, control fields and lintian's
verdict."""
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

BUILD = Path(os.environ["PLEQ_BINARY_DIR"])
SOURCE = Path(os.environ["PLEQ_SOURCE_DIR"])

SIZES = ["16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"]
UNIT = "lib/systemd/system/pleq-connector-attach.service"
BUS_POLICY = "usr/share/dbus-1/system.d/org.corvane.PleqConnectorAttach1.conf"
BUS_SERVICE = "usr/share/dbus-1/system-services/org.corvane.PleqConnectorAttach1.service"
POLICY = "usr/share/polkit-1/actions/org.corvane.pleq-connector.attach.policy"
HELPER = "usr/libexec/pleq-connector-attach"
EXPECTED = {
    "usr/bin/pleq-connector",
    HELPER,
    "usr/share/applications/pleq-connector.desktop",
    "etc/xdg/autostart/pleq-connector.desktop",
    POLICY,
    UNIT,
    BUS_POLICY,
    BUS_SERVICE,
} | {f"usr/share/icons/hicolor/{s}/apps/pleq-connector.png" for s in SIZES}
MANUALS = {"usr/share/man/man1/pleq-connector.1", "usr/share/man/man8/pleq-connector-attach.8"}
DOCS = {"usr/share/doc/pleq-connector/changelog.gz", "usr/share/doc/pleq-connector/copyright"}


def files_under(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("destdir")
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/usr"],
                   env=dict(os.environ, DESTDIR=str(root)), check=True, capture_output=True)
    return root


def test_destdir_install_has_exactly_the_expected_files(installed):
    assert files_under(installed) == EXPECTED | MANUALS
    assert os.access(installed / "usr/bin/pleq-connector", os.X_OK)
    assert os.access(installed / HELPER, os.X_OK)


def test_desktop_entries_validate_and_autostart_runs_startup(installed):
    for entry in ["usr/share/applications/pleq-connector.desktop",
                  "etc/xdg/autostart/pleq-connector.desktop"]:
        out = subprocess.run(["desktop-file-validate", str(installed / entry)], capture_output=True, text=True)
        assert out.returncode == 0 and out.stdout == "", out.stdout
    autostart = (installed / "etc/xdg/autostart/pleq-connector.desktop").read_text()
    assert "\nExec=pleq-connector -startup\n" in autostart
    # Never the legacy per-user name, which start-up deletes.
    assert not any("Corvane Pleq Connector.desktop" in f for f in files_under(installed))


def unit_settings(path):
    settings = {}
    for line in path.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings[key] = value
    return settings


def test_helper_is_a_sandboxed_bus_service_and_polkit_allows_active_sessions_only(installed):
    service = unit_settings(installed / UNIT)
    assert service["Type"] == "dbus"
    assert service["BusName"] == "org.corvane.PleqConnectorAttach1"
    assert service["ExecStart"] == "/" + HELPER
    assert service["Documentation"] == "man:pleq-connector-attach(8)"
    assert "WantedBy" not in service  # started by the bus only
    for key, value in [("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"), ("PrivateTmp", "yes"),
                       ("CapabilityBoundingSet", "CAP_SYS_MODULE"), ("PrivateDevices", "yes"),
                       ("ProtectKernelTunables", "yes"), ("ReadWritePaths", "/sys/devices/platform"),
                       ("SystemCallFilter", "@system-service @module"), ("IPAddressDeny", "any"),
                       ("IPAddressAllow", "localhost"), ("UMask", "0077"),
                       ("RestrictAddressFamilies", "AF_UNIX AF_INET AF_NETLINK")]:
        assert service.get(key) == value, key

    activation = unit_settings(installed / BUS_SERVICE)
    assert activation["Name"] == "org.corvane.PleqConnectorAttach1"
    assert activation["SystemdService"] == "pleq-connector-attach.service"
    assert activation["User"] == "root"
    # Root alone owns the name; anyone may call the two methods, nothing else.
    bus = ET.parse(installed / BUS_POLICY).getroot()
    owners = [(p.get("user"), a.get("own")) for p in bus.findall("policy") for a in p.findall("allow") if a.get("own")]
    assert owners == [("root", "org.corvane.PleqConnectorAttach1")]
    calls = {a.get("send_member") for p in bus.findall("policy") if p.get("context") == "default"
             for a in p.findall("allow") if a.get("send_interface") == "org.corvane.PleqConnectorAttach1"}
    assert calls == {"Attach", "Detach"}

    action = ET.parse(installed / POLICY).getroot().find("action")
    assert action.get("id") == "org.corvane.pleq-connector.attach"
    defaults = {d.tag: d.text for d in action.find("defaults")}
    assert defaults == {"allow_any": "no", "allow_inactive": "no", "allow_active": "yes"}


@pytest.mark.skipif(not Path("/usr/bin/systemd-analyze").exists(), reason="needs systemd-analyze")
def test_helper_sandbox_exposure_is_low(installed, tmp_path):
    """systemd's own rating of the helper's sandbox, read from the unit file
    alone (no running systemd needed)."""
    shutil.copy(installed / UNIT, tmp_path)
    out = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", "pleq-connector-attach.service"],
                         cwd=tmp_path, capture_output=True, text=True)
    m = re.search(r"Overall exposure level for pleq-connector-attach\.service: (\d+\.\d)", out.stdout)
    assert m, out.stdout + out.stderr
    print("systemd-analyze security:", m.group(1))
    assert float(m.group(1)) <= 3.0, out.stdout


def library_packages(program):
    """The Debian packages that hold the shared libraries the program links
    directly (its NEEDED entries; what those load in turn is their packages'
    own dependency)."""
    dynamic = subprocess.run(["readelf", "-d", str(program)], capture_output=True, text=True, check=True).stdout
    needed = {line.split("[")[1].split("]")[0] for line in dynamic.splitlines() if "(NEEDED)" in line}
    packages = set()
    for line in subprocess.run(["ldd", str(program)], capture_output=True, text=True, check=True).stdout.splitlines():
        if "=>" not in line or line.split("=>")[0].strip() not in needed:
            continue
        path = line.split("=>")[1].split()[0]
        for candidate in [path, os.path.realpath(path)]:
            found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
            if found.returncode == 0:
                packages.add(found.stdout.split(":")[0])
                break
        else:
            pytest.fail(f"no package holds {path}")
    return packages


@pytest.fixture(scope="module")
def debs():
    """The packages scripts/package.sh built for this tree (ctest's
    e2e_package_build)."""
    return Path(os.environ["PLEQ_DEB_DIR"])


def control_fields(deb):
    info = subprocess.run(["dpkg-deb", "-I", str(deb)], capture_output=True, text=True, check=True).stdout
    return dict(line.strip().split(": ", 1) for line in info.splitlines() if line.startswith(" ") and ": " in line)


def test_package_content_and_control(debs, tmp_path):
    deb = next(debs.glob("pleq-connector_6.0.10.0_*.deb"))
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    files = {line.split()[-1].lstrip("./") for line in listing.splitlines() if not line.startswith("d")}
    assert files == EXPECTED | {m + ".gz" for m in MANUALS} | DOCS
    assert not any("udev" in f or "modules-load" in f for f in files)
    fields = control_fields(deb)
    assert fields["Package"] == "pleq-connector"
    assert fields["Version"] == "6.0.10.0"
    # Taken from the program's shared libraries: the package of every
    # library it loads is a dependency; the helper's tools are too.
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    assert {"libc6", "polkitd", "kmod"} <= depends
    root = tmp_path / "unpacked"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    assert library_packages(root / "usr/bin/pleq-connector") <= depends, fields["Depends"]
    assert "usbip" in fields["Recommends"].split(", ")
    # Stripped, with the debugging symbols in their own package.
    for binary in ["usr/bin/pleq-connector", HELPER]:
        kind = subprocess.run(["file", "-b", str(root / binary)], capture_output=True, text=True).stdout
        assert ", stripped" in kind, kind
    dbgsym = next(debs.glob("pleq-connector-dbgsym_6.0.10.0_*.deb"))
    assert control_fields(dbgsym)["Depends"].startswith("pleq-connector (= 6.0.10.0)")
    # The start at login is a conffile: an administrator's edit survives.
    conffiles = subprocess.run(["dpkg-deb", "-I", str(deb), "conffiles"], capture_output=True, text=True).stdout
    assert conffiles.split() == ["/etc/xdg/autostart/pleq-connector.desktop"], conffiles


def test_lintian_is_clean(debs):
    deb = next(debs.glob("pleq-connector_6.0.10.0_*.deb"))
    out = subprocess.run(["lintian", "--fail-on", "error,warning", str(deb)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
