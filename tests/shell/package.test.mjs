// The Linux package: built with cpack from this build, its control data and
// contents read back and put through Debian's own checkers (lintian,
// appstreamcli, desktop-file-validate, groff), then installed by dpkg into a
// throw-away root with a database of its own, and the installed program
// started under Xvfb.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { gunzipSync } from 'node:zlib';
import { buildDir, makeHome, startDisplay, visibleWindows, waitFor } from './desktop.mjs';
import { Program } from './desktop.mjs';

const execFileAsync = promisify(execFile);
const run = (command, args, options = {}) => execFileAsync(command, args, { maxBuffer: 1 << 26, ...options });
// The outcome of a command that may fail: { code, stdout, stderr }.
const outcome = (command, args) => run(command, args).then(
  ({ stdout, stderr }) => ({ code: 0, stdout, stderr }),
  (e) => ({ code: e.code, stdout: e.stdout ?? '', stderr: e.stderr ?? String(e) }));

const appId = 'jp.quorlis.norvelle';
const icons = [['48x48', 48], ['128x128', 128], ['256x256', 256]];
const documents = [
  `./usr/share/doc/norvelle/copyright`,
  `./usr/share/doc/norvelle/changelog.Debian.gz`,
  `./usr/share/man/man1/norvelle.1.gz`,
];
const shipped = [
  './usr/bin/norvelle',
  // the program's own libheif (scripts/heif-deps), found through its run path
  './usr/lib/x86_64-linux-gnu/norvelle/libheif.so.1',
  `./usr/share/applications/${appId}.desktop`,
  `./usr/share/metainfo/${appId}.metainfo.xml`,
  ...icons.map(([dir]) => `./usr/share/icons/hicolor/${dir}/apps/${appId}.png`),
  `./usr/share/icons/hicolor/scalable/apps/${appId}.svg`,
  ...documents,
];

// What the host's own dpkg database says about the package: installing into
// the throw-away root must leave it as it was.
const hostState = async () => {
  const { code, stdout, stderr } = await outcome('dpkg-query', ['-W', '-f', '${db:Status-Abbrev} ${Version}', 'norvelle']);
  return { code, text: (stdout + stderr).trim() };
};

describe('the .deb', () => {
  let work;
  let file;
  let root;
  const field = async (name) => (await run('dpkg-deb', ['-f', file, name])).stdout.trim();

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), 'norvelle-deb-'));
    await run('cpack', ['-G', 'DEB', '--config', path.join(buildDir, 'CPackConfig.cmake'), '-B', work]);
    const deb = readdirSync(work).find((f) => f.endsWith('.deb'));
    assert.equal(deb, 'norvelle_1.0.3_amd64.deb');
    file = path.join(work, deb);
  });
  after(() => rmSync(work, { recursive: true, force: true }));

  it('names what it depends on and recommends', async () => {
    assert.equal(await field('Package'), 'norvelle');
    assert.equal(await field('Version'), '1.0.3');
    // Each entry: the field, and packages that must be in it, alone or as one
    // of an "a | b" choice.
    const wanted = [
      ['Depends', ['libqt6webenginewidgets6', 'libqt6webenginecore6-bin', 'libsecret-1-0', 'libde265-0']],
      ['Recommends', ['gnome-keyring', 'fonts-noto-cjk', 'fonts-ipafont-gothic']],
    ];
    for (const [name, packages] of wanted) {
      const value = await field(name);
      const names = value.split(/[,|]/).map((entry) => entry.trim().split(/[\s(]/)[0]);
      for (const p of packages) assert.ok(names.includes(p), `${name} lacks ${p}: ${value}`);
    }
    // Debian's libheif1 links x265 (GPL): the package carries its own instead.
    // The EXIF is read by the program's own code: no exiv2 (GPL) either.
    const depends = (await field('Depends')).split(/[,|]/).map((entry) => entry.trim().split(/[\s(]/)[0]);
    for (const p of ['libheif1', 'libx265-199', 'libexiv2-27']) assert.ok(!depends.includes(p), `Depends names ${p}`);
  });

  it('holds the program, its desktop file, metadata, icons and documents', async () => {
    const listing = (await run('dpkg-deb', ['-c', file])).stdout;
    const files = new Set(listing.split('\n').filter(Boolean).map((line) => line.split(/\s+/).slice(5).join(' ')));
    for (const f of shipped) assert.ok(files.has(f), `${f} missing from the package:\n${listing}`);
  });

  it('has no error for lintian', async () => {
    const { code, stdout, stderr } = await outcome('lintian', ['--info', '--display-info', file]);
    const report = stdout + stderr;
    const errors = report.split('\n').filter((line) => line.startsWith('E: '));
    assert.deepEqual(errors, [], `lintian reports errors:\n${report}`);
    assert.equal(code, 0, `lintian did not run through:\n${report}`);
  });

  describe('installed by dpkg into a root of its own', () => {
    let hostBefore;

    before(async () => {
      root = path.join(work, 'root');
      const admin = path.join(root, 'var/lib/dpkg');
      for (const dir of ['info', 'updates']) mkdirSync(path.join(admin, dir), { recursive: true });
      writeFileSync(path.join(admin, 'status'), '');
      hostBefore = await hostState();
      // The root's database is empty, so the dependencies are known missing;
      // path filters from the host's dpkg configuration (images that drop
      // manuals and documents) do not apply here.
      await run('dpkg', ['--root', root, '--force-depends', '--force-not-root', '--log=/dev/null',
        '--path-include=*', '-i', file]);
    });

    it('is recorded there, and only there', async () => {
      const status = (await run('dpkg', ['--root', root, '-s', 'norvelle'])).stdout;
      assert.match(status, /^Status: install ok installed$/m, status);
      assert.match(status, /^Version: 1\.0\.3$/m, status);
      assert.deepEqual(await hostState(), hostBefore, 'the host\'s dpkg database changed');
      const host = await outcome('dpkg', ['-s', 'norvelle']);
      if (hostBefore.code !== 0) assert.match(host.stderr, /not installed/, host.stderr);
    });

    it('puts every file of the package in place', async () => {
      const listed = (await run('dpkg', ['--root', root, '-L', 'norvelle'])).stdout.split('\n').filter(Boolean);
      for (const f of shipped) {
        const installed = f.slice(1);
        assert.ok(listed.includes(installed), `dpkg does not list ${installed}`);
        assert.ok(statSync(path.join(root, installed)).isFile(), `${installed} is not in the root`);
      }
    });

    it('has a desktop file and metadata that validate', async () => {
      const desktop = await outcome('desktop-file-validate', [path.join(root, `usr/share/applications/${appId}.desktop`)]);
      assert.equal(desktop.code, 0, desktop.stdout + desktop.stderr);
      assert.doesNotMatch(desktop.stdout, /error/i, desktop.stdout);
      const metainfo = await outcome('appstreamcli', ['validate', '--no-net', '--no-color',
        path.join(root, `usr/share/metainfo/${appId}.metainfo.xml`)]);
      assert.equal(metainfo.code, 0, metainfo.stdout + metainfo.stderr);
      assert.doesNotMatch(metainfo.stdout, /^E: /m, metainfo.stdout);
    });

    it('has its icon at each size the directory says', () => {
      for (const [dir, size] of icons) {
        const png = readFileSync(path.join(root, `usr/share/icons/hicolor/${dir}/apps/${appId}.png`));
        assert.equal(png.toString('latin1', 1, 4), 'PNG', `${dir} is not a PNG`);
        assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size], `${dir} has the wrong size`);
      }
      const svg = readFileSync(path.join(root, `usr/share/icons/hicolor/scalable/apps/${appId}.svg`), 'utf8');
      assert.match(svg, /<svg[^>]*\sviewBox="0 0 128 128"/, 'the scalable icon is not a square SVG');
    });

    it('has documents compressed without a time stamp, in the formats Debian reads', async () => {
      const copyright = readFileSync(path.join(root, 'usr/share/doc/norvelle/copyright'), 'utf8');
      assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/\n/);
      assert.match(copyright, /^Files: \*\nCopyright: 2026 Quorlis Inc\.\nLicense: \S+/m, copyright);

      for (const f of documents.filter((d) => d.endsWith('.gz'))) {
        const gz = readFileSync(path.join(root, f));
        // Flags (no file name), modification time, and "best compression".
        assert.deepEqual({ name: (gz[3] & 0x08) !== 0, time: gz.readUInt32LE(4), best: gz[8] === 2 },
          { name: false, time: 0, best: true }, `${f}: gzip header`);
      }

      const changelog = path.join(work, 'changelog');
      writeFileSync(changelog, gunzipSync(readFileSync(path.join(root, 'usr/share/doc/norvelle/changelog.Debian.gz'))));
      const parsed = await run('dpkg-parsechangelog', ['-l', changelog]);
      assert.equal(parsed.stderr, '', parsed.stderr);
      assert.match(parsed.stdout, /^Version: 1\.0\.3$/m, 'the changelog\'s latest entry is not this version');
      assert.match(parsed.stdout, /^Maintainer: Quorlis Inc\. <support@quorlis\.jp>$/m, parsed.stdout);

      // Rendered as man does, every groff warning on.
      const manual = spawnSync('groff', ['-ww', '-man', '-Tutf8'], {
        input: gunzipSync(readFileSync(path.join(root, 'usr/share/man/man1/norvelle.1.gz'))),
        encoding: 'utf8', env: { ...process.env, LC_ALL: 'C.UTF-8' },
      });
      assert.equal(manual.status, 0, manual.stderr);
      assert.equal(manual.stderr, '', manual.stderr);
      assert.match(manual.stdout, /NORVELLE_LOG/);
    });

    it('loads its own libheif and no x265', async () => {
      const program = path.join(root, 'usr/bin/norvelle');
      const { stdout } = await run('ldd', [program]);
      const heif = stdout.split('\n').find((line) => /^\s*libheif\.so\.1 =>/.test(line));
      assert.ok(heif, `ldd names no libheif:\n${stdout}`);
      assert.ok(heif.includes(`${path.join(root, 'usr/bin')}/../lib/x86_64-linux-gnu/norvelle/libheif.so.1`), heif);
      assert.doesNotMatch(stdout, /libx265|libaom|libdav1d|librav1e|libSvtAv1/, stdout);
      // Its dependencies are LGPL: Debian's libde265 and nothing else of a codec.
      const own = (await run('ldd', [path.join(root, 'usr/lib/x86_64-linux-gnu/norvelle/libheif.so.1')])).stdout;
      assert.match(own, /libde265\.so\.0 =>/, own);
      assert.doesNotMatch(own, /libx265|libheif/, own);
      const copyright = readFileSync(path.join(root, 'usr/share/doc/norvelle/copyright'), 'utf8');
      assert.match(copyright, /^Files: usr\/lib\/\*\/norvelle\/libheif\.so\.1\n(?:.+\n)*License: LGPL-3\+$/m, copyright);
      assert.match(copyright, /^License: LGPL-3\+\n /m, copyright);
    });

    it('runs the installed program', async () => {
      const program = path.join(root, 'usr/bin/norvelle');
      assert.equal((await run(program, ['--version'])).stdout.trim(), 'Norvelle 1.0.3');

      const screen = await startDisplay();
      const home = makeHome();
      const started = new Program({ display: screen.display, home, program });
      try {
        await waitFor('the installed program\'s window', async () => (await visibleWindows(screen.display)).length === 1);
      } finally {
        await started.kill();
        screen.stop();
        home.remove();
      }
    });
  });
});
