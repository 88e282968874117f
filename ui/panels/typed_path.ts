// Typed paths: a drive letter, a network share, "..", a path from the root or from where
// the panel is, names matched without regard to case. Everything that types a place (the
// command line, the path field, "Copy to...") turns it into a frame stack here.
import { isDesktop } from '../bridge/bridge';
import { translate } from '../bridge/i18n/i18n';
import type { MountTable, Path, Vfs } from '../vfs/vfs';
import { cloneFrames, type Frame } from './model';

export const NOT_FOUND_PATH = 'The system cannot find the path specified.';

export interface TypedPathDeps {
  /** The file system of a drive letter, or the error that names the letters there are. */
  driveVfs(letter: string): Promise<Vfs>;
  /** Adds a network share; its drive letter, or null when it cannot be opened. */
  addShare(unc: string): Promise<string | null>;
  /** The folder last shown on a drive's file system by a panel that left it. */
  lastPath(vfs: Vfs): Path | undefined;
}

const SHARE = /^[\\/]{2}[^\\/]+[\\/][^\\/]+/;

/** The frame stack a typed path names, from a panel's current stack. */
export async function resolveDir(typed: string, frames: readonly Frame[], deps: TypedPathDeps): Promise<Frame[]> {
  let text = typed.trim();
  if (/^\\\\[^\\]/.test(text)) {
    const m = SHARE.exec(text);
    const letter = m ? await deps.addShare(m[0]) : null;
    if (!m || !letter) throw new Error(translate('The share could not be opened.'));
    text = `${letter}:${text.slice(m[0].length)}`;
  }
  let stack: Frame[];
  let rest: string;
  const drive = /^([A-Za-z]):/.exec(text);
  if (drive) {
    const vfs = await deps.driveVfs(drive[1]!);
    rest = text.slice(2);
    if (!rest.trim()) {
      if (vfs !== frames[0]?.vfs) return [{ vfs, path: [...(deps.lastPath(vfs) ?? [])], title: '' }];
      return cloneFrames(frames);
    }
    stack = [{ vfs, path: [], title: '' }];
  } else if (/^[\\/]/.test(text)) {
    stack = [{ ...frames[0]!, path: [] }];
    rest = text;
  } else {
    stack = cloneFrames(frames);
    rest = text;
  }
  for (const name of rest.split(/[\\/]/).filter((s) => s !== '')) {
    const last = stack[stack.length - 1]!;
    if (name === '.') continue;
    if (name === '..') {
      if (last.path.length) last.path.pop();
      else if (stack.length > 1) stack.pop();
      continue;
    }
    let spelt: string | null = null;
    try {
      const lower = name.toLowerCase();
      spelt = (await last.vfs.list(last.path)).find((e) => e.isDir && e.name.toLowerCase() === lower)?.name ?? null;
    } catch {
      spelt = null;
    }
    if (spelt === null) {
      const st = await last.vfs.stat([...last.path, name]).catch(() => null);
      if (!st?.isDir) throw new Error(translate(NOT_FOUND_PATH));
      spelt = name;
    }
    last.path.push(spelt);
  }
  const end = stack[stack.length - 1]!;
  const st = await end.vfs.stat(end.path).catch(() => null);
  if (!st?.isDir) throw new Error(translate(NOT_FOUND_PATH));
  return stack;
}

/** The drive file system of a letter, rebuilding the mount list once when it is missing. */
export async function driveVfs(mounts: MountTable, letter: string): Promise<Vfs> {
  const d = letter.toUpperCase();
  let m = mounts.byLetter(d);
  if (!m) {
    await mounts.refresh().catch(() => []);
    m = mounts.byLetter(d);
  }
  if (m) return mounts.vfsFor(m);
  const list = mounts
    .list()
    .map((x) => `${x.letter}:`)
    .join(' ');
  throw new Error(
    isDesktop()
      ? translate('The system cannot find the drive specified ({d}:). Available: {list}', { d, list })
      : translate(
          'Drive {d}: is not available in browser mode. Run the Quorvantile desktop app to get all real drives, or attach a folder with Alt+F1. Now: {list}',
          { d, list },
        ),
  );
}

/** Adds a share and answers its drive letter. */
export async function shareLetter(mounts: MountTable, unc: string): Promise<string | null> {
  const m = await mounts.addShare(unc);
  return m ? m.letter : null;
}
