// The "Find duplicate files" window: the form, the table of groups with its marks and
// cursor, the status line, the marking buttons and the deletion of the marked files.
import { askConfirm, openDialog, showMessage } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { formatCount, formatDate, formatSize } from '../../bridge/kit/format';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import { errorText, isCancel } from '../../bridge/bridge';
import { readSetting, writeSetting } from '../../bridge/settings/settings';
import type { JobControl } from '../../jobs/runner';
import type { Vfs } from '../../vfs/vfs';
import {
  DUPE_DEFAULTS,
  DUPE_MODES,
  MAX_ROWS,
  deleteFiles,
  deleteQuestion,
  dropDeleted,
  dupeTotals,
  findDuplicates,
  fullyMarked,
  markCopies,
  markedFiles,
  minSizeOf,
  shownName,
  tableRows,
  type Candidate,
  type DeleteOutcome,
  type DupeGroup,
  type DupeMode,
  type DupeRoot,
  type DupeRow,
  type KeepRule,
  type PictureDecoder,
} from './rules';

export interface DupesDialogInput {
  root: DupeRoot;
  /** The other panel's folder, when it is not the same one. */
  other: DupeRoot | null;
  usesTrash(vfs: Vfs): boolean;
  showHidden: boolean;
  runJob<T>(title: string, job: (c: JobControl) => Promise<T>): Promise<T>;
  jobRunning(): boolean;
  refresh(): Promise<void>;
  goToFile(f: Candidate): Promise<void>;
  decode: PictureDecoder | null;
}

const MODE_TITLES: Record<DupeMode, string> = {
  content: textKey('Same content'),
  nameSize: textKey('Same name and size'),
  name: textKey('Same name'),
  similar: textKey('Similar pictures (re-saved, resized)'),
};

const PAGE_ROWS = 15;
const LISTED_GROUPS = 6;
const LISTED_ERRORS = 14;

function lastOptions(): { by: DupeMode; files: string; minSize: number } {
  const v = readSetting<unknown>('dupesLast', {});
  const r = { ...DUPE_DEFAULTS, ...(v && typeof v === 'object' ? (v as Record<string, unknown>) : {}) };
  return {
    by: DUPE_MODES.includes(r.by as DupeMode) ? (r.by as DupeMode) : DUPE_DEFAULTS.by,
    files: typeof r.files === 'string' ? r.files : '',
    minSize: Number.isFinite(Number(r.minSize)) ? Math.max(0, Number(r.minSize)) : DUPE_DEFAULTS.minSize,
  };
}

export async function openDupes(inp: DupesDialogInput): Promise<void> {
  const last = lastOptions();
  let groups: DupeGroup[] = [];
  let marks = new Set<Candidate>();
  let searched = false;
  let busy = false;
  let labels: string[] = [inp.root.label];
  let rows: DupeRow[] = [];
  let cursor = 0;
  let statusPrefix = '';

  const both = makeElement('input', { cls: 'chk', attrs: { type: 'checkbox', name: 'both' } });
  both.checked = readSetting<boolean>('dupesBoth', false) === true;
  const mode = makeElement('select', { cls: 'input', attrs: { name: 'by' } });
  for (const m of DUPE_MODES) mode.append(makeElement('option', { text: translate(MODE_TITLES[m]), attrs: { value: m } }));
  mode.value = last.by;
  const files = makeElement('input', {
    cls: 'input',
    attrs: { type: 'text', name: 'files', placeholder: '*', title: translate('Files to compare, e.g. *.jpg;*.png'), spellcheck: 'false', autocomplete: 'off' },
  });
  files.value = last.files;
  const kb = makeElement('input', {
    cls: 'input dp-kb',
    attrs: { type: 'number', name: 'minKb', min: '0', title: translate('Smaller files are not compared') },
  });
  kb.value = String(Math.round(last.minSize / 1024));
  const button = (label: string, act: () => void | Promise<void>, o: { title?: string; primary?: boolean } = {}) =>
    makeElement('button', {
      cls: `btn${o.primary ? ' primary' : ''}`,
      text: label,
      attrs: { type: 'button', ...(o.title ? { title: o.title } : {}) },
      on: { click: () => void act() },
    });
  const findBtn = button(translate('Find'), () => search(), { primary: true });
  const oldestBtn = button(translate('Mark copies, keep the oldest'), () => mark('oldest'));
  const newestBtn = button(translate('Keep the newest'), () => mark('newest'));
  const firstBtn = button(translate('Keep the first'), () => mark('first'), { title: translate('The first of each group: the active panel first, then by path') });
  const unmarkBtn = button(translate('Unmark all'), () => {
    marks = new Set();
    draw();
  });
  const deleteBtn = button(translate('Delete marked'), () => deleteMarked(), { title: translate('Delete') });
  const closeBtn = button(translate('Close'), () => dlg.close());

  const table = makeElement('div', { cls: 'dp-table', attrs: { tabindex: '0', role: 'listbox', 'aria-label': translate('Duplicates') } });
  const status = makeElement('div', { cls: 'dp-status' });

  const labelled = (text: string, el: HTMLElement) => makeElement('label', { cls: 'frow' }, makeElement('span', { cls: 'lbl', text }), el);
  const body = makeElement(
    'div',
    { cls: 'dp' },
    makeElement('div', { cls: 'dp-in', text: translate('In: {folder} and below', { folder: inp.root.label }) }),
    inp.other &&
      makeElement('label', { cls: 'dp-both' }, both, makeElement('span', { text: translate('and in the other panel: {folder}', { folder: inp.other.label }) })),
    makeElement(
      'div',
      { cls: 'dp-form' },
      labelled(translate('Compare:'), mode),
      labelled(translate('Files:'), files),
      labelled(translate('At least (KB):'), kb),
      findBtn,
    ),
    table,
    status,
    makeElement('div', { cls: 'dp-btns' }, oldestBtn, newestBtn, firstBtn, unmarkBtn, deleteBtn, closeBtn),
    makeElement('div', { cls: 'muted dp-hint', text: translate('Space: mark / unmark · Enter: show the file in the panel · Delete: delete the marked files') }),
  );

  const blocked = () => busy || inp.jobRunning();

  function statusText(): { text: string; good: boolean } {
    if (!searched) return { text: translate('Press Find (Enter) to look for duplicates.'), good: false };
    if (groups.length === 0) return { text: translate('No duplicates found.'), good: true };
    const t = dupeTotals(groups, marks);
    const parts = [
      translatePlural('{n} group of duplicates', '{n} groups of duplicates', t.groups),
      translate('{size} can be freed', { size: formatSize(t.freeable) }),
    ];
    if (t.marked) parts.push(translate('{n} marked ({size})', { n: formatCount(t.marked), size: formatSize(t.markedSize) }));
    if (t.rows > MAX_ROWS) parts.push(translate('first {n} rows shown', { n: formatCount(MAX_ROWS) }));
    return { text: parts.join(' · '), good: false };
  }

  function rowElement(r: DupeRow, i: number): HTMLElement {
    const cls = `dp-row${i === cursor ? ' cur' : ''}`;
    if (!r.file) {
      const n = r.group.files.length;
      let text = translatePlural('{n} copy of {size}', '{n} copies of {size}', n, { size: formatSize(r.group.files[0]?.size ?? 0) });
      if (r.group.files.every((f) => marks.has(f))) text += `  ·  ${translate('all marked!')}`;
      return makeElement('div', { cls: `${cls} dp-group`, attrs: { 'data-row': i } }, makeElement('span', { text }));
    }
    const f = r.file;
    const box = makeElement('input', { cls: 'chk', attrs: { type: 'checkbox', tabindex: '-1' } });
    box.checked = marks.has(f);
    box.addEventListener('click', (e) => {
      e.stopPropagation();
      toggle(f);
      cursor = i;
      draw();
      // The list keeps the keys, not the box that was clicked.
      table.focus();
    });
    return makeElement(
      'div',
      { cls: `${cls} dp-file${marks.has(f) ? ' marked' : ''}`, attrs: { 'data-row': i, role: 'option' } },
      box,
      makeElement('span', { cls: 'dp-name', text: shownName(f, labels) }),
      makeElement('span', { cls: 'dp-size', text: formatCount(f.size) }),
      makeElement('span', { cls: 'dp-date', text: formatDate(f.mtime) }),
    );
  }

  function draw(): void {
    rows = tableRows(groups);
    cursor = Math.min(Math.max(0, cursor), Math.max(0, rows.length - 1));
    table.replaceChildren(...rows.map(rowElement));
    const s = statusText();
    status.textContent = statusPrefix ? `${statusPrefix} ${s.text}` : s.text;
    status.className = `dp-status${s.good ? ' good' : ''}`;
    const block = blocked();
    findBtn.disabled = block;
    for (const b of [oldestBtn, newestBtn, firstBtn, unmarkBtn]) b.disabled = block || groups.length === 0;
    deleteBtn.disabled = block || marks.size === 0;
    table.querySelector('.dp-row.cur')?.scrollIntoView({ block: 'nearest' });
  }

  function toggle(f: Candidate): void {
    if (marks.has(f)) marks.delete(f);
    else marks.add(f);
  }

  function mark(keep: KeepRule): void {
    if (blocked() || groups.length === 0) return;
    marks = markCopies(groups, keep);
    statusPrefix = '';
    draw();
  }

  async function search(): Promise<void> {
    if (blocked()) return;
    const by = DUPE_MODES.includes(mode.value as DupeMode) ? (mode.value as DupeMode) : 'content';
    const typed = files.value.trim();
    const minSize = minSizeOf(kb.value.trim() === '' ? 0 : Number(kb.value), by);
    writeSetting('dupesLast', { by, files: typed, minSize });
    if (inp.other) writeSetting('dupesBoth', both.checked);
    const roots = inp.other && both.checked ? [inp.root, inp.other] : [inp.root];
    busy = true;
    statusPrefix = '';
    draw();
    try {
      const found = await inp.runJob(textKey('Looking for duplicates'), (c) =>
        findDuplicates(roots, { by, files: typed, minSize, showHidden: inp.showHidden }, c, inp.decode),
      );
      groups = found;
      labels = roots.map((r) => r.label);
      marks = new Set();
      searched = true;
      cursor = 0;
    } catch (e) {
      if (!isCancel(e)) {
        busy = false;
        await showMessage(translate('Find duplicate files'), errorText(e));
      }
    } finally {
      busy = false;
      draw();
    }
  }

  async function deleteMarked(): Promise<void> {
    if (marks.size === 0 || blocked()) return;
    const whole = fullyMarked(groups, marks);
    if (whole.length) {
      await showMessage(translate('Delete marked'), [
        translatePlural(
          'Every copy of {n} group is marked: unmark at least one file in it, so one copy is kept.',
          'Every copy of {n} groups is marked: unmark at least one file in each, so one copy is kept.',
          whole.length,
        ),
        ...whole.slice(0, LISTED_GROUPS).map((g) => `· ${shownName(g.files[0]!, labels)}`),
      ]);
      table.focus();
      return;
    }
    const todo = markedFiles(groups, marks);
    const ok = await askConfirm(
      translate('Delete marked'),
      deleteQuestion(todo, (v) => inp.usesTrash(v)),
      translate('Delete'),
      true,
    );
    if (!ok) {
      table.focus();
      return;
    }
    busy = true;
    draw();
    let outcome: DeleteOutcome | null = null;
    try {
      outcome = await inp.runJob(textKey('Deleting'), (c) => deleteFiles(todo, (v) => inp.usesTrash(v), c));
    } catch (e) {
      if (!isCancel(e)) outcome = { deleted: new Set(), errors: [errorText(e)], cancelled: false };
    }
    busy = false;
    if (outcome) {
      ({ groups, marks } = dropDeleted(groups, marks, outcome.deleted));
      await inp.refresh().catch(() => {});
      const n = outcome.deleted.size;
      statusPrefix = outcome.errors.length ? '' : translatePlural('{n} file deleted.', '{n} files deleted.', n);
      draw();
      if (outcome.errors.length)
        await showMessage(translatePlural('Delete: {n} problem', 'Delete: {n} problems', outcome.errors.length), outcome.errors.slice(0, LISTED_ERRORS));
    } else draw();
    table.focus();
  }

  async function show(i: number): Promise<void> {
    const f = rows[i]?.file;
    if (!f) return;
    dlg.close();
    await inp.goToFile(f);
  }

  table.addEventListener('click', (e) => {
    const el = (e.target as HTMLElement).closest<HTMLElement>('.dp-row');
    if (!el) return;
    cursor = Number(el.dataset['row']);
    draw();
    table.focus();
  });
  table.addEventListener('dblclick', (e) => {
    const el = (e.target as HTMLElement).closest<HTMLElement>('.dp-file');
    if (el) void show(Number(el.dataset['row']));
  });

  const listKeys = (e: KeyboardEvent): boolean => {
    const moves: Record<string, number> = { ArrowUp: -1, ArrowDown: 1, PageUp: -PAGE_ROWS, PageDown: PAGE_ROWS };
    if (e.key in moves) {
      cursor = Math.min(Math.max(0, cursor + moves[e.key]!), Math.max(0, rows.length - 1));
      draw();
      return true;
    }
    if (e.key === 'Home' || e.key === 'End') {
      cursor = e.key === 'Home' ? 0 : Math.max(0, rows.length - 1);
      draw();
      return true;
    }
    if (e.key === ' ' || e.key === 'Insert') {
      const f = rows[cursor]?.file;
      if (f) {
        toggle(f);
        cursor = Math.min(cursor + 1, Math.max(0, rows.length - 1));
        statusPrefix = '';
        draw();
      }
      return true;
    }
    if (e.key === 'Enter') {
      void show(cursor);
      return true;
    }
    if (e.key === 'Delete') {
      void deleteMarked();
      return true;
    }
    return false;
  };

  const dlg = openDialog<void>(translate('Find duplicate files'), body, {
    cls: 'wide dp-dlg',
    focus: () => findBtn,
    keys: (e) => {
      const target = e.target as HTMLElement;
      if (target === table && !e.ctrlKey && !e.altKey && !e.metaKey) return listKeys(e);
      if (e.key === 'Enter' && target.tagName !== 'BUTTON') {
        void search();
        return true;
      }
      return false;
    },
  });
  draw();
  await dlg;
}
