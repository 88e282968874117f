// The DOM-free rules of the list view: how a row's cells read, which classes and tints a
// row carries, the git badge of an entry, the header's git chip, tag colours, the text an
// inline rename selects, and the summary of a folder-view rule.
import { textKey } from '../bridge/i18n/i18n';
import type { Entry, SortKey, Totals } from './model';
import type { FolderViewRule, MetaCol, ViewMode } from './views';

export const ROW_H = 27;

// The list row height: the style variable when it gives a usable value.
export function rowHeightOf(styleValue: string): number {
  const v = parseFloat(styleValue);
  return Number.isFinite(v) && v > 8 ? v : ROW_H;
}

export function leafOf(name: string): string {
  const i = name.lastIndexOf('/');
  return i < 0 ? name : name.slice(i + 1);
}

export interface NameParts {
  prefix: string; // the folder part of a branch-view name, with its trailing "/"
  stem: string; // what the name cell shows after the prefix
  ext: string; // what the extension cell shows
}

// Files lose their extension to the extension cell when the leaf's last dot is not its
// first character; folders and the parent entry keep the whole name.
export function splitName(e: Pick<Entry, 'name' | 'isDir' | 'up'>): NameParts {
  const slash = e.name.lastIndexOf('/');
  const prefix = slash < 0 ? '' : e.name.slice(0, slash + 1);
  const leaf = e.name.slice(slash + 1);
  if (e.isDir || e.up) return { prefix, stem: leaf, ext: '' };
  const dot = leaf.lastIndexOf('.');
  // A name ending in a dot keeps it, so "a." and "a" never look the same.
  if (dot <= 0 || dot === leaf.length - 1) return { prefix, stem: leaf, ext: '' };
  return { prefix, stem: leaf.slice(0, dot), ext: leaf.slice(dot + 1) };
}

// The part of a leaf an inline rename selects: the stem of a file with an extension,
// otherwise the whole leaf.
export function renameSelection(leaf: string, isDir: boolean): [number, number] {
  const dot = leaf.lastIndexOf('.');
  if (!isDir && dot > 0) return [0, dot];
  return [0, leaf.length];
}

// Small enough that a 900-pixel window still shows every base column of both panels.
const NAME_MIN = 96;
const CELL_GAP = 8;
const ROW_PAD = 16;

// The narrowest the rows may get before the list scrolls sideways: the fixed columns and a
// name column that never shrinks to nothing, however many extra columns are chosen.
export function listMinWidth(grid: string): number {
  const fixed = [...grid.matchAll(/(\d+(?:\.\d+)?)px/g)].map((m) => Number(m[1]));
  const tracks = fixed.length + 1;
  return NAME_MIN + fixed.reduce((a, b) => a + b, 0) + CELL_GAP * (tracks - 1) + ROW_PAD;
}

// --- git -------------------------------------------------------------------------------

export type GitKind = 'clean' | 'modified' | 'staged' | 'added' | 'untracked' | 'ignored' | 'conflict' | 'deleted';

export function gitKind(status: string | undefined): GitKind {
  const s = status ?? '';
  if (s === '') return 'clean';
  if (s === '??') return 'untracked';
  if (s === '!!') return 'ignored';
  if (s.includes('U')) return 'conflict';
  if (s.includes('D')) return 'deleted';
  if (s.length > 1 && s[1] !== ' ') return 'modified';
  if (s[0] === 'A') return 'added';
  return 'staged';
}

export const GIT_BADGE: Record<GitKind, { mark: string; color: string }> = {
  clean: { mark: '✓', color: '#2FA36B' },
  modified: { mark: '!', color: '#E5484D' },
  staged: { mark: '✓', color: '#E8A33D' },
  added: { mark: '+', color: '#2FA36B' },
  untracked: { mark: '?', color: '#2E90FA' },
  ignored: { mark: '−', color: '#8C9AAB' },
  conflict: { mark: '×', color: '#A855F7' },
  deleted: { mark: '−', color: '#E5484D' },
};

// The tint of a row with a git status (none for no status).
export function gitTint(status: string | undefined): string | null {
  if (!status) return null;
  if (status === '??') return '#46a758';
  if (status.includes('D')) return '#e5484d';
  if (status.includes('M')) return '#f2a13c';
  return '#3fb8a6';
}

export interface GitSummary {
  branch: string;
  changed: number;
  untracked: number;
}

// The chip's text and tooltip; null hides the chip.
export function gitChip(s: GitSummary | null | undefined): { text: string; title: string } | null {
  if (!s || typeof s.branch !== 'string' || s.branch === '') return null;
  const changed = Number(s.changed) || 0;
  const untracked = Number(s.untracked) || 0;
  const text = changed || untracked ? `${s.branch}  ·  ${changed}+${untracked}` : s.branch;
  return { text, title: `${changed} changed, ${untracked} untracked` }; // lint-allow-text: the git tooltip stays in English
}

export const GIT_FILES_MAX = 5000;

// --- rows --------------------------------------------------------------------------------

export interface EntryMeta {
  owner?: string;
  links?: number;
  width?: number;
  height?: number;
  tags?: string[];
}

export interface RowState {
  cursor: boolean;
  marked: boolean;
  meta: EntryMeta | undefined;
  git: string | undefined;
}

export function rowClasses(e: Entry, i: number, s: RowState): string {
  let c = 'row';
  if (s.cursor) c += ' cur';
  if (s.marked && !e.up) c += ' sel';
  if (e.isDir) c += ' dir';
  if (e.link) c += ' link';
  if (i % 2 === 1) c += ' alt';
  if (s.meta?.tags?.length) c += ' tagged';
  if (s.git && s.git !== '!!') c += ' git';
  return c;
}

// The size cell: nothing for the parent entry; a folder's measured size, else a dimmed
// marker (dim = true); a file's size.
export function sizeCell(e: Entry, dirSize: number | undefined, fmt: (n: number) => string, dirWord: string): { text: string; dim: boolean } {
  if (e.up) return { text: '', dim: false };
  if (e.isDir) return dirSize === undefined ? { text: `‹${dirWord}›`, dim: true } : { text: fmt(dirSize), dim: false };
  return { text: fmt(e.size), dim: false };
}

export function dimText(m: EntryMeta | undefined): string {
  return m && typeof m.width === 'number' && typeof m.height === 'number' && m.width > 0 && m.height > 0 ? `${m.width}×${m.height}` : '';
}

// --- tags --------------------------------------------------------------------------------

export const TAG_PALETTE = ['#e5484d', '#f2a13c', '#f2d43c', '#46a758', '#3fb8a6', '#3e63dd', '#8e4ec6', '#d6409f', '#6b7a8d'];

// The stored colour of a tag; else the first palette colour no stored colour uses.
export function tagColor(tag: string, stored: unknown): string {
  const map = stored && typeof stored === 'object' ? (stored as Record<string, unknown>) : {};
  const own = map[tag];
  if (typeof own === 'string' && own) return own;
  const used = new Set(Object.values(map).filter((v): v is string => typeof v === 'string').map((v) => v.toLowerCase()));
  return TAG_PALETTE.find((c) => !used.has(c)) ?? TAG_PALETTE[0]!;
}

// --- the header --------------------------------------------------------------------------

export const BASE_HEAD: readonly { key: SortKey; label: string }[] = [
  { key: 'name', label: textKey('Name') },
  { key: 'ext', label: textKey('Ext.') },
  { key: 'size', label: textKey('Size') },
  { key: 'mtime', label: textKey('Modified') },
];

export const META_LABEL: Record<MetaCol, string> = {
  dim: textKey('Dimensions'),
  owner: textKey('Owner'),
  links: textKey('Links'),
  tags: textKey('Tags'),
  git: textKey('Git'),
  hash: textKey('SHA-256'),
};

// The sort mark a header label gets after a space: only the column sorted on has one.
export function headSign(key: SortKey, sortKey: SortKey, asc: boolean): string {
  return key === sortKey ? (asc ? '▲' : '▼') : '';
}

// --- folder-view rules -------------------------------------------------------------------

export const VIEW_LABEL: Record<ViewMode, string> = { list: textKey('List'), thumbs: textKey('Thumbnails'), columns: textKey('Columns') };
export const SORT_LABEL: Record<SortKey, string> = { name: textKey('Name'), ext: textKey('Ext.'), size: textKey('Size'), mtime: textKey('Modified') };

// The summary of a rule as the parts to join with " · ", each already through `tr`.
export function ruleSummary(r: FolderViewRule, tr: (s: string) => string): string {
  const parts: string[] = [];
  if (r.view) parts.push(tr(VIEW_LABEL[r.view]));
  if (r.sort) parts.push(`${tr(textKey('Sort by'))} ${tr(SORT_LABEL[r.sort])}`);
  if (r.asc !== undefined) parts.push(tr(r.asc ? textKey('Ascending') : textKey('Descending')));
  return parts.join(' · ');
}

// A rule from the edit form: the trimmed pattern and only the fields not kept; null for a
// blank pattern.
export function ruleFromForm(v: Record<string, unknown>): FolderViewRule | null {
  const pattern = String(v['pattern'] ?? '').trim();
  if (!pattern) return null;
  const rule: FolderViewRule = { pattern };
  const view = String(v['view'] ?? '');
  const sort = String(v['sort'] ?? '');
  const dir = String(v['dir'] ?? '');
  if (view === 'list' || view === 'thumbs' || view === 'columns') rule.view = view;
  if (sort === 'name' || sort === 'ext' || sort === 'size' || sort === 'mtime') rule.sort = sort;
  if (dir === 'asc') rule.asc = true;
  else if (dir === 'desc') rule.asc = false;
  return rule;
}

// --- status counts -----------------------------------------------------------------------

export type { Totals };

// The shown entries' counts, made once per build so a key press never walks them.
export function totalsOf(entries: readonly Entry[]): Totals {
  let files = 0,
    dirs = 0,
    bytes = 0;
  for (const e of entries) {
    if (e.up) continue;
    if (e.isDir) dirs++;
    else {
      files++;
      bytes += e.size;
    }
  }
  return { files, dirs, bytes };
}
