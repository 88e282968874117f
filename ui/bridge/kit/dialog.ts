// The dialog kit: one modal primitive and the ready-made forms built on it.
import { makeElement } from './dom';
import { pageModals } from './modals';
import { translate } from '../i18n/i18n';
import { baseSelection, clampIndex, filterItems, moveHighlight, type PickItem, type PickMove } from './picker';

export { validName, usesWindowsNames } from './names';
export type { PickItem } from './picker';

export interface Button<V = unknown> {
  label: string;
  value: V;
  primary?: boolean;
  danger?: boolean;
  key?: string;
}

export interface DialogOptions {
  buttons?: Button[];
  cls?: string;
  closeX?: boolean;
  keys?: (e: KeyboardEvent, close: (v: unknown) => void) => boolean;
  focus?: () => HTMLElement | null | undefined;
}

export type DialogPromise<T> = Promise<T | null> & { close(value?: unknown): void };

const overlays: HTMLElement[] = [];

export function dialogOpen(): boolean {
  return pageModals().isOpen('dialog');
}

/** Counts as an open dialog (a modal job's window) until the answer is called. */
export function holdModal(): () => void {
  return pageModals().hold('dialog');
}

const FOCUSABLE =
  'input:not([disabled]), textarea:not([disabled]), select:not([disabled]), button:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.offsetParent !== null || el === document.activeElement,
  );
}

function labelWithKey(label: string, key?: string): HTMLElement {
  const span = makeElement('span');
  const at = key ? label.toLowerCase().indexOf(key.toLowerCase()) : -1;
  if (at < 0) span.textContent = label;
  else span.append(label.slice(0, at), makeElement('u', { text: label[at]! }), label.slice(at + 1));
  return span;
}

let dialogSeq = 0;

export function openDialog<T = unknown>(title: string, body: HTMLElement, options: DialogOptions = {}): DialogPromise<T> {
  const opener = document.activeElement as HTMLElement | null;
  const buttons = options.buttons ?? [];
  let resolve!: (v: T | null) => void;
  const promise = new Promise<T | null>((r) => (resolve = r)) as DialogPromise<T>;
  let closed = false;

  const titleId = `dlg-title-${++dialogSeq}`;
  const btnEls = buttons.map((b) =>
    makeElement(
      'button',
      {
        cls: `btn${b.primary ? ' primary' : ''}${b.danger ? ' danger' : ''}`,
        attrs: { type: 'button' },
        on: { click: () => close(b.value) },
      },
      labelWithKey(b.label, b.key),
    ),
  );
  const titleBar = makeElement(
    'div',
    { cls: `dlg-title${options.closeX ? ' has-x' : ''}` },
    makeElement('span', { cls: 'dlg-title-text', text: title, attrs: { id: titleId } }),
    options.closeX &&
      makeElement('button', {
        cls: 'dlg-x',
        text: '×',
        attrs: { type: 'button', title: translate('Close'), 'aria-label': translate('Close') },
        on: { click: () => close(null) },
      }),
  );
  const box = makeElement(
    'div',
    {
      cls: `dialog${options.cls ? ' ' + options.cls : ''}`,
      attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId },
    },
    titleBar,
    makeElement('div', { cls: 'dlg-body' }, body),
    btnEls.length > 0 && makeElement('div', { cls: 'dlg-btns' }, ...btnEls),
  );
  const overlay = makeElement('div', { cls: 'overlay' }, box);

  function firstFocusable(): HTMLElement {
    return focusables(box)[0] ?? box;
  }

  const guard = (e: FocusEvent) => {
    if (overlays[overlays.length - 1] !== overlay) return;
    const t = e.target as Node | null;
    if (t && !box.contains(t)) firstFocusable().focus();
  };

  let release = () => {};
  function close(value: unknown = null): void {
    if (closed) return;
    closed = true;
    release();
    overlays.splice(overlays.indexOf(overlay), 1);
    document.removeEventListener('focusin', guard, true);
    overlay.remove();
    const back = opener && opener.isConnected ? opener : document.getElementById('app');
    back?.focus();
    resolve(value as T | null);
  }
  promise.close = close;

  overlay.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (overlays[overlays.length - 1] !== overlay) return;
    if (options.keys && options.keys(e, close)) {
      e.preventDefault();
      return;
    }
    const target = e.target as HTMLElement;
    const tag = target.tagName;
    if (e.key === 'Escape') {
      e.preventDefault();
      close(null);
      return;
    }
    if (e.key === 'Enter' && tag !== 'BUTTON' && tag !== 'TEXTAREA' && tag !== 'SELECT') {
      const primary = buttons.findIndex((b) => b.primary);
      if (primary >= 0) {
        e.preventDefault();
        close(buttons[primary]!.value);
      }
      return;
    }
    if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && tag === 'BUTTON') {
      const i = btnEls.indexOf(target as HTMLButtonElement);
      if (i >= 0) {
        e.preventDefault();
        const n = btnEls.length;
        btnEls[(i + (e.key === 'ArrowRight' ? 1 : n - 1)) % n]!.focus();
      }
      return;
    }
    if (e.key === 'Tab') {
      e.preventDefault();
      const list = focusables(box);
      if (list.length === 0) return;
      const i = list.indexOf(document.activeElement as HTMLElement);
      const n = list.length;
      list[i < 0 ? 0 : (i + (e.shiftKey ? n - 1 : 1)) % n]!.focus();
      return;
    }
    if (buttons.length > 0 && !e.ctrlKey && !e.altKey && !e.metaKey && tag !== 'INPUT' && tag !== 'TEXTAREA') {
      const hit = buttons.find((b) => b.key && b.key.toLowerCase() === e.key.toLowerCase());
      if (hit) {
        e.preventDefault();
        close(hit.value);
      }
    }
  });
  // Keys never reach the panels while a dialog is open.
  overlay.addEventListener('keyup', (e) => e.stopPropagation());
  overlay.addEventListener('keypress', (e) => e.stopPropagation());

  release = holdModal();
  overlays.push(overlay);
  document.body.append(overlay);
  document.addEventListener('focusin', guard, true);

  let first = options.focus?.() ?? null;
  if (!first) {
    const p = buttons.findIndex((b) => b.primary);
    first = p >= 0 ? btnEls[p]! : null;
  }
  if (!first) first = focusables(box)[0] ?? null;
  if (!first) {
    box.tabIndex = -1;
    first = box;
  }
  first.focus();
  if (first instanceof HTMLInputElement && (first.type === 'text' || first.type === '')) first.select();
  return promise;
}

function paragraphs(body: HTMLElement | string | string[]): HTMLElement {
  if (body instanceof HTMLElement) return body;
  const texts = Array.isArray(body) ? body : [body];
  return makeElement('div', { cls: 'msg' }, ...texts.map((t) => makeElement('p', { text: t })));
}

export async function showMessage(title: string, body: HTMLElement | string | string[], okLabel?: string): Promise<true | null> {
  const v = await openDialog<boolean>(title, paragraphs(body), {
    cls: 'wide-ish',
    buttons: [{ label: okLabel ?? translate('OK'), value: true, primary: true }],
  });
  return v === true ? true : null;
}

export async function askConfirm(title: string, texts: string | string[], okLabel?: string, danger = false): Promise<boolean> {
  const v = await openDialog<boolean>(title, paragraphs(texts), {
    buttons: [
      { label: okLabel ?? translate('OK'), value: true, primary: true, danger },
      { label: translate('Cancel'), value: false },
    ],
  });
  return v === true;
}

export function askChoice<V>(title: string, body: string | HTMLElement, buttons: Button<V>[]): Promise<V | null> {
  return openDialog<V>(title, paragraphs(typeof body === 'string' ? [body] : body), { buttons });
}

const OK_MARK = Symbol('ok');

function applyBaseSelect(input: HTMLInputElement): void {
  const [a, b] = baseSelection(input.value);
  input.setSelectionRange(a, b);
}

export async function askText(
  title: string,
  label: string,
  initial = '',
  o: { password?: boolean; hint?: string; ok?: string; select?: 'base' } = {},
): Promise<string | null> {
  const input = makeElement('input', {
    cls: 'input',
    attrs: { type: o.password ? 'password' : 'text', spellcheck: 'false', autocomplete: 'off', autocapitalize: 'off' },
  });
  input.value = initial;
  const body = makeElement(
    'div',
    { cls: 'form' },
    makeElement('label', { cls: 'lbl', text: label }, input),
    o.hint !== undefined && makeElement('div', { cls: 'muted', text: o.hint }),
  );
  const p = openDialog<unknown>(title, body, {
    buttons: [
      { label: o.ok ?? translate('OK'), value: OK_MARK, primary: true },
      { label: translate('Cancel'), value: null },
    ],
    focus: () => input,
  });
  if (o.select === 'base') applyBaseSelect(input);
  const v = await p;
  return v === OK_MARK ? input.value : null;
}

export interface Field {
  name: string;
  label: string;
  type: string;
  value?: string | number | boolean;
  options?: { value: string; label: string }[];
  hint?: string;
  select?: 'base';
}

export type FormValues = Record<string, string | number | boolean>;
type FieldElement = HTMLInputElement | HTMLSelectElement;

export async function askForm(
  title: string,
  intro: string | null,
  fields: Field[],
  o: { onChange?: (values: FormValues, els: Record<string, FieldElement>) => void; extra?: HTMLElement; ok?: string } = {},
): Promise<FormValues | null> {
  const els: Record<string, FieldElement> = {};
  const rows = fields.map((f) => {
    let el: FieldElement;
    if (f.type === 'select') {
      const sel = makeElement('select', { cls: 'input' });
      for (const opt of f.options ?? []) sel.append(makeElement('option', { text: opt.label, attrs: { value: opt.value } }));
      if (f.value !== undefined) sel.value = String(f.value);
      el = sel;
    } else {
      const inp = makeElement('input', {
        cls: f.type === 'checkbox' ? 'chk' : 'input',
        attrs: { type: f.type, spellcheck: 'false', autocomplete: 'off' },
      });
      if (f.type === 'checkbox') inp.checked = f.value === true;
      else if (f.value !== undefined) inp.value = String(f.value);
      el = inp;
    }
    el.name = f.name;
    els[f.name] = el;
    const row =
      f.type === 'checkbox'
        ? makeElement('label', { cls: 'frow row-chk' }, el, makeElement('span', { text: f.label }))
        : makeElement('label', { cls: 'frow' }, makeElement('span', { cls: 'lbl', text: f.label }), el);
    return makeElement('div', {}, row, f.hint !== undefined && makeElement('div', { cls: 'muted', text: f.hint }));
  });
  const values = (): FormValues => {
    const out: FormValues = {};
    for (const f of fields) {
      const el = els[f.name]!;
      if (f.type === 'checkbox') out[f.name] = (el as HTMLInputElement).checked;
      else if (f.type === 'number') out[f.name] = Number(el.value);
      else out[f.name] = el.value;
    }
    return out;
  };
  const body = makeElement(
    'div',
    { cls: 'form' },
    intro !== null && makeElement('p', { cls: 'intro', text: intro }),
    ...rows,
    o.extra ?? null,
  );
  const changed = () => o.onChange?.(values(), els);
  body.addEventListener('input', changed);
  body.addEventListener('change', changed);
  const firstText = fields.find((f) => !['checkbox', 'select', 'number'].includes(f.type));
  const firstEl = firstText ? els[firstText.name] : fields[0] ? els[fields[0].name] : undefined;
  const p = openDialog<unknown>(title, body, {
    cls: 'wide-ish',
    buttons: [
      { label: o.ok ?? translate('OK'), value: OK_MARK, primary: true },
      { label: translate('Cancel'), value: null },
    ],
    ...(firstEl ? { focus: () => firstEl } : {}),
  });
  changed();
  if (firstText?.select === 'base' && firstEl instanceof HTMLInputElement) applyBaseSelect(firstEl);
  const v = await p;
  return v === OK_MARK ? values() : null;
}

export interface PickerHandle<V> {
  items: PickItem<V>[];
  setHelp(text: string): void;
  setItems(items: PickItem<V>[], keepHighlight?: boolean): void;
  current(): PickItem<V> | undefined;
  close(value: V | null): void;
}

export interface PickerOptions<V> {
  start?: number;
  placeholder?: string;
  noFilter?: boolean;
  help?: string;
  onInput?: (text: string, handle: PickerHandle<V>) => void;
  empty?: string;
  stayOpen?: { ok: string; cancel: string };
  onHighlight?: (item: PickItem<V> | undefined) => void;
  onKey?: (e: KeyboardEvent, handle: PickerHandle<V>) => boolean;
  onCancel?: () => void;
}

const MOVES: Record<string, PickMove> = {
  ArrowDown: 'down',
  ArrowUp: 'up',
  PageDown: 'pagedown',
  PageUp: 'pageup',
};

export function pickFromList<V>(title: string, items: PickItem<V>[], o: PickerOptions<V> = {}): Promise<V | null> {
  let all = [...items];
  let shown = [...all];
  let hi = clampIndex(o.start ?? 0, shown.length);
  const filter = makeElement('input', {
    cls: 'pick-in input',
    attrs: { type: 'text', placeholder: o.placeholder ?? translate('Type to filter...'), spellcheck: 'false', autocomplete: 'off' },
  });
  const list = makeElement('div', { cls: 'pick-list', attrs: { role: 'listbox' } });
  const help = makeElement('div', { cls: 'pick-help', text: o.help ?? '' });
  if (o.help === undefined) help.hidden = true;
  const CANCEL = Symbol('cancel');
  let dlg!: DialogPromise<unknown>;
  const choose = (v: V | null) => dlg.close({ chosen: v });

  const handle: PickerHandle<V> = {
    get items() {
      return all;
    },
    setHelp(text) {
      help.textContent = text;
      help.hidden = false;
    },
    setItems(next, keepHighlight = true) {
      all = [...next];
      shown = o.onInput ? [...all] : filterItems(all, filter.value);
      hi = keepHighlight ? clampIndex(hi, shown.length) : 0;
      redraw();
    },
    current: () => shown[hi],
    close: (v) => choose(v),
  };

  function redraw(): void {
    list.replaceChildren();
    if (shown.length === 0) list.append(makeElement('div', { cls: 'pick-empty', text: o.empty ?? translate('Nothing matches.') }));
    shown.forEach((it, i) => {
      const row = makeElement(
        'div',
        {
          cls: `pick-row${i === hi ? ' on' : ''}`,
          attrs: { role: 'option', 'aria-selected': i === hi ? 'true' : 'false' },
          on: {
            click: () => {
              if (o.stayOpen) {
                hi = i;
                redraw();
              } else choose(it.value);
            },
            dblclick: () => choose(it.value),
          },
        },
        it.icon ? makeElement('span', { cls: 'pick-icon', html: it.icon }) : null,
        makeElement('span', { cls: 'pick-label', text: it.label }),
        it.hint !== undefined && makeElement('span', { cls: 'pick-hint', text: it.hint }),
      );
      list.append(row);
      if (i === hi) queueMicrotask(() => row.scrollIntoView?.({ block: 'nearest' }));
    });
    o.onHighlight?.(shown[hi]);
  }

  filter.addEventListener('input', () => {
    hi = 0;
    if (o.onInput) o.onInput(filter.value, handle);
    else {
      shown = filterItems(all, filter.value);
      redraw();
    }
  });

  const body = makeElement('div', { cls: 'picker' }, o.noFilter ? null : filter, list, help);
  if (o.noFilter) list.tabIndex = 0;
  dlg = openDialog<unknown>(title, body, {
    cls: 'picker-dlg',
    closeX: !!o.stayOpen,
    buttons: o.stayOpen
      ? [
          { label: o.stayOpen.ok, value: { ok: true }, primary: true },
          { label: o.stayOpen.cancel, value: CANCEL },
        ]
      : [],
    focus: () => (o.noFilter ? list : filter),
    keys: (e) => {
      const ctrl = e.ctrlKey || e.metaKey;
      let move: PickMove | undefined = MOVES[e.key];
      if (ctrl && e.key === 'Home') move = 'first';
      if (ctrl && e.key === 'End') move = 'last';
      if (move) {
        hi = moveHighlight(hi, shown.length, move);
        redraw();
        return true;
      }
      if (e.key === 'Enter') {
        const it = shown[hi];
        if (it) choose(it.value);
        return true;
      }
      return o.onKey ? o.onKey(e, handle) : false;
    },
  });
  redraw();
  return dlg.then((v) => {
    if (v && typeof v === 'object' && 'chosen' in v) return (v as { chosen: V | null }).chosen;
    if (v && typeof v === 'object' && 'ok' in v) return shown[hi]?.value ?? null;
    o.onCancel?.();
    return null;
  });
}
