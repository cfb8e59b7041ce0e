"""The install rules and the Debian package made from them: the files a
DESTDIR install leaves, the desktop entries, the package's content and
control fields."""
import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ["PLEQ_BINARY_DIR"])
SOURCE = Path(os.environ["PLEQ_SOURCE_DIR"])

SIZES = ["16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"]
EXPECTED = {
    "usr/bin/pleq-connector",
    "usr/share/applications/pleq-connector.desktop",
    "etc/xdg/autostart/pleq-connector.desktop",
    "usr/lib/udev/rules.d/60-pleq-connector-vhci.rules",
    "usr/lib/modules-load.d/pleq-connector.conf",
} | {f"usr/share/icons/hicolor/{s}/apps/pleq-connector.png" for s in SIZES}


def files_under(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("destdir")
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/usr"],
                   env=dict(os.environ, DESTDIR=str(root)), check=True, capture_output=True)
    return root


def test_destdir_install_has_exactly_the_expected_files(installed):
    assert files_under(installed) == EXPECTED
    assert os.access(installed / "usr/bin/pleq-connector", os.X_OK)


def test_desktop_entries_validate_and_autostart_runs_startup(installed):
    for entry in ["usr/share/applications/pleq-connector.desktop",
                  "etc/xdg/autostart/pleq-connector.desktop"]:
        out = subprocess.run(["desktop-file-validate", str(installed / entry)], capture_output=True, text=True)
        assert out.returncode == 0 and out.stdout == "", out.stdout
    autostart = (installed / "etc/xdg/autostart/pleq-connector.desktop").read_text()
    assert "\nExec=pleq-connector -startup\n" in autostart
    # Never the legacy per-user name, which start-up deletes.
    assert not any("Corvane Pleq Connector.desktop" in f for f in files_under(installed))


def test_udev_rule_and_module_list(installed):
    rule = (installed / "usr/lib/udev/rules.d/60-pleq-connector-vhci.rules").read_text()
    assert 'KERNEL=="vhci_hcd.0"' in rule and "chgrp plugdev /sys%p/attach /sys%p/detach" in rule
    assert "chmod g+w /sys%p/attach /sys%p/detach" in rule
    modules = (installed / "usr/lib/modules-load.d/pleq-connector.conf").read_text()
    assert [l for l in modules.splitlines() if l and not l.startswith("#")] == ["vhci-hcd"]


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
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "--config", str(BUILD / "CPackConfig.cmake")],
                   check=True, capture_output=True)
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1
    return debs[0]


def test_package_content_and_control(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    files = {line.split()[-1].lstrip("./") for line in listing.splitlines() if not line.startswith("d")}
    assert files == EXPECTED
    info = subprocess.run(["dpkg-deb", "-I", str(deb)], capture_output=True, text=True, check=True).stdout
    fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if line.startswith(" ") and ": " in line)
    assert fields["Package"] == "pleq-connector"
    assert fields["Version"] == "6.0.10.0"
    # Taken from the program's shared libraries: the package of every
    # library it loads is a dependency.
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    assert "libc6" in depends
    assert library_packages(BUILD / "app" / "pleq-connector") <= depends, fields["Depends"]
    assert deb.name == f"pleq-connector_6.0.10.0_{fields['Architecture']}.deb"
