// The full-window box the viewer and the editor draw in, and the one flag that tells the
// rest of the page that such a box holds the keyboard.
import { makeElement } from '../../bridge/kit/dom';
import { translate } from '../../bridge/i18n/i18n';
import { pageModals } from '../../bridge/kit/modals';

/** True while a viewer or an editor is open: the key map, the paste handler and the automatic refresh stand still. */
export function overlayOpen(): boolean {
  return pageModals().isOpen('overlay');
}

export interface OverlayBox {
  root: HTMLElement;
  box: HTMLElement;
  title: HTMLElement;
  info: HTMLElement;
  content: HTMLElement;
  foot: HTMLElement;
  /** Takes the box off the page and gives the keyboard back. */
  remove(): void;
}

/** A box with a bar (title, info, minimise, maximise, close), a content area and a foot. */
export function openOverlayBox(cls: string, onClose: () => void, extraBar: HTMLElement[] = []): OverlayBox {
  const opener = document.activeElement as HTMLElement | null;
  const title = makeElement('span', { cls: 'v-title' });
  const info = makeElement('span', { cls: 'v-info muted' });
  const noFocus = (e: Event) => e.preventDefault();
  const box = makeElement('div', { cls: 'v-box', attrs: { role: 'dialog', 'aria-modal': 'true' } });
  const maxBtn = makeElement('button', {
    cls: 'v-btn v-max',
    text: '□',
    attrs: { type: 'button', title: translate('Maximise') },
  });
  const bar = makeElement(
    'div',
    {
      cls: 'v-bar',
      on: {
        click: (e) => {
          if (box.classList.contains('min') && !(e.target as HTMLElement).closest('button')) box.classList.remove('min');
        },
      },
    },
    title,
    info,
    ...extraBar,
    makeElement('span', { cls: 'gap' }),
    makeElement('button', {
      cls: 'v-btn v-min',
      text: '–',
      attrs: { type: 'button', title: translate('Minimise') },
      on: { mousedown: noFocus, click: () => box.classList.toggle('min') },
    }),
    maxBtn,
    makeElement('button', {
      cls: 'v-btn v-close',
      text: '×',
      attrs: { type: 'button', title: translate('Close') },
      on: { mousedown: noFocus, click: () => onClose() },
    }),
  );
  maxBtn.addEventListener('mousedown', noFocus);
  maxBtn.addEventListener('click', () => {
    const full = box.classList.toggle('full');
    maxBtn.textContent = full ? '❐' : '□';
  });
  const content = makeElement('div', { cls: 'v-content' });
  const foot = makeElement('div', { cls: 'v-foot' });
  box.append(bar, content, foot);
  const root = makeElement('div', { cls: `overlay viewer ${cls}` }, box);
  document.body.append(root);
  const release = pageModals().hold('overlay');
  let removed = false;
  return {
    root,
    box,
    title,
    info,
    content,
    foot,
    remove() {
      if (removed) return;
      removed = true;
      release();
      root.remove();
      const back = opener && opener.isConnected ? opener : (document.querySelector<HTMLElement>('#app') ?? document.body);
      back.focus?.();
    },
  };
}
