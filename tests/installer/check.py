#!/usr/bin/env python3
"""The Windows installer, made and run: tests/installer/check.py [--no-wine] [BUILD_DIR]

Builds this folder's project (a stand-in program and library, cross-built with
mingw-w64) into BUILD_DIR (build/installer by default), packs it with
`cpack -G NSIS` through cmake/installer-windows.cmake and
packaging/windows/NSIS.template.in, reads the program's version record and
icon and checks that the library's DLL and its notice went into the package
from the prefix, then runs the installer and uninstaller silently under Wine, in a
prefix and home folder made for the run: a first installation, an update in
place, an update and an uninstallation refused while the program runs, a move
to a folder whose name has a space and Japanese, and the uninstallation.
Windows' netsh is replaced by netsh.cpp, which keeps the firewall rule as a
file, so the rule the installer asks for can be read back. --no-wine stops
after the records (about a third of the time)."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
VERSION = (4, 5, 6, 0)  # project() of tests/installer/CMakeLists.txt
PORTS = "1024-65535"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvelle"

failures = []


def check(ok, what, found=None):
    """Records one expectation; `found` is shown when it fails."""
    print(("ok    " if ok else "FAIL  ") + what + ("" if ok or found is None else f"\n      found: {found!r}"))
    if not ok:
        failures.append(what)


def run(*args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


def build(build_dir):
    toolchain = ROOT / "cmake" / "mingw-w64.cmake"
    run("cmake", "-S", str(ROOT / "tests" / "installer"), "-B", str(build_dir), "-G", "Ninja",
        f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    run("cmake", "--build", str(build_dir), "-j", "2")
    for old in build_dir.glob("norvelle-*-win64.exe"):
        old.unlink()
    run("cpack", "-G", "NSIS", cwd=build_dir)
    (setup,) = build_dir.glob("norvelle-*-win64.exe")
    (payload,) = (build_dir / "_CPack_Packages" / "win64" / "NSIS").glob("norvelle-*-win64")
    return setup, payload


def fixed_version(exe):
    """The file version in the version record's fixed-size block (VS_FIXEDFILEINFO)."""
    data = exe.read_bytes()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def check_records(build_dir, setup):
    program = build_dir / "norvelle.exe"
    data = program.read_bytes()
    check(fixed_version(program) == VERSION, f"the program's version record says {VERSION}")
    text = "FileVersion\0\0{}\0".format(".".join(map(str, VERSION[:3]))).encode("utf-16-le")
    check(text in data, "the program's version text is the project's")
    # The icon's images are the PNG files themselves (make_ico.py packs them as they are).
    for png in ("128x128.png", "128x128@2x.png"):
        image = (ROOT / "icons" / png).read_bytes()
        check(image in data, f"the program's icon holds icons/{png}")
        check(image in setup.read_bytes(), f"the installer's icon holds icons/{png}")
    check(fixed_version(setup) == VERSION, "the installer's version record says the same")


def check_payload(build_dir, payload):
    """The library's DLL and its notice from the prefix, and the notices of all the
    libraries, beside the program in the package."""
    for name in ("prefix_library.dll", "prefix_library-LICENSE.txt"):
        shipped = payload / "bin" / name
        check(shipped.is_file(), f"the package has bin/{name} from the prefix")
        if shipped.is_file():
            check(shipped.read_bytes() == (build_dir / "prefix" / "bin" / name).read_bytes(),
                  f"bin/{name} is the prefix's")
    notices = payload / "bin" / "NOTICES.txt"
    check(notices.is_file() and notices.read_bytes() == (ROOT / "packaging" / "windows" / "NOTICES.txt").read_bytes(),
          "the package has the libraries' notices beside the program")


class Wine:
    def __init__(self, run_dir):
        self.loader = shutil.which("wine64") or "/usr/lib/wine/wine64"
        self.env = dict(os.environ, HOME=str(run_dir / "home"), WINEPREFIX=str(run_dir / "prefix"),
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;netsh.exe=n",
                        NETSH_LOG=r"C:\netsh.log", WINELOADER=self.loader)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        (run_dir / "home").mkdir()
        (run_dir / "prefix").mkdir()
        self.c = run_dir / "prefix" / "drive_c"

    def start(self, *args):
        return subprocess.Popen([self.loader, *args], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def __call__(self, *args):
        """Runs a Windows program to its end; its exit code."""
        return subprocess.run([self.loader, *args], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=120).returncode

    def path(self, windows_path):
        assert windows_path[:3].upper() == "C:\\"
        return self.c.joinpath(*windows_path[3:].split("\\"))

    def registry(self, key):
        """The values of a registry key, or None when it does not exist."""
        out = self.c / "key.reg"
        out.unlink(missing_ok=True)
        if self("reg", "export", key, r"C:\key.reg", "/y") != 0:
            return None
        values = {}
        for line in out.read_bytes().decode("utf-16").splitlines():
            m = re.match(r'^"([^"]+)"=(?:"(.*)"|dword:([0-9a-f]{8}))$', line)
            if m:
                values[m[1]] = m[2].replace("\\\\", "\\").replace('\\"', '"') if m[2] is not None else int(m[3], 16)
        return values


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def main():
    args = sys.argv[1:]
    without_wine = "--no-wine" in args
    args = [a for a in args if a != "--no-wine"]
    build_dir = Path(args[0]).resolve() if args else ROOT / "build" / "installer"
    setup, payload = build(build_dir)
    check_records(build_dir, setup)
    check_payload(build_dir, payload)
    if without_wine:
        return 1 if failures else 0
    expected_files = sorted(files_below(payload) + ["Uninstall.exe"])
    if not (shutil.which("wine64") or Path("/usr/lib/wine/wine64").exists()):
        print("check.py: Wine (wine64) is missing; scripts/setup installs it", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory(prefix="norvelle-installer.") as tmp:
        wine = Wine(Path(tmp))
        # One server for the whole run: each program would otherwise start its own.
        subprocess.run(["wineserver", "-p"], env=wine.env, check=True)
        try:
            scenarios(wine, build_dir, setup, expected_files)
        finally:
            subprocess.run(["wineserver", "-k"], env=wine.env, stderr=subprocess.DEVNULL)
    if failures:
        print(f"{len(failures)} failed")
    return 1 if failures else 0


def scenarios(wine, build_dir, setup, expected_files):
    wine("wineboot.exe", "--init")
    wine("winecfg.exe", "-v", "win10")  # the installer needs Windows 10
    shutil.copy(build_dir / "netsh.exe", wine.c / "windows" / "system32" / "netsh.exe")
    shutil.copy(setup, wine.c / "setup.exe")
    (user,) = [p for p in (wine.c / "users").iterdir() if p.name != "Public"]
    home = "C:\\users\\" + user.name
    first = home + r"\AppData\Local\Programs\Norvelle"
    moved = r"C:\Nor velle 写真\app"
    shortcut = user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Norvelle.lnk"
    log = wine.c / "netsh.log"
    rule_file = wine.c / "netsh.log.rule"

    def netsh_calls():
        """The netsh commands since the last call, as 'add <program>', 'delete <program>', 'show'."""
        lines = log.read_text("utf-8").splitlines() if log.exists() else []
        new, netsh_calls.seen = lines[getattr(netsh_calls, "seen", 0):], len(lines)
        calls = []
        for line in new:
            verb = re.search(r" (add|delete|show) rule ", line)[1]
            program = re.search(r'program="([^"]*)"', line)
            calls.append(verb + (" " + program[1] if program else ""))
        return calls

    def rule():
        """The firewall rule as netsh.cpp keeps it: its settings, or None."""
        if not rule_file.exists():
            return None
        return dict(re.findall(r'(\w+)=("[^"]*"|\S+)', rule_file.read_text("utf-8")))

    def expect_installed(folder, what):
        program = folder + r"\bin\norvelle.exe"
        check(files_below(wine.path(folder)) == expected_files, f"{what}: the folder holds the package's files")
        key = wine.registry(UNINSTALL_KEY) or {}
        expected_key = {"DisplayName": "Norvelle", "DisplayVersion": "4.5.6", "Publisher": "Quorlis Inc.",
                        "InstallLocation": folder, "UninstallString": f'"{folder}\\Uninstall.exe"',
                        "QuietUninstallString": f'"{folder}\\Uninstall.exe" /S',
                        "DisplayIcon": program + ",0", "FirewallProgram": program}
        found = {name: key.get(name) for name in expected_key}
        check(found == expected_key, f"{what}: the uninstall entry names the folder and the version", found)
        check(shortcut.exists(), f"{what}: the Start menu has Norvelle")
        expected_rule = {"name": '"Norvelle"', "dir": "in", "action": "allow", "program": f'"{program}"',
                         "protocol": "TCP", "localport": PORTS, "profile": "any", "enable": "yes"}
        check(rule() == expected_rule, f"{what}: the firewall rule lets the program in on TCP {PORTS}", rule())

    def expect_calls(expected, what):
        calls = netsh_calls()
        check(calls == expected, what, calls)

    first_program = first + r"\bin\norvelle.exe"
    moved_program = moved + r"\bin\norvelle.exe"

    # A first installation asks for the firewall rule once.
    check(wine("C:\\setup.exe", "/S") == 0, "first installation: ends with 0")
    expect_installed(first, "first installation")
    expect_calls(["delete " + first_program, "add " + first_program, "show"],
                 "first installation: replaces any rule for the program, then reads it back")

    # The same again: the rule names the same program and stays; no elevation prompt.
    check(wine("C:\\setup.exe", "/S") == 0, "update in place: ends with 0")
    expect_installed(first, "update in place")
    expect_calls(["show"], "update in place: only reads the rule")

    # While the program runs its files cannot be replaced: both refuse and change nothing.
    marker = wine.c / "running"
    program = wine.start(str(wine.path(first_program)), "--wait", r"C:\running")
    try:
        for _ in range(100):
            if marker.exists():
                break
            time.sleep(0.1)
        check(marker.exists(), "running program: started")
        check(wine("C:\\setup.exe", "/S") != 0, "running program: the installer gives up")
        check(wine(first + r"\Uninstall.exe", "/S", "_?=" + first) != 0, "running program: the uninstaller gives up")
        expect_installed(first, "running program")
        expect_calls([], "running program: the rule is left alone")
    finally:
        program.kill()
        program.wait()

    # Another folder: the old installation goes with its rule, the new one gets its own.
    check(wine("cmd.exe", "/c", f"C:\\setup.exe /S /D={moved}") == 0, "move: ends with 0")
    check(not wine.path(first).exists(), "move: the first folder is gone")
    expect_installed(moved, "move")
    expect_calls(["delete " + first_program, "delete " + moved_program, "add " + moved_program, "show"],
                 "move: the old rule goes, the new folder's program gets one")

    # The uninstaller as Windows' settings start it: it copies itself away
    # and ends at once; the copy removes the uninstall entry last.
    check(wine(moved + r"\Uninstall.exe", "/S") == 0, "uninstallation: ends with 0")
    for _ in range(100):
        if wine.registry(UNINSTALL_KEY) is None:
            break
        time.sleep(0.2)
    check(wine.registry(UNINSTALL_KEY) is None, "uninstallation: the uninstall entry is gone")
    check(not wine.path(moved).exists(), "uninstallation: the folder is gone",
          wine.path(moved).exists() and files_below(wine.path(moved)))
    check(not shortcut.exists(), "uninstallation: the Start menu entry is gone")
    check(rule() is None, "uninstallation: the firewall rule is gone", rule())
    expect_calls(["delete " + moved_program], "uninstallation: removes the rule it made, by its program")

if __name__ == "__main__":
    sys.exit(main())
