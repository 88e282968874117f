// Find files and instant search against the real back end: a search by text and by
// attributes, the results fed to the panel, a hit shown in its folder; the instant search
// through a walk (no index) and through a locate index of its own.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

function makeTree(dir) {
  rmSync(dir, { recursive: true, force: true });
  for (const [name, body] of Object.entries({
    'notes/alpha.txt': 'the needle is here',
    'notes/beta.txt': 'nothing to see',
    'deep/er/gamma.md': 'A NEEDLE, deep down',
    '.secret.txt': 'needle hidden',
    'plain.log': 'hay only',
  })) {
    mkdirSync(join(dir, name, '..'), { recursive: true });
    writeFileSync(join(dir, name), body);
  }
  chmodSync(join(dir, 'notes/alpha.txt'), 0o444);
}

// The rows of the results table: their Path column.
const resultPaths = (page) => page.evaluate(() => [...document.querySelectorAll('.find-dlg .find-row-hit .c-path')].map((e) => e.textContent));

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  async function openAt(page, dir) {
    await page.keyboard.type(`cd ${dir}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((d) => document.querySelector('.panel.left .panel-path')?.textContent?.endsWith(d), dir.slice(-12));
  }
  async function waitStatus(page, text) {
    await page
      .waitForFunction((t) => document.querySelector('.find-dlg .find-status')?.textContent?.includes(t), text, { timeout: 10000 })
      .catch(async () => {
        throw new Error(`status "${await page.textContent('.find-dlg .find-status')}", wanted "${text}"`);
      });
  }

  test('find: by text and attributes, feed to the panel, show a hit', async () => {
    const dir = join(home, 'findtree');
    makeTree(dir);
    // grep is the oracle of the text search.
    const grep = spawnSync('grep', ['-ril', 'needle', '.'], { cwd: dir, encoding: 'utf8' });
    const want = grep.stdout
      .split('\n')
      .filter(Boolean)
      .map((l) => l.slice(2))
      .sort();
    const { context, page, errors } = await newPage({ desktop: true });
    try {
      await page.goto(bridge.base + '/');
      await booted(page);
      await openAt(page, dir);
      await page.keyboard.press('Alt+F7');
      await page.waitForSelector('.find-dlg input[name="name"]');
      await page.fill('.find-dlg input[name="text"]', 'needle');
      assert(await page.isChecked('.find-dlg input[name="textOn"]'), 'typing a text ticks Find text');
      await page.screenshot({ path: join(SHOTS, 'find-form.png') });
      await page.press('.find-dlg input[name="name"]', 'Enter');
      await waitStatus(page, 'Feed to listbox puts the results in the panel');
      const got = (await resultPaths(page)).sort();
      assert(JSON.stringify(got) === JSON.stringify(want), `text hits ${JSON.stringify(got)}, grep ${JSON.stringify(want)}`);
      assert((await page.getAttribute('.find-dlg .find-status', 'class')).includes('good'), 'the status is good');
      // Sorting by Name, then reversed.
      await page.click('.find-dlg .find-head .c-name');
      const byName = await resultPaths(page);
      await page.click('.find-dlg .find-head .c-name');
      const reversed = await resultPaths(page);
      assert(JSON.stringify(byName) === JSON.stringify(['.secret.txt', 'notes/alpha.txt', 'deep/er/gamma.md']), `by name ${byName}`);
      assert(JSON.stringify(reversed) === JSON.stringify([...byName].reverse()), `reversed ${reversed}`);
      await page.screenshot({ path: join(SHOTS, 'find-results.png') });

      // New search: read-only files with the text (the Advanced tab's attributes).
      await page.click('.find-dlg .find-btns .btn:has-text("New search")');
      await page.click('.find-dlg .find-tab:has-text("Advanced")');
      await page.check('.find-dlg input[name="attr-readonly"]');
      assert(await page.isChecked('.find-dlg input[name="attrsOn"]'), 'ticking an attribute ticks its group');
      await page.screenshot({ path: join(SHOTS, 'find-advanced.png') });
      await page.click('.find-dlg .find-btns .btn:has-text("Start search")');
      await waitStatus(page, '1 result');
      assert(JSON.stringify(await resultPaths(page)) === '["notes/alpha.txt"]', `read-only hits ${await resultPaths(page)}`);

      // Feed: the hits become the panel's entries, under the title Find.
      await page.click('.find-dlg .find-btns .btn:has-text("New search")');
      await page.click('.find-dlg .find-tab:has-text("Advanced")');
      await page.uncheck('.find-dlg input[name="attrsOn"]');
      await page.click('.find-dlg .find-btns .btn:has-text("Start search")');
      await waitStatus(page, '3 results');
      await page.click('.find-dlg .find-btns .btn:has-text("Feed to listbox")');
      await page.waitForSelector('.find-dlg', { state: 'detached' });
      await page.waitForFunction(() => document.querySelector('.toast')?.textContent === '3 results put in the panel');
      await page.waitForSelector('.panel.left .rows .row[data-name="deep/er/gamma.md"]');
      await page.screenshot({ path: join(SHOTS, 'find-fed.png') });
      const fed = await page.evaluate(() => [...document.querySelectorAll('.panel.left .rows .row')].map((r) => r.dataset.name).filter((n) => n !== '..'));
      // The panel hides hidden names unless asked to show them.
      const shown = want.filter((n) => !n.startsWith('.'));
      assert(JSON.stringify([...fed].sort()) === JSON.stringify(shown), `fed ${JSON.stringify(fed)}`);

      // Show a hit: the panel goes to the hit's folder with the cursor on it.
      await page.keyboard.press('Backspace');
      await page.waitForSelector('.panel.left .rows .row[data-name="notes"]');
      await page.keyboard.press('Alt+F7');
      await page.waitForSelector('.find-dlg input[name="name"]');
      await page.fill('.find-dlg input[name="name"]', 'gamma*');
      await page.fill('.find-dlg input[name="text"]', '');
      await page.uncheck('.find-dlg input[name="textOn"]');
      await page.press('.find-dlg input[name="name"]', 'Enter');
      await waitStatus(page, '1 result');
      await page.focus('.find-dlg .find-list');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.find-dlg', { state: 'detached' });
      await page.waitForFunction(() => document.querySelector('.panel.left .panel-path')?.textContent?.endsWith('/deep/er'));
      await page.waitForFunction(() => document.querySelector('.panel.left .row.cur')?.dataset.name === 'gamma.md');
      await page.screenshot({ path: join(SHOTS, 'find-shown.png') });
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await context.close();
    }
  });

  // A second bridge whose PATH starts with a plocate that reads an index of the tree.
  async function indexedBridge(dir, work) {
    const bin = join(work, 'bin');
    mkdirSync(bin, { recursive: true });
    const db = join(work, 'files.db');
    const built = spawnSync('/usr/bin/updatedb', ['-o', db, '-U', dir, '--require-visibility', 'no', '--prunepaths', '', '--prunefs', '', '--prune-bind-mounts', 'no']);
    assert(built.status === 0, `updatedb: ${built.stderr}`);
    writeFileSync(join(bin, 'plocate'), `#!/bin/sh\nexec /usr/bin/plocate -d '${db}' "$@"\n`);
    chmodSync(join(bin, 'plocate'), 0o755);
    const child = spawn(process.env.QV_LOOPBACK, [], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, HOME: home, PATH: `${bin}:${process.env.PATH}`, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share') },
    });
    return new Promise((resolve, reject) => {
      createInterface({ input: child.stdout }).once('line', (line) => {
        const [base, key] = line.trim().split(' ');
        resolve({ base, key, stop: () => child.stdin.end() });
      });
      child.once('exit', (code) => reject(new Error(`loopback bridge ended early (${code})`)));
    });
  }

  test('instant search: a walk without an index, locate with one', async () => {
    const dir = join(home, 'instanttree');
    makeTree(dir);
    const pick = async (page, typed, helpText) => {
      await page.keyboard.press('Alt+Shift+F7');
      await page.waitForSelector('.picker-dlg .pick-in');
      await page.keyboard.type(typed);
      await page
        .waitForFunction((t) => document.querySelector('.picker-dlg .pick-help')?.textContent?.includes(t), helpText, { timeout: 10000 })
        .catch(async () => {
          throw new Error(`help "${await page.textContent('.picker-dlg .pick-help')}", wanted "${helpText}"`);
        });
      return page.evaluate(() => [...document.querySelectorAll('.picker-dlg .pick-row')].map((r) => `${r.querySelector('.pick-label')?.textContent}@${r.querySelector('.pick-hint')?.textContent}`));
    };

    // The system's locate has no database here: NO_INDEX, and the walk answers quietly.
    {
      const { context, page, errors } = await newPage({ desktop: true });
      try {
        await page.goto(bridge.base + '/');
        await booted(page);
        await openAt(page, dir);
        const rows = await pick(page, 'gamma deep', '0 results in');
        assert(JSON.stringify(rows) === JSON.stringify([]), `two words need both in the name: ${rows}`);
        await page.fill('.picker-dlg .pick-in', 'ALPHA');
        await page.waitForFunction(() => document.querySelector('.picker-dlg .pick-row .pick-label')?.textContent === 'alpha.txt');
        const help = await page.textContent('.picker-dlg .pick-help');
        assert(/^1 result in \d+ ms$/.test(help), `walk help: ${help}`);
        await page.screenshot({ path: join(SHOTS, 'instant-walk.png') });
        await page.keyboard.press('Enter');
        await page.waitForSelector('.picker-dlg', { state: 'detached' });
        await page.waitForFunction(() => document.querySelector('.panel.left .row.cur')?.dataset.name === 'alpha.txt');
        assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
      } finally {
        await context.close();
      }
    }

    const work = join(home, 'instant-index');
    rmSync(work, { recursive: true, force: true });
    const other = await indexedBridge(dir, work);
    const { context, page, errors } = await newPage({
      desktop: false,
      init: { content: `window.__QV_LOOPBACK__ = ${JSON.stringify({ key: other.key, endpoint: other.base + '/ipc/', events: other.base + '/__events?key=' + other.key })};` },
    });
    try {
      await page.goto(other.base + '/');
      await booted(page);
      await openAt(page, dir);
      const rows = await pick(page, '*.md', '1 result in');
      await page.screenshot({ path: join(SHOTS, 'instant-index.png') });
      assert(JSON.stringify(rows) === JSON.stringify(['gamma.md@deep/er']), `index rows ${rows}`);
      const help = await page.textContent('.picker-dlg .pick-help');
      assert(/^1 result in \d+ ms  ·  from locate$/.test(help), `index help: ${help}`);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('.panel.left .row.cur')?.dataset.name === 'gamma.md');
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await context.close();
      other.stop();
    }
  });
}
