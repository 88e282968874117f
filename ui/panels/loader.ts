// A panel's Loader: long work on the panel's location (a big listing, a branch walk, an
// archive) shows an overlay with a Cancel button, and a cancel ends the wait at once; the
// work's late answer is ignored. The overlay waits a moment so quick listings never flash.
import { CancelError } from '../bridge/bridge';
import { makeElement } from '../bridge/kit/dom';
import { formatPercent } from '../bridge/kit/format';
import { translate } from '../bridge/i18n/i18n';

/** The overlay appears after this many milliseconds of work. */
export const LOADER_DELAY_MS = 150;

export interface LoaderControl {
  cancelled(): boolean;
  /** The share of the work done, 0..1. */
  progress(fraction: number): void;
}

export class Loader {
  private cur: { cancel: () => void } | null = null;
  private overlay: HTMLElement | null = null;
  private pct: HTMLElement | null = null;

  constructor(private readonly host: HTMLElement) {}

  get running(): boolean {
    return this.cur !== null;
  }

  /** The overlay is up: the work has taken longer than a moment. */
  get shown(): boolean {
    return this.overlay !== null;
  }

  /** Cancels the running work, if any. */
  cancel(): void {
    this.cur?.cancel();
  }

  run<T>(work: (ctl: LoaderControl) => Promise<T>, onCancel?: () => void): Promise<T> {
    if (this.cur) return Promise.reject(new CancelError());
    let cancelled = false;
    let fraction: number | null = null;
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => this.show(fraction), LOADER_DELAY_MS);
      const end = () => {
        clearTimeout(timer);
        this.cur = null;
        this.hide();
      };
      this.cur = {
        cancel: () => {
          if (cancelled) return;
          cancelled = true;
          end();
          try {
            onCancel?.();
          } finally {
            reject(new CancelError());
          }
        },
      };
      const ctl: LoaderControl = {
        cancelled: () => cancelled,
        progress: (f) => {
          fraction = Math.max(0, Math.min(1, f));
          if (this.pct && !cancelled) this.pct.textContent = formatPercent(fraction);
        },
      };
      work(ctl).then(
        (v) => {
          if (cancelled) return;
          end();
          resolve(v);
        },
        (e: unknown) => {
          if (cancelled) return;
          end();
          reject(e);
        },
      );
    });
  }

  private show(fraction: number | null): void {
    if (!this.cur || this.overlay) return;
    this.pct = makeElement('span', { cls: 'loader-pct', text: fraction === null ? '' : formatPercent(fraction) });
    const button = makeElement('button', {
      cls: 'loader-cancel',
      text: translate('Cancel'),
      attrs: { type: 'button' },
      on: { mousedown: (e: Event) => e.preventDefault(), click: () => this.cancel() },
    });
    this.overlay = makeElement(
      'div',
      { cls: 'panel-loader', attrs: { role: 'status' } },
      makeElement('span', { cls: 'loader-spin', attrs: { 'aria-hidden': 'true' } }),
      makeElement('span', { cls: 'loader-label', text: translate('Loading') }),
      this.pct,
      button,
    );
    this.host.append(this.overlay);
  }

  private hide(): void {
    this.overlay?.remove();
    this.overlay = null;
    this.pct = null;
  }
}
