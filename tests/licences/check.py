#!/usr/bin/env python3
"""What the programs link, checked against packaging/licences.tsv.

  check.py linux LIST BINARY...
      every NEEDED entry of each binary is a library on the list; every library
      the binary loads (ldd) is on the list or comes from a Debian package whose
      copyright file's first licence is not GPL; nothing on the list is GPL
  check.py windows LIST EXE BUILD_NINJA DLL_DIR...
      every DLL the .exe imports is Windows' own or a DLL on the list; every
      library its link line names is on the list, static only when the list
      says so; no function a DLL of an LGPL library exports is defined in the
      .exe (which it would be, were the library linked into it)
  check.py documents LIST README COPYRIGHT NOTICES
      README.md's table is the list; the package's copyright file and the
      Windows notices name each library the platform's programs link, with
      its licence and holders, and
      the README and the copyright file carry the offer of the LGPL sources

Exits 1 with one line per fault.
"""

import fnmatch
import os
import re
import shlex
import subprocess
import sys

# Windows' own DLLs and the import libraries of them a link may name.
WINDOWS_DLLS = {
    'advapi32.dll', 'bcrypt.dll', 'comdlg32.dll', 'crypt32.dll', 'gdi32.dll', 'iphlpapi.dll',
    'kernel32.dll', 'msvcrt.dll', 'mswsock.dll', 'ntdll.dll', 'ole32.dll', 'oleaut32.dll',
    'shell32.dll', 'user32.dll', 'userenv.dll', 'version.dll', 'winspool.drv', 'ws2_32.dll',
}
WINDOWS_IMPORT_LIBRARIES = {name.split('.')[0] for name in WINDOWS_DLLS} | {'uuid'}


class Entry:
    def __init__(self, fields):
        (self.library, self.licence, self.linux, self.windows, linux_files, windows_files,
         packages, self.holders) = fields
        self.linux_files = split_list(linux_files)
        self.windows_files = split_list(windows_files)
        self.packages = split_list(packages)

    def lgpl(self):
        return licence_is_lgpl(self.licence)

    def gpl(self):
        return licence_is_gpl(self.licence)


def split_list(text):
    return [] if text == '-' else [part.strip() for part in text.split(',') if part.strip()]


def licence_is_lgpl(licence):
    return re.search(r'\bLGPL', licence) is not None


def licence_is_gpl(licence):
    """GPL without an exception or another licence to choose instead."""
    return (re.match(r'\s*GPL', licence) is not None and 'exception' not in licence.lower()
            and ' or ' not in licence)


def read_list(path):
    entries = []
    header = None
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            fields = line.split('\t')
            if header is None:
                header = fields
                continue
            if len(fields) != len(header):
                sys.exit(f'{path}:{number}: {len(fields)} fields, the header has {len(header)}')
            entries.append(Entry(fields))
    return entries


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


# ---- Linux --------------------------------------------------------------------------


def needed(binary):
    return re.findall(r'\(NEEDED\)\s+Shared library: \[([^\]]+)\]', run('readelf', '-d', binary))


def loaded(binary):
    """(name, resolved path or None) of every library the loader maps for binary."""
    found = []
    for line in run('ldd', binary).splitlines():
        m = re.match(r'\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$', line)
        if m:
            found.append((m.group(1), None if m.group(2) == 'not found' else m.group(2)))
    return found


def debian_packages(paths):
    """{path: the Debian package that installed it} for those of paths dpkg knows,
    under the name given or the file it leads to (/lib is a link to /usr/lib)."""
    candidates = {c: p for p in paths for c in (p, os.path.realpath(p))}
    if not candidates:
        return {}
    result = subprocess.run(['dpkg', '-S', *candidates], capture_output=True, text=True)
    owners = {}
    for line in result.stdout.splitlines():
        package, _, path = line.partition(': ')
        if path in candidates:
            owners.setdefault(candidates[path], package.split(':')[0].strip())
    return owners


def first_licence(copyright_text):
    """The licence of the "Files: *" paragraph of a machine-readable copyright file,
    or None when the file has no such paragraph."""
    for paragraph in re.split(r'\n\s*\n', copyright_text):
        if re.search(r'^Files:[ \t]*\*[ \t]*$', paragraph, re.M):
            m = re.search(r'^License:[ \t]*(\S.*)$', paragraph, re.M)
            if m:
                return m.group(1).strip()
    return None


def copyright_names_only_gpl(text):
    licence = first_licence(text)
    if licence is not None:
        return licence_is_gpl(licence)
    lowered = text.lower()
    others = ('lesser general public', 'library general public', 'exception',
              'permission is hereby granted', 'redistribution and use', 'mozilla public',
              'apache license', 'public domain', 'permission to use, copy')
    return 'general public license' in lowered and not any(o in lowered for o in others)


def entry_for_name(entries, name, platform):
    for entry in entries:
        patterns = entry.linux_files if platform == 'linux' else entry.windows_files
        if any(fnmatch.fnmatch(name.lower(), p.lower()) for p in patterns):
            return entry
    return None


def check_linux(entries, binaries):
    faults = []
    by_package = {p: e for e in entries for p in e.packages}
    for binary in binaries:
        shown = os.path.basename(binary)
        for name in needed(binary):
            entry = entry_for_name(entries, name, 'linux')
            if entry is None:
                faults.append(f'{shown} links {name}, which is not on the list')
            elif entry.linux in ('-', 'headers'):
                faults.append(f'{shown} links {name}, which the list says it does not ({entry.library}: {entry.linux})')
            elif entry.gpl():
                faults.append(f'{shown} links {name}: {entry.library} is {entry.licence}')
        libraries = loaded(binary)
        owners = debian_packages([path for _, path in libraries if path])
        for name, path in libraries:
            if path is None:
                faults.append(f'{shown} needs {name}, which the loader does not find')
                continue
            package = owners.get(path)
            entry = by_package.get(package) if package else entry_for_name(entries, name, 'linux')
            if entry is not None:
                if entry.gpl():
                    faults.append(f'{shown} loads {path}: {entry.library} is {entry.licence}')
                continue
            if package is None:
                faults.append(f'{shown} loads {path}, which is neither from a Debian package nor on the list')
                continue
            copyright_file = f'/usr/share/doc/{package}/copyright'
            try:
                with open(copyright_file, encoding='utf-8', errors='replace') as f:
                    text = f.read()
            except OSError:
                faults.append(f'{shown} loads {path} from {package}, which has no {copyright_file}')
                continue
            if copyright_names_only_gpl(text):
                faults.append(f'{shown} loads {path} from {package}, whose copyright file names only GPL')
    return faults


# ---- Windows --------------------------------------------------------------------------


def dll_imports(exe):
    return re.findall(r'^\s*DLL Name: (\S+)', run('x86_64-w64-mingw32-objdump', '-p', exe), re.M)


def dll_exports(dll):
    """The C names in a DLL's export table: the library's interface. Its C++
    names include instances of the C++ library's templates and inline
    functions, of which the .exe may well have copies of its own."""
    text = run('x86_64-w64-mingw32-objdump', '-p', dll)
    table = text.split('[Ordinal/Name Pointer] Table', 1)
    if len(table) < 2:
        return set()
    names = set()
    for line in table[1].splitlines()[1:]:
        m = re.match(r'\s*\[\s*\d+\]\s+(\S+)$', line)
        if not m:
            break
        if not m.group(1).startswith('_Z'):
            names.add(m.group(1))
    return names


def defined_functions(exe):
    """The functions defined in exe, less the import thunks: a call of a DLL's
    function goes through a stub of the same name beside its __imp_ pointer."""
    names = set()
    for line in run('x86_64-w64-mingw32-nm', '--defined-only', exe).splitlines():
        parts = line.split()
        if len(parts) == 3:
            names.add(parts[2])
    return {n for n in names if not n.startswith('__imp_') and f'__imp_{n}' not in names}


def link_libraries(build_ninja, exe):
    """The LINK_LIBRARIES of the build statement that makes exe."""
    root = os.path.dirname(os.path.abspath(build_ninja))
    relative = os.path.relpath(os.path.abspath(exe), root)
    with open(build_ninja, encoding='utf-8') as f:
        text = f.read()
    m = re.search(rf'^build {re.escape(relative)}(?: |:).*?\n((?:  .*\n)+)', text, re.M)
    if not m:
        sys.exit(f'{build_ninja} has no build statement for {relative}')
    libraries = re.search(r'^  LINK_LIBRARIES = (.*)$', m.group(1), re.M)
    return root, shlex.split(libraries.group(1)) if libraries else []


def check_windows(entries, exe, build_ninja, dll_dirs):
    faults = []
    shown = os.path.basename(exe)
    for name in dll_imports(exe):
        if name.lower() in WINDOWS_DLLS:
            continue
        entry = entry_for_name(entries, name, 'windows')
        if entry is None or entry.windows != 'DLL':
            faults.append(f'{shown} imports {name}, which is neither Windows\' own nor a DLL on the list')
        elif entry.gpl():
            faults.append(f'{shown} imports {name}: {entry.library} is {entry.licence}')

    root, libraries = link_libraries(build_ninja, exe)
    for item in libraries:
        if item.startswith('-l'):
            name = item[2:]
            if name.lower() in WINDOWS_IMPORT_LIBRARIES:
                continue
            archive = f'lib{name}.a'
        elif item.endswith('.a'):
            path = os.path.normpath(os.path.join(root, item))
            if os.path.commonpath([path, root]) == root and os.path.basename(path).startswith('libnorvelle_'):
                continue  # the program's own code
            archive = os.path.basename(path)
        else:
            continue
        if archive.endswith('.dll.a'):
            dll = archive[:-len('.dll.a')] + '.dll'
            entry = entry_for_name(entries, dll, 'windows')
            if entry is None or entry.windows != 'DLL':
                faults.append(f'{shown} links the import library {archive}, whose {dll} is not a DLL on the list')
            continue
        # A static build of a library the list has as a DLL goes by the DLL's name.
        entry = (entry_for_name(entries, archive, 'windows')
                 or entry_for_name(entries, archive[:-len('.a')] + '.dll', 'windows'))
        if entry is None:
            faults.append(f'{shown} links {archive}, which is not on the list')
        elif entry.windows != 'static':
            faults.append(f'{shown} links {archive} statically; the list says {entry.library} is {entry.windows}')
        elif entry.gpl() or entry.lgpl():
            faults.append(f'{shown} links {archive} statically: {entry.library} is {entry.licence}')

    symbols = defined_functions(exe)
    for entry in entries:
        if entry.windows != 'DLL' or not entry.lgpl():
            continue
        for pattern in entry.windows_files:
            for folder in dll_dirs:
                for dll in sorted(fnmatch.filter(os.listdir(folder), pattern)):
                    inside = sorted(dll_exports(os.path.join(folder, dll)) & symbols)
                    if inside:
                        faults.append(f'{shown} has {len(inside)} functions of {dll} in it ({", ".join(inside[:3])}, ...): '
                                      f'{entry.library} ({entry.licence}) is linked into it, not loaded as a DLL')
    return faults


# ---- Documents ------------------------------------------------------------------------

OFFER = re.compile(r'source of each LGPL library[^.]*available from Quorlis Inc\.[^.]*on\s+request[^.]*three\s+years',
                   re.S)


def readme_table(readme):
    with open(readme, encoding='utf-8') as f:
        text = f.read()
    section = text.split('### Linked libraries and their licences', 1)
    if len(section) < 2:
        return None, text
    rows = []
    for line in section[1].splitlines():
        line = line.strip()
        if line.startswith('|'):
            rows.append([cell.strip() for cell in line.strip('|').split('|')])
        elif rows:
            break
    return rows[2:], text  # past the header and its rule


def flat(text):
    return ' '.join(text.split())


def check_documents(entries, readme, copyright_file, notices):
    faults = []
    rows, readme_text = readme_table(readme)
    if rows is None:
        faults.append(f'{readme} has no section "Linked libraries and their licences"')
    else:
        expected = [[e.library, e.licence, e.linux, e.windows] for e in entries]
        for row in rows:
            if row not in expected:
                faults.append(f'{readme}: the row {" | ".join(row)} is not on the list (or differs from it)')
        for row in expected:
            if row not in rows:
                faults.append(f'{readme}: the list\'s {" | ".join(row)} is not in the table')
    if not OFFER.search(readme_text):
        faults.append(f'{readme} does not offer the LGPL libraries\' sources')

    for path, platform in ((copyright_file, 'linux'), (notices, 'windows')):
        with open(path, encoding='utf-8') as f:
            text = flat(f.read())
        for entry in entries:
            if getattr(entry, platform) == '-':
                continue
            notice = f'{entry.library}: {entry.licence}; Copyright {entry.holders}'
            if flat(notice) not in text:
                faults.append(f'{path} lacks the notice "{notice}"')
        if not OFFER.search(text):
            faults.append(f'{path} does not offer the LGPL libraries\' sources')
    return faults


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    mode, entries = argv[1], read_list(argv[2])
    if mode == 'linux' and len(argv) > 3:
        faults = check_linux(entries, argv[3:])
    elif mode == 'windows' and len(argv) > 4:
        missing = [path for path in argv[3:5] if not os.path.exists(path)]
        if missing:
            sys.exit(f'{" and ".join(missing)} missing: scripts/test-windows builds the Windows programs')
        faults = check_windows(entries, argv[3], argv[4], argv[5:])
    elif mode == 'documents' and len(argv) == 6:
        faults = check_documents(entries, *argv[3:])
    else:
        sys.exit(__doc__)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
