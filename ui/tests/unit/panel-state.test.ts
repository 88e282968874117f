import { describe, expect, it } from 'vitest';
import { MAX_CLOSED, PanelState, newTabState, storedView, type BuildContext } from '../../panels/panel_state';
import { collectActions, type AppContext, type Feature } from '../../panels/actions/context';
import { commandSpecs } from '../../panels/commands';
import type { FsEntry } from '../../vfs/vfs';
import { MemoryFs } from '../../vfs/memory';

const fs = new MemoryFs('t', 'T');
const file = (name: string, size = 0, mtime = 0): FsEntry => ({ name, isDir: false, size, mtime });
const dir = (name: string): FsEntry => ({ name, isDir: true, size: 0, mtime: 0 });
const plain: BuildContext = { showHidden: false, tagsOf: () => undefined };

// A state with one tab per path, each tab listing the given entries.
function stateWith(paths: string[][], raw: FsEntry[] = []): PanelState {
  const s = new PanelState();
  s.tabs = paths.map((p) => {
    const t = newTabState([{ vfs: fs, path: p, title: '' }]);
    t.raw = raw;
    return t;
  });
  return s;
}
const where = (s: PanelState) => s.tabs.map((t) => t.frames[0]!.path.join('/'));

describe('tabs', () => {
  type Op = 'dup' | 'close' | 'reopen' | 'next' | 'prev';
  const cases: { name: string; start: string[]; ti: number; ops: Op[]; tabs: string[]; shown: number; results: boolean[] }[] = [
    { name: 'a copy sits right of the shown tab', start: ['a', 'b'], ti: 0, ops: ['dup'], tabs: ['a', 'a', 'b'], shown: 1, results: [true] },
    { name: 'the last tab stays', start: ['a'], ti: 0, ops: ['close'], tabs: ['a'], shown: 0, results: [false] },
    { name: 'closing the last of several shows its left neighbour', start: ['a', 'b', 'c'], ti: 2, ops: ['close'], tabs: ['a', 'b'], shown: 1, results: [true] },
    { name: 'a reopened tab comes back where it was', start: ['a', 'b', 'c'], ti: 1, ops: ['close', 'reopen'], tabs: ['a', 'b', 'c'], shown: 1, results: [true, true] },
    { name: 'nothing to reopen', start: ['a', 'b'], ti: 0, ops: ['reopen'], tabs: ['a', 'b'], shown: 0, results: [false] },
    { name: 'next and previous go round the ends', start: ['a', 'b', 'c'], ti: 2, ops: ['next', 'prev', 'prev'], tabs: ['a', 'b', 'c'], shown: 1, results: [true, true, true] },
    { name: 'a single tab does not switch', start: ['a'], ti: 0, ops: ['next'], tabs: ['a'], shown: 0, results: [false] },
  ];
  for (const c of cases)
    it(c.name, () => {
      const s = stateWith(c.start.map((p) => [p]));
      s.ti = c.ti;
      const results = c.ops.map((op) => {
        if (op === 'dup') {
          s.duplicateTab();
          return true;
        }
        return op === 'close' ? s.closeTab() : op === 'reopen' ? s.reopenTab() : s.switchTab(op === 'next' ? 1 : -1);
      });
      expect(results).toEqual(c.results);
      expect(where(s)).toEqual(c.tabs);
      expect(s.ti).toBe(c.shown);
    });

  it('keeps only the newest closed tabs', () => {
    const s = stateWith(Array.from({ length: MAX_CLOSED + 3 }, (_, i) => [String(i)]));
    for (let i = 0; i < MAX_CLOSED + 2; i++) s.closeTab();
    let back = 0;
    while (s.reopenTab()) back++;
    expect(back).toBe(MAX_CLOSED);
  });

  it('a duplicate does not share frames with its original', () => {
    const s = stateWith([['a']]);
    s.duplicateTab();
    s.tabs[1]!.frames[0]!.path.push('deeper');
    expect(where(s)).toEqual(['a', 'a/deeper']);
  });
});

describe('history', () => {
  it('steps back and forward through the places a tab arrived at', () => {
    const s = stateWith([[]]);
    for (const p of [['x'], ['x', 'y'], ['z']]) {
      s.tab.frames = [{ vfs: fs, path: p, title: '' }];
      s.arrived(true);
    }
    const path = (step: number) => s.historyStep(step)?.[0]!.path.join('/') ?? null;
    expect([path(-1), path(-1), path(-1), path(1), path(1), path(1)]).toEqual(['x/y', 'x', null, 'x/y', 'z', null]);
  });

  it('leaving a place drops its marks, type-ahead and folder sizes', () => {
    const s = stateWith([[]]);
    s.tab.sel.add('a');
    s.tab.quick = 'ab';
    s.tab.dirSizes.set('d', 5);
    s.leaving();
    expect([s.tab.sel.size, s.tab.quick, s.tab.dirSizes.size]).toEqual([0, '', 0]);
  });
});

describe('building the entries', () => {
  const raw = [file('b.txt', 5, 2), file('a.log', 9, 1), dir('sub'), file('.hidden')];
  const cases: { name: string; setup: (s: PanelState) => void; ctx?: BuildContext; shown: string[]; cursorOn?: string }[] = [
    { name: 'folders first, then by name, hidden left out', setup: () => {}, shown: ['..', 'sub', 'a.log', 'b.txt'] },
    { name: 'hidden files shown', setup: () => {}, ctx: { ...plain, showHidden: true }, shown: ['..', 'sub', '.hidden', 'a.log', 'b.txt'] },
    { name: 'a filter', setup: (s) => (s.tab.filter = '*.txt'), shown: ['..', 'b.txt'] },
    {
      name: 'a tag filter keeps the entries with the tag and "..',
      setup: (s) => (s.tab.tagFilter = 'red'),
      ctx: { ...plain, tagsOf: (n) => (n === 'a.log' ? ['red'] : []) },
      shown: ['..', 'a.log'],
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const s = stateWith([['p']], raw);
      c.setup(s);
      s.build(c.ctx ?? plain);
      expect(s.tab.entries.map((e) => e.name)).toEqual(c.shown);
      expect(s.totals.files + s.totals.dirs).toBe(c.shown.length - 1);
    });

  it('a sort keeps the cursor on its entry; size starts largest first, the same key again turns it', () => {
    const s = stateWith([['p']], raw);
    s.build(plain);
    s.tab.cursor = s.tab.entries.findIndex((e) => e.name === 'b.txt');
    s.sortBy('size', plain);
    s.sortBy('size', plain);
    expect([s.tab.sortKey, s.tab.asc, s.current()?.name]).toEqual(['size', true, 'b.txt']);
  });

  it('a rebuild that drops the cursor entry puts the cursor after ".."', () => {
    const s = stateWith([['p']], raw);
    s.build(plain);
    s.tab.cursor = s.tab.entries.findIndex((e) => e.name === 'a.log');
    s.tab.filter = 'b*';
    s.rebuildKeepingCursor(plain);
    expect([s.tab.cursor, s.current()?.name]).toEqual([1, 'b.txt']);
  });
});

describe('a big listing built in two steps', () => {
  // Hidden and shown entries, folders and files, in the order a disk gives them.
  const big: FsEntry[] = Array.from({ length: 8000 }, (_, i) => ({
    name: `${i % 5 ? 'File' : '.dot'}_${(i * 7919) % 10007}.${i % 2 ? 'txt' : 'JPG'}`,
    isDir: i % 300 === 0,
    size: i % 17,
    mtime: (i % 9) * 1000,
  }));
  const whole = (): string[] => {
    const s = stateWith([['p']], big);
    s.build(plain);
    return s.tab.entries.map((e) => e.name);
  };

  it('draws the first rows, then any look at the entries gets the whole order', () => {
    const s = stateWith([['p']], big);
    const drawn = s.buildFirstRows(plain, 50)!;
    const want = whole();
    // What the drawing reads: the whole length, the first rows in their places.
    expect(s.tab.entries.length).toBe(want.length);
    expect(s.tab.entries.slice(0, 50).map((e) => e.name)).toEqual(want.slice(0, 50));
    expect(s.tab.entries[50]).toBeUndefined();
    expect([s.totals.files + s.totals.dirs, s.tab.unfiltered]).toEqual([want.length - 1, want.length - 1]);
    drawn();
    expect(s.tab.entries.map((e) => e.name)).toEqual(want);
    expect(s.current()?.name).toBe(want[0] === '..' ? undefined : want[0]);
  });

  it('ends the drawing by itself when the task ends, and a new listing replaces what was held', async () => {
    const s = stateWith([['p']], big);
    s.buildFirstRows(plain, 50);
    await Promise.resolve();
    expect(s.tab.entries.map((e) => e.name)).toEqual(whole());
    s.buildFirstRows(plain, 50);
    s.tab.raw = [file('one')];
    s.build(plain);
    expect(s.tab.entries.map((e) => e.name)).toEqual(['..', 'one']);
  });

  it('leaves a small listing and a tag filter to the whole build', () => {
    const s = stateWith([['p']], big.slice(0, 100));
    expect(s.buildFirstRows(plain, 50)).toBeNull();
    const t = stateWith([['p']], big);
    t.tab.tagFilter = 'red';
    expect(t.buildFirstRows(plain, 50)).toBeNull();
  });
});

describe('views', () => {
  it.each([
    ['thumbs', 'thumbs'],
    ['columns', 'columns'],
    ['list', 'list'],
    ['tiles', 'list'],
    [null, 'list'],
    [3, 'list'],
  ])('a stored %s reads as %s', (v, want) => expect(storedView(v)).toBe(want));

  it("a folder rule's view leaves the side's choice alone", () => {
    const s = new PanelState('thumbs');
    expect(s.showView('columns')).toBe(true);
    expect(s.showView('columns')).toBe(false);
    expect([s.baseView, s.viewMode]).toEqual(['thumbs', 'columns']);
    s.chooseView('list');
    expect([s.baseView, s.viewMode]).toEqual(['list', 'list']);
  });
});

describe('feature actions', () => {
  const known = new Set(commandSpecs({ desktop: true, windows: false }).map((c) => c.id));
  const ctx = {} as AppContext;
  const f = (ids: string[]): Feature => () => Object.fromEntries(ids.map((id) => [id, () => id]));

  it('joins every feature into one map', () => {
    const a = collectActions([f(['copy']), f(['move', 'mkdir'])], ctx, known);
    expect(Object.keys(a).sort()).toEqual(['copy', 'mkdir', 'move']);
  });
  it.each([
    ['an id registered twice', [f(['copy']), f(['copy'])], /two actions/],
    ['an id the table does not know', [f(['copy.everything'])], /not in the command table/],
  ])('refuses %s', (_n, features, msg) => expect(() => collectActions(features, ctx, known)).toThrow(msg));
});
