// The Multi-Rename Tool against the real back end: a counter mask renames on disk, a swap of
// two names goes through the temporary names, and Undo works after a reload of the page.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  test('multi-rename: counter mask, a swap, undo after a reload', async () => {
    const dir = join(home, 'mr');
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'a.txt'), 'A');
    writeFileSync(join(dir, 'b.txt'), 'B');
    const { context, page, errors } = await newPage({ desktop: true });
    try {
      await page.goto(bridge.base + '/');
      await booted(page);
      await page.keyboard.type(`cd ${dir}`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.panel.left .rows .row[data-name="b.txt"]');
      const open = async () => {
        await page.keyboard.press('Control+A');
        await page.keyboard.press('Control+M');
        await page.waitForSelector('.mr-dlg input[name="mask"]');
      };
      const status = () => page.textContent('.mr-status');
      const until = async (what, cond) => {
        const end = Date.now() + 8000;
        while (Date.now() < end) {
          try {
            if (cond()) return;
          } catch {
            // a name is between its two phases
          }
          await new Promise((r) => setTimeout(r, 50));
        }
        throw new Error(`timed out: ${what}; status ${await status()}`);
      };

      await open();
      await page.fill('.mr-dlg input[name="mask"]', '[N]_[C]');
      await page.fill('.mr-dlg input[name="digits"]', '3');
      await page.waitForFunction(() => document.querySelector('.mr-status')?.textContent?.includes('2 files will be renamed'));
      await page.screenshot({ path: join(SHOTS, 'multirename.png') });
      await page.press('.mr-dlg input[name="mask"]', 'Enter');
      // The counter follows the order the folder is listed in.
      await until('the counter names', () => JSON.stringify(readdirSync(dir).map((n) => n.replace(/_00[12]/, '_00N')).sort()) === '["a_00N.txt","b_00N.txt"]');
      assert(readdirSync(dir).sort().join() !== 'a_001.txt,a_002.txt', 'two counters');
      await page.waitForFunction(() => document.querySelector('.mr-status')?.textContent?.includes('2 files renamed'));
      // Undo puts the old names back.
      await page.click('.mr-dlg .mr-foot .btn:nth-of-type(2)');
      await until('the undo', () => existsSync(join(dir, 'a.txt')) && existsSync(join(dir, 'b.txt')));
      await page.click('.mr-dlg .mr-foot .btn:nth-of-type(4)');
      await page.waitForSelector('.mr-dlg', { state: 'detached' });

      // A swap: a.txt and b.txt trade names (search a|b, replace b|a).
      await page.keyboard.press('Control+R');
      await open();
      await page.fill('.mr-dlg input[name="mask"]', '[N]');
      await page.fill('.mr-dlg input[name="search"]', 'a|b');
      await page.fill('.mr-dlg input[name="replace"]', 'b|a');
      await page.waitForFunction(() => document.querySelector('.mr-status')?.textContent?.includes('2 files will be renamed'));
      await page.press('.mr-dlg input[name="mask"]', 'Enter');
      await until('the swap', () => readFileSync(join(dir, 'a.txt'), 'utf8') === 'B' && readFileSync(join(dir, 'b.txt'), 'utf8') === 'A');
      await page.click('.mr-dlg .mr-foot .btn:nth-of-type(4)');
      await page.waitForSelector('.mr-dlg', { state: 'detached' });

      // The undo record outlives the page.
      await page.reload();
      await booted(page);
      await page.waitForSelector('.panel.left .rows .row[data-name="b.txt"]');
      await open();
      await page.click('.mr-dlg .mr-foot .btn:nth-of-type(2)');
      await until('the undo after a reload', () => readFileSync(join(dir, 'a.txt'), 'utf8') === 'A' && readFileSync(join(dir, 'b.txt'), 'utf8') === 'B');
      await page.waitForFunction(() => document.querySelector('.mr-status')?.textContent?.includes('have their old names again'));
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await context.close();
    }
  });
}
