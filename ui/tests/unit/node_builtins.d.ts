// The few Node built-ins the oracle tests call, typed here because the page's build has no
// Node type package.
declare module 'node:fs' {
  export function readFileSync(path: string): Uint8Array;
  export function writeFileSync(path: string, data: string | Uint8Array): void;
  export function unlinkSync(path: string): void;
  export function mkdirSync(path: string, o?: { recursive?: boolean }): void;
  export function mkdtempSync(prefix: string): string;
  export function rmSync(path: string, o?: { recursive?: boolean; force?: boolean }): void;
  export function readdirSync(path: string): string[];
  export function statSync(path: string): { isDirectory(): boolean; size: number; mtimeMs: number };
  export function lstatSync(path: string): { isDirectory(): boolean; isSymbolicLink(): boolean; size: number; mtimeMs: number };
  export function symlinkSync(target: string, path: string): void;
}
declare module 'node:path' {
  export function join(...parts: string[]): string;
}
declare module 'node:os' {
  export function tmpdir(): string;
}
declare module 'node:child_process' {
  export function execFileSync(
    file: string,
    args: string[],
    o?: { cwd?: string | undefined; input?: Uint8Array | undefined; stdio?: string[]; maxBuffer?: number },
  ): { toString(enc: string): string };
  export function spawnSync(file: string, args: string[]): { status: number | null };
}
declare const process: { env: Record<string, string | undefined> };
