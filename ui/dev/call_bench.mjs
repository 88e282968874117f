// The cost of one bare call through the loopback bridge, from inside the page: by fetch (the
// page's road before the bridge's socket) and by the bridge's socket (as the page's transport
// sends them now), one call after another (median) and 16 in flight (wall time over the calls);
// and from Node's fetch straight to the bridge. With several builds, each round takes every
// build in turn. Usage: node dev/call_bench.mjs BUILD_DIR[,BUILD_DIR...] [calls] [rounds]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBench } from './bench_kit.mjs';

const builds = (process.argv[2] ?? '../build').split(',');
const calls = Number(process.argv[3] ?? 300);
const rounds = Number(process.argv[4] ?? 1);
const benches = [];
for (const b of builds) benches.push(await startBench(b, 'qv-call-bench-'));
const folder = join(benches[0].work, 'hundred');
mkdirSync(folder);
for (let i = 0; i < 100; i++) writeFileSync(join(folder, `f${i}.dat`), 'x');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const cases = [
  ['fs_cancel', { op: 1 }],
  ['fs_stat', { drive: 'C', path: ['tmp'] }],
  ['fs_list', { drive: 'C', path: folder.split('/').filter(Boolean) }],
];

// Inside the page: `n` calls of one command by one road, one after another and 16 at a time.
async function inPage(page, road, command, args, n) {
  return page.evaluate(
    async ([road, c, a, n]) => {
      const lb = window.__QV_LOOPBACK__;
      let call;
      if (road === 'fetch') {
        call = async () => {
          const r = await fetch(lb.endpoint + c, { method: 'POST', headers: { 'content-type': 'application/json', 'x-qv-key': lb.key }, body: JSON.stringify(a) });
          if (r.headers.get('x-qv-answer') !== 'json') throw new Error(await r.text());
          return JSON.parse(await r.text());
        };
      } else {
        // The page transport's own messages (ui/bridge/loopback_socket.ts) on a socket of its own.
        const ws = new WebSocket(lb.endpoint.replace(/^http/, 'ws').replace(/ipc\/?$/, '') + '__socket?key=' + lb.key);
        ws.binaryType = 'arraybuffer';
        const opened = await new Promise((r) => ((ws.onopen = () => r(true)), (ws.onerror = () => r(false))));
        if (!opened) return null;
        const waiting = new Map();
        let next = 1;
        const utf8 = new TextDecoder();
        ws.onmessage = (ev) => {
          const b = new Uint8Array(ev.data);
          if (b[0] !== 0x4a && b[0] !== 0x45) return;
          const id = new DataView(ev.data).getUint32(1, true);
          const w = waiting.get(id);
          waiting.delete(id);
          const text = utf8.decode(b.subarray(5));
          if (b[0] === 0x4a) w.resolve(JSON.parse(text));
          else w.reject(new Error(text));
        };
        call = () =>
          new Promise((resolve, reject) => {
            const id = next++;
            waiting.set(id, { resolve, reject });
            ws.send(JSON.stringify({ id, key: lb.key, command: c, headers: {}, args: a }));
          });
      }
      const one = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await call();
        one.push(performance.now() - t0);
      }
      let left = n;
      const t0 = performance.now();
      await Promise.all(
        Array.from({ length: 16 }, async () => {
          while (left-- > 0) await call();
        }),
      );
      const wide = (performance.now() - t0) / n;
      return { one: one.sort((x, y) => x - y)[Math.floor(n / 2)], wide };
    },
    [road, command, args, n],
  );
}

try {
  const results = benches.map(() => ({}));
  for (let round = 0; round < rounds; round++) {
    for (let k = 0; k < benches.length; k++) {
      const b = (k + round) % benches.length;
      const { ctx, page } = await benches[b].openPage();
      const bridge = await page.evaluate(() => window.__QV_LOOPBACK__);
      for (const [command, args] of cases) {
        const r = (results[b][command] ??= { fetch: [], socket: [], node: [] });
        for (const road of ['fetch', 'socket']) {
          const got = await inPage(page, road, command, args, calls);
          if (got) r[road].push(got);
        }
        const fromNode = [];
        for (let i = 0; i < calls; i++) {
          const t0 = performance.now();
          const res = await fetch(bridge.endpoint + command, { method: 'POST', headers: { 'content-type': 'application/json', 'x-qv-key': bridge.key }, body: JSON.stringify(args) });
          await res.text();
          fromNode.push(performance.now() - t0);
        }
        r.node.push(median(fromNode));
      }
      await ctx.close();
    }
  }
  const ms = (xs) => (xs.length ? median(xs).toFixed(2) : '—');
  builds.forEach((build, b) => {
    console.log(`build ${build} (${calls} calls a case, median of ${rounds} rounds)`);
    for (const [command, r] of Object.entries(results[b]))
      console.log(
        `  ${command}: page fetch ${ms(r.fetch.map((x) => x.one))} ms one at a time, ${ms(r.fetch.map((x) => x.wide))} ms a call 16 in flight; ` +
          `page socket ${ms(r.socket.map((x) => x.one))} / ${ms(r.socket.map((x) => x.wide))} ms; Node fetch ${ms(r.node)} ms one at a time`,
      );
  });
} finally {
  for (const bench of benches) await bench.stop();
}
