import { describe, expect, it } from 'vitest';
import { folderParts, listedNames, removeItems, wipeItems, wipePassCount } from '../../jobs/remove';
import { UndoJournal, locName, transferLabel } from '../../jobs/undo';
import type { JobControl, JobProgress } from '../../jobs/runner';
import { validName } from '../../bridge/kit/dialog';
import { DriveFs } from '../../vfs/drive';
import { MemoryFs } from '../../vfs/memory';
import { fakeBackend } from './fake';

function control(o: { cancelAfter?: number; paused?: boolean } = {}): JobControl & { seen: JobProgress[]; busyLog: boolean[] } {
  const seen: JobProgress[] = [];
  const busyLog: boolean[] = [];
  return {
    seen,
    busyLog,
    cancelled: () => o.cancelAfter !== undefined && seen.length >= o.cancelAfter,
    progress: (p) => void seen.push(p),
    paused: () => !!o.paused,
    busy: (b) => void busyLog.push(b),
  };
}

describe('removeItems', () => {
  it('on a drive sends one fs_remove_many with every name and reads its answer', async () => {
    const fake = fakeBackend(async (c) => {
      if (c.command !== 'fs_remove_many') return null;
      return { removed: ['a', 'b'], errors: ['c: Access denied'], errorCount: 53, cancelled: false };
    });
    const ctl = control();
    const r = await removeItems(new DriveFs('C', fake.backend), ['home'], ['a', 'b', 'c'], ctl, { trash: true });
    const [call] = fake.named('fs_remove_many');
    expect(call!.args).toMatchObject({ drive: 'C', path: ['home'], names: ['a', 'b', 'c'], trash: true });
    expect(r).toEqual({ done: 2, skipped: 0, errors: ['c: Access denied', '... and 52 more errors'], cancelled: false });
    expect(fake.named('fs_remove')).toEqual([]);
  });

  it('turns each phase of the drive into progress, busy outside the deleting phase', async () => {
    const t = fakeBackend(async (c) => {
      if (c.command !== 'fs_remove_many') return null;
      const ch = (c.args as { progress: string }).progress;
      expect(typeof ch).toBe('string');
      return { removed: [], errors: [], errorCount: 0, cancelled: true };
    });
    const ctl = control();
    const r = await removeItems(new DriveFs('C', t.backend), [], ['x'], ctl);
    expect(r.cancelled).toBe(true);
    // Unmarked at the end, even without a message.
    expect(ctl.busyLog.at(-1) ?? false).toBe(false);
  });

  it('elsewhere goes name by name, collects failures, stops on cancel and flushes', async () => {
    const fs = new MemoryFs('m', 'M');
    fs.writeText(['d', 'a'], '1');
    fs.writeText(['d', 'c'], '3');
    let flushed = 0;
    fs['flush'] = async () => void flushed++;
    // the memory file system takes a missing name as removed; this one refuses it
    const remove = fs.remove.bind(fs);
    fs.remove = async (p) => {
      if (!(await fs.stat(p))) throw new Error('Not found');
      return remove(p);
    };
    const r = await removeItems(fs, ['d'], ['a', 'b', 'c'], control());
    expect(r).toEqual({ done: 2, skipped: 0, errors: ['b: Not found'], cancelled: false });
    expect(await fs.list(['d'])).toEqual([]);
    expect(flushed).toBe(1);

    fs.writeText(['d', 'a'], '1');
    fs.writeText(['d', 'b'], '2');
    const stop = await removeItems(fs, ['d'], ['a', 'b'], control({ cancelAfter: 1 }));
    expect([stop.done, stop.cancelled]).toEqual([1, true]);
    expect((await fs.list(['d'])).map((e) => e.name)).toEqual(['b']);
    expect(flushed).toBe(2);
  });
});

describe('wipe', () => {
  it.each([
    [undefined, 2],
    [0, 1],
    [3, 3],
    [9, 7],
    ['x', 2],
  ])('passes from the setting %s are %d', (stored, want) => expect(wipePassCount(stored)).toBe(want));

  it('sends fs_wipe with the names and passes, and reports the bytes overwritten', async () => {
    const fake = fakeBackend(async (c) => (c.command === 'fs_wipe' ? { files: 2, dirs: 1, bytes: 4096 } : null));
    const drive = new DriveFs('C', fake.backend);
    const r = await wipeItems(drive, ['t'], ['a', 'b'], 3, control());
    expect(fake.named('fs_wipe')[0]!.args).toMatchObject({ drive: 'C', path: ['t'], names: ['a', 'b'], passes: 3 });
    expect(r).toEqual({ files: 2, dirs: 1, bytes: 4096 });
  });

  it('refuses a file system that cannot wipe', async () => {
    await expect(wipeItems(new MemoryFs(), [], ['a'], 2, control())).rejects.toThrow('Wiping works on real drives only.');
  });
});

describe('question texts and typed folders', () => {
  it('lists six names, then how many more, each indented by two blanks', () => {
    const names = ['1', '2', '3', '4', '5', '6', '7', '8', '9'];
    expect(listedNames(names)).toEqual(['  1', '  2', '  3', '  4', '  5', '  6', '  ... and 3 more']);
    expect(listedNames(['a'])).toEqual(['  a']);
  });

  it.each([
    ['a/b/c', { parts: ['a', 'b', 'c'] }],
    [' a / b ', { parts: ['a', 'b'] }],
    ['//', { parts: [] }],
    ['a/..', null],
  ])('"%s"', (typed, want) => {
    const r = folderParts(typed, validName);
    if (want) expect(r).toEqual(want);
    else expect('complaint' in r).toBe(true);
  });
});

describe('undo journal', () => {
  it('keeps the newest twenty', () => {
    const j = new UndoJournal();
    for (let i = 1; i <= 21; i++) j.push(`op ${i}`, async () => {}, i);
    expect(j.length).toBe(20);
    expect(j.list()[0]!.label).toBe('op 21');
    expect(j.list().at(-1)!.label).toBe('op 2');
  });

  it('a failed undo stays on top; a good one leaves', async () => {
    const j = new UndoJournal();
    const done: string[] = [];
    let fail = true;
    j.push('first', async () => void done.push('first'));
    j.push('second', async () => {
      if (fail) throw new Error('busy');
      done.push('second');
    });
    const bad = await j.undoLast();
    expect([bad.entry?.label, (bad.error as Error).message, j.length]).toEqual(['second', 'busy', 2]);
    fail = false;
    expect((await j.undoLast()).error).toBeUndefined();
    expect((await j.undoLast()).entry?.label).toBe('first');
    expect(await j.undoLast()).toEqual({});
    expect(done).toEqual(['second', 'first']);
  });

  it('names a transfer by count and target', () => {
    const fs = new MemoryFs('m', 'C');
    expect(transferLabel(false, 1, locName(fs, ['home', 'u']))).toBe('Copy of 1 item to C:/home/u');
    expect(transferLabel(true, 3, locName(fs, []))).toBe('Move of 3 items to C:');
  });
});

describe('native drops', () => {
  it('groups located paths by drive and folder in order of first appearance, dropping the unlocated', async () => {
    const { dropGroups } = await import('../../panels/actions/drops');
    const groups = dropGroups([
      { drive: 'C', path: ['home', 'a'] },
      null,
      { drive: 'E', path: ['x'] },
      { drive: 'C', path: ['home', 'b'] },
      { drive: 'C', path: [] },
      { drive: '', path: ['y'] },
      { drive: 'C', path: ['tmp', 'c'] },
    ]);
    expect(groups).toEqual([
      { drive: 'C', folder: ['home'], names: ['a', 'b'] },
      { drive: 'E', folder: [], names: ['x'] },
      { drive: 'C', folder: ['tmp'], names: ['c'] },
    ]);
  });
});

describe('importing browser files', () => {
  const item = async (rel: string, text: string, mtime = 5000) => {
    const { fileObject } = await import('../../vfs/vfs');
    return { rel, file: fileObject(rel.split('/').pop()!, new TextEncoder().encode(text), mtime) };
  };

  it('writes each file under its relative path; a bad component is that file\'s error only', async () => {
    const { importFiles } = await import('../../jobs/import');
    const fs = new MemoryFs('m', 'M');
    const items = [await item('a/b/c.txt', 'c'), await item('../evil', 'x'), await item('a//d', 'x'), await item('./e', 'x'), await item('top.txt', 'top')];
    const ctl = control();
    const r = await importFiles(fs, ['in'], items, ctl);
    expect(r.done).toBe(2);
    expect(r.errors).toEqual(['../evil: Invalid name: ../evil', 'a//d: Invalid name: a//d', './e: Invalid name: ./e']);
    expect(new TextDecoder().decode((await fs.read(['in', 'a', 'b', 'c.txt'])).bytes)).toBe('c');
    expect(await fs.stat(['evil'])).toBeNull();
    expect(ctl.seen.map((p) => p.done)).toEqual([0, 1, 2, 3, 4]);
  });

  it('asks about an existing file like a copy: keep both, older only, cancel', async () => {
    const { importFiles } = await import('../../jobs/import');
    const fs = new MemoryFs('m', 'M');
    fs.writeText(['x.txt'], 'old', 9000);
    const answers: ('renameAll' | 'older' | 'cancel')[] = [];
    const ask = (list: typeof answers) => ({ ...control(), conflict: async () => list.shift() ?? 'cancel' });
    answers.push('older');
    let r = await importFiles(fs, [], [await item('x.txt', 'new', 5000)], ask(answers));
    expect([r.done, r.skipped]).toEqual([0, 1]);
    answers.push('renameAll');
    r = await importFiles(fs, [], [await item('x.txt', 'new'), await item('x.txt', 'newer')], ask(answers));
    expect(r.done).toBe(2);
    expect((await fs.list([])).map((e) => e.name).sort()).toEqual(['x (1).txt', 'x (2).txt', 'x.txt']);
    r = await importFiles(fs, [], [await item('x.txt', 'new')], ask([]));
    expect(r.cancelled).toBe(true);
  });
});

describe('what the recorders take back', () => {
  async function setup() {
    const { rememberTransfer, rememberRename, rememberNewFolder } = await import('../../panels/actions/undo');
    const journal = new UndoJournal();
    const ctx = {
      journal,
      jobs: { runOp: (_t: string, job: (c: JobControl) => Promise<unknown>) => job(control()) },
    } as unknown as import('../../panels/actions/context').AppContext;
    // A drive: takes back to its recycle bin without asking.
    const fs = new MemoryFs('m', 'M');
    Object.defineProperty(fs, 'native', { value: true });
    return { ctx, journal, fs, rememberTransfer, rememberRename, rememberNewFolder };
  }
  const names = async (fs: MemoryFs, p: string[]) => (await fs.list(p)).map((e) => e.name).sort();

  it('the undo of a copy of three items removes only the two that were not there before', async () => {
    const { ctx, journal, fs, rememberTransfer } = await setup();
    for (const n of ['a', 'b', 'c']) fs.writeText(['dst', n], 'copied');
    rememberTransfer(ctx, false, { vfs: fs, path: ['src'] }, { vfs: fs, path: ['dst'] }, ['a', 'b', 'c'], ['a', 'b', 'c'], new Set(['b']));
    expect(journal.list()[0]!.label).toBe('Copy of 3 items to M:/dst');
    expect((await journal.undoLast()).error).toBeUndefined();
    expect(await names(fs, ['dst'])).toEqual(['b']);
  });

  it('the undo of a move puts the items back, also under a new name', async () => {
    const { ctx, journal, fs, rememberTransfer } = await setup();
    fs.writeText(['dst', 'renamed.txt'], 'r');
    fs.writeText(['dst', 'sub', 'x'], 'x');
    fs.writeText(['src', 'keep'], 'k');
    rememberTransfer(ctx, true, { vfs: fs, path: ['src'] }, { vfs: fs, path: ['dst'] }, ['orig.txt'], ['renamed.txt'], new Set());
    expect((await journal.undoLast()).error).toBeUndefined();
    expect(await names(fs, ['src'])).toEqual(['keep', 'orig.txt']);
    expect(await names(fs, ['dst'])).toEqual(['sub']);
  });

  it('the undo of a rename fails, and stays, while a new file holds the old name', async () => {
    const { ctx, journal, fs, rememberRename } = await setup();
    fs.writeText(['d', 'new.txt'], 'n');
    fs.writeText(['d', 'old.txt'], 'someone else');
    rememberRename(ctx, { vfs: fs, path: ['d'] }, 'old.txt', 'new.txt');
    const r = await journal.undoLast();
    expect((r.error as Error).message).toBe('"old.txt" already exists.');
    expect(journal.length).toBe(1);
    await fs.remove(['d', 'old.txt']);
    expect((await journal.undoLast()).error).toBeUndefined();
    expect(await names(fs, ['d'])).toEqual(['old.txt']);
  });

  it('the undo of "New folder a/b/c" removes a with what was put in since', async () => {
    const { ctx, journal, fs, rememberNewFolder } = await setup();
    await fs.mkdir(['a', 'b', 'c']);
    fs.writeText(['a', 'later.txt'], 'l');
    rememberNewFolder(ctx, { vfs: fs, path: [] }, 'a', 'a/b/c');
    expect(journal.list()[0]!.label).toBe('New folder a/b/c');
    expect((await journal.undoLast()).error).toBeUndefined();
    expect(await fs.stat(['a'])).toBeNull();
  });
});
