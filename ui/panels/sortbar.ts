// The sort control the gallery and columns views show in place of the list's header row,
// and the gallery button of the panel header.
import { makeElement } from '../bridge/kit/dom';
import { textKey, translate } from '../bridge/i18n/i18n';
import type { SortKey } from './model';
import { SORT_KEYS } from './views';

export interface SortControlActions {
  sortBy(key: SortKey): void;
  refreshPreviews(): void;
  galleryButton(): void;
}

/** The English label of a sort key, as the header row and the sort control show it. */
export function sortLabel(key: SortKey): string {
  return { name: textKey('Name'), ext: textKey('Ext.'), size: textKey('Size'), mtime: textKey('Modified') }[key];
}

/** The sort direction sign and the tooltip that explains a click on it. */
export function directionFace(asc: boolean): { sign: string; tip: string } {
  return asc
    ? { sign: '▲', tip: translate('Sort ascending (click to reverse)') }
    : { sign: '▼', tip: translate('Sort descending (click to reverse)') };
}

export class SortControl {
  readonly el: HTMLElement;
  private select: HTMLSelectElement;
  private dirButton: HTMLButtonElement;
  private previews: HTMLButtonElement;
  /** The gallery button, placed in the panel header by the panel. */
  readonly gallery: HTMLButtonElement;
  private key: SortKey = 'name';

  constructor(actions: SortControlActions) {
    this.select = makeElement(
      'select',
      { cls: 'sort-key', attrs: { title: translate('Sort by'), 'aria-label': translate('Sort by') } },
      ...SORT_KEYS.map((k) => makeElement('option', { text: translate(sortLabel(k)), attrs: { value: k } })),
    );
    // A different key sorts by it; the select keeps no focus so that the keys stay with the panel.
    this.select.addEventListener('change', () => {
      const k = this.select.value as SortKey;
      this.select.blur();
      if (k !== this.key) actions.sortBy(k);
    });
    this.select.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' || e.key === 'Tab') this.select.blur();
    });
    const noFocus = { mousedown: (e: Event) => e.preventDefault() };
    this.dirButton = makeElement('button', {
      cls: 'sort-dir',
      attrs: { type: 'button', 'aria-label': translate('Reverse the order') },
      on: { ...noFocus, click: () => actions.sortBy(this.key) },
    });
    this.previews = makeElement('button', {
      cls: 'sort-previews',
      text: translate('Refresh the previews'),
      attrs: { type: 'button', title: translate('Refresh the previews') + ' (.thumb)' },
      on: { ...noFocus, click: () => actions.refreshPreviews() },
    });
    this.gallery = makeElement('button', {
      cls: 'gallery-button',
      text: '▦',
      attrs: { type: 'button', title: translate('Gallery view'), 'aria-label': translate('Gallery view'), 'aria-pressed': 'false' },
      on: { ...noFocus, click: () => actions.galleryButton() },
    });
    this.el = makeElement('div', { cls: 'panel-bar sort-control' }, this.select, this.dirButton, this.previews);
    this.update('name', true);
  }

  /** Shows the sort control (gallery and columns) or only the gallery button (list). */
  show(sorting: boolean, gallery: boolean): void {
    this.el.hidden = !sorting;
    this.previews.hidden = !gallery;
    this.gallery.setAttribute('aria-pressed', gallery ? 'true' : 'false');
    this.gallery.classList.toggle('on', gallery);
  }

  update(key: SortKey, asc: boolean): void {
    this.key = key;
    this.select.value = key;
    const face = directionFace(asc);
    this.dirButton.textContent = face.sign;
    this.dirButton.title = face.tip;
  }
}
