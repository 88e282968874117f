// The little of Node.js that the logic tests use to ask a real peer (the page's own types
// have no Node.js declarations).
declare module 'node:child_process' {
  export function spawnSync(
    command: string,
    args: string[],
    options: { input?: string; encoding: 'utf8' },
  ): { stdout: string; stderr: string; status: number | null };
}
declare module 'node:fs' {
  export function existsSync(path: string): boolean;
}
declare const process: { env: Record<string, string | undefined> };
