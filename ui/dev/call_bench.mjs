// The cost of one bare call through the loopback bridge: from inside the page (Chromium's
// fetch, as the page's transport makes it) and from Node straight to the bridge, one call
// after another, medians. Usage: node dev/call_bench.mjs BUILD_DIR [calls]
import { startBench } from './bench_kit.mjs';

const build = process.argv[2] ?? '../build';
const calls = Number(process.argv[3] ?? 300);
const bench = await startBench(build, 'qv-call-bench-');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const cases = [
  ['fs_cancel', { op: 1 }],
  ['fs_stat', { drive: 'C', path: ['tmp'] }],
];

try {
  const { ctx, page } = await bench.openPage();
  const bridge = await page.evaluate(() => window.__QV_LOOPBACK__);
  for (const [command, args] of cases) {
    const inPage = await page.evaluate(
      async ([c, a, n]) => {
        const lb = window.__QV_LOOPBACK__;
        const out = [];
        for (let i = 0; i < n; i++) {
          const t0 = performance.now();
          const r = await fetch(lb.endpoint + c, { method: 'POST', headers: { 'content-type': 'application/json', 'x-qv-key': lb.key }, body: JSON.stringify(a) });
          await r.text();
          out.push(performance.now() - t0);
        }
        return out;
      },
      [command, args, calls],
    );
    const fromNode = [];
    for (let i = 0; i < calls; i++) {
      const t0 = performance.now();
      const r = await fetch(bridge.endpoint + command, { method: 'POST', headers: { 'content-type': 'application/json', 'x-qv-key': bridge.key }, body: JSON.stringify(args) });
      await r.text();
      fromNode.push(performance.now() - t0);
    }
    // Calls several at a time, as the copy engine sends them: what one call costs the page
    // when the waits overlap.
    const overlapped = await page.evaluate(
      async ([c, a, n]) => {
        const lb = window.__QV_LOOPBACK__;
        const out = {};
        for (const width of [4, 8]) {
          let left = n;
          const t0 = performance.now();
          await Promise.all(
            Array.from({ length: width }, async () => {
              while (left-- > 0) {
                const r = await fetch(lb.endpoint + c, { method: 'POST', headers: { 'content-type': 'application/json', 'x-qv-key': lb.key }, body: JSON.stringify(a) });
                await r.text();
              }
            }),
          );
          out[width] = (performance.now() - t0) / n;
        }
        return out;
      },
      [command, args, calls],
    );
    console.log(`${command}: from the page ${Object.entries(overlapped).map(([w, ms]) => `${ms.toFixed(2)} ms a call with ${w} in flight`).join(', ')}`);
    console.log(`${command}: from the page median ${median(inPage).toFixed(2)} ms, from Node median ${median(fromNode).toFixed(2)} ms (${calls} calls each)`);
  }
  await ctx.close();
} finally {
  await bench.stop();
}
