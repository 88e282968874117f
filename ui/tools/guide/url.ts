// The application's URL opener: the desktop hands the address to the system's default
// program; a browser opens it in a new tab that cannot reach back into this page.
import { isDesktop, type Backend } from '../../bridge/bridge';

export async function openUrl(backend: Backend, url: string): Promise<void> {
  if (isDesktop()) {
    await backend.checked('sys_open_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
