// The Synchronize folders window: options, the Show toggles, the list of rows with their
// actions, the status, the comparison and the run.
import { errorText, isCancel } from '../../bridge/bridge';
import { askConfirm, openDialog, showMessage, usesWindowsNames } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { formatCount, formatDate } from '../../bridge/kit/format';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import { readRecord, readSetting, writeSetting } from '../../bridge/settings/settings';
import type { JobControl } from '../../jobs/runner';
import type { FsEntry } from '../../vfs/vfs';
import {
  MAX_DRAWN_ROWS,
  SHOW_DEFAULTS,
  SYNC_DEFAULTS,
  allowedActions,
  compareFolders,
  confirmLines,
  hasRecycleBin,
  middleSign,
  nextAction,
  planCounts,
  runSync,
  showGroup,
  syncStatus,
  type ShowGroup,
  type Side,
  type SyncAction,
  type SyncAnswer,
  type SyncOptions,
  type SyncRow,
  type SyncWork,
} from './folders';

export interface SyncDialogInput {
  left: Side;
  right: Side;
  leftLabel: string;
  rightLabel: string;
  runOp: <T>(title: string, job: (c: JobControl) => Promise<T>) => Promise<T>;
  refresh: () => Promise<void>;
  work: SyncWork;
}

const PAGE_ROWS = 15;

function readShow(): Set<ShowGroup> {
  const v = readSetting<unknown>('syncShow', SHOW_DEFAULTS);
  return new Set((Array.isArray(v) ? v : SHOW_DEFAULTS).filter((x): x is ShowGroup => ['toRight', 'toLeft', 'differ', 'same'].includes(String(x))));
}

function nameCell(row: SyncRow, e: FsEntry | null): string {
  if (!e) return '';
  const parent = row.rel.slice(0, -1);
  const name = e.isDir ? `[${e.name}]` : e.name;
  return parent.length ? `${parent.join('/')}/${name}` : name;
}

function sizeCell(e: FsEntry | null): string {
  if (!e) return '';
  return e.isDir ? '<DIR>' : formatCount(e.size);
}

export async function openSyncDialog(input: SyncDialogInput): Promise<void> {
  const opts: SyncOptions = readRecord('syncLast', { ...SYNC_DEFAULTS });
  const show = readShow();
  let rows: SyncRow[] | null = null;
  let running = false;
  let cursor = 0;
  let prefix = '';
  const bins = { left: hasRecycleBin(input.left.vfs), right: hasRecycleBin(input.right.vfs) };

  const discard = () => {
    rows = null;
    prefix = '';
    draw();
  };
  const check = (label: string, tip: string, key: 'subdirs' | 'byContent' | 'ignoreDate' | 'mirror') => {
    const input = makeElement('input', { attrs: { type: 'checkbox', 'data-opt': key } });
    input.checked = opts[key];
    input.addEventListener('change', () => {
      opts[key] = input.checked;
      discard();
    });
    return makeElement('label', { cls: 'sy-opt', attrs: { title: tip } }, input, ` ${label}`);
  };
  const filesField = makeElement('input', {
    cls: 'input sy-files',
    attrs: { type: 'text', placeholder: '*', title: translate('Files to compare, e.g. *.jpg;*.png'), spellcheck: 'false' },
  });
  filesField.value = opts.files;
  filesField.addEventListener('input', () => {
    opts.files = filesField.value;
    discard();
  });
  const mirrorTip = bins.right
    ? translate('Make the right side identical to the left: extra files on the right go to the recycle bin')
    : translate('Make the right side identical to the left: extra files on the right are deleted permanently');
  const options = makeElement(
    'div',
    { cls: 'sy-options' },
    check(translate('Subfolders'), translate('Compare the sub-folders too'), 'subdirs'),
    check(translate('By content'), translate('Compare the bytes of files that have the same size (slower)'), 'byContent'),
    check(translate('Ignore dates'), translate('Only size and content count'), 'ignoreDate'),
    check(translate('Mirror to the right'), mirrorTip, 'mirror'),
    makeElement('label', { cls: 'sy-opt' }, `${translate('Files:')} `, filesField),
  );

  const toggles: { group: ShowGroup; sign: string; btn: HTMLButtonElement }[] = (
    [
      ['toRight', '→', translate('Show what goes to the right')],
      ['toLeft', '←', translate('Show what goes to the left')],
      ['differ', '≠', translate('Show files that differ but have no action')],
      ['same', '=', translate('Show identical files')],
    ] as const
  ).map(([group, sign, tip]) => {
    const btn = makeElement('button', { cls: 'btn sy-show', attrs: { type: 'button', title: tip, 'data-group': group } });
    btn.addEventListener('click', () => {
      if (show.has(group)) show.delete(group);
      else show.add(group);
      writeSetting('syncShow', [...show]);
      draw();
    });
    return { group, sign, btn };
  });
  const showBar = makeElement('div', { cls: 'sy-showbar' }, makeElement('span', { text: translate('Show:') }), ...toggles.map((t) => t.btn));

  const list = makeElement('div', { cls: 'sy-list', attrs: { tabindex: 0 } });
  const status = makeElement('div', { cls: 'sy-status' });
  const compareBtn = makeElement('button', { cls: 'btn primary', text: translate('Compare'), attrs: { type: 'button' } });
  const syncBtn = makeElement('button', { cls: 'btn', text: translate('Synchronize'), attrs: { type: 'button', title: translate('Ctrl+Enter') } });
  const closeBtn = makeElement('button', { cls: 'btn', text: translate('Close'), attrs: { type: 'button' } });
  const head = makeElement(
    'div',
    { cls: 'sy-head' },
    makeElement('span', { cls: 'sy-label', text: input.leftLabel }),
    makeElement('span', { text: '⇄' }),
    makeElement('span', { cls: 'sy-label', text: input.rightLabel }),
  );
  const columns = makeElement(
    'div',
    { cls: 'sy-row sy-cols' },
    ...[translate('Name'), translate('Size'), translate('Date'), '', translate('Date'), translate('Size'), translate('Name')].map((t) => makeElement('span', { text: t })),
  );
  const body = makeElement(
    'div',
    { cls: 'sy-body' },
    head,
    options,
    showBar,
    columns,
    list,
    status,
    makeElement('div', {
      cls: 'sy-hint muted',
      text: translate('Left / Right arrow: copy that way · Space: no action · Delete: delete the only copy · click the middle column to change · Ctrl+Enter: synchronize'),
    }),
    makeElement('div', { cls: 'dlg-btns' }, compareBtn, syncBtn, closeBtn),
  );

  // The rows the list shows, as the last draw picked them: every change of the rows, their
  // actions or the Show toggles draws again, so the keys need not filter the rows once more.
  let shown: SyncRow[] = [];

  const setAction = (row: SyncRow, a: SyncAction) => {
    if (!allowedActions(row).includes(a)) return;
    row.action = a;
    prefix = '';
    draw();
  };

  const draw = () => {
    // One pass over the rows counts the groups and picks the shown ones: a comparison of tens
    // of thousands of rows is drawn without going over them once per toggle.
    const counts: Record<ShowGroup, number> = { toRight: 0, toLeft: 0, differ: 0, same: 0 };
    const shownAll: SyncRow[] = [];
    for (const r of rows ?? []) {
      const g = showGroup(r);
      counts[g]++;
      if (show.has(g)) shownAll.push(r);
    }
    for (const t of toggles) {
      t.btn.textContent = `${t.sign} ${counts[t.group]}`;
      t.btn.classList.toggle('on', show.has(t.group));
      t.btn.setAttribute('aria-pressed', String(show.has(t.group)));
    }
    shown = shownAll.slice(0, MAX_DRAWN_ROWS);
    cursor = Math.max(0, Math.min(cursor, shown.length - 1));
    list.replaceChildren(
      ...shown.map((r, i) => {
        const mid = makeElement('span', { cls: 'sy-act', text: middleSign(r), attrs: { title: translate('Click to change') } });
        mid.addEventListener('click', () => {
          cursor = i;
          setAction(r, nextAction(r));
        });
        const el = makeElement(
          'div',
          { cls: `sy-row s-${r.state} a-${r.action}${i === cursor ? ' cur' : ''}` },
          makeElement('span', { cls: 'sy-name', text: nameCell(r, r.left) }),
          makeElement('span', { cls: 'sy-size', text: sizeCell(r.left) }),
          makeElement('span', { cls: 'sy-date', text: r.left ? formatDate(r.left.mtime) : '' }),
          mid,
          makeElement('span', { cls: 'sy-date', text: r.right ? formatDate(r.right.mtime) : '' }),
          makeElement('span', { cls: 'sy-size', text: sizeCell(r.right) }),
          makeElement('span', { cls: 'sy-name', text: nameCell(r, r.right) }),
        );
        el.addEventListener('mousedown', () => {
          cursor = i;
          list.querySelector('.cur')?.classList.remove('cur');
          el.classList.add('cur');
        });
        return el;
      }),
    );
    list.querySelector('.cur')?.scrollIntoView({ block: 'nearest' });
    if (!rows) {
      status.textContent = translate('Press Compare (Enter) to compare the two folders.');
      status.classList.remove('good');
    } else {
      const s = syncStatus(rows, shownAll.length > MAX_DRAWN_ROWS ? MAX_DRAWN_ROWS : null);
      status.textContent = prefix + s.text;
      status.classList.toggle('good', s.good);
    }
    syncBtn.disabled = running || !rows || planCounts(rows).actions === 0;
    compareBtn.disabled = running;
  };

  const compare = async () => {
    if (running) return;
    writeSetting('syncLast', opts);
    running = true;
    draw();
    try {
      rows = await input.runOp(textKey('Comparing'), (c) => compareFolders(input.left, input.right, { ...opts }, c, { windowsNames: usesWindowsNames() }));
      cursor = 0;
    } catch (e) {
      rows = null;
      if (!isCancel(e)) await showMessage(translate('Compare'), [errorText(e)]);
    } finally {
      running = false;
    }
    draw();
    list.focus();
  };

  const synchronize = async () => {
    if (running || !rows) return;
    const c = planCounts(rows);
    if (!c.actions) return;
    const ok = await askConfirm(translate('Synchronize'), confirmLines(c, bins), translate('Synchronize'), c.deleteLeft + c.deleteRight > 0);
    if (!ok) return;
    running = true;
    draw();
    const plan = rows;
    let answer: SyncAnswer;
    try {
      answer = await input.runOp(textKey('Synchronizing'), (ctl) => runSync(plan, input.left, input.right, ctl, input.work));
    } catch (e) {
      answer = { done: 0, errors: [errorText(e)], cancelled: isCancel(e) };
    } finally {
      running = false;
    }
    await input.refresh();
    if (answer.errors.length) {
      const n = answer.errors.length;
      await showMessage(translatePlural('Synchronize: {n} problem', 'Synchronize: {n} problems', n), answer.errors.slice(0, 14));
    }
    await compare();
    if (!answer.errors.length && !answer.cancelled) {
      prefix = `${translatePlural('{n} item synchronized.', '{n} items synchronized.', answer.done)} `;
      draw();
    }
  };

  compareBtn.addEventListener('click', () => void compare());
  syncBtn.addEventListener('click', () => void synchronize());

  const listKeys = (e: KeyboardEvent): boolean => {
    const row = shown[cursor];
    // A cursor move restyles two rows instead of drawing the list again.
    const move = (to: number) => {
      cursor = Math.max(0, Math.min(to, shown.length - 1));
      list.querySelector('.sy-row.cur')?.classList.remove('cur');
      const el = list.children[cursor];
      el?.classList.add('cur');
      el?.scrollIntoView({ block: 'nearest' });
    };
    switch (e.key) {
      case 'ArrowDown':
        move(cursor + 1);
        return true;
      case 'ArrowUp':
        move(cursor - 1);
        return true;
      case 'PageDown':
        move(cursor + PAGE_ROWS);
        return true;
      case 'PageUp':
        move(cursor - PAGE_ROWS);
        return true;
      case 'Home':
        move(0);
        return true;
      case 'End':
        move(shown.length - 1);
        return true;
      case 'ArrowRight':
        if (row) setAction(row, 'toRight');
        return true;
      case 'ArrowLeft':
        if (row) setAction(row, 'toLeft');
        return true;
      case ' ':
        if (row) setAction(row, 'none');
        return true;
      case 'Delete':
        if (row) setAction(row, row.left ? 'deleteLeft' : 'deleteRight');
        return true;
    }
    return false;
  };

  const dlg = openDialog<null>(translate('Synchronize folders'), body, {
    cls: 'sync-dialog',
    closeX: true,
    focus: () => compareBtn,
    keys: (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        void synchronize();
        return true;
      }
      const target = e.target as HTMLElement;
      if (e.key === 'Enter' && !e.altKey && target.tagName !== 'BUTTON') {
        void compare();
        return true;
      }
      if (target === list && !e.ctrlKey && !e.altKey && !e.metaKey) return listKeys(e);
      return false;
    },
  });
  closeBtn.addEventListener('click', () => dlg.close(null));
  draw();
  await dlg;
}
