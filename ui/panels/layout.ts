// The saved panel layout (session and workspaces): its shape and the checks a stored
// layout goes through before it is used.
import type { Path } from '../vfs/vfs';
import type { SortKey } from './model';

export interface TabRecord {
  frame: { mount: string; path: Path };
  sortKey: SortKey;
  asc: boolean;
  cursor: number;
  locked: boolean;
  color: string;
}

export interface SideRecord {
  tabs: TabRecord[];
  active: number;
}

export interface SessionLayout {
  left: SideRecord;
  right: SideRecord;
}

const SORT_KEYS: SortKey[] = ['name', 'ext', 'size', 'mtime'];
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isIndex = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

function cleanTab(t: unknown): TabRecord | null {
  if (!isObj(t) || !isObj(t['frame']) || typeof t['frame']['mount'] !== 'string') return null;
  const path = Array.isArray(t['frame']['path']) ? (t['frame']['path'] as unknown[]).filter((p): p is string => typeof p === 'string') : [];
  return {
    frame: { mount: t['frame']['mount'], path },
    sortKey: SORT_KEYS.includes(t['sortKey'] as SortKey) ? (t['sortKey'] as SortKey) : 'name',
    asc: t['asc'] !== false,
    cursor: isIndex(t['cursor']) ? t['cursor'] : 0,
    locked: t['locked'] === true,
    color: typeof t['color'] === 'string' && /^#[0-9a-fA-F]{6}$/.test(t['color']) ? t['color'] : '',
  };
}

function cleanSide(s: unknown): SideRecord {
  if (!isObj(s) || !Array.isArray(s['tabs'])) return { tabs: [], active: 0 };
  const tabs = (s['tabs'] as unknown[]).map(cleanTab).filter((t): t is TabRecord => t !== null);
  const active = isIndex(s['active']) ? Math.min(s['active'], Math.max(0, tabs.length - 1)) : 0;
  return { tabs, active };
}

// A usable layout, or null when neither side keeps a tab.
export function usableLayout(v: unknown): SessionLayout | null {
  if (!isObj(v)) return null;
  const l = { left: cleanSide(v['left']), right: cleanSide(v['right']) };
  return l.left.tabs.length || l.right.tabs.length ? l : null;
}

// The older form: {left, right} locations, one tab each, by name, cursor 0.
export function legacySession(v: unknown): SessionLayout | null {
  if (!isObj(v)) return null;
  const side = (loc: unknown): SideRecord => {
    const t = cleanTab({ frame: loc });
    return { tabs: t ? [t] : [], active: 0 };
  };
  const l = { left: side(v['left']), right: side(v['right']) };
  return l.left.tabs.length || l.right.tabs.length ? l : null;
}

// Whether this start is the first one. A drive start counts as first only when no layout of an
// earlier start is stored either, so a settings store that lost `seeded` greets no old user.
export function isFirstStart(o: { seeded: unknown; sandbox: boolean; session: unknown; panels: unknown }): boolean {
  if (o.seeded === true) return false;
  return o.sandbox || ((o.session === undefined || o.session === null) && (o.panels === undefined || o.panels === null));
}
