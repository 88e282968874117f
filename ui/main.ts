import './style.css';
import './skins/fonts.css';
import { loadCatalogue, translate } from './bridge/i18n/i18n';
import { App } from './panels/app';
import { makePageContext } from './panels/page';
import { markNow, markPainted } from './bridge/timing';
import { whenPainted } from './bridge/kit/dom';
import { warmUpSort } from './panels/model';

markNow('script');

const root = document.getElementById('app');
document.documentElement.classList.add('first-frame');
if (root) {
  loadCatalogue()
    .then(() => new App(root, makePageContext()).start())
    // The first frame with the panels listed, for the start-up figures.
    .then(() => {
      requestAnimationFrame(() => performance.mark('qv-first-frame'));
      markPainted('started');
      whenPainted(() => document.documentElement.classList.remove('first-frame'));
      // Once the panels are on the screen, the sort runs once over a small listing.
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(warmUpSort, 0)));
    })
    .catch((e: unknown) => {
    console.error(e);
    root.textContent = translate('Quorvantile failed to start: ') + (e instanceof Error ? e.message : String(e));
  });
}
