import './style.css';
import { App } from './panels/app';

const root = document.getElementById('app');
if (root) {
  const app = new App(root);
  app.start().catch((e: unknown) => {
    console.error(e);
    root.textContent = `Quorvantile failed to start: ${e instanceof Error ? e.message : String(e)}`;
  });
}
