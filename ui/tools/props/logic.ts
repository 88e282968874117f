// The rules of properties, attributes, tags, collections and the folder-tree export,
// without the DOM: the listings and the clock come in from the caller.
import { textKey } from '../../bridge/i18n/i18n';
import type { Collection } from '../../bridge/settings/settings';
import type { FsEntry, Path } from '../../vfs/vfs';

// --- properties --------------------------------------------------------------------------

export interface Totals {
  size: number;
  files: number;
  dirs: number;
}

export interface Measured {
  entry: FsEntry;
  /** The folder's measure below it (the folder itself not counted), when it was measured. */
  below?: Totals;
}

/** Adds one target to the totals: a folder counts itself and what lies below it. */
export function addTarget(t: Totals, m: Measured): void {
  if (m.entry.isDir) {
    t.dirs += 1 + (m.below?.dirs ?? 0);
    t.files += m.below?.files ?? 0;
    t.size += m.below?.size ?? 0;
  } else {
    t.files += 1;
    t.size += m.entry.size;
  }
}

/** "Type:" of one entry: a folder, or the upper-cased extension and "file". */
export function typeText(e: Pick<FsEntry, 'name' | 'isDir'>, tr: (s: string, p?: Record<string, string>) => string): string {
  if (e.isDir) return tr(textKey('Folder'));
  const dot = e.name.lastIndexOf('.');
  const ext = dot > 0 ? e.name.slice(dot + 1).toUpperCase() : '';
  return ext ? tr(textKey('{ext} file'), { ext }) : tr(textKey('File'));
}

/** Label and value lines: each label, two blanks, its value. */
export function labelLines(rows: readonly [string, string][]): string {
  return rows.map(([l, v]) => `${l}  ${v}`).join('\n');
}

// --- attributes --------------------------------------------------------------------------

export interface Attrs {
  readonly: boolean;
  hidden: boolean;
  system: boolean;
  archive: boolean;
  mtime: number;
  atime: number;
}

export type AttrName = 'readonly' | 'hidden' | 'system' | 'archive';
export type TriState = 'yes' | 'no' | 'mixed';
export type AttrChoice = 'keep' | 'yes' | 'no';

export function triState(items: readonly Attrs[], name: AttrName): TriState {
  const on = items.filter((a) => a[name]).length;
  return on === items.length ? 'yes' : on === 0 ? 'no' : 'mixed';
}

/** The choice a form starts on for a state. */
export function startChoice(s: TriState): AttrChoice {
  return s === 'mixed' ? 'keep' : s;
}

/** The change the form's answers make; an empty object changes nothing. */
export function attrChange(choices: Partial<Record<AttrName, AttrChoice>>, mtime: number | null): Partial<Record<AttrName, boolean>> & { mtime?: number } {
  const out: Partial<Record<AttrName, boolean>> & { mtime?: number } = {};
  for (const [k, v] of Object.entries(choices) as [AttrName, AttrChoice][]) if (v === 'yes' || v === 'no') out[k] = v === 'yes';
  if (mtime !== null) out.mtime = mtime;
  return out;
}

/** Whether the browser runs on Windows, where hidden, system and archive mean something. */
export function windowsAgent(ua: string): boolean {
  return /windows/i.test(ua);
}

// --- tags --------------------------------------------------------------------------------

export function splitTags(text: string): string[] {
  return text
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

/** The known tags that the current text does not hold yet. */
export function knownTags(all: readonly string[], current: string): string[] {
  const have = new Set(splitTags(current));
  return all.filter((t) => !have.has(t));
}

// --- collections -------------------------------------------------------------------------

export type Item = Collection['items'][number];

const sameItem = (a: Item, b: Item) => a.mount === b.mount && a.path.length === b.path.length && a.path.every((p, i) => p === b.path[i]);

/** The list with the items added under the name: a new collection, or the new items appended. */
export function addToCollection(list: readonly Collection[], name: string, items: readonly Item[]): Collection[] {
  const at = list.findIndex((c) => c.name === name);
  if (at < 0) return [...list, { name, items: dedupe([], items) }];
  const c = list[at]!;
  const merged = dedupe(c.items, items);
  if (merged.length === c.items.length) return [...list];
  const out = [...list];
  out[at] = { name: c.name, items: merged };
  return out;
}

function dedupe(base: readonly Item[], add: readonly Item[]): Item[] {
  const out = base.map((i) => ({ mount: i.mount, path: [...i.path] }));
  for (const it of add) if (!out.some((o) => sameItem(o, it))) out.push({ mount: it.mount, path: [...it.path] });
  return out;
}

export function removeItem(list: readonly Collection[], name: string, index: number): Collection[] {
  return list.map((c) => (c.name === name ? { name: c.name, items: c.items.filter((_, i) => i !== index) } : c));
}

/** The hint of an item's row: the mount and its folder. */
export function itemHint(it: Item): string {
  return `${it.mount}:${it.path.slice(0, -1).join('/')}`;
}

// --- folder tree -------------------------------------------------------------------------

export interface TreeNode {
  name: string;
  isDir: boolean;
  children?: TreeNode[];
}

export const TREE_MAX_ENTRIES = 20_000;
export const TREE_MAX_LEVELS = 10;

export interface TreeDeps {
  list(path: Path): Promise<FsEntry[]>;
  showHidden: boolean;
  cancelled(): boolean;
  compare(a: string, b: string): number;
}

/** The tree below a folder: folders first, then by name; at most 20,000 entries and 10 levels. */
export async function folderTree(folder: Path, rootName: string, d: TreeDeps): Promise<TreeNode> {
  let taken = 0;
  let stop = false;
  const walk = async (path: Path, level: number): Promise<TreeNode[]> => {
    if (stop || d.cancelled() || level > TREE_MAX_LEVELS) return [];
    const listed = (await d.list(path)).filter(
      (e) => e.name !== '.thumb' && (d.showHidden || (!e.hidden && !e.name.startsWith('.'))),
    );
    listed.sort((a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : d.compare(a.name, b.name)));
    const out: TreeNode[] = [];
    for (const e of listed) {
      if (d.cancelled()) {
        stop = true;
        break;
      }
      if (taken >= TREE_MAX_ENTRIES) break;
      taken++;
      if (e.isDir) out.push({ name: e.name, isDir: true, children: e.link ? [] : await walk([...path, e.name], level + 1) });
      else out.push({ name: e.name, isDir: false });
      if (stop) break;
    }
    return out;
  };
  return { name: rootName, isDir: true, children: await walk(folder, 1) };
}

export function treeText(root: TreeNode): string[] {
  const lines = [`${root.name}/`];
  const put = (n: TreeNode, prefix: string) => {
    const kids = n.children ?? [];
    kids.forEach((k, i) => {
      const last = i === kids.length - 1;
      lines.push(`${prefix}${last ? '└── ' : '├── '}${k.name}${k.isDir ? '/' : ''}`);
      if (k.isDir) put(k, prefix + (last ? '    ' : '│   '));
    });
  };
  put(root, '');
  return lines;
}

export function treeFileName(rootName: string): string {
  return `${rootName || 'tree'}.tree.txt`;
}
