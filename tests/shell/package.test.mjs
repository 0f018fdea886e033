// The Linux package: built with cpack from this build, its control data and
// contents read back, unpacked into a throw-away root, and the unpacked
// program started under Xvfb.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { buildDir, makeHome, startDisplay, visibleWindows, waitFor } from './desktop.mjs';
import { Program } from './desktop.mjs';

const run = promisify(execFile);

it('builds a .deb that installs the program, its desktop file and icons, and starts', async () => {
  const work = mkdtempSync(path.join(tmpdir(), 'norvelle-deb-'));
  try {
    await run('cpack', ['-G', 'DEB', '--config', path.join(buildDir, 'CPackConfig.cmake'), '-B', work],
      { maxBuffer: 1 << 24 });
    const deb = readdirSync(work).find((f) => f.endsWith('.deb'));
    assert.equal(deb, 'norvelle_1.0.3_amd64.deb');
    const file = path.join(work, deb);

    const field = async (name) => (await run('dpkg-deb', ['-f', file, name])).stdout.trim();
    assert.equal(await field('Package'), 'norvelle');
    assert.equal(await field('Version'), '1.0.3');
    const depends = await field('Depends');
    for (const lib of ['libqt6webenginewidgets6', 'libqt6webenginecore6-bin', 'libsecret-1-0', 'libexiv2-27'])
      assert.match(depends, new RegExp(`(^|, )${lib}( |,|$)`), `Depends lacks ${lib}: ${depends}`);

    const listing = (await run('dpkg-deb', ['-c', file])).stdout;
    for (const f of ['./usr/bin/norvelle', './usr/share/applications/jp.quorlis.norvelle.desktop',
      './usr/share/icons/hicolor/128x128/apps/jp.quorlis.norvelle.png',
      './usr/share/icons/hicolor/256x256/apps/jp.quorlis.norvelle.png'])
      assert.ok(listing.includes(` ${f}\n`), `${f} missing from the package`);

    const root = path.join(work, 'root');
    await run('dpkg-deb', ['-x', file, root]);
    const desktopFile = (await run('desktop-file-validate',
      [path.join(root, 'usr/share/applications/jp.quorlis.norvelle.desktop')]).catch((e) => e)).stdout ?? '';
    assert.doesNotMatch(desktopFile, /error/i, desktopFile);
    const version = (await run(path.join(root, 'usr/bin/norvelle'), ['--version'])).stdout.trim();
    assert.equal(version, 'Norvelle 1.0.3');

    const screen = await startDisplay();
    const home = makeHome();
    const program = new Program({ display: screen.display, home, program: path.join(root, 'usr/bin/norvelle') });
    try {
      await waitFor('the installed program\'s window', async () => (await visibleWindows(screen.display)).length === 1);
    } finally {
      await program.kill();
      screen.stop();
      home.remove();
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
