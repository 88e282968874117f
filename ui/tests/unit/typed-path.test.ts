import { describe, expect, it } from 'vitest';
import { resolveDir, type TypedPathDeps } from '../../panels/typed_path';
import { addToHotlist, frameLabel } from '../../panels/actions/places';
import type { Frame } from '../../panels/model';
import { MemoryFs } from '../../vfs/memory';
import type { Vfs } from '../../vfs/vfs';

function drives() {
  const c = new MemoryFs('drv-C', 'C');
  c.writeText(['home', 'user', 'Docs', 'a.txt'], 'a');
  c.writeText(['home', 'user', 'other', 'b.txt'], 'b');
  c.writeText(['home', 'user', 'file.txt'], 'f');
  const e = new MemoryFs('drv-E', 'E');
  e.writeText(['x', 'y.txt'], 'y');
  e.writeText(['work', 'k'], 'k');
  const byLetter: Record<string, Vfs> = { C: c, E: e };
  const last = new Map<Vfs, string[]>([[e, ['work']]]);
  const shares: string[] = [];
  const deps: TypedPathDeps = {
    driveVfs: async (l) => {
      const v = byLetter[l.toUpperCase()];
      if (!v) throw new Error(`no drive ${l}`);
      return v;
    },
    addShare: async (unc) => {
      shares.push(unc);
      return unc.toLowerCase().includes('srv') ? 'E' : null;
    },
    lastPath: (v) => last.get(v),
  };
  return { c, e, deps, shares };
}

const at = (vfs: Vfs, path: string[], title = ''): Frame => ({ vfs, path, title });
const show = (frames: Frame[]) => frames.map((f) => `${f.vfs.label}:${f.path.join('/')}${f.title ? `(${f.title})` : ''}`).join(' > ');

describe('typed paths', () => {
  const cases: [string, string, string][] = [
    ['..', 'C:home/user', 'C:home'],
    ['\\', 'C:home/user', 'C:'],
    ['/home', 'C:home/user', 'C:home'],
    ['docs', 'C:home/user', 'C:home/user/Docs'],
    ['DOCS\\..\\Other', 'C:home/user', 'C:home/user/other'],
    ['./docs/.', 'C:home/user', 'C:home/user/Docs'],
    ['E:\\x', 'C:home/user', 'E:x'],
    ['e:', 'C:home/user', 'E:work'],
    ['C:', 'C:home/user', 'C:home/user'],
    ['\\\\srv\\share\\x', 'C:home/user', 'E:x'],
  ];
  it.each(cases)('%s from %s', async (typed, _from, want) => {
    const { c, deps } = drives();
    expect(show(await resolveDir(typed, [at(c, ['home', 'user'])], deps))).toBe(want);
  });

  it('leaves an archive frame with ".." at its root and keeps it for C: on the same drive', async () => {
    const { c, deps } = drives();
    const inner = new MemoryFs('zip', 'Z');
    inner.writeText(['in', 'f'], 'f');
    const frames = [at(c, ['home', 'user']), at(inner, [], 'a.zip')];
    expect(show(await resolveDir('..\\other', frames, deps))).toBe('C:home/user/other');
    expect(show(await resolveDir('in', frames, deps))).toBe('C:home/user > Z:in(a.zip)');
    expect(show(await resolveDir('c:', frames, deps))).toBe('C:home/user > Z:(a.zip)');
  });

  it.each([
    ['nowhere', 'The system cannot find the path specified.'],
    ['file.txt', 'The system cannot find the path specified.'],
    ['Q:\\x', 'no drive Q'],
    ['\\\\other\\share', 'The share could not be opened.'],
    // Only backslashes name a share; slashes are a path from the root.
    ['//srv/share', 'The system cannot find the path specified.'],
  ])('%s fails with "%s"', async (typed, msg) => {
    const { c, deps } = drives();
    await expect(resolveDir(typed, [at(c, ['home', 'user'])], deps)).rejects.toThrow(msg);
  });
});

describe('history labels and the hotlist', () => {
  it('names a stack by its drive, archive titles and paths', () => {
    const c = new MemoryFs('drv-C', 'C:');
    const z = new MemoryFs('zip', 'Z');
    expect(frameLabel([at(c, ['home', 'user'])])).toBe('C::/home/user');
    expect(frameLabel([at(c, [])])).toBe('C::/');
    expect(frameLabel([at(c, ['home']), at(z, ['in'], 'a.zip')])).toBe('C::/home/a.zip/in');
  });

  it('refuses a second entry for the same folder; the drive root has an empty path', () => {
    const root = { mount: 'drv-C', path: [], label: 'C::/' };
    const one = addToHotlist([], root);
    expect(addToHotlist(one, { ...root })).toEqual([root]);
    expect(addToHotlist(one, { mount: 'drv-C', path: ['home'], label: 'C::/home' }).length).toBe(2);
  });
});
