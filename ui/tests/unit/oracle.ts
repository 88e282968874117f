// Debian programs as oracles of the page's own code. Under CI a missing program fails the
// test with the package to install; elsewhere the test is skipped.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { onTestFinished } from 'vitest';

export function haveProgram(program: string, pkg: string): boolean {
  const found = spawnSync('sh', ['-c', 'command -v "$1"', 'sh', program]).status === 0;
  if (!found && process.env['CI'] === 'true') throw new Error(`${program} is missing: install the Debian package ${pkg}`);
  return found;
}

export function run(program: string, args: string[], o: { cwd?: string; input?: Uint8Array } = {}): string {
  return execFileSync(program, args, { cwd: o.cwd, input: o.input, stdio: ['pipe', 'pipe', 'pipe'], maxBuffer: 64 << 20 }).toString('utf8');
}

/** A scratch folder removed when the test ends. */
export function scratch(): string {
  const dir = mkdtempSync(join(tmpdir(), 'qv-tools-'));
  onTestFinished(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}
