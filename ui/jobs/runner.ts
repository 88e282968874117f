// Runs long operations as jobs: modal ones with a late progress dialog, background-capable
// ones in a job window that can go to the tray, pause, resume and cancel; queued copy and
// move jobs one after another.
import { CancelError } from '../bridge/bridge';
import { holdModal, openDialog, showMessage } from '../bridge/kit/dialog';
import { makeElement } from '../bridge/kit/dom';
import { formatCount, formatPercent } from '../bridge/kit/format';
import { translate } from '../bridge/i18n/i18n';
import { JobQueue } from './queue';
import { askConflict, type ConflictChoice } from './conflict';
import { SpeedLimiter } from './speed';
import type { FsEntry } from '../vfs/vfs';
import {
  FileLine,
  SpeedMeter,
  fileShare,
  reportText,
  shortenPath,
  summaryLine,
  titlePercent,
  totalShare,
  type JobProgress,
  type JobResult,
} from './progress';

export type { JobProgress, JobResult } from './progress';

export interface JobControl {
  cancelled(): boolean;
  progress(p: JobProgress): void;
  /** Asks what to do where a target file exists (background jobs ask the user). */
  conflict?(name: string, incoming: FsEntry, existing: FsEntry): Promise<ConflictChoice>;
  /** Charges bytes to the window's speed limit; present where the limit applies. */
  throttle?(bytes: number): Promise<void>;
  /** The speed limit in force for this job, bytes per second (0: none). */
  limit?(): number;
  wait?(): Promise<void>;
  paused?(): boolean;
  busy?(flag: boolean): void;
  status?(text: string): void;
}

export const SHOW_AFTER_MS = 250;

/** Where a carried tray window may go: its left edge within 0..width-80, its top within 0..height-30. */
export function trayDragPosition(left: number, top: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.max(0, Math.min(left, width - 80)), top: Math.max(0, Math.min(top, height - 30)) };
}
const BG_REPAINT_MS = 60;
const MODAL_REPAINT_MS = 40;
const PAUSE_POLL_MS = 120;

// The progress view: route lines, current-file and total meters, the speed summary.
export class ProgressView {
  readonly el: HTMLElement;
  private fromEl = makeElement('div', { cls: 'pv-route' });
  private toEl = makeElement('div', { cls: 'pv-route' });
  private fileLine = makeElement('div', { cls: 'pv-file', text: translate('Preparing...') });
  private filePct = makeElement('span', { cls: 'pv-pct' });
  private fileBar = makeElement('div', { cls: 'pv-fill' });
  private fileBytes = makeElement('div', { cls: 'pv-bytes' });
  private totalPct = makeElement('span', { cls: 'pv-pct' });
  private totalBar = makeElement('div', { cls: 'pv-fill' });
  private summary = makeElement('div', { cls: 'pv-summary' });
  private meter = new SpeedMeter();
  private line = new FileLine(translate('Preparing...'));
  private paused = false;
  last: JobProgress | null = null;

  constructor(compact = false) {
    this.fromEl.hidden = this.toEl.hidden = true;
    this.el = makeElement(
      'div',
      { cls: `progress-view${compact ? ' compact' : ''}` },
      this.fromEl,
      this.toEl,
      makeElement('div', { cls: 'pv-head' }, makeElement('span', { text: translate('Current file') }), this.filePct),
      this.fileLine,
      makeElement('div', { cls: 'pv-bar file' }, this.fileBar),
      this.fileBytes,
      makeElement('div', { cls: 'pv-head' }, makeElement('span', { text: translate('Total') }), this.totalPct),
      makeElement('div', { cls: 'pv-bar' }, this.totalBar),
      this.summary,
    );
  }

  setPaused(on: boolean): void {
    this.paused = on;
    this.el.classList.toggle('paused', on);
    if (this.last) this.render(this.last);
  }

  setBusy(on: boolean): void {
    this.el.classList.toggle('busy', on);
  }

  status(text: string, hold = false): void {
    this.line.status(text, hold);
    this.fileLine.textContent = this.line.text(this.paused);
  }

  update(p: JobProgress, now = performance.now()): void {
    this.last = p;
    this.line.report(p);
    this.render(p, now);
  }

  private render(p: JobProgress, now = performance.now()): void {
    this.meter.update(p.bytesDone, now, this.paused);
    const route = (el: HTMLElement, v: string | undefined, text: (loc: string) => string) => {
      if (!v) return;
      el.hidden = false;
      el.textContent = text(shortenPath(v));
      el.title = v;
    };
    route(this.fromEl, p.from, (loc) => translate('From: {loc}', { loc }));
    route(this.toEl, p.to, (loc) => translate('To: {loc}', { loc }));
    this.fileLine.textContent = this.line.text(this.paused);
    const fs = fileShare(p);
    this.fileBar.parentElement!.classList.toggle('indeterminate', fs === null && !this.paused);
    this.fileBar.parentElement!.classList.toggle('full', fs !== null && fs >= 1);
    this.fileBar.style.width = `${(fs ?? 0) * 100}%`;
    this.filePct.textContent = fs === null ? '' : formatPercent(fs);
    this.fileBytes.textContent =
      fs === null
        ? ''
        : translate('{done} / {total} bytes', { done: formatCount(p.fileDone ?? 0), total: formatCount(p.fileTotal ?? 0) });
    const ts = totalShare(p);
    this.totalBar.style.width = `${ts * 100}%`;
    this.totalPct.textContent = formatPercent(ts);
    this.summary.textContent = summaryLine(p, this.meter.speed(p.bytesDone, now));
  }
}

interface JobRecord {
  id: number;
  title: string;
  background: boolean;
  paused: boolean;
  cancelled: boolean;
  cancel(): void;
  sendToBackground(): void;
  togglePause(): void;
}

export class JobRunner {
  private seq = 0;
  private live: JobRecord[] = [];
  private queue = new JobQueue();
  private tray: HTMLElement | null = null;
  modalBusy = false;
  /** The speed limit every background job of the window draws from. */
  readonly limiter = new SpeedLimiter();
  cancelOp: (() => void) | null = null;

  get busy(): boolean {
    return this.modalBusy || this.live.some((j) => !j.background);
  }

  // Esc while busy: the newest foreground job, else the modal one.
  cancelNewest(): void {
    const fg = this.live.filter((j) => !j.background);
    if (fg.length) fg[fg.length - 1]!.cancel();
    else this.cancelOp?.();
  }

  backgroundNewest(): void {
    const fg = this.live.filter((j) => !j.background);
    fg[fg.length - 1]?.sendToBackground();
  }

  async runOp<T>(title: string, job: (c: JobControl) => Promise<T>, o: { bg?: boolean; queue?: boolean } = {}): Promise<T> {
    if (o.bg) return (await this.runBg(title, job, o.queue ?? false)).result;
    this.modalBusy = true;
    let cancelled = false;
    this.cancelOp = () => (cancelled = true);
    const started = performance.now();
    let dialog: { view: ProgressView; close: () => void; isCancelled: () => boolean; lastPaint: number } | null = null;
    const control: JobControl = {
      cancelled: () => cancelled || (dialog?.isCancelled() ?? false),
      progress: (p) => {
        const now = performance.now();
        if (!dialog && now - started > SHOW_AFTER_MS) dialog = this.progressDialog(title);
        if (dialog && now - dialog.lastPaint >= MODAL_REPAINT_MS) {
          dialog.lastPaint = now;
          dialog.view.update(p, now);
        }
      },
      // A closed question is a cancel, as in a job window.
      conflict: async (name, incoming, existing) => (await askConflict(name, incoming, existing)) ?? 'cancel',
    };
    try {
      return await job(control);
    } finally {
      (dialog as { close: () => void } | null)?.close();
      this.modalBusy = false;
      this.cancelOp = null;
    }
  }

  private progressDialog(title: string) {
    const view = new ProgressView(true);
    let cancelled = false;
    const p = openDialog<boolean>(translate(title), view.el, {
      cls: 'wide-ish',
      buttons: [{ label: translate('Cancel (Esc)'), value: true, primary: true }],
    });
    void p.then(() => (cancelled = true));
    return {
      view,
      lastPaint: 0,
      isCancelled: () => cancelled,
      close: () => {
        p.close(null);
      },
    };
  }

  async runBg<T>(title: string, job: (c: JobControl) => Promise<T>, queued = false): Promise<{ result: T; background: boolean }> {
    const view = new ProgressView();
    const pct = makeElement('span', { cls: 'job-pct' });
    const bgBtn = makeElement('button', { cls: 'btn', attrs: { type: 'button' } }, makeElement('u', { text: translate('Background')[0] ?? '' }), translate('Background').slice(1) + ' (F2)');
    const pauseBtn = makeElement('button', { cls: 'btn', text: translate('Pause'), attrs: { type: 'button' } });
    const cancelBtn = makeElement('button', { cls: 'btn danger', text: translate('Cancel (Esc)'), attrs: { type: 'button' } });
    const win = makeElement(
      'div',
      { cls: 'job-window', attrs: { role: 'dialog', 'aria-label': translate(title) } },
      makeElement(
        'div',
        { cls: 'job-title' },
        makeElement('span', { cls: 'job-glyph', attrs: { 'aria-hidden': 'true' } }, makeElement('i'), makeElement('i'), makeElement('i')),
        makeElement('span', { cls: 'job-name', text: translate(title) }),
        pct,
      ),
      makeElement('div', { cls: 'job-body' }, view.el),
      makeElement('div', { cls: 'dlg-btns' }, bgBtn, pauseBtn, cancelBtn),
    );
    const overlay = makeElement('div', { cls: 'overlay job-overlay' }, win);
    const opener = document.activeElement as HTMLElement | null;
    const hold: { release: (() => void) | null } = { release: null };
    let ended = false;
    const rec: JobRecord = {
      id: ++this.seq,
      title,
      background: false,
      paused: false,
      cancelled: false,
      cancel: () => {
        if (rec.cancelled) return;
        rec.cancelled = true;
        rec.paused = false;
        cancelBtn.disabled = true;
        view.status(translate('Cancelling...'), true);
      },
      sendToBackground: () => {
        if (rec.background) return;
        rec.background = true;
        win.classList.add('bg');
        bgBtn.remove();
        cancelBtn.textContent = translate('Cancel');
        this.trayEl().append(win);
        overlay.remove();
        hold.release?.();
        hold.release = null;
        (opener?.isConnected ? opener : document.getElementById('app'))?.focus();
      },
      togglePause: () => {
        rec.paused = !rec.paused;
        pauseBtn.textContent = rec.paused ? translate('Resume') : translate('Pause');
        win.classList.toggle('paused', rec.paused);
        view.setPaused(rec.paused);
      },
    };
    // A tray window can be carried anywhere by its title bar; once carried it floats alone.
    const titleBar = win.firstElementChild as HTMLElement;
    titleBar.addEventListener('pointerdown', (e) => {
      if (!rec.background || e.button !== 0) return;
      const box = win.getBoundingClientRect();
      const dx = e.clientX - box.left;
      const dy = e.clientY - box.top;
      titleBar.setPointerCapture(e.pointerId);
      const move = (m: PointerEvent) => {
        const at = trayDragPosition(m.clientX - dx, m.clientY - dy, window.innerWidth, window.innerHeight);
        if (!win.classList.contains('free')) {
          win.classList.add('free');
          document.body.append(win);
          // Moving the window out of the tray loses the capture; the pointer is still down.
          titleBar.setPointerCapture(m.pointerId);
        }
        win.style.left = `${at.left}px`;
        win.style.top = `${at.top}px`;
      };
      const up = () => {
        titleBar.removeEventListener('pointermove', move);
        titleBar.removeEventListener('pointerup', up);
        titleBar.removeEventListener('pointercancel', up);
      };
      titleBar.addEventListener('pointermove', move);
      titleBar.addEventListener('pointerup', up);
      titleBar.addEventListener('pointercancel', up);
      e.preventDefault();
    });
    // In front the window keeps the focus; a question opened over it takes it freely.
    overlay.addEventListener('focusout', (e) => {
      const to = e.relatedTarget as Node | null;
      if (rec.background || !overlay.isConnected || (to && overlay.contains(to))) return;
      setTimeout(() => {
        const active = document.activeElement;
        if (rec.background || ended || !overlay.isConnected || (active && overlay.contains(active))) return;
        if (active && active !== document.body && active.closest('.overlay')) return;
        if (overlay.nextElementSibling?.matches('.overlay')) return;
        bgBtn.focus();
      }, 0);
    });
    bgBtn.addEventListener('click', () => rec.sendToBackground());
    pauseBtn.addEventListener('click', () => rec.togglePause());
    cancelBtn.addEventListener('click', () => rec.cancel());
    overlay.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Escape') rec.cancel();
      else if (e.key === 'F2' || e.key.toLowerCase() === 'b') rec.sendToBackground();
      else if (e.key.toLowerCase() === 'p') rec.togglePause();
      else if (e.key === 'Tab') {
        const btns = [bgBtn, pauseBtn, cancelBtn].filter((b) => b.isConnected && !b.disabled);
        const i = btns.indexOf(document.activeElement as HTMLButtonElement);
        btns[(i + (e.shiftKey ? btns.length - 1 : 1)) % btns.length]?.focus();
      } else return;
      e.preventDefault();
    });
    this.live.push(rec);
    const showTimer = setTimeout(() => {
      if (ended || rec.background) return;
      hold.release = holdModal();
      const top = document.querySelector('body > .overlay:not(.job-overlay)');
      if (top) document.body.insertBefore(overlay, top);
      else {
        document.body.append(overlay);
        bgBtn.focus();
      }
    }, SHOW_AFTER_MS);

    let lastPaint = 0;
    let pending: JobProgress | null = null;
    const paint = (p: JobProgress) => {
      view.update(p);
      pct.textContent = titlePercent(p);
    };
    const control: JobControl = {
      cancelled: () => rec.cancelled,
      progress: (p) => {
        pending = p;
        const now = performance.now();
        if (now - lastPaint >= BG_REPAINT_MS) {
          lastPaint = now;
          paint(p);
        }
      },
      paused: () => rec.paused,
      wait: async () => {
        while (rec.paused && !rec.cancelled) await new Promise((r) => setTimeout(r, PAUSE_POLL_MS));
      },
      busy: (flag) => {
        win.classList.toggle('busy', flag);
        view.setBusy(flag);
      },
      status: (t) => view.status(t),
      conflict: async (name, incoming, existing) => (await askConflict(name, incoming, existing)) ?? 'cancel',
      throttle: (bytes) => this.limiter.throttle(bytes),
      limit: () => this.limiter.rate,
    };

    const slot = queued ? this.queue.take() : null;
    try {
      if (slot) {
        view.status(translate('Queued...'));
        await slot.turn;
        if (rec.cancelled) throw new CancelError();
        view.status(translate('Preparing...'));
      }
      const result = await job(control);
      if (pending) paint(pending);
      return { result, background: rec.background };
    } finally {
      ended = true;
      clearTimeout(showTimer);
      slot?.release();
      win.remove();
      overlay.remove();
      hold.release?.();
      this.live.splice(this.live.indexOf(rec), 1);
      if (!rec.background) (opener?.isConnected ? opener : document.getElementById('app'))?.focus();
    }
  }

  private trayEl(): HTMLElement {
    if (!this.tray || !this.tray.isConnected) {
      this.tray = makeElement('div', { cls: 'job-tray', attrs: { 'aria-label': translate('Background operations') } });
      document.body.append(this.tray);
    }
    return this.tray;
  }

  async report(verb: string, r: JobResult): Promise<void> {
    const t = reportText(verb, r);
    await showMessage(t.title, t.lines.length ? t.lines : [t.title]);
  }
}
