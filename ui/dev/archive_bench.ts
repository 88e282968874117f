// packZip of a generated tree (half text, half incompressible) against `zip -r -6 -q` in the
// same run, with `unzip -tq` as the gate; then opening a 10,000-entry ZIP (the directory read
// and the tree built) against `unzip -l` of it. Run: node dev/archive_bench.mjs [MB]
import { it } from 'vitest';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { packZip } from '../jobs/pack';
import { memorySource, ZipLazyFs } from '../vfs/zip';
import { fileObject, type FsEntry, type Path, type Vfs } from '../vfs/vfs';

const root = '/tmp/qv-archive-bench';
const mb = Number(process.env['QV_BENCH_MB'] ?? '200');

// The local folder as a file system, so that the page's packer reads and writes real files.
class NodeFs implements Vfs {
  readonly id = 'node';
  readonly label = 'node';
  [extra: string]: unknown;
  private p = (path: Path) => [root, ...path].join('/');
  async list(path: Path): Promise<FsEntry[]> {
    return readdirSync(this.p(path)).map((name) => {
      const s = statSync(`${this.p(path)}/${name}`);
      return { name, isDir: s.isDirectory(), size: s.size, mtime: s.mtimeMs };
    });
  }
  async stat(path: Path): Promise<FsEntry | null> {
    try {
      const s = statSync(this.p(path));
      return { name: path[path.length - 1] ?? '', isDir: s.isDirectory(), size: s.size, mtime: s.mtimeMs };
    } catch {
      return null;
    }
  }
  async read(path: Path) {
    return fileObject(path[path.length - 1]!, new Uint8Array(readFileSync(this.p(path))), Date.now());
  }
  async write(path: Path, f: { bytes: Uint8Array }) {
    writeFileSync(this.p(path), f.bytes);
  }
  async mkdir(path: Path) {
    mkdirSync(this.p(path), { recursive: true });
  }
  async remove(path: Path) {
    rmSync(this.p(path), { recursive: true, force: true });
  }
  async rename() {
    return false;
  }
}

function generate(): void {
  rmSync(root, { recursive: true, force: true });
  const words = ['alpha ', 'beta ', 'gamma ', 'delta\n', 'epsilon ', 'zeta '];
  let x = 1;
  const files = 40;
  const each = Math.floor((mb * 1024 * 1024) / files);
  for (let i = 0; i < files; i++) {
    mkdirSync(`${root}/tree/d${i % 8}`, { recursive: true });
    const b = new Uint8Array(each);
    if (i % 2 === 0) {
      let at = 0;
      while (at < each) {
        x = (x * 1103515245 + 12345) >>> 0;
        const w = words[x % words.length]!;
        for (let k = 0; k < w.length && at < each; k++) b[at++] = w.charCodeAt(k);
      }
    } else for (let k = 0; k < each; k++) b[k] = ((x = (x * 1664525 + 1013904223) >>> 0) >>> 24);
    writeFileSync(`${root}/tree/d${i % 8}/f${i}.${i % 2 ? 'bin' : 'txt'}`, b);
  }
}

const secs = (t0: number) => ((performance.now() - t0) / 1000).toFixed(2);

it('archive benchmark', async () => {
  generate();
  const fs = new NodeFs();
  let t0 = performance.now();
  const r = await packZip({ vfs: fs, path: [] }, ['tree'], { vfs: fs, path: [] }, 'page.zip', { cancelled: () => false, progress: () => {} });
  const page = secs(t0);
  if (r.errors.length) throw new Error(r.errors.join('; '));
  t0 = performance.now();
  spawnSync('zip', ['-r', '-6', '-q', `${root}/peer.zip`, 'tree'], { cwd: root });
  const peer = secs(t0);
  const gate = spawnSync('unzip', ['-tq', `${root}/page.zip`]);
  if (gate.status !== 0) throw new Error('unzip -tq refused the page archive');
  console.log(`packZip ${mb} MB: page ${page} s (${statSync(`${root}/page.zip`).size} B), zip -r -6 -q ${peer} s (${statSync(`${root}/peer.zip`).size} B)`);

  rmSync(`${root}/tree`, { recursive: true, force: true });
  mkdirSync(`${root}/many`, { recursive: true });
  for (let i = 0; i < 10_000; i++) {
    if (i % 100 === 0) mkdirSync(`${root}/many/d${i / 100}`, { recursive: true });
    writeFileSync(`${root}/many/d${Math.floor(i / 100)}/file-${i}.txt`, `entry ${i}\n`);
  }
  spawnSync('zip', ['-r', '-q', `${root}/many.zip`, 'many'], { cwd: root });
  t0 = performance.now();
  const bytes = new Uint8Array(readFileSync(`${root}/many.zip`));
  const z = await ZipLazyFs.open('b', 'many.zip', memorySource(bytes));
  await z.list(['many']);
  const open = secs(t0);
  t0 = performance.now();
  spawnSync('unzip', ['-l', `${root}/many.zip`], { maxBuffer: 1 << 26 });
  console.log(`10,000-entry ZIP: page index ${open} s, unzip -l ${secs(t0)} s`);
  rmSync(root, { recursive: true, force: true });
});
