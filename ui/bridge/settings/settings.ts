// Settings: one JSON value per key in local storage under "tarnwickbole.". Reading and
// writing never fail; a broken store just behaves as empty.

export const SETTINGS_PREFIX = 'tarnwickbole.';

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  key(index: number): string | null;
  readonly length: number;
}

function browserStore(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The settings over one store (the browser's local storage unless another is given). */
export class Settings {
  constructor(private readonly store: () => KeyValueStore | null = browserStore) {}

  read<T>(key: string, fallback: T): T {
    try {
      const text = this.store()?.getItem(SETTINGS_PREFIX + key) ?? null;
      if (text === null) return fallback;
      return JSON.parse(text) as T;
    } catch {
      return fallback;
    }
  }

  write(key: string, value: unknown): void {
    try {
      this.store()?.setItem(SETTINGS_PREFIX + key, JSON.stringify(value));
    } catch {
      // storage full or disabled: the change is simply not kept
    }
  }

  remove(key: string): void {
    try {
      this.store()?.removeItem(SETTINGS_PREFIX + key);
    } catch {
      // nothing to do
    }
  }

  /** Removes every key of ours, and only those. */
  reset(): void {
    try {
      const s = this.store();
      if (!s) return;
      const mine: string[] = [];
      for (let i = 0; i < s.length; i++) {
        const k = s.key(i);
        if (k !== null && k.startsWith(SETTINGS_PREFIX)) mine.push(k);
      }
      for (const k of mine) s.removeItem(k);
    } catch {
      // nothing to do
    }
  }
}

// The page's settings behind the free readers and writers, which well over a hundred places
// call. What is built with a `Settings` of its own (the skins, the zoom) takes the page's
// only by default; a test hands it another instead.
let storeOverride: KeyValueStore | null = null;
const defaultSettings = new Settings(() => storeOverride ?? browserStore());

/** The settings the free functions read and write. */
export function pageSettings(): Settings {
  return defaultSettings;
}

/** For tests of modules that read through the free functions: another store in place of the browser's. */
export function setSettingsStore(s: KeyValueStore | null): void {
  storeOverride = s;
}

export function readSetting<T>(key: string, fallback: T): T {
  return defaultSettings.read(key, fallback);
}

export function writeSetting(key: string, value: unknown): void {
  defaultSettings.write(key, value);
}

export function removeSetting(key: string): void {
  defaultSettings.remove(key);
}

export function resetSettings(): void {
  defaultSettings.reset();
}

// --- the keys and their defaults ---------------------------------------------------

export type ViewMode = 'list' | 'thumbs' | 'columns';
export const VIEW_MODES: readonly ViewMode[] = ['list', 'thumbs', 'columns'];
export const COLUMN_IDS = ['dim', 'owner', 'links', 'tags', 'git', 'hash'] as const;
export const SORT_KEYS = ['name', 'ext', 'size', 'mtime'] as const;

// Every key the page keeps, with the value used when it is absent.
export const SETTING_DEFAULTS: Readonly<Record<string, unknown>> = {
  lang: '',
  skin: 'brelvax',
  customSkins: [],
  zoom: 1,
  showHidden: false,
  showThumbDir: false,
  speedLimit: 0,
  thumbSize: 1,
  autoRefreshSecs: 2,
  'viewMode.left': 'list',
  'viewMode.right': 'list',
  columns: [],
  folderViews: [],
  'icons.colored': true,
  'icons.system': true,
  extraArchives: false,
  verifyCopy: false,
  wipePasses: 2,
  vexLevel: '5',
  'split.size': '104857600',
  imageTool: {},
  externalEditor: '',
  keymap: {},
  hotlist: [],
  cmdHistory: [],
  copyDests: [],
  collections: [],
  workspaces: [],
  session: null,
  panels: {},
  seeded: false,
  remotes: [],
  tagColors: {},
  renameLast: {},
  renamePresets: {},
  renameUndo: null,
  findLast: {},
  findNames: [],
  findIns: [],
  findTexts: [],
  syncLast: {},
  syncShow: ['toRight', 'toLeft', 'differ'],
  dupesLast: {},
  dupesBoth: false,
  diffOptions: {},
};

export function readDefault<T>(key: string): T {
  return readSetting<T>(key, structuredClone(SETTING_DEFAULTS[key]) as T);
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// A stored record laid over the feature's defaults.
export function readRecord<T extends object>(key: string, defaults: T): T {
  const v = readSetting<unknown>(key, {});
  return isRecord(v) ? { ...defaults, ...(v as Partial<T>) } : { ...defaults };
}

export function readZoom(s: Settings = defaultSettings): number {
  const v = s.read<unknown>('zoom', 1);
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= 0) return 1;
  return Math.min(3, Math.max(0.25, v));
}

export function readAutoRefreshSecs(): number {
  const v = readSetting<unknown>('autoRefreshSecs', 2);
  return typeof v === 'number' && Number.isFinite(v) ? Math.max(0, v) : 0;
}

export function clampAutoRefresh(v: number): number {
  return Math.min(3600, Math.max(0, Math.round(v)));
}

export function readWipePasses(): number {
  const v = readSetting<unknown>('wipePasses', 2);
  const n = typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : 2;
  return Math.min(7, Math.max(1, n));
}

export function readVexLevel(): string {
  const v = readSetting<unknown>('vexLevel', '5');
  return typeof v === 'string' && /^[0-5]$/.test(v) ? v : '5';
}

export function readViewMode(side: 'left' | 'right'): ViewMode {
  const v = readSetting<unknown>(`viewMode.${side}`, 'list');
  return VIEW_MODES.includes(v as ViewMode) ? (v as ViewMode) : 'list';
}

export function readColumns(): string[] {
  const v = readSetting<unknown>('columns', []);
  return Array.isArray(v) ? v.filter((c): c is string => (COLUMN_IDS as readonly string[]).includes(c as string)) : [];
}

export interface FolderViewRule {
  pattern: string;
  view?: ViewMode;
  sort?: (typeof SORT_KEYS)[number];
  asc?: boolean;
}

export function cleanFolderViews(v: unknown): FolderViewRule[] {
  if (!Array.isArray(v)) return [];
  const out: FolderViewRule[] = [];
  for (const r of v) {
    if (!isRecord(r) || typeof r['pattern'] !== 'string' || r['pattern'] === '') continue;
    const rule: FolderViewRule = { pattern: r['pattern'] };
    if (VIEW_MODES.includes(r['view'] as ViewMode)) rule.view = r['view'] as ViewMode;
    if ((SORT_KEYS as readonly string[]).includes(r['sort'] as string)) rule.sort = r['sort'] as FolderViewRule['sort'];
    if (typeof r['asc'] === 'boolean') rule.asc = r['asc'];
    if (rule.view === undefined && rule.sort === undefined && rule.asc === undefined) continue;
    out.push(rule);
  }
  return out;
}

export interface Collection {
  name: string;
  items: { mount: string; path: string[] }[];
}

export function cleanCollections(v: unknown): Collection[] {
  if (!Array.isArray(v)) return [];
  const out: Collection[] = [];
  for (const c of v) {
    if (!isRecord(c) || typeof c['name'] !== 'string') continue;
    const name = c['name'].trim();
    if (name === '') continue;
    const items: Collection['items'] = [];
    if (Array.isArray(c['items']))
      for (const it of c['items']) {
        if (!isRecord(it) || typeof it['mount'] !== 'string' || !Array.isArray(it['path'])) continue;
        const path = (it['path'] as unknown[]).filter((p): p is string => typeof p === 'string');
        if (path.length === 0) continue;
        items.push({ mount: it['mount'], path });
      }
    out.push({ name, items });
  }
  return out;
}

export interface Workspace {
  name: string;
  at: number;
  layout: unknown;
}

// The layout check belongs to the panels; a workspace without a usable layout is dropped.
export function cleanWorkspaces(v: unknown, validLayout: (l: unknown) => boolean = isRecord): Workspace[] {
  if (!Array.isArray(v)) return [];
  const out: Workspace[] = [];
  for (const w of v) {
    if (!isRecord(w) || typeof w['name'] !== 'string') continue;
    const name = w['name'].trim();
    if (name === '' || !validLayout(w['layout'])) continue;
    const at = typeof w['at'] === 'number' && Number.isFinite(w['at']) ? w['at'] : 0;
    out.push({ name, at, layout: w['layout'] });
  }
  return out.sort((a, b) => b.at - a.at);
}

// A history list: the new text first, no repeats, at most `max`, empty texts not added.
export function pushHistory(list: readonly string[], text: string, max = 20): string[] {
  if (text === '') return [...list].slice(0, max);
  return [text, ...list.filter((t) => t !== text)].slice(0, max);
}

// --- attached folders (IndexedDB) --------------------------------------------------

export interface StoredMount {
  id: string;
  label: string;
  kind: 'local';
  letter: string;
  handle: unknown;
}

const DB_NAME = 'tarnwickbole';
const DB_VERSION = 1;
const STORE = 'mounts';

function openMountsDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, DB_VERSION);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(STORE)) req.result.createObjectStore(STORE, { keyPath: 'id' });
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

export async function loadMounts(): Promise<StoredMount[]> {
  try {
    const db = await openMountsDb();
    return await new Promise<StoredMount[]>((resolve, reject) => {
      const req = db.transaction(STORE, 'readonly').objectStore(STORE).getAll();
      req.onsuccess = () => resolve(req.result as StoredMount[]);
      req.onerror = () => reject(req.error);
    });
  } catch {
    return [];
  }
}

export async function saveMount(m: StoredMount): Promise<void> {
  try {
    const db = await openMountsDb();
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction(STORE, 'readwrite');
      tx.objectStore(STORE).put(m);
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
  } catch {
    // not kept
  }
}

export async function deleteMount(id: string): Promise<void> {
  try {
    const db = await openMountsDb();
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction(STORE, 'readwrite');
      tx.objectStore(STORE).delete(id);
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
  } catch {
    // nothing to do
  }
}
