// What the F5 benchmarks share: a work folder with its own home, the loopback bridge (the
// real back end) and Chromium, a page opened against that bridge, and the generated files.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

/**
 * One loopback bridge (the real back end) started with its own HOME, and Chromium beside it;
 * `openPage` opens the page booted against that bridge in a new browser context.
 */
export async function openBridge(bridge, env) {
  const child = spawn(bridge, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const [base, key] = await new Promise((r) => createInterface({ input: child.stdout }).once('line', (l) => r(l.trim().split(' '))));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    async openPage() {
      const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
      await ctx.addInitScript(
        ([b, k]) => {
          window.__QV_LOOPBACK__ = { key: k, endpoint: b + '/ipc/', events: b + '/__events?key=' + k };
        },
        [base, key],
      );
      const page = await ctx.newPage();
      await page.goto(base + '/');
      await page.waitForSelector('.panel.left.active .row');
      return { ctx, page };
    },
    async close() {
      await browser.close();
      child.stdin.end();
    },
  };
}

/** The bridges a benchmark measures in turns: the build's, and QV_BENCH_BEFORE's first when set. */
export function benchSides(build) {
  const sides = [['page', join(build, 'tests/qv_loopback_bridge')]];
  if (process.env.QV_BENCH_BEFORE) sides.unshift(['before', process.env.QV_BENCH_BEFORE]);
  return sides;
}

export async function startBench(build, prefix) {
  const work = mkdtempSync(join(process.env.QV_BENCH_DIR ?? tmpdir(), prefix));
  const home = join(work, 'home');
  mkdirSync(join(home, '.local/share'), { recursive: true });
  const side = await openBridge(join(build, 'tests/qv_loopback_bridge'), {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
  });
  return {
    work,
    /** A new browser context on the page, booted against the bridge. */
    openPage: side.openPage,
    async stop() {
      await side.close();
      rmSync(work, { recursive: true, force: true });
    },
  };
}

/** `count` files of 256 MiB whose every MiB holds another byte value. */
export function bigFiles(dir, count) {
  const chunk = Buffer.alloc(1 << 20);
  for (let i = 0; i < count; i++) {
    const p = join(dir, `big${i}.bin`);
    writeFileSync(p, '');
    for (let m = 0; m < 256; m++) {
      chunk.fill(i * 7 + m);
      writeFileSync(p, chunk, { flag: 'a' });
    }
  }
  return count;
}

/** `count` files of `size` bytes of the value `fill`. */
export function smallFiles(dir, count, size, fill) {
  const data = Buffer.alloc(size, fill);
  for (let i = 0; i < count; i++) writeFileSync(join(dir, `f${String(i).padStart(4, '0')}.dat`), data);
  return count;
}
