// The side-by-side window of a text comparison: rows drawn only where they are seen, a map
// of the differences, stepping between them and the two options.
import { dialogOpen } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { translate } from '../../bridge/i18n/i18n';
import { writeSetting } from '../../bridge/settings/settings';
import { openOverlayBox } from '../viewer/overlay';
import { ROW_HEIGHT, diffLines, type DiffOptions, type DiffRow, type DiffText, type LineDiff } from './diff';
import { diffStatus, nextDifference, previousDifference } from './navigate';

export interface DiffSide {
  label: string;
  text: DiffText;
}

const ABOVE = 10;
const BELOW = 20;
const SIDE_STEP = 64;

function lineWithMarks(text: string, ranges: [number, number][]): HTMLElement {
  const el = makeElement('span', { cls: 'df-text' });
  let at = 0;
  for (const [a, b] of ranges) {
    if (a > at) el.append(text.slice(at, a));
    el.append(makeElement('mark', { text: text.slice(a, b) }));
    at = b;
  }
  if (at < text.length) el.append(text.slice(at));
  return el;
}

/**
 * Asks for the window's monospace font ahead of it: one that arrives after the rows are drawn
 * lays them all out again, so it is fetched while the files are still being read.
 */
export function preloadDiffFont(): void {
  if (typeof document === 'undefined' || !document.fonts) return;
  const family = getComputedStyle(document.documentElement).getPropertyValue('--font-mono').trim();
  if (family) void document.fonts.load(`13px ${family}`).catch(() => undefined);
}

/** Opens the window; resolves when it closes. */
export function openDiffWindow(left: DiffSide, right: DiffSide, first: LineDiff, options: DiffOptions): Promise<void> {
  let o = { ...options };
  let diff = first;
  let current = -1;
  let sideways = 0;
  let resolve!: () => void;
  const done = new Promise<void>((r) => (resolve = r));

  const close = () => {
    document.removeEventListener('keydown', onKey, true);
    ui.remove();
    resolve();
  };
  const ui = openOverlayBox('df-window', close);
  ui.title.textContent = translate('Compare files');

  const headOf = (s: DiffSide) =>
    makeElement(
      'div',
      { cls: 'df-side' },
      makeElement('div', { cls: 'df-label', text: s.label, attrs: { title: s.label } }),
      makeElement('div', {
        cls: 'df-info muted',
        text: `${s.text.lines.length} ${translate('lines')} · ${s.text.encoding} · ${s.text.eol}`,
      }),
    );
  const box = (label: string, tip: string, on: boolean, change: (v: boolean) => void) => {
    const input = makeElement('input', { attrs: { type: 'checkbox' } });
    input.checked = on;
    input.addEventListener('change', () => change(input.checked));
    return { input, label: makeElement('label', { cls: 'df-opt', attrs: { title: tip } }, input, ` ${label}`) };
  };
  const caseBox = box(translate('Ignore case'), 'c', o.ignoreCase, (v) => setOption({ ...o, ignoreCase: v }));
  const spaceBox = box(translate('Ignore white space'), 'w', o.ignoreSpace, (v) => setOption({ ...o, ignoreSpace: v }));
  const status = makeElement('span', { cls: 'df-status' });
  const prevBtn = makeElement('button', {
    cls: 'btn',
    text: `↑ ${translate('Previous')}`,
    attrs: { type: 'button', title: translate('Shift+F8 / p') },
    on: { click: () => step(-1) },
  });
  const nextBtn = makeElement('button', {
    cls: 'btn primary',
    text: `↓ ${translate('Next difference')}`,
    attrs: { type: 'button', title: translate('F8 / n') },
    on: { click: () => step(1) },
  });
  const spacer = makeElement('div', { cls: 'df-spacer' });
  const rowsEl = makeElement('div', { cls: 'df-rows' });
  const scroller = makeElement('div', { cls: 'df-scroll', attrs: { tabindex: 0 } }, spacer, rowsEl);
  const map = makeElement('div', { cls: 'df-map', attrs: { title: translate('Click to jump') } });
  ui.content.append(
    makeElement(
      'div',
      { cls: 'df-main' },
      makeElement('div', { cls: 'df-head' }, headOf(left), headOf(right)),
      makeElement('div', { cls: 'df-tools' }, caseBox.label, spaceBox.label, status, makeElement('span', { cls: 'gap' }), prevBtn, nextBtn),
      makeElement('div', { cls: 'df-body' }, scroller, map),
    ),
  );
  ui.foot.append(
    makeElement('span', {
      cls: 'muted',
      text: translate('F8 / n next · Shift+F8 / p previous · Left / Right scroll sideways · c ignore case · w ignore white space · Esc close'),
    }),
    makeElement('span', { cls: 'gap' }),
    makeElement('button', { cls: 'btn', text: translate('Close'), attrs: { type: 'button' }, on: { click: close } }),
  );

  // The longest line is looked for at the first sideways step, not while the window opens.
  let longestLine = -1;
  const maxSideways = () => {
    if (longestLine < 0) {
      longestLine = 0;
      for (const ls of [left.text.lines, right.text.lines])
        for (let i = 0; i < ls.length; i++) longestLine = Math.max(longestLine, ls.at(i)!.length);
    }
    return Math.max(0, longestLine * 8 - 200);
  };

  const viewRows = () => Math.max(1, Math.floor(scroller.clientHeight / ROW_HEIGHT));
  const firstVisible = () => Math.floor(scroller.scrollTop / ROW_HEIGHT);
  const referenceRow = () => firstVisible() + Math.floor(viewRows() / 3);

  const rowEl = (r: DiffRow, i: number, cur: boolean) => {
    const el = makeElement(
      'div',
      { cls: `df-row k-${r.kind}${cur ? ' cur' : ''}` },
      makeElement('span', { cls: 'df-n', text: r.ln ? String(r.ln) : '' }),
      makeElement('span', { cls: 'df-cell' }, lineWithMarks(r.left, r.lhl)),
      makeElement('span', { cls: 'df-n', text: r.rn ? String(r.rn) : '' }),
      makeElement('span', { cls: 'df-cell' }, lineWithMarks(r.right, r.rhl)),
    );
    el.style.top = `${i * ROW_HEIGHT}px`;
    return el;
  };

  const curRange = (): [number, number] => {
    if (current < 0) return [-1, -1];
    const start = diff.hunks[current]!;
    return [start, start + diff.runLength(start)];
  };

  // What the rows on the page show; a scroll that moves no row draws nothing.
  let drawn = '';
  const draw = () => {
    spacer.style.height = `${diff.count * ROW_HEIGHT}px`;
    const from = Math.max(0, firstVisible() - ABOVE);
    const to = Math.min(diff.count, firstVisible() + viewRows() + BELOW);
    const [c0, c1] = curRange();
    const key = `${from} ${to} ${c0} ${c1}`;
    if (key !== drawn) {
      drawn = key;
      const els: HTMLElement[] = [];
      for (let i = from; i < to; i++) els.push(rowEl(diff.row(i), i, i >= c0 && i < c1));
      rowsEl.replaceChildren(...els);
    }
    rowsEl.style.setProperty('--df-x', `${-sideways}px`);
    // Only what changed is written: the scroll that follows a jump then costs no layout.
    const text = diffStatus(diff, current);
    if (status.textContent !== text) status.textContent = text;
    const noPrev = current <= 0;
    const noNext = diff.hunks.length === 0 || current >= diff.hunks.length - 1;
    if (prevBtn.disabled !== noPrev) prevBtn.disabled = noPrev;
    if (nextBtn.disabled !== noNext) nextBtn.disabled = noNext;
  };

  // Marks are placed and sized in shares of the map, so drawing them needs no layout; one
  // listener on the map serves them all.
  const drawMap = () => {
    const total = Math.max(1, diff.count);
    map.replaceChildren(
      ...diff.hunks.map((start, i) => {
        const mark = makeElement('div', { cls: `df-mark k-${diff.kind(start)}`, attrs: { 'data-i': String(i) } });
        mark.style.top = `${(start / total) * 100}%`;
        mark.style.height = `max(3px, ${(diff.runLength(start) / total) * 100}%)`;
        return mark;
      }),
    );
  };

  const jump = (i: number) => {
    if (!diff.hunks.length) return;
    current = Math.max(0, Math.min(i, diff.hunks.length - 1));
    scroller.scrollTop = Math.max(0, diff.hunks[current]! * ROW_HEIGHT - Math.floor(viewRows() / 3) * ROW_HEIGHT);
    draw();
  };

  const step = (dir: 1 | -1) => {
    if (!diff.hunks.length) return;
    const ref = referenceRow();
    jump(dir > 0 ? nextDifference(diff.hunks, current, ref) : previousDifference(diff.hunks, current, ref));
  };

  const setOption = (next: DiffOptions) => {
    o = next;
    caseBox.input.checked = o.ignoreCase;
    spaceBox.input.checked = o.ignoreSpace;
    writeSetting('diffOptions', o);
    diff = diffLines(left.text.lines, right.text.lines, o);
    current = -1;
    drawn = '';
    drawMap();
    scroller.scrollTop = 0;
    jump(0);
    draw();
  };

  const scrollSideways = (dx: number) => {
    sideways = Math.max(0, Math.min(maxSideways(), sideways + dx));
    rowsEl.style.setProperty('--df-x', `${-sideways}px`);
  };

  map.addEventListener('click', (e) => {
    const mark = (e.target as HTMLElement).closest<HTMLElement>('.df-mark');
    if (mark) {
      jump(Number(mark.dataset['i']));
      return;
    }
    const r = map.getBoundingClientRect();
    const frac = r.height ? (e.clientY - r.top) / r.height : 0;
    const row = Math.floor(frac * diff.count);
    scroller.scrollTop = Math.max(0, (row - Math.floor(viewRows() / 2)) * ROW_HEIGHT);
  });
  scroller.addEventListener('scroll', () => draw());
  scroller.addEventListener(
    'wheel',
    (e) => {
      const dx = e.shiftKey ? e.deltaY || e.deltaX : e.deltaX;
      if (!dx) return;
      e.preventDefault();
      scrollSideways(dx);
    },
    { passive: false },
  );

  const onKey = (e: KeyboardEvent) => {
    if (!ui.root.isConnected || dialogOpen()) return;
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const k = e.key;
    const inBox = e.target instanceof HTMLInputElement;
    const handled = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    const page = Math.max(1, viewRows() - 1) * ROW_HEIGHT;
    if (k === 'Escape') {
      handled();
      close();
    } else if (k === 'F8') {
      handled();
      step(e.shiftKey ? -1 : 1);
    } else if ((k === 'n' || k === 'N') && !e.shiftKey) {
      handled();
      step(1);
    } else if (k === 'p' || k === 'P') {
      handled();
      step(-1);
    } else if (k === 'c' || k === 'C') {
      handled();
      setOption({ ...o, ignoreCase: !o.ignoreCase });
    } else if (k === 'w' || k === 'W') {
      handled();
      setOption({ ...o, ignoreSpace: !o.ignoreSpace });
    } else if (k === 'ArrowDown' || k === 'ArrowUp') {
      handled();
      scroller.scrollTop += k === 'ArrowDown' ? ROW_HEIGHT : -ROW_HEIGHT;
    } else if (k === 'PageDown' || k === 'PageUp') {
      handled();
      scroller.scrollTop += k === 'PageDown' ? page : -page;
    } else if (k === 'Home' || k === 'End') {
      handled();
      scroller.scrollTop = k === 'Home' ? 0 : scroller.scrollHeight;
    } else if (k === 'ArrowRight' || k === 'ArrowLeft') {
      handled();
      scrollSideways(k === 'ArrowRight' ? SIDE_STEP : -SIDE_STEP);
    } else if (k === ' ' && inBox) {
      // the box takes its own Space
    }
  };
  document.addEventListener('keydown', onKey, true);
  // The view's height is read while the window is still empty, so that its one layout before
  // the first frame is small; the rows and the marks come after it and are laid out once.
  scroller.focus();
  spacer.style.height = `${diff.count * ROW_HEIGHT}px`;
  void scroller.clientHeight;
  if (diff.hunks.length) jump(0);
  else draw();
  drawMap();
  return done;
}
