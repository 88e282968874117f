// Servers and the browser's own storage. Against the real back end: a throwaway sshd on
// 127.0.0.1 (key login), reached through Ctrl+F with the host-key question, listed, copied
// both ways, deleted on, renamed on and disconnected from with both panels on it; every
// result checked on disk. In browser mode: the private storage kept across a reload, its
// failure giving the warning and the memory stand-in, and an attached folder.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startSshd } from './sshd.mjs';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home, FLAGS, VIEW }) {
  const user = execFileSync('id', ['-un']).toString().trim();

  test('servers: Ctrl+F, new connection, host key, list, copy both ways, delete, rename, disconnect (sshd)', async () => {
    if (!existsSync('/usr/sbin/sshd')) throw new Error('sshd is missing: install openssh-server (scripts/packages/remote.txt)');
    const srv = join(home, 'srv');
    const local = join(home, 'srvlocal');
    for (const d of [srv, local]) rmSync(d, { recursive: true, force: true });
    mkdirSync(join(srv, 'inner'), { recursive: true });
    mkdirSync(local, { recursive: true });
    writeFileSync(join(srv, 'remote.txt'), 'from the server\n');
    writeFileSync(join(srv, 'gone.txt'), 'x');
    writeFileSync(join(local, 'up.bin'), Buffer.alloc(300000, 9));
    let sshd = await startSshd(join(home, 'sshd'));
    const { context, page, errors } = await newPage({ desktop: true });
    try {
      await page.goto(bridge.base + '/');
      await booted(page);
      const line = async (text) => {
        await page.keyboard.type(text);
        await page.keyboard.press('Enter');
      };
      const rows = (side) =>
        page.evaluate((side) => [...document.querySelectorAll(`.panel.${side} .rows .row`)].map((r) => r.dataset.name), side);
      const waitRow = (side, name, present = true) =>
        page.waitForSelector(`.panel.${side} .rows .row[data-name="${name}"]`, { state: present ? 'attached' : 'detached', timeout: 8000 });
      const toastHas = (text) => page.waitForFunction((t) => document.querySelector('.toast')?.textContent?.includes(t), text, { timeout: 8000 });
      const pick = async (side, name) => {
        const open = await page.evaluate(() => document.querySelector('.dialog')?.textContent ?? null);
        if (open !== null) throw new Error(`a dialog is still open: ${open}`);
        // A listing drawn again under the pointer can swallow a click: it is tried again.
        const at = ([s, n]) => document.querySelector(`.panel.${s} .row.cur`)?.dataset.name === n;
        for (let i = 0; ; i++) {
          if (i > 0) {
            // The click that seemed lost may have landed late; two clicks within half a second would open the entry.
            await page.waitForTimeout(700);
            if (await page.evaluate(at, [side, name])) return;
          }
          await page.locator(`.panel.${side} .rows .row[data-name="${name}"] .c-date`).click();
          try {
            await page.waitForFunction(at, [side, name], { timeout: 3000 });
            return;
          } catch (e) {
            if (i >= 4) throw e;
          }
        }
      };
      // The copy's report, once the job ends.
      const closeReport = async (what = 'Cop') => {
        await page.waitForFunction((w) => (document.querySelector('.dialog')?.textContent ?? '').includes(w), what, { timeout: 10000 });
        await page.keyboard.press('Enter');
        await page.waitForSelector('.dialog', { state: 'detached' });
      };
      const until = async (what, cond) => {
        const end = Date.now() + 8000;
        while (Date.now() < end) {
          if (cond()) return;
          await new Promise((r) => setTimeout(r, 50));
        }
        throw new Error(`timed out: ${what}`);
      };

      // The right panel on a local folder; the left one connects.
      await page.keyboard.press('Tab');
      await line(`cd ${local}`);
      await waitRow('right', 'up.bin');
      await page.keyboard.press('Tab');

      await page.keyboard.press('Control+F');
      await page.waitForSelector('.dialog .pick-list');
      assert((await page.textContent('.dialog')).includes('Connect to a server (Ctrl+F)'), 'the server list');
      await page.keyboard.press('Insert');
      await page.waitForSelector('.dialog select[name="proto"]');
      // A whole address typed into the server field fills the other fields.
      await page.fill('.dialog input[name="host"]', `sftp://${user}@127.0.0.1:${sshd.port}${srv}`);
      await page.dispatchEvent('.dialog input[name="host"]', 'input');
      assert((await page.inputValue('.dialog input[name="port"]')) === String(sshd.port), 'the port came from the address');
      assert((await page.inputValue('.dialog input[name="user"]')) === user, 'the user came from the address');
      assert((await page.inputValue('.dialog input[name="host"]')) === '127.0.0.1', 'the host is left alone');
      await page.fill('.dialog input[name="keyFile"]', sshd.key);
      await page.screenshot({ path: join(SHOTS, 'servers-form.png') });
      await page.click('.dialog .btn.primary');
      // The first connection asks about the host key; Enter is its trust button.
      await page.waitForFunction(() => document.querySelector('.dialog')?.textContent?.includes('First connection to 127.0.0.1'), null, {
        timeout: 10000,
      });
      const fp = await page.textContent('.dialog code.fingerprint');
      const want = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', join(home, 'sshd', 'host.pub')]).toString().split(' ')[1];
      assert(fp === want, `fingerprint ${fp} vs ssh-keygen ${want}`);
      await page.screenshot({ path: join(SHOTS, 'servers-hostkey.png') });
      await page.keyboard.press('Enter');
      await waitRow('left', 'remote.txt');
      await toastHas(`Connected to sftp://${user}@127.0.0.1:${sshd.port}.`);
      const listed = (await rows('left')).filter((n) => n !== '..').sort();
      assert(JSON.stringify(listed) === JSON.stringify(['gone.txt', 'inner', 'remote.txt']), `server rows ${listed}`);
      await page.screenshot({ path: join(SHOTS, 'servers-panel.png') });

      // Server → drive, and drive → server, each one back-end transfer.
      await pick('left', 'remote.txt');
      await page.keyboard.press('F5');
      await page.waitForSelector('.dialog');
      await page.keyboard.press('Enter');
      await closeReport();
      await until('the download', () => existsSync(join(local, 'remote.txt')));
      await until('the download is whole', () => readFileSync(join(local, 'remote.txt'), 'utf8') === 'from the server\n');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Control+R');
      await pick('right', 'up.bin');
      await page.keyboard.press('F5');
      await page.waitForSelector('.dialog');
      await page.keyboard.press('Enter');
      await closeReport();
      await until('the upload', () => existsSync(join(srv, 'up.bin')) && readFileSync(join(srv, 'up.bin')).equals(readFileSync(join(local, 'up.bin'))));
      await page.keyboard.press('Tab');

      // Delete on the server: for good, as the question says.
      await page.keyboard.press('Control+R');
      await pick('left', 'gone.txt');
      await page.keyboard.press('F8');
      await page.waitForSelector('.dialog');
      const ask = await page.textContent('.dialog');
      assert(ask.includes('A server has no recycle bin'), `delete question: ${ask}`);
      await page.keyboard.press('Enter');
      await closeReport('Deleted: 1 item');
      await until('the delete', () => !existsSync(join(srv, 'gone.txt')));
      await waitRow('left', 'gone.txt', false).catch(() => {});

      // Rename on the server through the inline field.
      await pick('left', 'remote.txt');
      await page.keyboard.press('F2');
      await page.waitForSelector('.panel.left input');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('renamed.txt');
      await page.keyboard.press('Enter');
      await until('the rename', () => existsSync(join(srv, 'renamed.txt')) && !existsSync(join(srv, 'remote.txt')));

      // Both panels on the server, then disconnect: both go home.
      // The listing after the rename runs under the panel's Loader, which holds keys: wait for it.
      await waitRow('left', 'renamed.txt');
      await page.waitForFunction(() => !document.querySelector('.panel .panel-loader'), null, { timeout: 8000 }).catch(() => {});
      await page.keyboard.press('Control+ArrowRight');
      await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent?.includes('sftp://'), null, {
        timeout: 8000,
      });
      await page.keyboard.press('Control+K');
      await page.waitForSelector('.dialog input');
      await page.keyboard.type('Disconnect');
      await page.keyboard.press('Enter');
      await toastHas(`Disconnected from sftp://${user}@127.0.0.1:${sshd.port}.`);
      const paths = await page.evaluate(() => [...document.querySelectorAll('.panel .panel-path')].map((e) => e.textContent));
      assert(paths.every((p) => !p.includes('sftp://')), `after disconnecting: ${paths}`);

      // The server comes back with another host key: the warning, and Enter does not trust it.
      await sshd.stop();
      sshd = await startSshd(join(home, 'sshd'), sshd.port);
      await page.keyboard.press('Control+F');
      await page.waitForSelector('.dialog .pick-list');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('.dialog')?.textContent?.includes('WARNING: the identity of 127.0.0.1 has changed!'), null, {
        timeout: 10000,
      });
      await page.screenshot({ path: join(SHOTS, 'servers-hostkey-changed.png') });
      await page.keyboard.press('Enter');
      await page.waitForSelector('.dialog', { state: 'detached' });
      await page.waitForTimeout(300);
      const still = await page.evaluate(() => [...document.querySelectorAll('.panel .panel-path')].map((e) => e.textContent));
      assert(still.every((p) => !p.includes('sftp://')), `Enter must not trust a changed key: ${still}`);
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await sshd.stop();
      await context.close();
    }
  });

  test('browser storage: the sandbox kept across a reload, its failure shown, a folder attached', async () => {
    // The private storage persists within one browser profile.
    {
      const { context, page, errors } = await newPage();
      await page.goto(bridge.base + '/');
      await booted(page);
      await page.waitForSelector('.panel.left .rows .row[data-name="readme.txt"]');
      await page.keyboard.press('F7');
      await page.waitForSelector('.dialog input');
      await page.keyboard.type('kept-folder');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.panel.left .rows .row[data-name="kept-folder"]');
      const inOpfs = await page.evaluate(async () => {
        const root = await navigator.storage.getDirectory();
        const out = [];
        for await (const [n] of root.entries()) out.push(n);
        return out.sort();
      });
      assert(inOpfs.includes('kept-folder') && inOpfs.includes('readme.txt'), `the private storage holds ${inOpfs}`);
      await page.reload();
      await booted(page);
      await page.waitForSelector('.panel.left .rows .row[data-name="kept-folder"]');
      // An attached folder: the picker hands back a folder of the private storage.
      await page.evaluate(async () => {
        const root = await navigator.storage.getDirectory();
        const d = await root.getDirectoryHandle('picked', { create: true });
        const f = await (await d.getFileHandle('inside.txt', { create: true })).createWritable();
        await f.write('attached');
        await f.close();
        window.showDirectoryPicker = async () => d;
      });
      await page.keyboard.press('Alt+F1');
      await page.waitForSelector('.dialog .pick-list');
      const picker = await page.textContent('.dialog');
      assert(picker.includes('Open local folder...'), `drive picker: ${picker}`);
      await page.screenshot({ path: join(SHOTS, 'servers-browser-drives.png') });
      await page.locator('.dialog .pick-row', { hasText: 'Open local folder...' }).click();
      await page.waitForSelector('.panel.left .rows .row[data-name="inside.txt"]');
      const path = await page.textContent('.panel.left .panel-path');
      assert(path.startsWith('D:'), `the attached folder is D: (${path})`);
      // F5 of a file and F6 of a folder from the sandbox into the attached folder.
      const opfs = (sub) =>
        page.evaluate(async (sub) => {
          let d = await navigator.storage.getDirectory();
          for (const s of sub) d = await d.getDirectoryHandle(s);
          const out = [];
          for await (const [n] of d.entries()) out.push(n);
          return out.sort();
        }, sub);
      const report = async () => {
        await page.waitForFunction(() => /\d+ item/.test(document.querySelector('.dialog')?.textContent ?? ''), null, { timeout: 8000 });
        await page.keyboard.press('Enter');
        await page.waitForSelector('.dialog', { state: 'detached' });
      };
      await page.keyboard.press('Tab');
      // The first start opened Documents on the right, and the reload kept it: the samples' root is one up.
      await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent === 'C:/Documents');
      await page.keyboard.press('Backspace');
      await page.waitForSelector('.panel.right .rows .row[data-name="readme.txt"]');
      await page.locator('.panel.right .rows .row[data-name="readme.txt"] .c-name, .panel.right .rows .row[data-name="readme.txt"]').first().click();
      await page.keyboard.press('F5');
      await page.waitForSelector('.dialog');
      await page.keyboard.press('Enter');
      await report();
      await page.locator('.panel.right .rows .row[data-name="kept-folder"]').first().click();
      await page.keyboard.press('F6');
      await page.waitForSelector('.dialog');
      await page.keyboard.press('Enter');
      await report();
      const inPicked = await opfs(['picked']);
      assert(JSON.stringify(inPicked) === '["inside.txt","kept-folder","readme.txt"]', `the attached folder holds ${inPicked}`);
      assert(!(await opfs([])).includes('kept-folder'), 'the moved folder left the sandbox');
      await page.keyboard.press('Tab');
      // Forgotten from the drive picker with Delete.
      await page.keyboard.press('Alt+F1');
      await page.waitForSelector('.dialog .pick-list');
      await page.locator('.dialog .pick-row', { hasText: 'D: picked' }).click();
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => !document.querySelector('.dialog')?.textContent?.includes('D: picked'));
      await page.keyboard.press('Escape');
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
      await context.close();
    }
    // A stored folder whose permission lapsed: the restored start never prompts; choosing it
    // in the drive picker asks, and a refusal says so.
    {
      const { context, page, errors } = await newPage({
        init: () => {
          window.__asked = 0;
          window.__grant = 'denied';
          const proto = Object.getPrototypeOf(FileSystemDirectoryHandle.prototype);
          window.__granted = false;
          Object.defineProperty(proto, 'queryPermission', { configurable: true, value: async () => (window.__granted ? 'granted' : 'prompt') });
          Object.defineProperty(proto, 'requestPermission', {
            configurable: true,
            value: async () => {
              window.__asked++;
              window.__granted = window.__grant === 'granted';
              return window.__grant;
            },
          });
        },
      });
      await page.goto(bridge.base + '/');
      await booted(page);
      // Store an attached folder the way the picker would have left it, then start again.
      await page.evaluate(async () => {
        const root = await navigator.storage.getDirectory();
        const d = await root.getDirectoryHandle('lapsed', { create: true });
        await (await d.getFileHandle('in-lapsed.txt', { create: true })).createWritable().then((w) => w.close());
        await new Promise((resolve, reject) => {
          const req = indexedDB.open('tarnwickbole', 1);
          req.onupgradeneeded = () => req.result.createObjectStore('mounts', { keyPath: 'id' });
          req.onsuccess = () => {
            const tx = req.result.transaction('mounts', 'readwrite');
            tx.objectStore('mounts').put({ id: 'local-lapsed', label: 'lapsed', kind: 'local', letter: 'D', handle: d });
            tx.oncomplete = resolve;
            tx.onerror = reject;
          };
        });
      });
      await page.reload();
      await booted(page);
      assert((await page.evaluate(() => window.__asked)) === 0, 'the start never asks for a permission');
      const pickD = async () => {
        await page.keyboard.press('Alt+F1');
        await page.waitForSelector('.dialog .pick-list');
        await page.locator('.dialog .pick-row', { hasText: 'D: lapsed' }).click();
        await page.keyboard.press('Enter');
      };
      await pickD();
      await page.waitForFunction(() => document.querySelector('.toast')?.textContent?.includes('Permission to the folder was denied.'));
      await page.evaluate(() => (window.__grant = 'granted'));
      await pickD();
      await page.waitForSelector('.panel.left .rows .row[data-name="in-lapsed.txt"]');
      assert((await page.evaluate(() => window.__asked)) === 2, 'each choice asked once');
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
      await context.close();
    }
    // No private storage: the warning at start, the memory stand-in works.
    {
      const { context, page } = await newPage({
        init: () => {
          Object.defineProperty(StorageManager.prototype, 'getDirectory', { value: () => Promise.reject(new Error('blocked')) });
        },
      });
      await page.goto(bridge.base + '/');
      await booted(page);
      await page.waitForFunction(() => document.querySelector('.toast')?.textContent?.includes('Browser storage (OPFS) is unavailable here'));
      await page.waitForSelector('.panel.left .rows .row[data-name="readme.txt"]');
      await page.keyboard.press('F7');
      await page.waitForSelector('.dialog input');
      await page.keyboard.type('mem-folder');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.panel.left .rows .row[data-name="mem-folder"]');
      await context.close();
    }
  });
  // A reload keeps the page's storage in the running browser's memory caches; only a new
  // browser process on the same profile shows that it reached the disk.
  test('browser storage: the sandbox and the attached folders kept across a browser restart', async () => {
    const profile = mkdtempSync(join(tmpdir(), 'qv-profile-'));
    const launch = () =>
      chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, viewport: VIEW });
    const opened = async (context) => {
      const page = context.pages()[0] ?? (await context.newPage());
      const errors = [];
      // A new browser process on a busy machine takes a while to load the page.
      page.setDefaultTimeout(30000);
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.bringToFront();
      await page.goto(bridge.base + '/');
      await booted(page).catch(async (e) => {
        await page.screenshot({ path: join(SHOTS, 'failed-restart-boot.png') });
        throw new Error(`the page did not boot on the kept profile: ${e.message.split('\n')[0]}; ${await page.evaluate(() => document.body.innerText.slice(0, 300))}`);
      });
      return { page, errors };
    };
    const drivePicker = async (page) => {
      await page.keyboard.press('Alt+F1');
      await page.waitForSelector('.dialog .pick-list').catch(async (e) => {
        await page.screenshot({ path: join(SHOTS, 'failed-restart-picker.png') });
        throw e;
      });
      return page.textContent('.dialog');
    };
    try {
      {
        const context = await launch();
        const { page, errors } = await opened(context);
        await page.waitForSelector('.panel.left .rows .row[data-name="readme.txt"]', { timeout: 8000 }).catch(async () => {
          await page.screenshot({ path: join(SHOTS, 'failed-restart-start.png') });
          throw new Error(`the sandbox's sample file is not listed: ${await page.textContent('.panel.left')}`);
        });
        await page.keyboard.press('F7');
        await page.waitForSelector('.dialog input', { timeout: 8000 }).catch(async () => {
          await page.screenshot({ path: join(SHOTS, 'failed-restart-f7.png') });
          throw new Error(`F7 opened no form: ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 100))}`);
        });
        await page.keyboard.type('after-restart/deep');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.panel.left .rows .row[data-name="after-restart"]');
        // F8 of the sample file: a removal must stay removed too, and the keys go on working.
        await page.locator('.panel.left .rows .row[data-name="readme.txt"] .c-date').click();
        await page.keyboard.press('F8');
        await page.waitForSelector('.dialog');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.panel.left .rows .row[data-name="readme.txt"]', { state: 'detached', timeout: 8000 });
        await page.waitForFunction(() => /\b1\b/.test(document.querySelector('.overlay .dialog')?.textContent ?? ''), null, { timeout: 8000 }).catch(async () => {
          await page.screenshot({ path: join(SHOTS, 'failed-restart-delete-report.png') });
          throw new Error(`no delete report: ${await page.evaluate(() => document.querySelector('.overlay .dialog')?.textContent ?? document.activeElement?.outerHTML.slice(0, 100))}`);
        });
        await page.keyboard.press('Enter');
        await page.waitForSelector('.overlay', { state: 'detached' });
        await page.evaluate(async () => {
          const root = await navigator.storage.getDirectory();
          const d = await root.getDirectoryHandle('restart-picked', { create: true });
          const w = await (await d.getFileHandle('held.txt', { create: true })).createWritable();
          await w.write('held across the restart');
          await w.close();
          window.showDirectoryPicker = async () => d;
        });
        await drivePicker(page);
        await page.locator('.dialog .pick-row', { hasText: 'Open local folder...' }).click();
        await page.waitForSelector('.panel.left .rows .row[data-name="held.txt"]');
        assert(errors.length === 0, `page errors before the restart: ${errors.join(' | ')}`);
        await context.close();
      }
      {
        const context = await launch();
        const { page, errors } = await opened(context);
        const rows = () => page.evaluate(() => [...document.querySelectorAll('.panel.left .rows .row')].map((r) => r.dataset.name));
        // The panel may come back on the attached folder (its last place) or the sandbox:
        // the drive picker takes it to each in turn.
        const listed = await drivePicker(page);
        await page.screenshot({ path: join(SHOTS, 'servers-restart-drives.png') });
        assert(listed.includes('D: restart-picked'), `the attached folder is listed again after a restart: ${listed}`);
        await page.locator('.dialog .pick-row', { hasText: 'D: restart-picked' }).click();
        await page.waitForSelector('.panel.left .rows .row[data-name="held.txt"]', { timeout: 8000 });
        await drivePicker(page);
        await page.locator('.dialog .pick-row', { hasText: /^C:/ }).first().click();
        await page.waitForSelector('.panel.left .rows .row[data-name="after-restart"]', { timeout: 8000 });
        const names = await rows();
        assert(!names.includes('readme.txt'), `the removed file came back after a restart: ${names}`);
        const kept = await page.evaluate(async () => {
          const root = await navigator.storage.getDirectory();
          const d = await root.getDirectoryHandle('after-restart');
          await d.getDirectoryHandle('deep');
          const top = [];
          for await (const [n] of root.entries()) top.push(n);
          return top;
        });
        assert(!kept.includes('readme.txt'), `the private storage holds the removed file again: ${kept}`);
        assert(errors.length === 0, `page errors after the restart: ${errors.join(' | ')}`);
        await context.close();
      }
    } finally {
      rmSync(profile, { recursive: true, force: true });
    }
  });
}
