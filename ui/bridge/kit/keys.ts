// Key names: the one text form of a key press, of a written key, and the key map.

export interface KeyEventLike {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
  getModifierState?: (k: string) => boolean;
}

const SILENT = new Set(['Control', 'Shift', 'Alt', 'Meta', 'AltGraph', 'CapsLock', 'Dead', 'OS']);
const NUMPAD: Record<string, string> = {
  NumpadAdd: 'Num+',
  NumpadSubtract: 'Num-',
  NumpadMultiply: 'Num*',
  NumpadDivide: 'Num/',
};
const RENAMED: Record<string, string> = {
  ' ': 'Space',
  Spacebar: 'Space',
  Escape: 'Esc',
  Esc: 'Esc',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Up: 'Up',
  Down: 'Down',
  Left: 'Left',
  Right: 'Right',
};

export function keyName(e: KeyEventLike): string {
  if (SILENT.has(e.key)) return '';
  const altGraph = e.getModifierState?.('AltGraph') ?? false;
  const ctrl = !altGraph && !!(e.ctrlKey || e.metaKey);
  const alt = !altGraph && !!e.altKey;
  let key: string;
  const code = e.code ?? '';
  if (NUMPAD[code]) key = NUMPAD[code]!;
  else if (code === 'Space' || RENAMED[e.key]) key = RENAMED[e.key] ?? 'Space';
  else if ([...e.key].length === 1) {
    if (!ctrl && !alt) return e.key;
    const letter = /^Key([A-Z])$/.exec(code);
    const digit = /^(?:Digit|Numpad)([0-9])$/.exec(code);
    key = letter ? letter[1]! : digit ? digit[1]! : e.key.toUpperCase();
  } else key = e.key;
  const shift = !!e.shiftKey && (key.length > 1 || ctrl || alt);
  return (ctrl ? 'Ctrl+' : '') + (alt ? 'Alt+' : '') + (shift ? 'Shift+' : '') + key;
}

const NAMED: Record<string, string> = {
  escape: 'Esc',
  esc: 'Esc',
  del: 'Delete',
  delete: 'Delete',
  ins: 'Insert',
  insert: 'Insert',
  return: 'Enter',
  enter: 'Enter',
  pgup: 'PageUp',
  pageup: 'PageUp',
  pgdn: 'PageDown',
  pagedown: 'PageDown',
  space: 'Space',
  tab: 'Tab',
  backspace: 'Backspace',
  home: 'Home',
  end: 'End',
  up: 'Up',
  down: 'Down',
  left: 'Left',
  right: 'Right',
};

export function normalizeKey(text: string): string {
  const pieces = text.split('+').map((p) => p.trim());
  let key = pieces.pop() ?? '';
  if (key === '' && pieces.length > 0) {
    if (pieces[pieces.length - 1]!.toLowerCase() === 'num') {
      pieces.pop();
      key = 'Num+';
    } else if (text.endsWith('++')) {
      pieces.pop();
      key = '+';
    }
  }
  let ctrl = false,
    alt = false,
    shift = false;
  for (const p of pieces) {
    const m = p.toLowerCase();
    if (m === 'ctrl' || m === 'cmd') ctrl = true;
    else if (m === 'alt') alt = true;
    else if (m === 'shift') shift = true;
  }
  const low = key.toLowerCase();
  if (NAMED[low]) key = NAMED[low]!;
  else if (/^num[+\-*/]$/.test(low)) key = 'Num' + low.slice(3);
  else if (/^f\d{1,2}$/.test(low) || [...key].length === 1) key = key.toUpperCase();
  return (ctrl ? 'Ctrl+' : '') + (alt ? 'Alt+' : '') + (shift ? 'Shift+' : '') + key;
}

export type KeyTable = Record<string, readonly string[]>;

export class KeyMap {
  private byCmd = new Map<string, string[]>();
  private byCombo = new Map<string, string>();

  constructor(defaults: KeyTable, overrides: KeyTable = {}) {
    const overridden = new Set<string>();
    const taken = new Set<string>();
    for (const [id, keys] of Object.entries(overrides)) {
      if (!Object.prototype.hasOwnProperty.call(defaults, id) || !Array.isArray(keys)) continue;
      overridden.add(id);
      for (const k of keys) taken.add(normalizeKey(String(k)));
    }
    for (const id of Object.keys(defaults)) {
      let keys: string[];
      if (overridden.has(id)) keys = (overrides[id] ?? []).map((k) => normalizeKey(String(k)));
      else keys = (defaults[id] ?? []).map(normalizeKey).filter((k) => !taken.has(k));
      this.byCmd.set(id, keys);
      for (const k of keys) this.byCombo.set(k, id);
    }
  }

  commandFor(key: string): string | undefined {
    return this.byCombo.get(key);
  }

  keysFor(id: string): string[] {
    return [...(this.byCmd.get(id) ?? [])];
  }

  all(): Record<string, string[]> {
    return Object.fromEntries([...this.byCmd].map(([k, v]) => [k, [...v]]));
  }
}
