#!/usr/bin/env python3
"""check.py on small programs built here, each linking what the list allows or
refuses: a check that passes everything would pass the real programs too."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check  # noqa: E402

HEADER = 'library\tlicence\tlinux\twindows\tlinux_files\twindows_files\tpackages\tholders\n'
# What any program here links: the C library and, on Windows, the mingw runtime.
BASE = [
    'C library\tLGPL-2.1+\tshared\t-\tlibc.so.6\t-\tlibc6\tthe C library\'s authors',
    'mingw runtime\tZPL-2.1\t-\tstatic\t-\tlibmingw32.a\t-\tthe mingw-w64 project',
    'libheif\tLGPL-3+\tshared (private)\tDLL\t-\tlibheif.dll\t-\tthe libheif authors',
]
LIB_DIR = '/lib/x86_64-linux-gnu'
MINGW = 'x86_64-w64-mingw32-gcc-posix'


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='licences-')
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), 'w', encoding='utf-8') as f:
            f.write(text)
        return self.path(name)

    def entries(self, *extra):
        return check.read_list(self.write('list.tsv', HEADER + '\n'.join(BASE + list(extra)) + '\n'))

    def build(self, compiler, output, source, *flags):
        subprocess.run([compiler, '-o', self.path(output), self.write(output + '.c', source), *flags],
                       check=True, capture_output=True)
        return self.path(output)

    def assertFaults(self, faults, expected):
        if expected is None:
            self.assertEqual(faults, [])
        else:
            self.assertTrue(any(expected in fault for fault in faults), faults)


class Linux(Fixture):
    def program(self, *libraries):
        return self.build('cc', 'program', 'int main(void) { return 0; }\n', '-Wl,--no-as-needed',
                          *(os.path.join(LIB_DIR, lib) for lib in libraries))

    def test_links(self):
        zlib = 'zlib\tZlib\tshared\t-\tlibz.so.1\t-\tzlib1g\tJean-loup Gailly, Mark Adler'
        gpl_zlib = 'zlib\tGPL-2+\tshared\t-\tlibz.so.1\t-\tzlib1g\tJean-loup Gailly, Mark Adler'
        headers_zlib = 'zlib\tZlib\theaders\t-\tlibz.so.1\t-\tzlib1g\tJean-loup Gailly, Mark Adler'
        cases = [
            ('only the C library', [], [], None),
            ('a library on the list', ['libz.so.1'], [zlib], None),
            ('a library not on the list', ['libz.so.1'], [], 'links libz.so.1, which is not on the list'),
            ('a library the list says is not linked', ['libz.so.1'], [headers_zlib], 'which the list says it does not'),
            ('a library the list says is GPL', ['libz.so.1'], [gpl_zlib], 'zlib is GPL-2+'),
            # Debian's readline: its copyright file's first licence is GPL-3+.
            ('a GPL library off the list', ['libreadline.so.8'], [], 'whose copyright file names only GPL'),
        ]
        for name, libraries, extra, expected in cases:
            with self.subTest(name):
                if any(not os.path.exists(os.path.join(LIB_DIR, lib)) for lib in libraries):
                    self.skipTest(f'{libraries} not installed')
                self.assertFaults(check.check_linux(self.entries(*extra), [self.program(*libraries)]), expected)

    def test_a_library_the_loader_cannot_find(self):
        self.build('cc', 'libgone.so', 'int gone(void) { return 1; }\n', '-shared', '-fPIC', '-Wl,-soname,libgone.so')
        program = self.build('cc', 'program', 'int gone(void);\nint main(void) { return gone(); }\n',
                             f'-L{self.dir}', '-lgone')
        os.remove(self.path('libgone.so'))
        gone = 'gone\tMIT\tshared\t-\tlibgone.so\t-\t-\tnobody'
        self.assertFaults(check.check_linux(self.entries(gone), [program]), 'which the loader does not find')

    def test_copyright_files(self):
        cases = [
            ('GPL first', 'Format: https://x\n\nFiles: *\nCopyright: a\nLicense: GPL-2+\n\nFiles: lib/*\nLicense: LGPL-2.1+\n', True),
            ('LGPL first', 'Format: https://x\n\nFiles: *\nCopyright: a\nLicense: LGPL-2.1+\n', False),
            ('GPL with an exception', 'Format: https://x\n\nFiles: *\nLicense: GPL-3+ with GCC-exception\n', False),
            ('GPL or another', 'Format: https://x\n\nFiles: *\nLicense: LGPL-3 or GPL-2\n', False),
            ('free text, GPL', 'This is free software under the GNU General Public License, version 2.\n', True),
            ('free text, LGPL', 'Under the GNU Lesser General Public License, version 2.1.\n', False),
            ('free text, runtime exception', 'GNU General Public License, with the GCC Runtime Library Exception\n', False),
        ]
        for name, text, gpl in cases:
            with self.subTest(name):
                self.assertEqual(check.copyright_names_only_gpl(text), gpl)


@unittest.skipUnless(shutil.which(MINGW), 'the mingw-w64 compiler is missing')
class Windows(Fixture):
    def heif_dll(self):
        return self.build(MINGW, 'libheif.dll', 'int heif_context_alloc(void) { return 1; }\n', '-shared')

    def ninja(self, exe, libraries):
        return self.write('build.ninja', f'build {os.path.basename(exe)}: CXX_EXECUTABLE_LINKER main.o\n'
                          f'  LINK_LIBRARIES = {libraries}\n  LINK_PATH =\n')

    def test_programs(self):
        calls_it = 'int heif_context_alloc(void);\nint main(void) { return heif_context_alloc(); }\n'
        has_it = 'int heif_context_alloc(void) { return 2; }\nint main(void) { return heif_context_alloc(); }\n'
        cases = [
            ('the DLL loaded', calls_it, ['libheif.dll'], '-lkernel32 -ladvapi32', None),
            ('the library linked in', has_it, [], '-lkernel32', 'has 1 functions of libheif.dll in it'),
            ('a DLL not on the list', calls_it, ['libother.dll'], '-lkernel32', 'imports libother.dll, which is neither'),
            ('an archive not on the list', calls_it, ['libheif.dll'], 'lib/libx265.a', 'links libx265.a, which is not on the list'),
            ('an LGPL archive', calls_it, ['libheif.dll'], '/p/lib/libheif.a', 'links libheif.a statically; the list says libheif is DLL'),
            ('an import library of a DLL off the list', calls_it, ['libheif.dll'], 'lib/libother.dll.a', 'whose libother.dll is not a DLL on the list'),
            ('an archive -l names', calls_it, ['libheif.dll'], '-lssp', 'links libssp.a, which is not on the list'),
        ]
        self.heif_dll()
        for name, source, dlls, libraries, expected in cases:
            with self.subTest(name):
                for dll in dlls:
                    if dll != 'libheif.dll':
                        self.build(MINGW, dll, 'int heif_context_alloc(void) { return 3; }\n', '-shared')
                exe = self.build(MINGW, 'program.exe', source, *(self.path(dll) for dll in dlls))
                faults = check.check_windows(self.entries(), exe, self.ninja(exe, libraries), [self.dir])
                self.assertFaults(faults, expected)


class Documents(Fixture):
    OFFER = ('The source of each LGPL library shipped is available from Quorlis Inc. on request '
             'for three years.\n')
    README = ('# x\n\n### Linked libraries and their licences\n\n| library | licence | Linux | Windows |\n'
              '|---|---|---|---|\n| C library | LGPL-2.1+ | shared | - |\n| mingw runtime | ZPL-2.1 | - | static |\n'
              '| libheif | LGPL-3+ | shared (private) | DLL |\n\n' + OFFER)
    LINUX = ("- C library: LGPL-2.1+; Copyright the C library's authors.\n"
             '- libheif: LGPL-3+; Copyright the\n  libheif authors.\n' + OFFER)
    WINDOWS = ('- mingw runtime: ZPL-2.1; Copyright the mingw-w64 project.\n'
               '- libheif: LGPL-3+; Copyright the libheif authors.\n' + OFFER)

    def faults(self, readme, linux, windows):
        return check.check_documents(self.entries(), self.write('README.md', readme),
                                     self.write('copyright', linux), self.write('NOTICES.txt', windows))

    def test_documents(self):
        cases = [
            ('all there', self.README, self.LINUX, self.WINDOWS, None),
            ('a row missing', self.README.replace('| mingw runtime | ZPL-2.1 | - | static |\n', ''),
             self.LINUX, self.WINDOWS, "the list's mingw runtime | ZPL-2.1 | - | static is not in the table"),
            ('a row not on the list', self.README.replace('| libheif |', '| libheif | LGPL-3+ | shared | DLL |\n| x265 |', 1),
             self.LINUX, self.WINDOWS, 'the row x265'),
            ('a licence changed', self.README.replace('| LGPL-3+ |', '| MIT |'), self.LINUX, self.WINDOWS,
             'the row libheif | MIT'),
            ('no offer in the README', self.README.replace(self.OFFER, ''), self.LINUX, self.WINDOWS,
             "README.md does not offer"),
            ('a notice missing on Linux', self.README, self.LINUX.replace('- libheif: LGPL-3+; Copyright the\n  libheif authors.\n', ''),
             self.WINDOWS, 'copyright lacks the notice "libheif'),
            ('a notice missing on Windows', self.README, self.LINUX, self.WINDOWS.replace('- mingw runtime', '- mingw'),
             'NOTICES.txt lacks the notice "mingw runtime'),
            ('no offer on Windows', self.README, self.LINUX, self.WINDOWS.replace(self.OFFER, ''),
             'NOTICES.txt does not offer'),
        ]
        for name, readme, linux, windows, expected in cases:
            with self.subTest(name):
                self.assertFaults(self.faults(readme, linux, windows), expected)


if __name__ == '__main__':
    unittest.main()
