import { describe, expect, it } from 'vitest';
import { attachId, BrowserDrives, BrowserFolderFs, openSandboxRoot, repairLetters, sandboxLetter, type DirHandleLike } from '../../vfs/browser';
import { fileObject, MountTable, type Mount } from '../../vfs/vfs';
import type { StoredMount } from '../../bridge/settings/settings';

// A folder handle over a plain tree, as much of the web platform as the file system uses.
class FakeDir implements DirHandleLike {
  readonly kind = 'directory' as const;
  kids = new Map<string, FakeDir | FakeFile>();
  constructor(readonly name: string) {}
  async *entries(): AsyncIterable<[string, FakeDir | FakeFile]> {
    for (const e of this.kids) yield e;
  }
  async getDirectoryHandle(name: string, o: { create?: boolean } = {}): Promise<FakeDir> {
    const k = this.kids.get(name);
    if (k instanceof FakeDir) return k;
    if (k || !o.create) throw new Error(`NotFoundError: ${name}`);
    const d = new FakeDir(name);
    this.kids.set(name, d);
    return d;
  }
  async getFileHandle(name: string, o: { create?: boolean } = {}): Promise<FakeFile> {
    const k = this.kids.get(name);
    if (k instanceof FakeFile) return k;
    if (k || !o.create) throw new Error(`NotFoundError: ${name}`);
    const f = new FakeFile(name, this);
    this.kids.set(name, f);
    return f;
  }
  async removeEntry(name: string): Promise<void> {
    if (!this.kids.delete(name)) throw new Error('NotFoundError');
  }
  async isSameEntry(other: unknown): Promise<boolean> {
    return other === this;
  }
}

class FakeFile {
  readonly kind = 'file' as const;
  data = new Uint8Array(0);
  mtime = 1000;
  failWrites = false;
  constructor(
    public name: string,
    public parent: FakeDir,
  ) {}
  async getFile(): Promise<File> {
    return new File([this.data], this.name, { lastModified: this.mtime });
  }
  async createWritable() {
    const parts: Uint8Array[] = [];
    return {
      write: async (d: Uint8Array) => {
        if (this.failWrites) throw new Error('QuotaExceededError');
        parts.push(d);
      },
      close: async () => {
        const n = parts.reduce((s, p) => s + p.length, 0);
        const all = new Uint8Array(n);
        let at = 0;
        for (const p of parts) (all.set(p, at), (at += p.length));
        this.data = all;
      },
      abort: async () => {},
    };
  }
  async move(dir: FakeDir, name: string): Promise<void> {
    this.parent.kids.delete(this.name);
    this.name = name;
    this.parent = dir;
    dir.kids.set(name, this);
  }
}

const bytes = (s: string) => new TextEncoder().encode(s);

describe('browser folder file system', () => {
  it('lists folders first, reads, writes, renames files only and removes', async () => {
    const root = new FakeDir('');
    const fs = new BrowserFolderFs('sandbox', 'C: Sandbox', root);
    await fs.write(['a', 'b', 'c.txt'], fileObject('c.txt', bytes('hello'), 5));
    await fs.write(['z.txt'], fileObject('z.txt', bytes(''), 5));
    await fs.mkdir(['m']);
    expect((await fs.list([])).map((e) => [e.name, e.isDir])).toEqual([
      ['a', true],
      ['m', true],
      ['z.txt', false],
    ]);
    expect(await fs.stat(['a', 'b', 'c.txt'])).toMatchObject({ isDir: false, size: 5 });
    expect(await fs.stat(['a', 'b'])).toMatchObject({ isDir: true });
    expect(await fs.stat(['nowhere', 'x'])).toBeNull();
    expect(await fs.stat([])).toEqual({ name: '', isDir: true, size: 0, mtime: 0 });
    expect(new TextDecoder().decode((await fs.read(['a', 'b', 'c.txt'])).bytes)).toBe('hello');
    expect(await fs.rename(['a'], ['a2'])).toBe(false);
    expect(await fs.rename(['a', 'b', 'c.txt'], ['m', 'n', 'd.txt'])).toBe(true);
    expect(await fs.stat(['m', 'n', 'd.txt'])).toMatchObject({ size: 5 });
    await fs.remove(['a']);
    expect(await fs.stat(['a'])).toBeNull();
  });

  it('a failed write keeps the earlier content, a cancel stops before the first slice', async () => {
    const root = new FakeDir('');
    const fs = new BrowserFolderFs('x', 'x', root);
    await fs.write(['f'], fileObject('f', bytes('old'), 1));
    (root.kids.get('f') as FakeFile).failWrites = true;
    await expect(fs.write(['f'], fileObject('f', bytes('new!'), 1))).rejects.toThrow('QuotaExceededError');
    (root.kids.get('f') as FakeFile).failWrites = false;
    await expect(fs.write(['f'], fileObject('f', bytes('new!'), 1), { cancelled: () => true })).rejects.toThrow('Cancelled');
    expect(new TextDecoder().decode((await fs.read(['f'])).bytes)).toBe('old');
  });
});

describe('browser mounts', () => {
  const stored = (id: string, letter: string): StoredMount => ({ id, label: id, kind: 'local', letter, handle: null });

  it('repairs letters outside D to Z and twins, storing only the repaired ones again', () => {
    const r = repairLetters([stored('a', 'E'), stored('b', 'E'), stored('c', 'C'), stored('d', 'f')]);
    expect(r.mounts.map((m) => m.letter)).toEqual(['E', 'D', 'G', 'F']);
    expect(r.changed.map((m) => m.id)).toEqual(['b', 'c', 'd']);
  });

  it('puts the sandbox on the first free of C, S, R, Q, P, O, N, M', () => {
    expect(sandboxLetter(new Set(['D']))).toBe('C');
    expect(sandboxLetter(new Set(['C', 'S']))).toBe('R');
    expect(sandboxLetter(new Set(['C', 'S', 'R', 'Q', 'P', 'O', 'N', 'M']))).toBe('');
  });

  it('names attached folders uniquely', () => {
    expect(attachId('docs', new Set())).toBe('local-docs');
    expect(attachId('docs', new Set(['local-docs', 'local-docs+']))).toBe('local-docs++');
  });

  it('attaching the same folder twice answers the first mount; cancel answers null; forget removes', async () => {
    const drives = new BrowserDrives();
    const table = new MountTable(drives.sources(), [{ id: 'sandbox', label: 'Sandbox', kind: 'sandbox', letter: 'C' }]);
    const docs = new FakeDir('docs');
    const other = new FakeDir('docs');
    const picks: unknown[] = [docs, docs, other];
    const host = {
      showDirectoryPicker: async () => {
        const next = picks.shift();
        if (!next) throw Object.assign(new Error('The user aborted a request.'), { name: 'AbortError' });
        return next;
      },
    };
    const first = await drives.attachFolder(table, host);
    expect(first).toMatchObject({ id: 'local-docs', letter: 'D', kind: 'local', label: 'docs' });
    expect(await drives.attachFolder(table, host)).toBe(first);
    expect(await drives.attachFolder(table, host)).toMatchObject({ id: 'local-docs+', letter: 'E' });
    expect(await drives.attachFolder(table, host)).toBeNull();
    await drives.forgetFolder(table, 'local-docs');
    await drives.forgetFolder(table, 'sandbox');
    expect(table.list().map((m: Mount) => m.id)).toEqual(['sandbox', 'local-docs+']);
  });

  it('a private storage that cannot be had or listed gives no root', async () => {
    expect(await openSandboxRoot(undefined)).toBeNull();
    expect(await openSandboxRoot({ getDirectory: () => Promise.reject(new Error('SecurityError')) })).toBeNull();
    const broken = { entries: () => ({ [Symbol.asyncIterator]: () => ({ next: () => Promise.reject(new Error('x')) }) }) };
    expect(await openSandboxRoot({ getDirectory: async () => broken })).toBeNull();
    const ok = new FakeDir('');
    expect(await openSandboxRoot({ getDirectory: async () => ok })).toBe(ok);
  });

  it('two pages keep their own storage, warning and folder permissions', async () => {
    const root = new FakeDir('');
    const withStorage = new BrowserDrives(() => ({ getDirectory: async () => root }));
    const without = new BrowserDrives(() => undefined);
    const a = new MountTable(withStorage.sources());
    const b = new MountTable(without.sources());
    await a.load();
    await b.load();
    expect(withStorage.storageWarning()).toBe('');
    expect(without.storageWarning()).toContain('temporary memory storage');
    expect(a.vfsFor(a.start()!)).toBeInstanceOf(BrowserFolderFs);
    expect(b.vfsFor(b.start()!).label).toContain('(memory)');
    // A folder attached in one page is granted there only: the other must ask again.
    const docs = new FakeDir('docs');
    const m = (await withStorage.attachFolder(a, { showDirectoryPicker: async () => docs }))!;
    expect(a.resolve(m.id)).toBeInstanceOf(BrowserFolderFs);
    b.add(m);
    expect(b.resolve(m.id)).toBeNull();
    expect(without.makeLocalFs(m)).toBeNull();
  });
});
