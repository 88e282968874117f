// Comparing through the page against diffutils in the same run: Chromium with the loopback
// bridge (the real back end). Two trees of 50,000 files compared by size and date and by
// content (the Synchronize dialog, key to status) against `diff -rq`; two 100,000-line files
// with 1 % of the lines changed (Ctrl+Shift+D to the drawn diff window) against
// `diff --minimal`. Usage: node dev/compare_bench.mjs BUILD_DIR[,BUILD_DIR...] [runs]; with
// several builds each run takes every build in turn on the same data (a paired run).
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBench } from './bench_kit.mjs';

const builds = (process.argv[2] ?? '../build').split(',');
const runs = Number(process.argv[3] ?? 3);
const benches = [];
for (const b of builds) benches.push(await startBench(b, 'qv-compare-bench-'));
const work = benches[0].work;

const FOLDERS = Number(process.env.QV_BENCH_FOLDERS ?? 50);
const PER_FOLDER = 1000;
// QV_BENCH_ONLY=dates,content,lines picks the measures.
const ONLY = (process.env.QV_BENCH_ONLY ?? 'dates,content,lines').split(',');
const L = join(work, 'L');
const R = join(work, 'R');
// The trees only when a folder measure is asked for: the lines alone need none.
const TREES = ONLY.includes('dates') || ONLY.includes('content');
for (let d = 0; TREES && d < FOLDERS; d++) {
  mkdirSync(join(L, `d${d}`), { recursive: true });
  for (let f = 0; f < PER_FOLDER; f++) writeFileSync(join(L, `d${d}`, `f${f}.txt`), `folder ${d} file ${f}\n`.repeat(1 + (f % 7)));
}
if (TREES) execFileSync('cp', ['-a', L, R]);
// QV_BENCH_CONTENT_FOLDERS=N compares by content the first N folders only (their own copies).
const CONTENT_FOLDERS = Number(process.env.QV_BENCH_CONTENT_FOLDERS ?? FOLDERS);
let CL = L;
let CR = R;
if (ONLY.includes('content') && CONTENT_FOLDERS !== FOLDERS) {
  CL = join(work, 'CL');
  CR = join(work, 'CR');
  mkdirSync(CL);
  for (let d = 0; d < CONTENT_FOLDERS; d++) execFileSync('cp', ['-a', join(L, `d${d}`), CL]);
  execFileSync('cp', ['-a', CL, CR]);
}

let seed = 7;
const rnd = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 2 ** 32);
const LINES = 100_000;
const a = Array.from({ length: LINES }, (_, i) => `line ${i} ${Math.floor(rnd() * 1e9)}`);
const b = a.map((l) => (rnd() < 0.01 ? `${l} changed` : l));
const TX = join(work, 'tl');
const TY = join(work, 'tr');
mkdirSync(TX);
mkdirSync(TY);
writeFileSync(join(TX, 'big.txt'), a.join('\n') + '\n');
writeFileSync(join(TY, 'big.txt'), b.join('\n') + '\n');

function timed(cmd, args) {
  const t0 = performance.now();
  spawnSync(cmd, args, { stdio: 'ignore' });
  return performance.now() - t0;
}

async function panels(page, left, right) {
  for (const [side, dir] of [['left', left], ['right', right]]) {
    if (side === 'right') await page.keyboard.press('Tab');
    await page.keyboard.type(`cd ${dir}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction(([s, d]) => document.querySelector(`.panel.${s} .panel-path`)?.textContent === 'C:' + d, [side, dir]);
  }
  await page.keyboard.press('Tab');
}

// Inside the page: when each call's answer was read, from the key (or click) that window.__t0 marks;
// by fetch (a build before the bridge's socket) or on the page's socket to the bridge.
function watchCalls(page) {
  return page.evaluate(() => {
    const plain = window.fetch;
    window.__answers = [];
    const mark = (command) => window.__answers.push([command, performance.now() - window.__t0]);
    const names = new Map();
    window.fetch = (url, init) => {
      const p = plain(url, init);
      // A large answer on the socket is fetched by the name its head gave (told to this
      // watch's listener just after the page's own, so looked up when read).
      const u = String(url);
      const command = () => (u.includes('/__answer/') ? names.get(u.split('/__answer/')[1]) : u.split('/ipc/')[1]);
      p.then((res) => {
        for (const kind of ['text', 'arrayBuffer']) {
          const read = res[kind].bind(res);
          res[kind] = () => read().then((x) => (mark(command()), x));
        }
      });
      return p;
    };
    // The socket's calls: a text message names the command and its id; an answer starts with
    // 'J', 'E', 'B' or 'F' and the id (a 'B' answer's bytes are the next message, an 'F'
    // answer's are fetched).
    const commands = new Map();
    const watched = new WeakSet();
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === 'string' && data.startsWith('{')) {
        const head = JSON.parse(data);
        if (head.command) commands.set(head.id, head.command);
      }
      if (!watched.has(this)) {
        watched.add(this);
        let bytesOf = null;
        this.addEventListener('message', (ev) => {
          if (bytesOf !== null) {
            mark(bytesOf);
            bytesOf = null;
            return;
          }
          const tag = new Uint8Array(ev.data)[0];
          if (tag === 0x44) return;
          const command = commands.get(new DataView(ev.data).getUint32(1, true));
          if (tag === 0x42) bytesOf = command;
          else if (tag === 0x46) names.set(new TextDecoder().decode(new Uint8Array(ev.data, 5)), command);
          else mark(command);
        });
      }
      return send.call(this, data);
    };
  });
}

// The last answer of a command, in ms after the start mark.
const lastAnswer = (answers, command) => Math.max(0, ...answers.filter((a) => a[0] === command).map((a) => a[1]));

async function folders(bench, byContent) {
  const { ctx, page } = await bench.openPage();
  if (byContent) await panels(page, CL, CR);
  else await panels(page, L, R);
  await page.evaluate(() => localStorage.removeItem('tarnwickbole.syncLast'));
  await page.keyboard.press('Control+Shift+F2');
  await page.waitForSelector('.sync-dialog');
  if (byContent) await page.check('.sync-dialog input[data-opt="byContent"]');
  await watchCalls(page);
  const t0 = Date.now();
  await page.evaluate(() => (window.__t0 = performance.now()));
  await page.click('.sync-dialog .dlg-btns .btn.primary');
  await page.waitForFunction(() => document.querySelector('.sy-status')?.textContent === 'The two folders are identical.', null, { timeout: 3_600_000 });
  const ms = Date.now() - t0;
  const listed = lastAnswer(await page.evaluate(() => window.__answers), 'fs_list');
  await ctx.close();
  return { ms, listed };
}

async function lines(bench) {
  const { ctx, page } = await bench.openPage();
  await panels(page, TX, TY);
  await page.click('.panel.left .rows .row[data-name="big.txt"]');
  await watchCalls(page);
  // The page's own clock starts at the key's keydown.
  await page.evaluate(() => {
    const on = (e) => {
      if (e.key.toLowerCase() !== 'd' || !e.ctrlKey) return;
      window.removeEventListener('keydown', on, true);
      window.__t0 = performance.now();
    };
    window.addEventListener('keydown', on, true);
  });
  const t0 = Date.now();
  await page.keyboard.press('Control+Shift+D');
  await page.waitForSelector('.df-window .df-row.cur', { timeout: 600_000 });
  const ms = Date.now() - t0;
  const status = await page.textContent('.df-status');
  const read = lastAnswer(await page.evaluate(() => window.__answers), 'fs_read');
  await ctx.close();
  return { ms, status, read };
}

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
const diffRq = [];
const diffRqContent = [];
const minimal = [];
const per = builds.map(() => ({ sizeDate: [], listed: [], content: [], page: [], read: [], status: '' }));
for (let i = 0; i < runs; i++) {
  if (TREES) diffRq.push(timed('diff', ['-rq', L, R]));
  if (TREES && CL !== L) diffRqContent.push(timed('diff', ['-rq', CL, CR]));
  minimal.push(timed('diff', ['--minimal', join(TX, 'big.txt'), join(TY, 'big.txt')]));
  // The builds take turns, in a different order each run.
  for (let k = 0; k < builds.length; k++) {
    const b = (k + i) % builds.length;
    if (ONLY.includes('dates')) {
      const f = await folders(benches[b], false);
      per[b].sizeDate.push(f.ms);
      per[b].listed.push(Math.round(f.listed));
    }
    if (ONLY.includes('content')) per[b].content.push((await folders(benches[b], true)).ms);
    if (ONLY.includes('lines')) {
      const l = await lines(benches[b]);
      per[b].page.push(l.ms);
      per[b].read.push(Math.round(l.read));
      per[b].status = l.status;
    }
  }
}
const contentFiles = (CL === L ? FOLDERS : CONTENT_FOLDERS) * PER_FOLDER;
const rq = Math.round(median(diffRq));
const rqContent = CL === L ? rq : Math.round(median(diffRqContent));
const ms = (xs) => xs.map((x) => Math.round(x)).join(', ');
console.log(`median of ${runs} runs; diff -rq ${rq} ms (${FOLDERS * PER_FOLDER} files), ${rqContent} ms (${contentFiles} files); diff --minimal ${Math.round(median(minimal))} ms`);
console.log(`  diff -rq [${ms(diffRq)}]; diff --minimal [${ms(minimal)}]`);
// Each run's own ratio: the page against the peer timed beside it.
const ratios = (ours, peer) => ours.map((x, i) => (x / peer[i]).toFixed(2)).join(', ');
builds.forEach((b, k) => {
  const p = per[k];
  console.log(`build ${b}`);
  if (p.sizeDate.length)
    console.log(
      `  ${FOLDERS * PER_FOLDER} files, size and date: page ${median(p.sizeDate)} ms [${p.sizeDate.join(', ')}]; the last listing in at ${median(p.listed)} ms [${p.listed.join(', ')}]; each run against diff -rq [${ratios(p.sizeDate, diffRq)}]`,
    );
  if (p.content.length) console.log(`  ${contentFiles} files, by content: page ${median(p.content)} ms (${(median(p.content) / contentFiles).toFixed(2)} ms a file) [${p.content.join(', ')}]`);
  if (p.page.length)
    console.log(
      `  100,000 lines, 1 % changed: page ${median(p.page)} ms (${p.status}) [${p.page.join(', ')}]; both files read ${median(p.read)} ms after the key [${p.read.join(', ')}]; each run against diff --minimal [${ratios(p.page, minimal)}]`,
    );
});
for (const bench of benches) await bench.stop();
