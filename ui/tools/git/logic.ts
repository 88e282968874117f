// The commit dialog's rules without the DOM: the words and colours of status codes, which
// rows are staged already, and the repository's top folder.
import { textKey } from '../../bridge/i18n/i18n';
import type { Path } from '../../vfs/vfs';

const WORDS: Record<string, string> = {
  A: textKey('Added'),
  M: textKey('Modified'),
  D: textKey('Deleted'),
  R: textKey('Renamed'),
  C: textKey('Copied'),
  U: textKey('Conflict'),
  '?': textKey('New'),
};

/** A staged change: the index letter is neither a blank nor "?". */
export function isStaged(code: string): boolean {
  const x = code[0] ?? ' ';
  return x !== ' ' && x !== '?';
}

function isUnstaged(code: string): boolean {
  const y = code[1] ?? ' ';
  return y !== ' ' && code !== '??';
}

/** The word of a status code, with "staged" or "staged + unstaged" after a middle dot. */
export function gitWordLabel(code: string, tr: (s: string) => string = (s) => s): string {
  const y = code[1] ?? ' ';
  const key = y !== ' ' ? y : (code[0] ?? ' ');
  const word = tr(WORDS[key] ?? textKey('Changed'));
  const staged = isStaged(code);
  if (staged && isUnstaged(code)) return `${word}  ·  ${tr(textKey('staged + unstaged'))}`;
  if (staged) return `${word}  ·  ${tr(textKey('staged'))}`;
  return word;
}

export function gitCodeColor(code: string): string {
  if (code === '??') return '#46a758';
  if (code.includes('U') || code.includes('D')) return '#e5484d';
  if (code.includes('M')) return '#f2a13c';
  return code.trim() ? '#3fb8a6' : '';
}

/**
 * The folder holding the repository: the nearest of the folder and its ancestors with a
 * ".git" entry (a folder, or a file in a linked work tree).
 */
export async function repoTop(folder: Path, exists: (path: Path) => Promise<boolean>): Promise<Path | null> {
  for (let n = folder.length; n >= 0; n--) {
    const at = folder.slice(0, n);
    if (await exists([...at, '.git'])) return at;
  }
  return null;
}

export interface CommitRow {
  name: string;
  status: string;
  /** Staged already: the commit takes it whatever the box says, so its box is ticked and locked. */
  locked: boolean;
}

export function commitRows(entries: readonly { name: string; status: string }[]): CommitRow[] {
  return entries.map((e) => ({ name: e.name, status: e.status, locked: isStaged(e.status) }));
}

/**
 * The names to stage for the ticked rows: a staged row is in the index as the user left
 * it (a partly staged file keeps its split), so only unstaged rows are added.
 */
export function namesToAdd(rows: readonly CommitRow[], ticked: ReadonlySet<string>): string[] {
  return rows.filter((r) => !r.locked && ticked.has(r.name)).map((r) => r.name);
}

/** How many files the commit takes: every staged row and every ticked one. */
export function commitCount(rows: readonly CommitRow[], ticked: ReadonlySet<string>): number {
  return rows.filter((r) => r.locked || ticked.has(r.name)).length;
}
