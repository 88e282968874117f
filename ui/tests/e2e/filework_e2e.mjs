// File work across file systems against the real back end. A second drive needs a mount
// under /media/USER, so this part runs its own loopback bridge inside a private mount
// namespace (unshare -m, root only): /media is covered by a tmpfs there and a second
// tmpfs is drive D, so nothing under the real /media is touched. The bridge's view of the
// files is read through /proc/PID/root; every check is on disk, never through the page.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const USER = 'qvfilework';

export function register({ test, newPage, booted, assert, SHOTS, home }) {
  const fw = join(home, 'fwx');

  function need(program, pkg) {
    try {
      execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    } catch {
      throw new Error(`${program} is missing: install ${pkg}`);
    }
  }

  // The bridge in its own mount namespace, with USER naming the test's media folder.
  function startVolumeBridge() {
    if (process.getuid() !== 0) throw new Error('this part needs root: it mounts tmpfs drives in a private mount namespace (unshare -m)');
    need('unshare', 'util-linux');
    const setup =
      'mount -t tmpfs -o size=1m qvmedia /media && mkdir -p /media/$USER/vol && ' +
      'mount -t tmpfs -o size=256m qvvol /media/$USER/vol && exec "$0"';
    const child = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c', setup, process.env.QV_LOOPBACK], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: {
        ...process.env,
        USER,
        HOME: home,
        XDG_CONFIG_HOME: join(home, '.config'),
        XDG_DATA_HOME: join(home, '.local/share'),
        TMPDIR: join(home, '..', 'tmp'),
      },
    });
    return new Promise((resolve, reject) => {
      const rl = createInterface({ input: child.stdout });
      rl.once('line', (line) => {
        const [base, key] = line.trim().split(' ');
        // unshare and sh exec in place: the child's pid is the bridge's.
        const vol = `/proc/${child.pid}/root/media/${USER}/vol`;
        resolve({ base, key, vol, stop: () => child.stdin.end(), child });
      });
      child.once('exit', (code) => reject(new Error(`the bridge in its mount namespace ended early (${code})`)));
    });
  }

  const diffR = (a, b) => {
    try {
      execFileSync('diff', ['-r', a, b], { stdio: 'pipe' });
      return '';
    } catch (e) {
      return String(e.stdout || e.message);
    }
  };
  const same = (a, b) => {
    try {
      execFileSync('cmp', ['-s', a, b]);
      return true;
    } catch {
      return false;
    }
  };
  const filesUnder = (root, rel = '') => {
    const out = [];
    for (const e of readdirSync(join(root, rel), { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) out.push(...filesUnder(root, r));
      else out.push(r);
    }
    return out.sort();
  };
  // A tree of generated files, and an untouched copy of it to compare with.
  function makeTree(name, files) {
    const src = join(fw, name);
    const ref = join(fw, `${name}.ref`);
    for (const d of [src, ref]) rmSync(d, { recursive: true, force: true });
    for (const [rel, size] of files) {
      mkdirSync(join(src, rel, '..'), { recursive: true });
      writeFileSync(join(src, rel), randomBytes(size));
    }
    execFileSync('cp', ['-a', src, ref]);
    return { src, ref };
  }

  async function session(bridge, init = '') {
    const { context, page, errors } = await newPage({
      init: `window.__QV_LOOPBACK__ = ${JSON.stringify({ key: bridge.key, endpoint: bridge.base + '/ipc/', events: bridge.base + '/__events?key=' + bridge.key })};${init}`,
    });
    await page.goto(bridge.base + '/');
    await booted(page);
    const line = async (text) => {
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
    };
    const waitRow = (side, name, present = true) =>
      page.waitForSelector(`.panel.${side} .rows .row[data-name="${name}"]`, { state: present ? 'attached' : 'detached', timeout: 8000 });
    const pick = async (name) => {
      await page.locator(`.panel.left .rows .row[data-name="${name}"] .c-date`).click();
      await page.waitForFunction((n) => document.querySelector('.panel.left .row.cur')?.dataset.name === n, name);
    };
    // The left panel on the test folder of drive C, the right one on drive D.
    await line('cd fwx');
    await page.waitForFunction(() => (document.querySelector('.panel.left .panel-path')?.textContent ?? '').includes('fwx'));
    await page.keyboard.press('Tab');
    await line('cd D:\\');
    await page.waitForFunction(() => (document.querySelector('.panel.right .panel-path')?.textContent ?? '').startsWith('D:'), null, { timeout: 8000 }).catch(async () => {
      throw new Error(`the right panel is not on D: (${await page.textContent('.panel.right .panel-path')}); toast: ${await page.textContent('.toast')}`);
    });
    await page.keyboard.press('Tab');
    return { context, page, errors, line, waitRow, pick };
  }

  test('filework: F6 of a tree to another drive (a second file system) copies it whole and removes the source', async () => {
    const { src, ref } = makeTree('tree', [
      ['top.bin', 3 * 1024 * 1024 + 7],
      ['empty.txt', 0],
      ['one/two/deep.bin', 200000],
      ['one/side.txt', 12],
    ]);
    mkdirSync(join(src, 'one', 'hollow'), { recursive: true });
    mkdirSync(join(ref, 'one', 'hollow'), { recursive: true });
    const bridge = await startVolumeBridge();
    try {
      assert(statSync(bridge.vol).dev !== statSync(fw).dev, 'drive D is another file system');
      const { context, page, errors, waitRow, pick } = await session(bridge);
      await waitRow('left', 'tree');
      await pick('tree');
      await page.keyboard.press('F6');
      await page.waitForSelector('.dialog input');
      await page.screenshot({ path: join(SHOTS, 'filework-move-form.png') });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => /Move: \d+ item/.test(document.querySelector('.dialog')?.textContent ?? ''), null, { timeout: 15000 }).catch(async () => {
        throw new Error(`no move report; dialog: ${await page.evaluate(() => document.querySelector('.dialog')?.textContent ?? null)}; toast: ${await page.textContent('.toast')}`);
      });
      const report = await page.textContent('.dialog');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.dialog', { state: 'detached' });
      const moved = join(bridge.vol, 'tree');
      const diff = diffR(ref, moved);
      assert(diff === '', `the moved tree differs from the original: ${diff}`);
      assert(!existsSync(src), `the source is still there after the move (${report})`);
      assert(statSync(join(moved, 'one', 'hollow')).isDirectory(), 'the empty folder arrived');
      await waitRow('right', 'tree');
      await waitRow('left', 'tree', false);
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
      await context.close();
    } finally {
      bridge.stop();
    }
  });

  test('filework: a cancelled move to another drive keeps every file whole in one place, the job in the tray', async () => {
    // Under a speed limit each file takes seconds, so the cancel lands inside one. The files
    // stay small: each goes to the back end in one call, and a large body keeps a loaded
    // machine's browser busy for long.
    const kib = 1024;
    const files = [
      ['a.bin', 512 * kib],
      ['b.bin', 512 * kib],
      ['c.bin', 512 * kib],
      ['d.bin', 512 * kib],
      ['e.bin', 512 * kib],
      ['f.bin', 512 * kib],
      ['g.bin', 512 * kib],
      ['h.bin', 512 * kib],
      ['i.bin', 512 * kib],
      ['j.bin', 512 * kib],
      ['small/one.txt', 100],
      ['small/two.txt', 200],
    ];
    const { src, ref } = makeTree('big', files);
    const bridge = await startVolumeBridge();
    try {
      const { context, page, errors, waitRow, pick } = await session(bridge, `localStorage.setItem('tarnwickbole.speedLimit', '262144');`);
      await waitRow('left', 'big');
      await pick('big');
      await page.keyboard.press('F6');
      await page.waitForSelector('.dialog input');
      await page.keyboard.press('Enter');
      // The job window, sent to the tray. While the job runs the page draws few frames, so
      // the waits poll on a timer instead of on frames.
      const poll = { timeout: 20000, polling: 100 };
      // F2 belongs to the job window once it holds the focus (elsewhere it renames).
      await page.waitForFunction(() => document.querySelector('.job-window')?.contains(document.activeElement), null, poll);
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.querySelector('.job-tray .job-window.bg') && !document.querySelector('.job-overlay'), null, poll);
      await page.waitForFunction(() => /\d%/.test(document.querySelector('.job-tray .job-pct')?.textContent ?? ''), null, poll);
      // The queued job's status gives way to the file on its way, in the tray as in the window.
      await page
        .waitForFunction(() => /(^|\/)[a-j]\.bin$/.test(document.querySelector('.job-tray .pv-file')?.textContent ?? ''), null, poll)
        .catch(async () => {
          throw new Error(`the tray's file line: ${await page.textContent('.job-tray .pv-file')}`);
        });
      // The picture is for a person to look at; a loaded machine can leave the compositor
      // without a frame for a while, and the checks below do not need one.
      await page.screenshot({ path: join(SHOTS, 'filework-tray.png'), timeout: 8000 }).catch((e) => {
        console.log(`note: the tray picture was not taken (${String(e.message ?? e).split('\n')[0]})`);
      });
      const vol = join(bridge.vol, 'big');
      // Cancelled once part of the tree has arrived and while a file is on its way.
      const t0 = Date.now();
      while (Date.now() - t0 < 10000 && !existsSync(join(vol, 'b.bin'))) await new Promise((r) => setTimeout(r, 50));
      // The tray's own Cancel button, pressed from the page: the pointer waits for frames.
      const pressed = await page.evaluate(() => {
        const b = document.querySelector('.job-tray .job-window .btn.danger');
        b?.click();
        return !!b;
      });
      assert(pressed, `the job ended before its cancel (${filesUnder(vol)})`);
      await page.waitForFunction(() => !document.querySelector('.job-tray .job-window'), null, { ...poll, timeout: 30000 });
      await page.waitForTimeout(500);
      // Every file whole at the source (the move removes nothing before all arrived) and,
      // at the target, only whole files under their own names.
      const left = existsSync(src) ? filesUnder(src) : [];
      const arrived = existsSync(vol) ? filesUnder(vol) : [];
      for (const [rel] of files) {
        const atSource = existsSync(join(src, rel)) && same(join(ref, rel), join(src, rel));
        const atTarget = existsSync(join(vol, rel)) && same(join(ref, rel), join(vol, rel));
        assert(atSource || atTarget, `${rel} is whole nowhere (source: ${left}; target: ${arrived})`);
      }
      const names = new Set(files.map(([rel]) => rel));
      for (const rel of arrived) {
        if (!names.has(rel)) continue;
        assert(same(join(ref, rel), join(vol, rel)), `a half file under its final name at the target: ${rel} (${statSync(join(vol, rel)).size} bytes)`);
      }
      const strays = arrived.filter((rel) => !names.has(rel));
      assert(strays.length === 0, `left at the target besides whole files: ${strays}`);
      assert(left.length > 0, 'the cancel came after the whole move');
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
      await context.close();
    } finally {
      bridge.stop();
    }
  });
}
