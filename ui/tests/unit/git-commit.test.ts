import { describe, expect, it } from 'vitest';
import { commitCount, commitRows, gitCodeColor, gitWordLabel, namesToAdd, repoTop } from '../../tools/git/logic';

describe('gitWordLabel', () => {
  it.each([
    [' M', 'Modified'],
    ['M ', 'Modified  ·  staged'],
    ['MM', 'Modified  ·  staged + unstaged'],
    ['??', 'New'],
    ['UU', 'Conflict  ·  staged + unstaged'],
    ['R ', 'Renamed  ·  staged'],
    ['A ', 'Added  ·  staged'],
    [' D', 'Deleted'],
    ['AD', 'Deleted  ·  staged + unstaged'],
    ['C ', 'Copied  ·  staged'],
    [' T', 'Changed'],
  ])('%j reads %j', (code, want) => {
    expect(gitWordLabel(code)).toBe(want);
  });

  it.each([
    ['??', '#46a758'],
    ['UU', '#e5484d'],
    [' D', '#e5484d'],
    ['MM', '#f2a13c'],
    ['R ', '#3fb8a6'],
    ['  ', ''],
  ])('the colour of %j is %j', (code, want) => {
    expect(gitCodeColor(code)).toBe(want);
  });
});

describe('the rows of the commit', () => {
  const rows = commitRows([
    { name: 'staged.txt', status: 'M ' },
    { name: 'both.txt', status: 'MM' },
    { name: 'new.txt', status: '??' },
    { name: 'src/a.c', status: ' M' },
    { name: 'moved.txt', status: 'R ' },
  ]);

  it('staged rows are locked, the others are free', () => {
    expect(rows.map((r) => r.locked)).toEqual([true, true, false, false, true]);
  });

  it('only the ticked unstaged rows are added; the staged ones are committed with the others', () => {
    const ticked = new Set(['new.txt']);
    expect(namesToAdd(rows, ticked)).toEqual(['new.txt']);
    expect(commitCount(rows, ticked)).toBe(4);
    expect(commitCount(commitRows([{ name: 'x', status: '??' }]), new Set())).toBe(0);
  });

  it('the top folder is the nearest one holding ".git"', async () => {
    const have = new Set(['home/u/repo/.git', 'home/u/repo/sub/inner/.git']);
    const exists = async (p: string[]) => have.has(p.join('/'));
    expect(await repoTop(['home', 'u', 'repo', 'src', 'deep'], exists)).toEqual(['home', 'u', 'repo']);
    expect(await repoTop(['home', 'u', 'repo', 'sub', 'inner'], exists)).toEqual(['home', 'u', 'repo', 'sub', 'inner']);
    expect(await repoTop(['home', 'u'], exists)).toBeNull();
  });
});
