// The few Node modules the oracle tests and the archive benchmark use, for the type check
// without Node's own types.
declare module 'node:child_process' {
  export function spawnSync(
    command: string,
    args: readonly string[],
    options: { input?: string; encoding: 'utf8'; cwd?: string; maxBuffer?: number; env?: Record<string, string | undefined> },
  ): { stdout: string; stderr: string; status: number | null; error?: Error };
  export function spawnSync(
    cmd: string,
    args: readonly string[],
    o?: { input?: Uint8Array | string; cwd?: string; encoding?: 'buffer'; maxBuffer?: number; env?: Record<string, string | undefined> },
  ): { status: number | null; stdout: Uint8Array; stderr: Uint8Array; error?: Error };
}
declare module 'node:fs' {
  export function mkdtempSync(prefix: string): string;
  export function writeFileSync(path: string, data: Uint8Array | string): void;
  export function readFileSync(path: string): Uint8Array;
  export function rmSync(path: string, o?: { recursive?: boolean; force?: boolean }): void;
  export function mkdirSync(path: string, o?: { recursive?: boolean }): void;
  export function utimesSync(path: string, atime: number, mtime: number): void;
  export function existsSync(path: string): boolean;
  export function readdirSync(path: string): string[];
  export function statSync(path: string): { size: number; mtimeMs: number; isDirectory(): boolean };
}
declare const process: { env: Record<string, string | undefined> };
