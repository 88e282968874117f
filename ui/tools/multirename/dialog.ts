// The Multi-Rename Tool window: masks with token buttons, search and replace, case, the
// counter, the file filter, presets, the live table of old and new names, and the run.
import { askForm, askText, openDialog, showMessage } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { formatCount, formatDate, wildcardRegex } from '../../bridge/kit/format';
import { translate, translatePlural } from '../../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../../bridge/settings/settings';
import {
  checkNames,
  checkPairs,
  nameParts,
  regexError,
  RENAME_DEFAULTS,
  type CaseMode,
  type Pair,
  type RenameEntry,
  type RenameSettings,
} from './rules';

export interface RenameRun {
  (pairs: { from: string; to: string }[]): Promise<{ done: number; errors: string[]; renamed: { from: string; to: string }[] }>;
}

export interface RenameDialogInput {
  entries: RenameEntry[];
  initial: string[];
  parent: string;
  location: string;
  reload(): Promise<RenameEntry[]>;
  run: RenameRun;
}

interface UndoRecord {
  location: string;
  pairs: { from: string; to: string }[];
}

const MAX_ROWS = 2000;
const CASES: [CaseMode, string][] = [
  ['unchanged', 'Unchanged'],
  ['lower', 'lowercase'],
  ['upper', 'UPPERCASE'],
  ['first', 'First letter uppercase'],
  ['words', 'First Letter Of Each Word Uppercase'],
];

function lastSettings(): RenameSettings {
  const v = readSetting<unknown>('renameLast', {});
  return { ...RENAME_DEFAULTS, ...(v && typeof v === 'object' ? (v as Partial<RenameSettings>) : {}) };
}

function presets(): Record<string, RenameSettings> {
  const v = readSetting<unknown>('renamePresets', {});
  return v && typeof v === 'object' ? (v as Record<string, RenameSettings>) : {};
}

function undoRecord(): UndoRecord | null {
  const v = readSetting<unknown>('renameUndo', null);
  if (!v || typeof v !== 'object') return null;
  const r = v as UndoRecord;
  return typeof r.location === 'string' && Array.isArray(r.pairs) ? r : null;
}

/** Inserts text at the caret of a field (replacing a selection), the caret after it. */
function insertAt(input: HTMLInputElement, text: string): void {
  const a = input.selectionStart ?? input.value.length;
  const b = input.selectionEnd ?? a;
  input.value = input.value.slice(0, a) + text + input.value.slice(b);
  input.setSelectionRange(a + text.length, a + text.length);
  input.focus();
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

export async function openMultiRename(inp: RenameDialogInput): Promise<void> {
  let entries = inp.entries;
  let initial = new Set(inp.initial);
  let pairs: Pair[] = [];
  let result: string[] | null = null;
  let busy = false;
  const s0 = lastSettings();

  const field = (name: string, value: string, attrs: Record<string, string> = {}) => {
    const el = makeElement('input', { cls: 'input', attrs: { type: 'text', name, spellcheck: 'false', autocomplete: 'off', ...attrs } });
    el.value = value;
    return el;
  };
  const box = (name: string, label: string, title: string, on: boolean) => {
    const el = makeElement('input', { cls: 'chk', attrs: { type: 'checkbox', name } });
    el.checked = on;
    return { el, row: makeElement('label', { cls: 'mr-box', attrs: { title } }, el, makeElement('span', { text: label })) };
  };
  const mask = field('mask', s0.mask);
  const extMask = field('extMask', s0.extMask);
  const search = field('search', s0.search);
  const replace = field('replace', s0.replace);
  const bCase = box('caseSensitive', '^', translate('Case-sensitive'), s0.caseSensitive);
  const bOnce = box('once', '1x', translate('Replace the first match only'), s0.once);
  const bExt = box('inExt', '[E]', translate('Search and replace in the extension too'), s0.inExt);
  const bRe = box('regex', 'RegEx', translate('Regular expression ($1 ... in the replacement)'), s0.regex);
  const caseSel = makeElement('select', { cls: 'input', attrs: { name: 'caseMode' } });
  for (const [v, l] of CASES) caseSel.append(makeElement('option', { text: translate(l), attrs: { value: v } }));
  caseSel.value = s0.caseMode;
  const startAt = field('start', String(s0.start), { type: 'number', min: '0' });
  const step = field('step', String(s0.step), { type: 'number', min: '1' });
  const digits = field('digits', String(s0.digits), { type: 'number', min: '1' });
  const files = field('files', '', { placeholder: translate('marked files') });

  const settings = (): RenameSettings => {
    const num = (el: HTMLInputElement) => (el.value.trim() === '' ? NaN : Number(el.value));
    const st = num(step);
    const dg = num(digits);
    return {
      mask: mask.value,
      extMask: extMask.value,
      search: search.value,
      replace: replace.value,
      caseSensitive: bCase.el.checked,
      once: bOnce.el.checked,
      inExt: bExt.el.checked,
      regex: bRe.el.checked,
      caseMode: caseSel.value as CaseMode,
      start: Math.max(0, Number.isFinite(num(startAt)) ? Math.trunc(num(startAt)) : 0),
      step: !Number.isFinite(st) || st === 0 ? 1 : Math.trunc(st),
      digits: Number.isFinite(dg) ? Math.min(12, Math.max(1, Math.trunc(dg))) : 1,
    };
  };
  const put = (s: RenameSettings) => {
    mask.value = s.mask;
    extMask.value = s.extMask;
    search.value = s.search;
    replace.value = s.replace;
    bCase.el.checked = s.caseSensitive;
    bOnce.el.checked = s.once;
    bExt.el.checked = s.inExt;
    bRe.el.checked = s.regex;
    caseSel.value = s.caseMode;
    startAt.value = String(s.start);
    step.value = String(s.step);
    digits.value = String(s.digits);
    refresh();
  };

  const chosen = (): RenameEntry[] => {
    const typed = files.value.trim();
    const re = typed ? wildcardRegex(typed.replaceAll('*.*', '*')) : null;
    return entries.filter((e) => initial.has(e.name) && (!re || re.test(e.name.slice(e.name.lastIndexOf('/') + 1))));
  };

  const rangeButton = (letter: 'N' | 'E', target: HTMLInputElement) =>
    tokenButton('[' + letter + '#-#]', translate('Range'), translate('Part of the name'), async () => {
      const first = chosen()[0];
      if (!first) return insertAt(target, `[${letter}1-]`);
      const p = nameParts(first.name.slice(first.name.lastIndexOf('/') + 1), first.isDir);
      const text = letter === 'N' ? p.name : p.ext;
      const chars = [...text];
      const listing = chars.map((c, i) => `${i + 1}:${c}`).join('  ');
      const v = await askForm(translate('Range'), `${translate('Characters of "{name}":', { name: text })}\n${listing}`, [
        { name: 'range', label: translate('Range (e.g. 2-5, 3, 2,4, 2-, -3):'), type: 'text', value: `1-${Math.max(1, chars.length)}` },
      ]);
      const r = typeof v?.['range'] === 'string' ? v['range'].replace(/\s+/g, '') : '';
      if (r) insertAt(target, `[${letter}${r}]`);
      else target.focus();
    });
  function tokenButton(sign: string, label: string, title: string, act: () => void | Promise<void>): HTMLElement {
    return makeElement(
      'button',
      { cls: 'btn mr-token', attrs: { type: 'button', ...(title ? { title } : {}) }, on: { click: () => void act() } },
      makeElement('code', { text: sign }),
      ' ',
      label,
    );
  }
  const nameTokens = makeElement(
    'div',
    { cls: 'mr-tokens' },
    tokenButton('[N]', translate('Name'), '', () => insertAt(mask, '[N]')),
    rangeButton('N', mask),
    tokenButton('[C]', translate('Counter'), '', () => insertAt(mask, '[C]')),
    tokenButton('[YMD]', translate('Date'), translate('File date'), () => insertAt(mask, '[Y]-[M]-[D]')),
    tokenButton('[hms]', translate('Time'), translate('File time'), () => insertAt(mask, '[h]-[n]-[s]')),
    tokenButton('[P]', translate('Folder'), translate('Name of the folder'), () => insertAt(mask, '[P]')),
  );
  const extTokens = makeElement(
    'div',
    { cls: 'mr-tokens' },
    tokenButton('[E]', translate('Ext.'), '', () => insertAt(extMask, '[E]')),
    rangeButton('E', extMask),
    tokenButton('[C]', translate('Counter'), '', () => insertAt(extMask, '[C]')),
  );

  const presetSel = makeElement('select', { cls: 'input', attrs: { name: 'presets', title: translate('Load / save settings') } });
  const fillPresets = () => {
    presetSel.replaceChildren(makeElement('option', { text: translate('Load/save settings...'), attrs: { value: '' } }));
    const names = Object.keys(presets()).sort();
    for (const n of names) presetSel.append(makeElement('option', { text: translate('Load "{name}"', { name: n }), attrs: { value: 'load:' + n } }));
    presetSel.append(makeElement('option', { text: translate('Save current settings...'), attrs: { value: 'save' } }));
    presetSel.append(makeElement('option', { text: translate('Default settings'), attrs: { value: 'defaults' } }));
    for (const n of names) presetSel.append(makeElement('option', { text: translate('Delete "{name}"', { name: n }), attrs: { value: 'del:' + n } }));
    presetSel.value = '';
  };
  fillPresets();
  presetSel.addEventListener('change', () => {
    const v = presetSel.value;
    void (async () => {
      const all = presets();
      if (v.startsWith('load:')) put({ ...RENAME_DEFAULTS, ...all[v.slice(5)] });
      else if (v === 'defaults') put({ ...RENAME_DEFAULTS });
      else if (v.startsWith('del:')) {
        delete all[v.slice(4)];
        writeSetting('renamePresets', all);
      } else if (v === 'save') {
        const n = (await askText(translate('Save settings'), translate('Name of these settings:'), ''))?.trim();
        if (n) writeSetting('renamePresets', { ...presets(), [n]: settings() });
      }
      fillPresets();
    })();
  });

  const table = makeElement('div', { cls: 'mr-table' });
  let drawnFor: readonly RenameEntry[] = [];
  let drawnRows: { row: HTMLElement; to: HTMLElement }[] = [];
  const status = makeElement('div', { cls: 'mr-status' });
  const startLabel = translate('Start!');
  const startBtn = makeElement(
    'button',
    { cls: 'btn primary', attrs: { type: 'button' } },
    ...(startLabel.startsWith('S') ? [makeElement('u', { text: startLabel.slice(0, 1) }), startLabel.slice(1)] : [startLabel]),
  );
  const undoBtn = makeElement('button', { cls: 'btn', text: translate('Undo'), attrs: { type: 'button' } });
  const resultBtn = makeElement('button', { cls: 'btn', text: translate('Result list'), attrs: { type: 'button' } });
  const closeBtn = makeElement('button', { cls: 'btn', text: translate('Close'), attrs: { type: 'button' } });

  const setStatus = (text: string, kind: '' | 'bad' | 'good' = '') => {
    status.textContent = text;
    status.className = `mr-status${kind ? ' ' + kind : ''}`;
  };

  function refresh(): void {
    const s = settings();
    const list = chosen();
    const reErr = regexError(s);
    pairs = checkNames(list, s, entries.map((e) => e.name), inp.parent);
    const head = makeElement(
      'div',
      { cls: 'mr-row mr-head' },
      ...['Old name', 'Ext.', 'New name', 'Size', 'Date', 'Location'].map((h) => makeElement('span', { text: translate(h) })),
    );
    const rowClass = (p: Pair) => `mr-row${p.error ? ' err' : p.to === p.from ? ' same' : ''}`;
    const shown = pairs.slice(0, MAX_ROWS);
    // A key in a mask changes only the new names: the rows of the same files are kept and
    // their new-name cells rewritten, instead of thousands of rows built again.
    if (drawnFor.length === list.length && list.every((e, i) => drawnFor[i] === e)) {
      shown.forEach((p, i) => {
        const r = drawnRows[i]!;
        r.row.className = rowClass(p);
        if (r.to.textContent !== p.to) r.to.textContent = p.to;
        if (p.error) r.to.title = p.error;
        else r.to.removeAttribute('title');
      });
    } else {
      drawnRows = shown.map((p, i) => {
        const e = list[i]!;
        const parts = nameParts(e.name, e.isDir);
        const to = makeElement('span', { text: p.to, attrs: p.error ? { title: p.error } : {} });
        const row = makeElement(
          'div',
          { cls: rowClass(p) },
          makeElement('span', { text: e.isDir ? `[${parts.name}]` : parts.name }),
          makeElement('span', { text: parts.ext }),
          to,
          makeElement('span', { text: e.isDir ? '<DIR>' : formatCount(e.size) }),
          makeElement('span', { text: formatDate(e.mtime) }),
          makeElement('span', { text: inp.location }),
        );
        return { row, to };
      });
      drawnFor = list;
      table.replaceChildren(head, ...drawnRows.map((r) => r.row));
    }
    const bad = pairs.filter((p) => p.error).length;
    const changing = pairs.filter((p) => !p.error && p.to !== p.from).length;
    if (reErr) setStatus(translate('Regular expression: {err}', { err: reErr }), 'bad');
    else if (bad) setStatus(translatePlural('{n} name cannot be used (red): fix the mask.', '{n} names cannot be used (red): fix the mask.', bad), 'bad');
    else if (changing) setStatus(translatePlural("{n} file will be renamed. Press 'Start!' to rename.", "{n} files will be renamed. Press 'Start!' to rename.", changing));
    else if (list.length) setStatus(translate('The new names are the same as the old ones.'));
    else setStatus(translate('No file matches.'));
    startBtn.disabled = busy || !!reErr || bad > 0 || changing === 0;
    const u = undoRecord();
    undoBtn.disabled = busy || !u || u.location !== inp.location;
    resultBtn.disabled = result === null;
  }

  async function afterRun(renamed: { from: string; to: string }[]): Promise<void> {
    entries = await inp.reload().catch(() => entries);
    const next = new Set(initial);
    for (const r of renamed) {
      next.delete(r.from);
      next.add(r.to);
    }
    initial = next;
  }

  async function start(): Promise<void> {
    if (busy || startBtn.disabled) return;
    const todo = pairs.filter((p) => !p.error && p.to !== p.from).map((p) => ({ from: p.from, to: p.to }));
    if (!todo.length) return;
    busy = true;
    refresh();
    setStatus(translatePlural('Renaming {n} file...', 'Renaming {n} files...', todo.length));
    writeSetting('renameLast', settings());
    try {
      const r = await inp.run(todo);
      writeSetting('renameUndo', { location: inp.location, pairs: r.renamed } satisfies UndoRecord);
      result = [...r.renamed.map((p) => `${p.from}  ->  ${p.to}`), ...r.errors.map((e) => `!  ${e}`)];
      await afterRun(r.renamed);
      busy = false;
      refresh();
      if (r.errors.length)
        setStatus(translatePlural('Renamed {done}; {n} problem (see Result list).', 'Renamed {done}; {n} problems (see Result list).', r.errors.length, { done: r.done }), 'bad');
      else setStatus(translatePlural('{n} file renamed. Undo puts the old names back.', '{n} files renamed. Undo puts the old names back.', r.done), 'good');
    } finally {
      busy = false;
    }
  }

  async function undo(): Promise<void> {
    const u = undoRecord();
    if (busy || !u || u.location !== inp.location) return;
    busy = true;
    try {
      // The old names must still be free: a name taken since the run is refused, not overwritten.
      const reversed = u.pairs.map((p) => ({ from: p.to, to: p.from }));
      const checked = checkPairs(reversed, entries.map((e) => e.name));
      const ok = checked.filter((p) => !p.error).map((p) => ({ from: p.from, to: p.to }));
      const refused = checked.filter((p) => p.error).map((p) => `${p.from}: ${p.error}`);
      const r = await inp.run(ok);
      writeSetting('renameUndo', null);
      result = [...r.renamed.map((p) => `${p.from}  ->  ${p.to}`), ...[...refused, ...r.errors].map((e) => `!  ${e}`)];
      await afterRun(r.renamed);
      busy = false;
      refresh();
      setStatus(translatePlural('Undo: {n} file has its old name again.', 'Undo: {n} files have their old names again.', r.done), refused.length + r.errors.length ? 'bad' : 'good');
    } finally {
      busy = false;
    }
  }

  const group = (title: string, ...kids: (HTMLElement | string)[]) =>
    makeElement('fieldset', { cls: 'mr-group' }, makeElement('legend', { text: title }), ...kids);
  const labelled = (text: string, el: HTMLElement) => makeElement('label', { cls: 'frow' }, makeElement('span', { cls: 'lbl', text }), el);
  const body = makeElement(
    'div',
    { cls: 'mr' },
    makeElement(
      'div',
      { cls: 'mr-top' },
      group(translate('Rename mask: file name'), mask, nameTokens),
      group(translate('Extension'), extMask, extTokens),
      group(
        translate('Search & Replace'),
        labelled(translate('Search for:'), search),
        labelled(translate('Replace with:'), replace),
        makeElement('div', { cls: 'mr-boxes' }, bCase.row, bOnce.row, bExt.row, bRe.row),
        labelled(translate('Upper/lowercase:'), caseSel),
      ),
      group(translate('Define counter [C]'), labelled(translate('Start at:'), startAt), labelled(translate('Step by:'), step), labelled(translate('Digits:'), digits)),
    ),
    makeElement(
      'div',
      { cls: 'mr-files' },
      labelled(translate('Files (wildcards):'), files),
      makeElement('div', { cls: 'muted', text: translate('Empty: the marked files. Examples: *.php  img_*.jpg; *.png') }),
      presetSel,
    ),
    table,
    makeElement('div', { cls: 'mr-foot' }, status, startBtn, undoBtn, resultBtn, closeBtn),
  );
  body.addEventListener('input', () => refresh());
  body.addEventListener('change', (e) => {
    if (e.target !== presetSel) refresh();
  });
  startBtn.addEventListener('click', () => void start());
  undoBtn.addEventListener('click', () => void undo());
  resultBtn.addEventListener('click', () => void showMessage(translate('Result list'), result?.length ? result : [translate('Nothing renamed yet.')]));
  const dlg = openDialog<void>(translate('Multi-Rename Tool'), body, {
    cls: 'wide mr-dlg',
    focus: () => mask,
    keys: (e) => {
      if (e.key === 'F2') {
        presetSel.focus();
        return true;
      }
      const tag = (e.target as HTMLElement).tagName;
      if (e.key === 'Enter' && tag !== 'BUTTON' && tag !== 'SELECT') {
        void start();
        return true;
      }
      return false;
    },
  });
  closeBtn.addEventListener('click', () => dlg.close());
  refresh();
  await dlg;
  writeSetting('renameLast', settings());
}

