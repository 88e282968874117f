import { describe, expect, it } from 'vitest';
import { LineState, cdTarget, firstLine, insertedName, parseLine, patternsOf, pushHistory, replaceVars, splitWords, unquote, usage, varNames } from '../../panels/cmdline';
import { dosPath } from '../../panels/commandline';
import type { Frame } from '../../panels/model';
import { MemoryFs } from '../../vfs/memory';
import { RemoteFs } from '../../vfs/remote';
import { MountTable, type Vfs } from '../../vfs/vfs';

describe('command-line parsing', () => {
  it.each([
    ['CD..', 'cd', '..'],
    ['cd\\', 'cd', '\\'],
    ['chdir/tmp', 'cd', '/tmp'],
    ['cd /d E:\\x', 'cd', '/d E:\\x'],
    ['  MD  a\\b\\c ', 'md', 'a\\b\\c'],
    ['D:', 'd:', ''],
    ['cdrom', 'cdrom', ''],
    ['copy "my file.txt" D:\\x', 'copy', '"my file.txt" D:\\x'],
    ['', '', ''],
  ])('%j', (line, cmd, arg) => expect(parseLine(line)).toEqual({ cmd, arg }));

  it.each([
    ['/d E:\\x', 'E:\\x'],
    ['/D   "C:\\Program Files"', 'C:\\Program Files'],
    ['"docs"', 'docs'],
    ['..', '..'],
  ])('cd argument %j', (arg, want) => expect(cdTarget(arg)).toBe(want));

  it.each([
    ['a b  c', ['a', 'b', 'c']],
    ['"my file.txt" D:\\x', ['my file.txt', 'D:\\x']],
    ['a"b c"d', ['ab cd']],
    ['""', ['']],
    ['   ', []],
  ])('words of %j', (arg, want) => expect(splitWords(arg)).toEqual(want));

  it('patterns, quotes, first lines, inserted names and the usage text', () => {
    expect(patternsOf('*.txt;*.md, a?')).toEqual(['*.txt', '*.md', 'a?']);
    expect(unquote('"a\\b"')).toBe('a\\b');
    expect(firstLine('one\r\ntwo')).toBe('one');
    expect([insertedName('a b.txt'), insertedName('c.txt')]).toEqual(['"a b.txt" ', 'c.txt ']);
    expect(usage('md <folder>')).toBe('The syntax of the command is incorrect. Usage: md <folder>');
  });
});

describe('%NAME% references', () => {
  it('asks each name once without regard to case and keeps unknown ones as typed', () => {
    const line = 'cd %HOME%\\x %home% %NOPE% 100% %a b%';
    expect(varNames(line)).toEqual(['HOME', 'NOPE']);
    expect(replaceVars(line, new Map([['home', '/root']]))).toBe('cd /root\\x /root %NOPE% 100% %a b%');
  });
});

describe('history', () => {
  it('a line submitted twice is kept once at the newest end; the 61st drops the oldest', () => {
    expect(pushHistory(['a', 'b', 'c'], 'a')).toEqual(['b', 'c', 'a']);
    const full = Array.from({ length: 60 }, (_, i) => `l${i}`);
    const next = pushHistory(full, 'new');
    expect(next.length).toBe(60);
    expect([next[0], next.at(-1)]).toEqual(['l1', 'new']);
  });
});

describe('line editing', () => {
  it('inserts at the caret, deletes around it and finds word edges', () => {
    const l = new LineState();
    l.set('copy a.txt');
    l.set(l.text, 4);
    l.insert(' -v');
    expect([l.text, l.pos]).toEqual(['copy -v a.txt', 7]);
    l.backspace();
    l.del();
    expect([l.text, l.pos]).toEqual(['copy -a.txt', 6]);
    l.set('one  two three', 9);
    expect([l.wordStart(), l.wordEnd()]).toEqual([5, 14]);
    expect(l.wordStart(0)).toBe(0);
    l.set('x', 0);
    l.backspace();
    expect(l.text).toBe('x');
  });
});

describe('the prompt form of a location', () => {
  // The sandbox gets its drive letter from the mount list, as in the page.
  const mounts = new MountTable({ sandbox: () => new MemoryFs('sandbox', 'Sandbox') });
  const server = new RemoteFs(1, { proto: 'sftp', host: 'files.example', port: 2222, user: 'ann', path: '/' }, [], null);
  const stray = new MemoryFs('m', 'D: stick');
  const unnamed = new MemoryFs('n', 'Memory');
  const frame = (vfs: Vfs, path: string[], title = ''): Frame => ({ vfs, path, title });

  it.each([
    ['a drive root', () => [frame(sandbox(), [])], 'C:\\'],
    ['a drive folder', () => [frame(sandbox(), ['home', 'user'])], 'C:\\home\\user'],
    ['an archive inside a folder', () => [frame(sandbox(), ['dl']), frame(unnamed, ['docs'], 'a.zip')], 'C:\\dl\\a.zip\\docs'],
    ['a server root', () => [frame(server, [])], '\\'],
    ['a server folder', () => [frame(server, ['srv', 'www'])], '\\srv\\www'],
    ['an archive on a server', () => [frame(server, ['srv']), frame(unnamed, [], 'b.zip')], '\\srv\\b.zip'],
    ['a title with a slash', () => [frame(sandbox(), []), frame(unnamed, [], 'found in a/b')], 'C:\\found in a\\b'],
    ['a labelled file system without a mount', () => [frame(stray, ['x'])], 'D:\\x'],
    ['a file system whose label names no drive', () => [frame(unnamed, ['x'])], '\\x'],
  ])('%s', async (_what, frames, want) => {
    await mounts.load();
    expect(dosPath(frames(), mounts)).toBe(want);
  });

  function sandbox(): Vfs {
    return mounts.vfsFor(mounts.list().find((m) => m.kind === 'sandbox')!);
  }
});
