// Real programs as the judges of what the page writes and as the makers of what it reads.
// Under CI a missing one fails with the package to install; elsewhere its case is skipped.
import { onTestFinished } from 'vitest';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';

const PACKAGE: Record<string, string> = {
  unzip: 'unzip',
  zipinfo: 'unzip',
  zip: 'zip',
  '7zz': '7zip',
  tar: 'tar',
  bsdtar: 'libarchive-tools',
  gzip: 'gzip',
  '/usr/bin/python3': 'python3',
  split: 'coreutils',
  cmp: 'diffutils',
  diff: 'diffutils',
};

export function have(cmd: string): boolean {
  const r = spawnSync('sh', ['-c', `command -v ${cmd}`]);
  if (r.status === 0) return true;
  if (process.env['CI'] === 'true') throw new Error(`${cmd} is missing: install the package ${PACKAGE[cmd] ?? cmd}`);
  return false;
}

export interface Ran {
  status: number | null;
  out: string;
  bytes: Uint8Array;
  err: string;
}

const text = new TextDecoder();

export function run(cmd: string, args: readonly string[], o: { input?: Uint8Array | string; cwd?: string } = {}): Ran {
  const r = spawnSync(cmd, args, { ...o, maxBuffer: 1 << 30, env: { ...process.env, TZ: process.env['TZ'] ?? 'UTC' } });
  if (r.error) throw r.error;
  return { status: r.status, out: text.decode(r.stdout), bytes: new Uint8Array(r.stdout), err: text.decode(r.stderr) };
}

/** A scratch folder removed when the test ends. */
export function scratch(): string {
  const d = mkdtempSync('/tmp/qv-arc-');
  onTestFinished(() => rmSync(d, { recursive: true, force: true }));
  return d;
}

export const python = '/usr/bin/python3';

/** Cases that start real programs get room on a busy machine. */
export const ORACLE_MS = 60_000;
