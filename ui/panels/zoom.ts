// Interface zoom: fixed steps, stored under "zoom", applied as the web view's own zoom in
// the desktop application and as the root's CSS zoom elsewhere (or when that fails).
import { readZoom, writeSetting } from '../bridge/settings/settings';
import { shellApi } from '../bridge/transport';

export const ZOOM_STEPS = [0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3] as const;

export function zoomIn(f: number): number {
  return ZOOM_STEPS.find((s) => s > f + 0.001) ?? ZOOM_STEPS[ZOOM_STEPS.length - 1]!;
}

export function zoomOut(f: number): number {
  return [...ZOOM_STEPS].reverse().find((s) => s < f - 0.001) ?? ZOOM_STEPS[0]!;
}

let factor = 1;
const listeners: ((f: number) => void)[] = [];

/** Called with the factor after every change. */
export function onZoom(fn: (f: number) => void): void {
  listeners.push(fn);
}

export function currentZoom(): number {
  return factor;
}

async function apply(f: number): Promise<void> {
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

export async function setZoom(f: number, store = true): Promise<void> {
  factor = f;
  if (store) writeSetting('zoom', f);
  await apply(f);
  for (const fn of listeners) fn(f);
  window.dispatchEvent(new Event('resize'));
}

export async function restoreZoom(): Promise<void> {
  factor = readZoom();
  if (factor !== 1) await apply(factor);
}
