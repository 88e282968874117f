// The DOM-free rules of the panel views: folder-view rules (which view and sort a folder
// opens with), the gallery's grid geometry and the custom columns' order and widths.
import type { SortKey } from './model';

export type ViewMode = 'list' | 'thumbs' | 'columns';
export type MetaCol = 'dim' | 'owner' | 'links' | 'tags' | 'git' | 'hash';

export const VIEW_MODES: readonly ViewMode[] = ['list', 'thumbs', 'columns'];
export const SORT_KEYS: readonly SortKey[] = ['name', 'ext', 'size', 'mtime'];
export const META_COLS: readonly MetaCol[] = ['dim', 'owner', 'links', 'tags', 'git', 'hash'];

export interface FolderViewRule {
  pattern: string;
  view?: ViewMode;
  sort?: SortKey;
  asc?: boolean;
}

// The stored rules as they may be used: blank patterns, unknown values and rules that set
// nothing are dropped, so a hand-edited or older setting never breaks a listing.
export function readFolderViews(raw: unknown): FolderViewRule[] {
  if (!Array.isArray(raw)) return [];
  const out: FolderViewRule[] = [];
  for (const r of raw) {
    if (!r || typeof r !== 'object') continue;
    const o = r as Record<string, unknown>;
    if (typeof o.pattern !== 'string' || !o.pattern.trim()) continue;
    const rule: FolderViewRule = { pattern: o.pattern };
    if (VIEW_MODES.includes(o.view as ViewMode)) rule.view = o.view as ViewMode;
    if (SORT_KEYS.includes(o.sort as SortKey)) rule.sort = o.sort as SortKey;
    if (typeof o.asc === 'boolean') rule.asc = o.asc;
    if (rule.view === undefined && rule.sort === undefined && rule.asc === undefined) continue;
    out.push(rule);
  }
  return out;
}

// A pattern as a whole-text, case-blind expression: * any run, ? one character, the rest literal.
function patternRegExp(pattern: string): RegExp {
  let src = '';
  for (const ch of pattern) {
    if (ch === '*') src += '.*';
    else if (ch === '?') src += '.';
    else src += ch.replace(/[.+^${}()|[\]\\/-]/g, '\\$&');
  }
  return new RegExp('^' + src + '$', 'is');
}

function normalisePath(path: string): string {
  return path.replace(/\\/g, '/').replace(/\/+$/, '');
}

// Does a rule's pattern match a folder (its absolute path)? A pattern with a separator is
// matched against the whole path, otherwise against the folder's own name.
export function ruleMatches(pattern: string, folder: string): boolean {
  const p = pattern.trim().replace(/\\/g, '/');
  if (!p) return false;
  const path = normalisePath(folder);
  const subject = p.includes('/') ? path : path.slice(path.lastIndexOf('/') + 1);
  return patternRegExp(p).test(subject);
}

export interface ViewChoice {
  view: ViewMode;
  sort?: SortKey;
  asc?: boolean;
}

// What a panel arriving at a folder shows: the first matching rule's fields, the panel's own
// view otherwise; null when there are no rules at all (the panel keeps everything).
export function chooseFolderView(rules: readonly FolderViewRule[], folder: string, baseView: ViewMode): ViewChoice | null {
  if (!rules.length) return null;
  const rule = rules.find((r) => ruleMatches(r.pattern, folder));
  const choice: ViewChoice = { view: rule?.view ?? baseView };
  if (rule?.sort !== undefined) choice.sort = rule.sort;
  if (rule?.asc !== undefined) choice.asc = rule.asc;
  return choice;
}

// --- gallery geometry ----------------------------------------------------------------

export interface Gallery {
  columns: number;
  rowHeight: number;
  rows: number;
  height: number;
}

export function galleryGrid(listWidth: number, count: number, tileW = 96, gap = 10, nameH = 20): Gallery {
  const columns = Math.max(1, Math.floor((listWidth - 20 + gap) / (tileW + gap)));
  const rowHeight = tileW + nameH + gap;
  const rows = Math.ceil(count / columns);
  return { columns, rowHeight, rows, height: rows * rowHeight };
}

// The tiles to draw: the grid rows in view plus one above and one below.
export function galleryRange(g: Gallery, scrollTop: number, viewport: number, count: number): { first: number; last: number } {
  if (count === 0) return { first: 0, last: -1 };
  const firstRow = Math.max(0, Math.floor(scrollTop / g.rowHeight) - 1);
  const lastRow = Math.min(g.rows - 1, Math.ceil((scrollTop + viewport) / g.rowHeight));
  return { first: firstRow * g.columns, last: Math.min(count - 1, (lastRow + 1) * g.columns - 1) };
}

// --- custom columns ------------------------------------------------------------------

const META_WIDTH: Record<MetaCol, string> = { dim: '96px', owner: '92px', links: '60px', git: '54px', hash: '136px', tags: '140px' };

// The chosen columns in their fixed order, without unknown names or repeats.
export function readMetaCols(raw: unknown): MetaCol[] {
  if (!Array.isArray(raw)) return [];
  return META_COLS.filter((c) => raw.includes(c));
}

export function gridColumns(cols: readonly MetaCol[]): string {
  return ['minmax(0, 1fr) var(--col-ext, 54px) 84px 142px', ...readMetaCols(cols).map((c) => META_WIDTH[c])].join(' ');
}
