// node dev/archive_bench.mjs [MB]: the archive figures of BENCHMARKS.md.
import { spawnSync } from 'node:child_process';

const mb = process.argv[2] ?? '200';
const r = spawnSync(process.execPath, ['node_modules/vitest/vitest.mjs', 'run', '--config', 'dev/archive_bench.config.ts'], {
  stdio: 'inherit',
  env: { ...process.env, QV_BENCH_MB: mb, FORCE_COLOR: '0' },
});
process.exit(r.status ?? 1);
