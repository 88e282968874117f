// The command line's commands: its history, the name under the cursor, the clipboard
// text, and running a submitted line (the built-in commands, else a program).
import { isDesktop, type Backend } from '../../bridge/bridge';
import { askConfirm, pickFromList, showMessage, validName } from '../../bridge/kit/dialog';
import { wildcardRegex } from '../../bridge/kit/format';
import { textKey, translate } from '../../bridge/i18n/i18n';
import { copyItems } from '../../jobs/copy_engine';
import { deleteLine, listedNames, removeItems } from '../../jobs/remove';
import { fileObject } from '../../vfs/vfs';
import { cdTarget, firstLine, insertedName, parseLine, patternsOf, replaceVars, splitWords, unquote, usage, varNames } from '../cmdline';
import { dosPath } from '../commandline';
import { editNamed } from '../../tools/viewer/actions';
import type { Panel } from '../panel';
import type { Actions, AppContext } from './context';

const NO_FILE = 'The system cannot find the file specified.';
const NO_PATH = 'The system cannot find the path specified.';

/** The line with its %NAME% references replaced by the environment's values (desktop only). */
export async function expandVars(backend: Backend, line: string): Promise<string> {
  const names = varNames(line);
  if (!isDesktop() || !names.length) return line;
  let values: unknown = [];
  try {
    values = await backend.call('sys_env_vars', { names });
  } catch {
    values = [];
  }
  const map = new Map<string, string>();
  if (Array.isArray(values)) names.forEach((n, i) => typeof values[i] === 'string' && map.set(n.toLowerCase(), values[i] as string));
  return replaceVars(line, map);
}

/** The shown entries (not the parent entry) matching the patterns, in display order. */
export function matchNames(p: Panel, pattern: string, kind: 'any' | 'dir' | 'file'): string[] {
  const re = wildcardRegex(patternsOf(pattern).join(';'));
  return p.tab.entries.filter((e) => !e.up && (kind === 'any' || (kind === 'dir') === e.isDir) && re.test(e.name)).map((e) => e.name);
}

function matchAll(p: Panel, words: readonly string[], kind: 'any' | 'dir' | 'file'): string[] {
  const out: string[] = [];
  for (const w of words) for (const n of matchNames(p, w, kind)) if (!out.includes(n)) out.push(n);
  return out;
}

const flush = async (p: Panel) => (p.frame.vfs['flush'] as (() => Promise<void>) | undefined)?.call(p.frame.vfs);

async function listBoth(ctx: AppContext, p: Panel, focus?: string): Promise<void> {
  await Promise.all([p.reload(focus).catch(() => {}), ...ctx.panels.filter((q) => q !== p).map((q) => q.reload().catch(() => {}))]);
}

async function goTyped(ctx: AppContext, p: Panel, text: string, keepLast = true): Promise<void> {
  const frames = await ctx.resolveDir(text, p);
  if (keepLast) await ctx.goFrames(p, frames);
  else await p.navigate(() => frames);
}

async function runBuiltIn(ctx: AppContext, typed: string): Promise<void> {
  const p = ctx.active;
  const line = await expandVars(ctx.page.backend, typed);
  const { cmd, arg } = parseLine(line);
  const words = splitWords(arg);
  if (/^[a-z]:$/.test(cmd) && !arg) return goTyped(ctx, p, cmd);
  switch (cmd) {
    case 'cd':
    case 'chdir': {
      const target = cdTarget(arg);
      if (!target) return ctx.toast(dosPath(p.tab.frames, ctx.page.mounts));
      return goTyped(ctx, p, target);
    }
    case 'dir':
    case 'ls':
    case 'refresh':
      if (arg) return goTyped(ctx, p, unquote(arg), false);
      return ctx.refreshBoth();
    case 'cls':
    case 'clear':
      return ctx.refreshBoth();
    case 'md':
    case 'mkdir': {
      if (!arg) throw new Error(usage('md <folder>'));
      const parts = unquote(arg)
        .split(/[\\/]/)
        .filter((s) => s !== '');
      for (const n of parts) {
        const c = validName(n);
        if (c) throw new Error(c);
      }
      if (!parts.length) throw new Error(usage('md <folder>'));
      await p.frame.vfs.mkdir([...p.frame.path, ...parts]);
      await flush(p);
      return listBoth(ctx, p, parts[0]);
    }
    case 'touch': {
      const name = words[0];
      if (!name) throw new Error(usage('touch <file>'));
      const c = validName(name);
      if (c) throw new Error(c);
      const at = [...p.frame.path, name];
      if ((await p.frame.vfs.stat(at)) === null) await p.frame.vfs.write(at, fileObject(name, new Uint8Array(0), Date.now()));
      await flush(p);
      return listBoth(ctx, p, name);
    }
    case 'rd':
    case 'rmdir':
    case 'del':
    case 'erase':
    case 'rm': {
      if (!words.length) throw new Error(usage(`${cmd} <name or pattern>`));
      const kind = cmd === 'rd' || cmd === 'rmdir' ? 'dir' : cmd === 'rm' ? 'any' : 'file';
      const names = matchAll(p, words, kind);
      if (!names.length) throw new Error(translate(NO_FILE));
      const yes = await askConfirm(translate('Delete'), [deleteLine(names.length, p.describeLoc()), ...listedNames(names)], translate('Delete'), true);
      if (!yes) return;
      const at = { vfs: p.frame.vfs, path: [...p.frame.path] };
      const { result } = await ctx.jobs.runBg(textKey('Deleting'), (c) => removeItems(at.vfs, at.path, names, c));
      await ctx.refreshBoth();
      return ctx.jobs.report(textKey('Deleted'), result);
    }
    case 'ren':
    case 'rename':
    case 'mv':
    case 'move':
    case 'copy':
    case 'cp':
      return transfer(ctx, p, cmd, words);
    case 'type':
    case 'view':
    case 'more': {
      const name = matchNames(p, arg || '*', 'file')[0];
      if (!name) throw new Error(translate(NO_FILE));
      p.setCursor(p.tab.entries.findIndex((e) => e.name === name));
      return ctx.exec('view');
    }
    case 'edit':
    case 'notepad':
    case 'nano':
    case 'vi':
    case 'vim':
    case 'code': {
      if (isDesktop() && (cmd === 'notepad' || cmd === 'code')) return runProgram(ctx, p, typed, cmd);
      const name = unquote(arg);
      if (!name) throw new Error(usage('edit <file>'));
      const c = validName(name);
      if (c) throw new Error(c);
      const i = p.tab.entries.findIndex((e) => e.name === name);
      if (i >= 0) p.setCursor(i);
      return editNamed(ctx, name, false);
    }
    case 'help':
    case '?':
      await showMessage(translate('Command line'), helpLines());
      return;
    case 'term':
    case 'terminal':
    case 'shell':
      return ctx.exec('sys.terminal');
    case 'exit':
    case 'quit':
      return ctx.exec('app.quit');
    default:
      return runProgram(ctx, p, typed, cmd);
  }
}

async function transfer(ctx: AppContext, p: Panel, cmd: string, words: string[]): Promise<void> {
  if (words.length < 2) throw new Error(usage(`${cmd} <source> <destination>`));
  const dest = words[words.length - 1]!;
  const sources = matchAll(p, words.slice(0, -1), 'any');
  if (!sources.length) throw new Error(translate(NO_FILE));
  const here = { vfs: p.frame.vfs, path: [...p.frame.path] };
  if (cmd === 'ren' || cmd === 'rename') {
    if (sources.length !== 1 || /[\\/]/.test(dest)) throw new Error(usage('ren <name> <new name>'));
    const c = validName(dest);
    if (c) throw new Error(c);
    if ((await here.vfs.stat([...here.path, dest])) !== null) throw new Error(translate('"{name}" already exists.', { name: dest }));
    const r = await ctx.jobs.runOp(textKey('Renaming'), (c2) => copyItems(here, sources, here, c2, { move: true, rename: dest }));
    await listBoth(ctx, p, dest);
    if (r.errors.length) await ctx.jobs.report(textKey('Rename'), r);
    return;
  }
  const move = cmd === 'mv' || cmd === 'move';
  let target: { vfs: typeof here.vfs; path: string[] } | null = null;
  try {
    const frames = await ctx.resolveDir(dest, p);
    const last = frames[frames.length - 1]!;
    target = { vfs: last.vfs, path: [...last.path] };
  } catch {
    target = null;
  }
  let rename: string | undefined;
  if (!target) {
    if (sources.length !== 1 || /[\\/:]/.test(dest)) throw new Error(translate(NO_PATH));
    const c = validName(dest);
    if (c) throw new Error(c);
    target = here;
    rename = dest;
  }
  const to = target;
  const { result } = await ctx.jobs.runBg(move ? textKey('Moving') : textKey('Copying'), (c) =>
    copyItems(here, sources, to, c, { move, ...(rename !== undefined ? { rename } : {}) }),
  );
  await ctx.refreshBoth();
  await ctx.jobs.report(move ? textKey('Move') : textKey('Copy'), result);
}

async function runProgram(ctx: AppContext, p: Panel, line: string, cmd: string): Promise<void> {
  const inArchive = p.tab.frames.length > 1;
  const vfs = p.frame.vfs;
  if (!inArchive && typeof vfs.run === 'function') {
    await vfs.run([...p.frame.path], line);
    ctx.toast(translate('Started: {cmd}', { cmd: line }));
    return;
  }
  const why = isDesktop() ? translate('(Programs cannot be started inside an archive.)') : translate('(Programs can only be run by the desktop app.)');
  throw new Error(`${translate("'{cmd}' is not recognized as a command. Type help for the list.", { cmd: cmd || line })} ${why}`);
}

function helpLines(): string[] {
  return [
    translate('Typing in a panel fills the command line; Enter runs it, Esc clears it.'),
    translate('D:  E:  ...      switch drive (Alt+F1 lists them)'),
    translate('cd <path>        change folder: cd D:\\Projects, cd /Documents, cd .., cd\\ , cd /d E:\\x'),
    translate('%NAME%           environment variables work as in cmd: cd %LOCALAPPDATA%, cd %USERPROFILE%\\Desktop'),
    translate('md <name>        create folder (nested: a\\b\\c)        touch <file>   create empty file'),
    translate('rd <name>        remove folder      del/rm <pattern>   delete files (wildcards * ?)'),
    translate('ren <old> <new>  rename'),
    translate('copy/cp, move/mv <source|pattern> <folder or new name>'),
    translate('type <file>      view      edit <file>      dir / ls   refresh'),
    translate('term             open a terminal in this folder (also Ctrl+Shift+T)'),
    translate('anything else    is run as a program in this folder: notepad readme.txt, code ., explorer .'),
    translate('Ctrl+E history, Ctrl+Enter inserts the file name under the cursor, Ctrl+S type-ahead search.'),
  ];
}

/** Takes the line's text, remembers it and runs it. */
export async function submitLine(ctx: AppContext): Promise<void> {
  const text = ctx.cmdline.text.trim();
  ctx.cmdline.line.set('');
  ctx.lineChanged();
  if (!text) return;
  ctx.cmdline.remember(text);
  await runBuiltIn(ctx, text);
}

async function readClipText(): Promise<string | null> {
  try {
    return await navigator.clipboard.readText();
  } catch {
    return null;
  }
}

async function pasteLine(ctx: AppContext): Promise<void> {
  const text = await readClipText();
  if (text === null) {
    ctx.toast(translate('Clipboard access was denied.'), true);
    return;
  }
  const first = firstLine(text);
  if (first) {
    ctx.cmdline.line.insert(first);
    ctx.lineChanged();
  }
}

/** Ctrl+V with the line active or no files on the clipboard: the clipboard text into the line. */
export async function pasteIntoLine(ctx: AppContext): Promise<void> {
  const text = (await readClipText()) ?? '';
  if (ctx.cmdline.pastedByKey) {
    ctx.cmdline.pastedByKey = false;
    return;
  }
  const first = firstLine(text);
  if (first) {
    ctx.cmdline.line.insert(first);
    ctx.lineChanged();
    return;
  }
  setTimeout(() => {
    if (!ctx.cmdline.pastedByKey) ctx.toast(translate('Clipboard is empty.'));
    ctx.cmdline.pastedByKey = false;
  }, 250);
}

/** Ctrl+C and Ctrl+X on the line's text. */
export async function copyLine(ctx: AppContext, cut: boolean): Promise<void> {
  const text = ctx.cmdline.text;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    ctx.toast(translate('Clipboard access was denied.'), true);
    return;
  }
  ctx.toast(translate('Copied: {path}', { path: text }));
  if (cut) {
    ctx.cmdline.line.set('');
    ctx.lineChanged();
  }
}

async function history(ctx: AppContext): Promise<void> {
  const lines = [...ctx.cmdline.lines].reverse();
  if (!lines.length) {
    ctx.toast(translate('No commands yet.'));
    return;
  }
  const pick = await pickFromList<string>(
    translate('Command history'),
    lines.map((l) => ({ label: l, value: l })),
    { placeholder: translate('Filter...') },
  );
  if (pick === null) return;
  ctx.cmdline.line.set(pick);
  ctx.lineChanged();
}

function insertName(ctx: AppContext): void {
  const e = ctx.active.current();
  if (!e || e.up) return;
  ctx.cmdline.line.insert(insertedName(e.name));
  ctx.lineChanged();
}

export function cmdlineActions(ctx: AppContext): Actions {
  return {
    'cmd.history': () => history(ctx),
    'cmd.insertName': () => insertName(ctx),
    'cmd.paste': () => pasteLine(ctx),
  };
}
