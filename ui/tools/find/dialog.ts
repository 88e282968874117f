// The Find files window: the two-tab form with its histories and pickers, the streaming and
// sortable results, the status line, showing a hit and feeding the results to the panel.
import { errorText, isCancel } from '../../bridge/bridge';
import { openDialog, pickFromList } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { extensionOf, formatCount, formatDate, formatSize } from '../../bridge/kit/format';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import { pushHistory, readSetting, writeSetting } from '../../bridge/settings/settings';
import type { Path, Vfs } from '../../vfs/vfs';
import {
  AGE_UNITS,
  ATTR_KEYS,
  SIZE_OPS,
  SIZE_UNITS,
  TEXT_OPT_KEYS,
  attrLetters,
  buildCriteria,
  compileName,
  CriteriaError,
  restoreForm,
  type FindForm,
} from './criteria';
import { compileText } from './textmatch';
import { indexRoute, runFind, selectedFilter, type FindHit, type FindRoot, type FindSummary } from './engine';
import { DRAW_LIMIT, doneStatus, parseRoots, searchingStatus, sortHits, type SortKey } from './results';

export interface FindDialogDeps {
  home: FindRoot;
  linePath?: string;
  resolve(item: string): Promise<{ vfs: Vfs; path: Path }>;
  drives(): { label: string; hint: string }[];
  /** The marked entries of the active panel: keys (location id "|" path) and the marked folders. */
  marked(): { keys: Set<string>; folders: { vfs: Vfs; path: Path; name: string }[] };
  showHit(roots: readonly FindRoot[], hit: FindHit): Promise<void>;
  feed(roots: readonly FindRoot[], hits: readonly FindHit[]): Promise<void>;
  absPath?(root: FindRoot): Promise<string | null>;
  help?(): void;
}

const TEXT_OPT_LABELS: Record<(typeof TEXT_OPT_KEYS)[number], string> = {
  wholeWords: textKey('Whole words'),
  caseSensitive: textKey('Case sensitive'),
  regex: textKey('RegEx (2)'),
  hex: textKey('Hex'),
  negate: textKey('Files NOT containing the text'),
  ansi: textKey('ANSI (Windows-1252)'),
  ascii: textKey('ASCII'),
  utf16: textKey('UTF16'),
  utf8: textKey('UTF8'),
  office: textKey('Office xml (docx, xlsx, odt...)'),
};
const ENCODINGS = new Set(['ansi', 'ascii', 'utf16', 'utf8', 'office']);
const ATTR_LABELS: Record<(typeof ATTR_KEYS)[number], string> = {
  archive: textKey('Archive'),
  hidden: textKey('Hidden'),
  directory: textKey('Directory'),
  encrypted: textKey('Encrypted'),
  readonly: textKey('Read only'),
  system: textKey('System'),
  compressed: textKey('Compressed'),
};
const AGE_LABELS: Record<(typeof AGE_UNITS)[number], string> = {
  seconds: textKey('seconds'),
  minutes: textKey('minutes'),
  hours: textKey('hours'),
  days: textKey('days'),
  weeks: textKey('weeks'),
  months: textKey('months'),
  years: textKey('years'),
};
const SIZE_LABELS: Record<(typeof SIZE_UNITS)[number], string> = {
  bytes: textKey('bytes'),
  kbytes: textKey('kbytes'),
  mbytes: textKey('mbytes'),
  gbytes: textKey('gbytes'),
};
const COLUMNS: [SortKey, string][] = [
  ['name', textKey('Name')],
  ['ext', textKey('Ext')],
  ['size', textKey('Size')],
  ['mtime', textKey('Date')],
  ['attrs', textKey('Attrs')],
  ['path', textKey('Path')],
];
const PAGE_ROWS = 15;
const REDRAW_MS = 150;

function history(key: string): string[] {
  const v = readSetting<unknown>(key, []);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

function todayText(): string {
  const d = new Date();
  const pad = (x: number) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function openFindDialog(deps: FindDialogDeps): Promise<void> {
  const form = restoreForm(readSetting<unknown>('findLast', null), deps.home.label);

  // --- form elements -------------------------------------------------------------------
  const text = (name: string, value: string, placeholder = '') => {
    const el = makeElement('input', { cls: 'input', attrs: { type: 'text', name, spellcheck: 'false', autocomplete: 'off', ...(placeholder ? { placeholder } : {}) } });
    el.value = value;
    return el;
  };
  const num = (name: string, value: number) => {
    const el = makeElement('input', { cls: 'input find-num', attrs: { type: 'number', name, min: '0' } });
    el.value = String(value);
    return el;
  };
  const check = (name: string, label: string, on: boolean, title = '') => {
    const el = makeElement('input', { cls: 'chk', attrs: { type: 'checkbox', name } });
    el.checked = on;
    return { el, row: makeElement('label', { cls: 'row-chk', attrs: title ? { title } : {} }, el, makeElement('span', { text: label })) };
  };
  const select = (name: string, options: [string, string][], value: string) => {
    const el = makeElement('select', { cls: 'input', attrs: { name } });
    for (const [v, l] of options) el.append(makeElement('option', { text: l, attrs: { value: v } }));
    el.value = value;
    return el;
  };
  const button = (label: string, title: string, act: () => void | Promise<void>, cls = 'btn') =>
    makeElement('button', { cls, text: label, attrs: { type: 'button', ...(title ? { title } : {}) }, on: { click: () => void act() } });

  const nameIn = text('name', form.name, translate('*.jpg; *.png'));
  const searchIn = text('searchIn', form.searchIn, translate('D:\\Photos;C:\\Temp'));
  const textIn = text('text', form.text);
  const historyButton = (input: HTMLInputElement, key: string) =>
    button('▾', translate('Earlier searches'), async () => {
      const items = history(key).map((t) => ({ label: t, value: t }));
      const v = await pickFromList(translate('Earlier searches'), items, { placeholder: translate('Filter...') });
      if (v !== null) {
        input.value = v;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
      input.focus();
    });
  const regex = check('regex', translate('RegEx'), form.regex);
  const selectedOnly = check('selectedOnly', translate('Only search in selected directories/files'), form.selectedOnly);
  const useIndex = check('useIndex', translate("'Everything'"), form.useIndex, translate('Ask the computer\u2019s search index when possible'));
  const depthOptions: [string, string][] = [
    ['-1', translate('all (unlimited depth)')],
    ['0', translate('Only this folder')],
    ...Array.from({ length: 10 }, (_, i): [string, string] => [String(i + 1), `${translatePlural('{n} level', '{n} levels', i + 1)} ${translate('below')}`]),
  ];
  const depth = select('depth', depthOptions, String(form.depth));
  const textOn = check('textOn', translate('Find text:'), form.textOn);
  const opts = Object.fromEntries(TEXT_OPT_KEYS.map((k) => [k, check(k, translate(TEXT_OPT_LABELS[k]), form.textOpts[k])])) as Record<(typeof TEXT_OPT_KEYS)[number], ReturnType<typeof check>>;
  const plugins = check('plugins', translate('Plugins:'), false, translate('Quorvantile has no plugins'));
  plugins.el.disabled = true;

  const dateOn = check('dateOn', translate('Date between:'), form.dateOn);
  const from = text('from', form.from, 'YYYY-MM-DD');
  const to = text('to', form.to, 'YYYY-MM-DD');
  const today = (input: HTMLInputElement) =>
    button('>>', translate('Fill in today'), () => {
      input.value = todayText();
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const ageOptions = AGE_UNITS.map((u): [string, string] => [u, translate(AGE_LABELS[u])]);
  const newerOn = check('newerOn', translate('Not older than:'), form.newerOn);
  const newerN = num('newerN', form.newerN);
  const newerUnit = select('newerUnit', ageOptions, form.newerUnit);
  const olderOn = check('olderOn', translate('Older than:'), form.olderOn);
  const olderN = num('olderN', form.olderN);
  const olderUnit = select('olderUnit', ageOptions, form.olderUnit);
  const sizeOn = check('sizeOn', translate('File size:'), form.sizeOn);
  const sizeOp = select('sizeOp', SIZE_OPS.map((o): [string, string] => [o, o === 'between' ? translate('between') : o]), form.sizeOp);
  const sizeValue = num('sizeValue', form.sizeValue);
  const size2 = num('size2', form.size2);
  const sizeUnit = select('sizeUnit', SIZE_UNITS.map((u): [string, string] => [u, translate(SIZE_LABELS[u])]), form.sizeUnit);
  const attrsOn = check('attrsOn', translate('Attributes:'), form.attrsOn);
  const attrs = Object.fromEntries(ATTR_KEYS.map((k) => [k, check(`attr-${k}`, translate(ATTR_LABELS[k]), form.attrs[k])])) as Record<(typeof ATTR_KEYS)[number], ReturnType<typeof check>>;
  const dupesOn = check('dupesOn', translate('Find duplicate files:'), form.dupesOn);
  const dupeName = check('dupeName', translate('same name'), form.dupeName);
  const dupeSize = check('dupeSize', translate('same size'), form.dupeSize);
  const dupeContents = check('dupeContents', translate('same contents'), form.dupeContents);

  const readForm = (): FindForm => ({
    name: nameIn.value,
    searchIn: searchIn.value,
    regex: regex.el.checked,
    selectedOnly: selectedOnly.el.checked,
    useIndex: useIndex.el.checked,
    depth: Number(depth.value),
    textOn: textOn.el.checked,
    text: textIn.value,
    textOpts: Object.fromEntries(TEXT_OPT_KEYS.map((k) => [k, opts[k].el.checked])) as unknown as FindForm['textOpts'],
    dateOn: dateOn.el.checked,
    from: from.value,
    to: to.value,
    newerOn: newerOn.el.checked,
    newerN: Number(newerN.value) || 0,
    newerUnit: newerUnit.value as FindForm['newerUnit'],
    olderOn: olderOn.el.checked,
    olderN: Number(olderN.value) || 0,
    olderUnit: olderUnit.value as FindForm['olderUnit'],
    sizeOn: sizeOn.el.checked,
    sizeOp: sizeOp.value as FindForm['sizeOp'],
    sizeValue: Math.max(0, Number(sizeValue.value) || 0),
    size2: Math.max(0, Number(size2.value) || 0),
    sizeUnit: sizeUnit.value as FindForm['sizeUnit'],
    attrsOn: attrsOn.el.checked,
    attrs: Object.fromEntries(ATTR_KEYS.map((k) => [k, attrs[k].el.checked])) as unknown as FindForm['attrs'],
    dupesOn: dupesOn.el.checked,
    dupeName: dupeName.el.checked,
    dupeSize: dupeSize.el.checked,
    dupeContents: dupeContents.el.checked,
  });

  // A group's box ticks itself when one of its options is ticked; an unticked group is dim.
  const groups: { box: ReturnType<typeof check>; members: HTMLInputElement[]; el: HTMLElement }[] = [];
  const group = (box: ReturnType<typeof check>, members: HTMLInputElement[], el: HTMLElement) => {
    groups.push({ box, members, el });
    for (const m of members) m.addEventListener('change', () => m.checked && (box.el.checked = true, dim()));
    box.el.addEventListener('change', dim);
    return el;
  };
  function dim(): void {
    for (const g of groups) g.el.classList.toggle('find-dim', !g.box.el.checked);
    size2.hidden = sizeOp.value !== 'between';
  }
  sizeOp.addEventListener('change', dim);
  textIn.addEventListener('input', () => {
    if (textIn.value.trim() !== '') textOn.el.checked = true;
    dim();
  });

  const row = (label: string, ...children: (HTMLElement | string | null)[]) =>
    makeElement('div', { cls: 'find-row' }, makeElement('span', { cls: 'find-label', text: label }), makeElement('div', { cls: 'find-fields' }, ...children));

  const textOptBox = makeElement('div', { cls: 'find-opts' }, ...TEXT_OPT_KEYS.filter((k) => !ENCODINGS.has(k)).map((k) => opts[k].row));
  const encBox = makeElement('div', { cls: 'find-opts' }, ...TEXT_OPT_KEYS.filter((k) => ENCODINGS.has(k)).map((k) => opts[k].row));
  const general = makeElement(
    'div',
    { cls: 'find-pane' },
    row(translate('Search for:'), nameIn, historyButton(nameIn, 'findNames'), regex.row),
    row(
      translate('Search in:'),
      searchIn,
      historyButton(searchIn, 'findIns'),
      button('>>', translate('Use the folder of the active panel'), () => {
        searchIn.value = deps.home.label;
      }),
      button(translate('Drives'), '', async () => {
        const items = deps.drives().map((d) => ({ label: d.label, hint: d.hint, value: d.label }));
        const v = await pickFromList(translate('Drives'), items);
        if (v !== null) searchIn.value = v;
        searchIn.focus();
      }),
    ),
    makeElement('div', { cls: 'find-opts' }, selectedOnly.row, useIndex.row),
    row(translate('Search in subdirectories:'), depth),
    group(textOn, [...TEXT_OPT_KEYS.map((k) => opts[k].el)], makeElement('div', { cls: 'find-group' }, makeElement('div', { cls: 'find-row' }, textOn.row, makeElement('div', { cls: 'find-fields' }, textIn, historyButton(textIn, 'findTexts'))), textOptBox, encBox)),
    plugins.row,
  );
  const advanced = makeElement(
    'div',
    { cls: 'find-pane', attrs: { hidden: '' } },
    group(dateOn, [], makeElement('div', { cls: 'find-row' }, dateOn.row, makeElement('div', { cls: 'find-fields' }, from, today(from), to, today(to)))),
    group(newerOn, [], makeElement('div', { cls: 'find-row' }, newerOn.row, makeElement('div', { cls: 'find-fields' }, newerN, newerUnit))),
    group(olderOn, [], makeElement('div', { cls: 'find-row' }, olderOn.row, makeElement('div', { cls: 'find-fields' }, olderN, olderUnit))),
    group(sizeOn, [], makeElement('div', { cls: 'find-row' }, sizeOn.row, makeElement('div', { cls: 'find-fields' }, sizeOp, sizeValue, size2, sizeUnit))),
    group(attrsOn, ATTR_KEYS.map((k) => attrs[k].el), makeElement('div', { cls: 'find-group' }, attrsOn.row, makeElement('div', { cls: 'find-opts' }, ...ATTR_KEYS.map((k) => attrs[k].row)))),
    group(dupesOn, [dupeName.el, dupeSize.el, dupeContents.el], makeElement('div', { cls: 'find-group' }, dupesOn.row, makeElement('div', { cls: 'find-opts' }, dupeName.row, dupeSize.row, dupeContents.row))),
  );
  const tabGeneral = makeElement('button', { cls: 'find-tab on', text: translate('General'), attrs: { type: 'button', role: 'tab' } });
  const tabAdvanced = makeElement('button', { cls: 'find-tab', text: translate('Advanced'), attrs: { type: 'button', role: 'tab' } });
  const showTab = (adv: boolean) => {
    general.hidden = adv;
    advanced.hidden = !adv;
    tabGeneral.classList.toggle('on', !adv);
    tabAdvanced.classList.toggle('on', adv);
  };
  tabGeneral.addEventListener('click', () => showTab(false));
  tabAdvanced.addEventListener('click', () => showTab(true));
  const formView = makeElement('div', { cls: 'find-form' }, makeElement('div', { cls: 'find-tabs', attrs: { role: 'tablist' } }, tabGeneral, tabAdvanced), general, advanced);

  // --- results -------------------------------------------------------------------------
  let roots: FindRoot[] = [];
  let hits: FindHit[] = [];
  let sorted: FindHit[] = [];
  let sortKey: SortKey = 'path';
  let descending = false;
  let cursor = 0;
  let dirty = false;
  let running = false;
  let cancel = false;
  let closed = false;
  let lastDir = '';
  let summary: (FindSummary & { engine?: string | null }) | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  const head = makeElement('div', { cls: 'find-head' });
  const list = makeElement('div', { cls: 'find-list', attrs: { tabindex: '0', role: 'grid' } });
  const table = makeElement('div', { cls: 'find-table' }, head, list);
  const resultsView = makeElement('div', { cls: 'find-results', attrs: { hidden: '' } }, table);
  const status = makeElement('div', { cls: 'find-status', text: translate('Search for files by name, contents, date, size or attributes, then press Start search.') });
  const setStatus = (t: string, cls = '') => {
    status.textContent = t;
    status.className = `find-status${cls ? ' ' + cls : ''}`;
  };

  const drawHead = () => {
    head.replaceChildren(
      ...COLUMNS.map(([k, l]) =>
        makeElement(
          'span',
          { cls: `find-col c-${k}${k === sortKey ? (descending ? ' desc' : ' asc') : ''}`, attrs: { title: translate('Sort by this column'), role: 'columnheader' }, on: { click: () => sortBy(k) } },
          translate(l),
        ),
      ),
    );
  };
  const sortBy = (k: SortKey) => {
    if (k === sortKey) descending = !descending;
    else {
      sortKey = k;
      descending = false;
    }
    sorted = sortHits(hits, sortKey, descending);
    drawHead();
    drawRows();
  };
  function drawRows(): void {
    const shown = sorted.slice(0, DRAW_LIMIT);
    cursor = Math.min(Math.max(0, cursor), Math.max(0, shown.length - 1));
    list.replaceChildren(
      ...shown.map((h, i) =>
        makeElement(
          'div',
          { cls: `find-row-hit${i === cursor ? ' on' : ''}`, attrs: { role: 'row' }, on: { click: () => setCursor(i), dblclick: () => void show(i) } },
          makeElement('span', { cls: 'c-name', text: h.isDir ? `${h.name}/` : h.name, attrs: { title: h.rel } }),
          makeElement('span', { cls: 'c-ext', text: h.isDir ? '' : extensionOf(h.name) }),
          makeElement('span', { cls: 'c-size', text: h.isDir ? '' : formatCount(h.size), attrs: h.isDir ? {} : { title: formatSize(h.size) } }),
          makeElement('span', { cls: 'c-mtime', text: formatDate(h.mtime) }),
          makeElement('span', { cls: 'c-attrs', text: attrLetters(h.attrs) }),
          makeElement('span', { cls: 'c-path', text: h.rel }),
        ),
      ),
    );
    if (!shown.length && summary) list.append(makeElement('div', { cls: 'find-empty', text: translate('Nothing found.') }));
    list.children[cursor]?.scrollIntoView?.({ block: 'nearest' });
  }
  function setCursor(i: number): void {
    const rows = list.children;
    rows[cursor]?.classList.remove('on');
    cursor = Math.min(Math.max(0, i), Math.min(sorted.length, DRAW_LIMIT) - 1);
    rows[cursor]?.classList.add('on');
    rows[cursor]?.scrollIntoView?.({ block: 'nearest' });
  }

  // --- buttons -------------------------------------------------------------------------
  const bar = makeElement('div', { cls: 'dlg-btns find-btns' });
  const btn = (label: string, act: () => void | Promise<void>, primary = false) =>
    makeElement('button', { cls: `btn${primary ? ' primary' : ''}`, text: label, attrs: { type: 'button' }, on: { click: () => void act() } });
  const bStart = btn(translate('Start search'), () => start(), true);
  const bCancel = btn(translate('Cancel'), () => dlg.close(null));
  const bHelp = btn(translate('Help'), () => deps.help?.());
  const bAbort = btn(translate('Abort'), () => abort());
  const bFeed = btn(translate('Feed to listbox'), () => feed(), true);
  const bNew = btn(translate('New search'), () => newSearch());
  const bClose = btn(translate('Close'), () => dlg.close(null));
  type View = 'form' | 'searching' | 'results';
  let view: View = 'form';
  const setView = (v: View) => {
    view = v;
    formView.hidden = v !== 'form';
    resultsView.hidden = v === 'form';
    bar.replaceChildren(...(v === 'form' ? [bStart, bCancel, bHelp] : v === 'searching' ? [bAbort] : [bFeed, bNew, bClose]));
    bAbort.disabled = false;
  };

  const body = makeElement('div', { cls: 'find-dlg-body' }, formView, resultsView, status, bar);
  const dlg = openDialog<null>(translate('Find files'), body, {
    cls: 'find-dlg',
    closeX: true,
    focus: () => nameIn,
    keys: (e) => {
      const tag = (e.target as HTMLElement).tagName;
      if (e.key === 'Escape') {
        dlg.close(null);
        return true;
      }
      if (view === 'form') {
        if (e.key === 'Enter' && tag !== 'BUTTON' && tag !== 'SELECT') {
          void start();
          return true;
        }
        return false;
      }
      if (e.target === list) {
        const moves: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, PageDown: PAGE_ROWS, PageUp: -PAGE_ROWS };
        if (e.key in moves) {
          setCursor(cursor + moves[e.key]!);
          return true;
        }
        if (e.key === 'Home' || e.key === 'End') {
          setCursor(e.key === 'Home' ? 0 : sorted.length - 1);
          return true;
        }
        if (e.key === 'Enter') {
          void show(cursor);
          return true;
        }
      }
      if (e.key === 'Enter' && tag !== 'BUTTON' && !running) {
        void feed();
        return true;
      }
      return false;
    },
  });
  setView('form');
  dim();
  drawHead();

  function abort(): void {
    cancel = true;
    bAbort.disabled = true;
    setStatus(translate('Stopping...'));
  }

  function newSearch(): void {
    hits = [];
    sorted = [];
    summary = null;
    cursor = 0;
    drawRows();
    setView('form');
    setStatus(translate('Press Start search to look again.'));
    nameIn.focus();
  }

  async function show(i: number): Promise<void> {
    const h = sorted[i];
    if (!h) return;
    dlg.close(null);
    await deps.showHit(roots, h);
  }

  async function feed(): Promise<void> {
    if (running) return;
    if (!sorted.length) {
      setStatus(translate('Nothing found.'), 'bad');
      return;
    }
    dlg.close(null);
    await deps.feed(roots, sorted);
  }

  const redraw = () => {
    if (!dirty) return;
    dirty = false;
    sorted = sortHits(hits, sortKey, descending);
    drawRows();
    if (running) setStatus(cancel ? translate('Stopping...') : searchingStatus(lastDir, hits.length, formatCount));
  };

  async function start(): Promise<void> {
    if (running) return;
    const f = readForm();
    const criteria = buildCriteria(f);
    try {
      compileName(criteria);
      compileText(criteria.text, criteria.textOpts);
    } catch (e) {
      setStatus(e instanceof CriteriaError ? e.message : errorText(e), 'bad');
      return;
    }
    let found: FindRoot[];
    try {
      found = await parseRoots(f.searchIn, { home: deps.home, ...(deps.linePath !== undefined ? { linePath: deps.linePath } : {}), resolve: (item) => deps.resolve(item) });
    } catch (e) {
      setStatus(errorText(e), 'bad');
      return;
    }
    let keep: ((h: FindHit) => boolean) | null = null;
    if (f.selectedOnly) {
      const m = deps.marked();
      if (m.keys.size) {
        const base = deps.home.label.replace(/[\\/]+$/, '');
        for (const d of m.folders) found.push({ vfs: d.vfs, path: d.path, label: `${base}\\${d.name}` });
        keep = selectedFilter(m.keys, found);
      }
    }
    roots = found;
    writeSetting('findLast', f);
    writeSetting('findNames', pushHistory(history('findNames'), f.name.trim()));
    writeSetting('findIns', pushHistory(history('findIns'), f.searchIn.trim()));
    if (f.textOn) writeSetting('findTexts', pushHistory(history('findTexts'), f.text.trim()));

    setView('searching');
    hits = [];
    sorted = [];
    summary = null;
    cursor = 0;
    cancel = false;
    running = true;
    lastDir = '';
    dirty = true;
    drawRows();
    setStatus(searchingStatus('', 0, formatCount));
    timer = setInterval(redraw, REDRAW_MS);
    const seen = new Set<string>();
    const cb = {
      cancelled: () => cancel || closed,
      onDir: (dir: string) => {
        lastDir = dir;
        dirty = true;
      },
      onHit: (h: FindHit) => {
        if (keep && !keep(h)) return;
        // A marked folder is a root of its own and lies inside the panel's folder too.
        const key = `${roots[h.root]!.vfs.id}|${h.path.join('/')}`;
        if (seen.has(key)) return;
        seen.add(key);
        hits.push(h);
        dirty = true;
      },
    };
    try {
      let done: (FindSummary & { engine?: string | null }) | null = null;
      if (f.useIndex && !criteria.regex && !criteria.dupes && !criteria.text.trim() && roots.length === 1) {
        const r = await indexRoute(roots[0]!, criteria, cb);
        if (r) done = { ...r.summary, hits: hits.length, engine: r.engine };
        else hits = [];
      }
      if (!done) {
        const r = await runFind(roots, criteria, { ...cb, ...(deps.absPath ? { absPath: deps.absPath } : {}) });
        done = { ...r, hits: hits.length };
      }
      summary = done;
    } catch (e) {
      summary = { hits: hits.length, scanned: 0, truncated: true };
      if (!isCancel(e)) {
        finish();
        setStatus(errorText(e), 'bad');
        return;
      }
    }
    finish();
    setStatus(doneStatus(summary, formatCount), summary.hits > 0 ? 'good' : '');
  }

  function finish(): void {
    running = false;
    if (timer) clearInterval(timer);
    timer = null;
    dirty = true;
    redraw();
    if (closed) return;
    setView('results');
    list.focus();
  }

  return dlg.then(() => {
    closed = true;
    cancel = true;
    if (timer) clearInterval(timer);
  });
}
