// Interface zoom: fixed steps, stored under "zoom", applied as the web view's own zoom in
// the desktop application and as the root's CSS zoom elsewhere (or when that fails).
import { pageSettings, readZoom, type Settings } from '../bridge/settings/settings';
import { shellApi } from '../bridge/transport';

export const ZOOM_STEPS = [0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3] as const;

export function zoomIn(f: number): number {
  return ZOOM_STEPS.find((s) => s > f + 0.001) ?? ZOOM_STEPS[ZOOM_STEPS.length - 1]!;
}

export function zoomOut(f: number): number {
  return [...ZOOM_STEPS].reverse().find((s) => s < f - 0.001) ?? ZOOM_STEPS[0]!;
}

async function applyToPage(f: number): Promise<void> {
  const root = document.documentElement;
  const api = shellApi();
  if (api) {
    try {
      await api.window.setZoom(f);
      root.style.removeProperty('zoom');
      return;
    } catch {
      // refused or failed: the page zooms itself
    }
  }
  if (f === 1) root.style.removeProperty('zoom');
  else root.style.setProperty('zoom', String(f));
}

/** A page's zoom factor and who follows it; one per page, in its `PageContext`. */
export class Zoom {
  private factor = 1;
  private readonly listeners: ((f: number) => void)[] = [];

  // How a factor reaches the screen and who measures again afterwards: the document's by
  // default, a test's own without a document.
  constructor(
    private readonly settings: Settings = pageSettings(),
    private readonly apply: (f: number) => Promise<void> = applyToPage,
    private readonly relayout: () => void = () => window.dispatchEvent(new Event('resize')),
  ) {}

  /** Called with the factor after every change. */
  onChange(fn: (f: number) => void): void {
    this.listeners.push(fn);
  }

  current(): number {
    return this.factor;
  }

  async set(f: number, store = true): Promise<void> {
    this.factor = f;
    if (store) this.settings.write('zoom', f);
    await this.apply(f);
    for (const fn of this.listeners) fn(f);
    this.relayout();
  }

  async restore(): Promise<void> {
    this.factor = readZoom(this.settings);
    if (this.factor !== 1) await this.apply(this.factor);
  }
}
