// The commands of the page's own documentation: the user guide, the shortcut help, the
// information box and the product's web site.
import { errorText } from '../../bridge/bridge';
import { makeElement } from '../../bridge/kit/dom';
import { translate } from '../../bridge/i18n/i18n';
import type { Actions, AppContext } from '../../panels/actions/context';
import { infoBox, visitWebsite } from './about';
import { openGuide } from './guide';
import { showHelp } from './help';
import { openUrl } from './url';
import './guide.css';

export function guideActions(ctx: AppContext): Actions {
  // A failed opening is a notice; the window it came from stays as it is.
  const open = (url: string) => openUrl(ctx.page.backend, url);
  const openLink = (url: string) => open(url).catch((e: unknown) => ctx.toast(errorText(e), true));
  return {
    guide: () => openGuide((url) => void openLink(url)),
    help: () => showHelp(ctx),
    about: () => infoBox(ctx.page.backend.info, open, (e) => ctx.toast(errorText(e), true)),
    website: () => visitWebsite(open, (text, error) => ctx.toast(text, error)),
  };
}

/** The top bar's guide button. */
export function guideButton(run: () => void): HTMLElement {
  return makeElement(
    'button',
    {
      cls: 'top-btn guide-btn',
      attrs: { type: 'button', title: `${translate('User guide')} (Shift+F1)` }, // lint-allow-text: a key name
      on: { mousedown: (e) => e.preventDefault(), click: run },
    },
    makeElement('span', { cls: 'guide-mark', text: '?', attrs: { 'aria-hidden': 'true' } }),
    makeElement('span', { cls: 'btn-text', text: translate('Guide') }),
  );
}
