import './style.css';
import './skins/fonts.css';
import { translate } from './bridge/i18n/i18n';
import { App } from './panels/app';
import { markPainted } from './bridge/timing';

const root = document.getElementById('app');
if (root) {
  const app = new App(root);
  app
    .start()
    // The first frame with the panels listed, for the start-up figures.
    .then(() => {
      requestAnimationFrame(() => performance.mark('qv-first-frame'));
      markPainted('started');
    })
    .catch((e: unknown) => {
    console.error(e);
    root.textContent = translate('Quorvantile failed to start: ') + (e instanceof Error ? e.message : String(e));
  });
}
