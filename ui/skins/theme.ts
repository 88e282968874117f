// Skins at run time: painting one onto the page, the current skin, the custom skins the
// user imported, and the icon switches. Painting touches only the root element's custom
// properties, its colour scheme and data-skin, one style element and the theme colour, so a
// skin change is one pass the browser restyles at once.
import { pageSettings, type Settings } from '../bridge/settings/settings';
import { builtinSkins, baseSkinVars, type Skin } from './skin_data';

/** What painting writes to: the document in the page, a stand-in in the tests. */
export interface PaintTarget {
  setProperty(name: string, value: string): void;
  removeProperty(name: string): void;
  setColorScheme(scheme: 'dark' | 'light'): void;
  setSkinId(id: string): void;
  setSkinCss(text: string): void;
  setThemeColor(text: string): void;
}

export function documentTarget(doc: Document = document): PaintTarget {
  const root = doc.documentElement;
  return {
    setProperty: (n, v) => root.style.setProperty(n, v),
    removeProperty: (n) => root.style.removeProperty(n),
    setColorScheme: (s) => (root.style.colorScheme = s),
    setSkinId: (id) => (root.dataset['skin'] = id),
    setSkinCss(text) {
      let el = doc.getElementById('skin-css');
      if (!el) {
        el = doc.createElement('style');
        el.id = 'skin-css';
        doc.head.append(el);
      }
      // Text only: a skin's rules never become markup.
      el.textContent = text;
    },
    setThemeColor(text) {
      doc.querySelector('meta[name="theme-color"]')?.setAttribute('content', text);
    },
  };
}

function propName(name: string): string {
  return name.startsWith('--') ? name : `--${name}`;
}


/**
 * Moves each channel of a hexadecimal colour towards white (amount ≥ 0) or black by the
 * share min(1, |amount|); any other text comes back as it is.
 */
export function shadeColor(color: string, amount: number): string {
  const t = color.trim();
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(t);
  if (!m) return color;
  let h = m[1]!.toLowerCase();
  if (h.length === 3) h = [...h].map((c) => c + c).join('');
  const f = Math.min(1, Math.abs(amount));
  const out = [0, 2, 4].map((i) => {
    const v = parseInt(h.slice(i, i + 2), 16);
    const moved = amount >= 0 ? v + (255 - v) * f : v - v * f;
    return Math.floor(moved + 0.5).toString(16).padStart(2, '0');
  });
  return `#${out.join('')}`;
}

/** Larger files are refused before they are read as text. */
export const MAX_SKIN_FILE = 1024 * 1024;

// An imported skin may carry pictures only as data addresses: anything else would make
// the page fetch what the file names, from this machine or a server.
function checkFetchFree(where: string, text: string): void {
  if (/@import/i.test(text)) throw new Error(`${where} holds @import`);
  const re = /url\(\s*(['"]?)\s*([^)'"]*)/gi;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (!/^data:image\//i.test(m[2]!.trim())) throw new Error(`${where} names a url() that is not a data:image/ address`);
  }
  // The other ways a style value fetches, and escapes, which could spell any of these words
  // in a way the checks above do not see.
  if (/image-set\s*\(|\bsrc\s*\(|\bimage\s*\(/i.test(text)) throw new Error(`${where} names a picture to fetch`);
  if (text.includes('\\')) throw new Error(`${where} holds escaped characters`);
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** A skin file's text as a skin, refused when it is too large, malformed or would fetch. */
export function skinFromText(text: string): Skin {
  if (text.length > MAX_SKIN_FILE) throw new Error('The file is larger than 1 MiB.');
  const data: unknown = JSON.parse(text);
  if (!isObject(data) || !isObject(data['vars'])) throw new Error('Skin JSON needs a "vars" object.');
  const name = data['name'] === undefined || data['name'] === null ? 'Custom skin' : String(data['name']);
  const id =
    data['id'] === undefined || data['id'] === null
      ? `custom-${name.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`
      : String(data['id']);
  const dark = data['dark'] !== false;
  const fileVars: Record<string, string> = {};
  for (const [k, v] of Object.entries(data['vars'])) {
    const value = String(v);
    checkFetchFree(`The variable ${k}`, value);
    fileVars[k] = value;
  }
  const css = data['css'] === undefined || data['css'] === null ? undefined : String(data['css']);
  if (css !== undefined) checkFetchFree('The css', css);
  const vars: Record<string, string> = { ...defaultSkin().vars };
  const has = (n: string) => n in fileVars || `--${n}` in fileVars;
  for (const [plain, layers] of [
    ['bg', 'app-bg'],
    ['panel', 'panel-bg'],
    ['dialog', 'dialog-bg'],
  ] as const)
    if (has(plain)) {
      delete vars[layers];
      delete vars[`--${layers}`];
    }
  Object.assign(vars, fileVars);
  return { id, name, dark, vars, ...(css !== undefined ? { css } : {}) };
}

/** The text of the skin file that exporting the skin writes. */
export function exportSkinText(skin: Skin): string {
  return JSON.stringify(
    { id: `${skin.id}-copy`, name: `${skin.name} copy`, dark: skin.dark, vars: { ...skin.vars }, css: skin.css ?? '' },
    null,
    2,
  );
}

export type IconStyle = 'color' | 'flat';

export function defaultSkin(): Skin {
  return builtinSkins[0]!;
}
function readSkinList(v: unknown): Skin[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (s): s is Skin => isObject(s) && typeof s['id'] === 'string' && typeof s['name'] === 'string' && isObject(s['vars']),
  );
}

/** The skin the theme toggle goes to from the current one. */
export function toggledSkinId(current: Skin): string {
  return current.dark ? 'brelvax-light' : 'brelvax';
}

/**
 * A page's skins: where it paints, what the last painting set, the imported skins, the
 * current id and the icon switches. One per page, in its `PageContext`; a test makes its own
 * over a stand-in target.
 */
export class Skins {
  private target: PaintTarget | null;
  private painted: string[] = [];
  private custom: Skin[] = [];
  private currentId = 'brelvax';
  private icons: IconStyle = 'color';
  private systemIcons = true;

  /** Without a target the skins paint onto the document, found when first painted. */
  constructor(
    target: PaintTarget | null = null,
    private readonly settings: Settings = pageSettings(),
  ) {
    this.target = target;
  }

  paint(skin: Skin, t: PaintTarget = (this.target ??= documentTarget())): void {
    for (const name of this.painted) t.removeProperty(name);
    const vars: Record<string, string> = {};
    for (const [k, v] of Object.entries(baseSkinVars)) vars[propName(k)] = v;
    for (const [k, v] of Object.entries(skin.vars)) vars[propName(k)] = v;
    const fg = skin.vars['--fg'] ?? skin.vars['fg'] ?? '#ffffff';
    vars['--path-fg'] = shadeColor(fg, skin.dark ? 0.4 : -0.45);
    const tint = skin.dark ? 'rgba(255,255,255,.075)' : 'rgba(0,0,0,.055)';
    vars['--panel-active-tint'] = tint;
    const panelBg = vars['--panel-bg'];
    vars['--panel-active-bg'] = `linear-gradient(${tint}, ${tint})${panelBg !== undefined ? `, ${panelBg}` : ''}`;
    for (const [k, v] of Object.entries(vars)) t.setProperty(k, v);
    this.painted = Object.keys(vars);
    t.setColorScheme(skin.dark ? 'dark' : 'light');
    t.setSkinId(skin.id);
    t.setSkinCss(skin.css ?? '');
    t.setThemeColor(skin.vars['header'] ?? skin.vars['--header'] ?? '#000');
  }

  all(): Skin[] {
    return [...builtinSkins, ...this.custom];
  }

  current(): Skin {
    return this.all().find((s) => s.id === this.currentId) ?? defaultSkin();
  }

  select(id: string): Skin {
    const skin = this.all().find((s) => s.id === id) ?? defaultSkin();
    this.currentId = skin.id;
    this.settings.write('skin', skin.id);
    this.paint(skin);
    return skin;
  }

  isCustom(id: string): boolean {
    return this.custom.some((s) => s.id === id);
  }

  deleteCustom(id: string): void {
    this.custom = this.custom.filter((s) => s.id !== id);
    this.settings.write('customSkins', this.custom);
    if (id === this.currentId) this.select(defaultSkin().id);
  }

  /** A skin file's text added to the custom skins (in place of one with its id). */
  importText(text: string): Skin {
    const skin = skinFromText(text);
    this.custom = [...this.custom.filter((s) => s.id !== skin.id), skin];
    this.settings.write('customSkins', this.custom);
    return skin;
  }

  iconStyle(): IconStyle {
    return this.icons;
  }

  toggleIconStyle(): IconStyle {
    this.icons = this.icons === 'color' ? 'flat' : 'color';
    this.settings.write('icons.colored', this.icons === 'color');
    return this.icons;
  }

  systemIconsOn(): boolean {
    return this.systemIcons;
  }

  toggleSystemIcons(): boolean {
    this.systemIcons = !this.systemIcons;
    this.settings.write('icons.system', this.systemIcons);
    return this.systemIcons;
  }

  /** The page's start: the stored custom skins, the current id and the icon switches. */
  load(): void {
    this.custom = readSkinList(this.settings.read<unknown>('customSkins', []));
    const id = this.settings.read<unknown>('skin', 'brelvax');
    this.currentId = typeof id === 'string' ? id : 'brelvax';
    this.icons = this.settings.read<unknown>('icons.colored', true) === false ? 'flat' : 'color';
    this.systemIcons = this.settings.read<unknown>('icons.system', true) !== false;
  }
}
