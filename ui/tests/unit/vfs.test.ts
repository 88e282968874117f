import { describe, expect, it } from 'vitest';
import { DriveFs } from '../../vfs/drive';
import { MemoryFs } from '../../vfs/memory';
import { fileObject, mountTitle, MountTable, type Mount } from '../../vfs/vfs';
import { fakeBackend } from './fake';

describe('mount list', () => {
  it('titles and the start mount', () => {
    expect(mountTitle({ id: 'drv-C', label: '', kind: 'native', letter: 'C' })).toBe('C:');
    expect(mountTitle({ id: 'sandbox', label: 'Sandbox', kind: 'sandbox', letter: 'C' })).toBe('C: Sandbox');
    const table = new MountTable({}, [
      { id: 'drv-C', label: '', kind: 'native', letter: 'C' },
      { id: 'drv-D', label: 'data', kind: 'native', letter: 'D' },
    ]);
    expect(table.homeLocation()).toBeNull();
    expect(table.start()?.id).toBe('drv-C');
  });

  it('two tables side by side keep their own mounts and file systems', () => {
    const made: string[] = [];
    const sources = (tag: string) => ({
      drive: (m: Mount) => {
        made.push(`${tag}:${m.letter}`);
        return new MemoryFs(`${tag}-${m.letter}`, m.label);
      },
    });
    const drives: Mount[] = [
      { id: 'drv-C', label: '', kind: 'native', letter: 'C' },
      { id: 'drv-D', label: 'data', kind: 'native', letter: 'D' },
    ];
    const a = new MountTable(sources('a'), drives);
    const b = new MountTable(sources('b'), drives);
    const aC = a.resolve('drv-C')!;
    const bC = b.resolve('drv-C')!;
    // Each table makes its own file system once and keeps it.
    expect([aC.id, bC.id]).toEqual(['a-C', 'b-C']);
    expect(a.resolve('drv-C')).toBe(aC);
    expect(made).toEqual(['a:C', 'b:C']);
    // A file system is known only to the table that made it.
    expect(a.mountOf(aC)?.id).toBe('drv-C');
    expect(a.mountOf(bC)).toBeUndefined();
    expect(b.mountOf(aC)).toBeUndefined();
    // Adding, dropping and replacing in one leaves the other as it was.
    a.add({ id: 'local-x', label: 'x', kind: 'local', letter: 'E' });
    b.drop('drv-D');
    expect(a.list().map((m) => m.id)).toEqual(['drv-C', 'drv-D', 'local-x']);
    expect(b.list().map((m) => m.id)).toEqual(['drv-C']);
    expect(a.byLetter('d')?.id).toBe('drv-D');
    expect(b.byLetter('d')).toBeUndefined();
    b.replace([{ id: 'drv-C', label: 'again', kind: 'native', letter: 'C' }]);
    expect(b.resolve('drv-C')).not.toBe(bC);
    expect(a.resolve('drv-C')).toBe(aC);
    // Without a factory for its kind a mount has no file system, and says so.
    expect(a.resolve('local-x')).toBeNull();
    expect(() => a.vfsFor(a.byLetter('E')!)).toThrow('That drive is not available any more.');
  });
});

describe('drive file system', () => {
  it('calls the drive commands with the location', async () => {
    const t = fakeBackend((c) => {
      if (c.command === 'fs_stat') return { name: '', isDir: false, size: 3, mtime: 0 };
      if (c.command === 'fs_read') return new Uint8Array([1, 2, 3]).buffer;
      if (c.command === 'fs_rename') return false;
      return [];
    });
    const fs = new DriveFs('D', t.backend);
    await fs.list(['a']);
    expect((await fs.stat([]))?.isDir).toBe(true);
    const file = await fs.read(['a', 'b.bin']);
    expect(file.name).toBe('b.bin');
    expect([...file.bytes]).toEqual([1, 2, 3]);
    expect(await fs.rename(['x'], ['y'])).toBe(false);
    await fs.remove(['x']);
    await fs.readHead(['x'], 16);
    expect(t.calls.map((c) => [c.command, c.args])).toEqual([
      ['fs_list', { drive: 'D', path: ['a'] }],
      ['fs_stat', { drive: 'D', path: [] }],
      ['fs_stat', { drive: 'D', path: ['a', 'b.bin'] }],
      ['fs_read', { drive: 'D', path: ['a', 'b.bin'], limit: null }],
      ['fs_rename', { fd: 'D', fp: ['x'], td: 'D', tp: ['y'] }],
      ['fs_remove', { drive: 'D', path: ['x'], trash: false }],
      ['fs_read', { drive: 'D', path: ['x'], offset: 0, limit: 16 }],
    ]);
  });

  it('a back-end failure reaches the caller as its text', async () => {
    const t = fakeBackend(() => Promise.reject('The command fs_list is not available in this build yet (local file access).'));
    await expect(new DriveFs('C', t.backend).list([])).rejects.toThrow('not available in this build yet');
  });

  it('copies between drives through fs_copy and forgets the id', async () => {
    const t = fakeBackend(() => null);
    const progress: number[] = [];
    expect(await new DriveFs('C', t.backend).copyWithin(['a'], new DriveFs('D', t.backend), ['b'], { onProgress: (n) => void progress.push(n) })).toBe(true);
    const copy = t.named('fs_copy')[0]!.args as Record<string, unknown>;
    expect(copy).toMatchObject({ fd: 'C', fp: ['a'], td: 'D', tp: ['b'], verify: false });
    expect(t.named('fs_op_done')).toEqual([{ command: 'fs_op_done', args: { op: copy['op'] }, headers: {} }]);
    expect(await new DriveFs('C', t.backend).copyWithin(['a'], new MemoryFs(), ['b'])).toBe(false);
  });
});

describe('memory file system', () => {
  it('creates parents, renames and refuses what is missing', async () => {
    const m = new MemoryFs();
    m.writeText(['a', 'b', 'c.txt'], 'hi');
    expect((await m.list(['a', 'b'])).map((e) => e.name)).toEqual(['c.txt']);
    expect(await m.rename(['a', 'b', 'c.txt'], ['d.txt'])).toBe(true);
    expect(await m.stat(['a', 'b', 'c.txt'])).toBeNull();
    expect((await m.stat(['d.txt']))?.size).toBe(2);
    await expect(m.list(['nope'])).rejects.toThrow('Folder not found');
  });

  it('keeps the texts and rules of the browser sandbox stand-in', async () => {
    const m = new MemoryFs();
    m.writeText(['a', 'f.txt'], 'x');
    await expect(m.read(['a'])).rejects.toThrow('File not found');
    await expect(m.read(['a', 'nope'])).rejects.toThrow('File not found');
    await expect(m.write(['a'], fileObject('a', new Uint8Array(1), 1))).rejects.toThrow('"a" is a folder');
    await expect(m.write(['a', 'f.txt', 'g'], fileObject('g', new Uint8Array(1), 1))).rejects.toThrow('"f.txt" is a file, not a folder');
    await expect(m.mkdir(['a', 'f.txt', 'h'])).rejects.toThrow('"f.txt" is a file, not a folder');
    await m.remove(['a', 'missing']);
    await m.remove(['nowhere', 'missing']);
    expect(await m.rename(['missing'], ['b'])).toBe(false);
    // a folder moves with its contents, and replaces a node of the new name
    m.writeText(['b'], 'old');
    expect(await m.rename(['a'], ['b'])).toBe(true);
    expect((await m.list(['b'])).map((e) => e.name)).toEqual(['f.txt']);
    // never into itself
    expect(await m.rename(['b'], ['b', 'inner'])).toBe(false);
    expect(await m.stat(['b', 'f.txt'])).not.toBeNull();
  });
});
