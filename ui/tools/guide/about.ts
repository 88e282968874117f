// The information box and the product's web site. The site's address is a build setting
// (QV_WEBSITE, empty unless the build names one): without it there is no site button and
// `website` says so.
import type { AppInfo } from '../../bridge/bridge';
import { openDialog } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { translate } from '../../bridge/i18n/i18n';
import { version as pageVersion } from '../../package.json';

export const WEBSITE: string = __QV_WEBSITE__;

/** The version the box shows: the back end's, else the one this page was built as. */
export function versionOf(info: Pick<AppInfo, 'version'> | null): string {
  const v = info?.version;
  return typeof v === 'string' && v.trim() ? v : pageVersion;
}

/** The host name shown beside the site button, or null when there is no site. */
export function siteHost(site: string): string | null {
  if (!site.trim()) return null;
  try {
    return new URL(site).hostname || site;
  } catch {
    return site;
  }
}

export type UrlOpener = (url: string) => Promise<void>;

export async function infoBox(info: AppInfo | null, open: UrlOpener, onError: (e: unknown) => void, site = WEBSITE): Promise<void> {
  const host = siteHost(site);
  let dlg: ReturnType<typeof openDialog> | null = null;
  const siteBtn =
    host !== null &&
    makeElement(
      'button',
      {
        cls: 'btn about-site',
        attrs: { type: 'button' },
        on: {
          click: () => {
            dlg?.close(null);
            open(site).catch(onError);
          },
        },
      },
      makeElement('span', { text: translate('Visit the web site') }),
      makeElement('span', { cls: 'about-host', text: host }),
    );
  const body = makeElement(
    'div',
    { cls: 'about' },
    makeElement('img', { cls: 'about-icon', attrs: { src: './icon.svg', alt: '', width: 72, height: 72 } }),
    makeElement('div', { cls: 'about-name', text: 'Quorvantile' }),
    makeElement('div', { cls: 'about-version', text: translate('Version {v}', { v: versionOf(info) }) }),
    makeElement('p', { cls: 'about-desc', text: translate('A fast, modern, keyboard-first two-panel file manager.') }),
    siteBtn,
  );
  dlg = openDialog(translate('About Quorvantile'), body, {
    cls: 'about-dlg',
    buttons: [{ label: translate('Close'), value: null, primary: true }],
  });
  await dlg;
}

export async function visitWebsite(open: UrlOpener, notice: (text: string, error?: boolean) => void, site = WEBSITE): Promise<void> {
  if (!site.trim()) {
    notice(translate('No web site is set for this build.'));
    return;
  }
  await open(site);
}
