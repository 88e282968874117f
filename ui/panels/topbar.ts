// The top bar's picture controls: the gallery tile size box, the gallery button and the
// zoom box. Each runs the command of the same action, so the keys and the mouse agree.
import { makeElement } from '../bridge/kit/dom';
import { translate } from '../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../bridge/settings/settings';
import type { Zoom } from './zoom';

/** The gallery's four tile sizes in pixels. */
export const PIC_SIZES = [64, 96, 144, 192] as const;

/** A stored size index, or the default (96 pixels) when it is not one. */
export function picSizeIndex(v: unknown): number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 && v < PIC_SIZES.length ? v : 1;
}

export interface TopBarHost {
  /** The page's zoom, which the zoom box shows. */
  readonly zoom: Zoom;
  exec(id: string): void;
  /** Both panels measure themselves again. */
  relayout(): void;
  /** Whether the active panel shows the gallery. */
  galleryShown(): boolean;
}

export class PictureControls {
  readonly sizeBox: HTMLElement;
  readonly galleryButton: HTMLButtonElement;
  readonly zoomBox: HTMLElement;
  private idx = picSizeIndex(readSetting<unknown>('thumbSize', 1));
  private less: HTMLButtonElement;
  private more: HTMLButtonElement;
  private sizeText = makeElement('span', { cls: 'pic-size' });
  private zoomText: HTMLButtonElement;

  constructor(private readonly host: TopBarHost) {
    const noFocus = { mousedown: (e: Event) => e.preventDefault() };
    const btn = (cls: string, text: string, title: string, click: () => void) =>
      makeElement('button', { cls: `top-btn ${cls}`, text, attrs: { type: 'button', title }, on: { ...noFocus, click } });
    this.less = btn('pic-less', '−', translate('Smaller pictures'), () => this.step(-1));
    this.more = btn('pic-more', '+', translate('Larger pictures'), () => this.step(1));
    this.sizeBox = makeElement('div', { cls: 'pic-box', attrs: { role: 'group' } }, this.less, this.sizeText, this.more);
    this.galleryButton = btn(
      'gallery-btn',
      translate('Gallery'),
      `${translate('Picture gallery: the folder as thumbnails, click a picture to view it')} (Ctrl+Shift+F1)`, // lint-allow-text: a key name
      () => host.exec('view.thumbs'),
    );
    this.zoomText = btn('zoom-pct', '', `${translate('Reset zoom')} (Ctrl+0)`, () => host.exec('zoom.reset')); // lint-allow-text: a key name
    this.zoomBox = makeElement(
      'div',
      { cls: 'zoom-box', attrs: { role: 'group', 'aria-label': translate('Zoom') } },
      btn('zoom-out', '−', `${translate('Zoom out')} (Ctrl+-, Ctrl+Num-)`, () => host.exec('zoom.out')), // lint-allow-text: key names
      this.zoomText,
      btn('zoom-in', '+', `${translate('Zoom in')} (Ctrl++, Ctrl+Num+)`, () => host.exec('zoom.in')), // lint-allow-text: key names
    );
    host.zoom.onChange((f) => this.showZoom(f));
    this.showZoom(host.zoom.current());
    this.apply(false);
    this.sizeBox.hidden = true;
  }

  private showZoom(f: number): void {
    this.zoomText.textContent = `${Math.round(f * 100)}%`;
    this.zoomText.classList.toggle('zoomed', f !== 1);
  }

  /** Sets the tile size of the index, stores it and lays both panels out again. */
  apply(relayout = true): void {
    const px = PIC_SIZES[this.idx] ?? 96;
    document.documentElement.style.setProperty('--thumb-w', `${px}px`);
    writeSetting('thumbSize', this.idx);
    this.sizeText.textContent = String(px);
    this.less.disabled = this.idx <= 0;
    this.more.disabled = this.idx >= PIC_SIZES.length - 1;
    if (relayout) this.host.relayout();
  }

  step(dir: number): void {
    const next = Math.max(0, Math.min(PIC_SIZES.length - 1, this.idx + dir));
    if (next === this.idx) return;
    this.idx = next;
    this.apply();
  }

  /** The gallery button is on, and the size box shown, only while the active panel shows the gallery. */
  sync(): void {
    const on = this.host.galleryShown();
    this.galleryButton.classList.toggle('on', on);
    this.sizeBox.hidden = !on;
  }
}
