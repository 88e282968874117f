// The painted skin's web fonts, loaded before the page is first laid out. Text laid out while
// its face is still loading is measured with each fallback family of the stack in turn until
// one is installed (a system font look-up for every family, size and weight on the way, a
// large share of the first frame's time in the web view) and is laid out again once the face
// has come. Asked for first, the faces come while the drives are asked for.

/** What is asked of the page's font set (the document's `FontFaceSet`). */
export interface FaceLoader {
  load(font: string, text?: string): Promise<unknown>;
}

/**
 * A character of every script subset the web fonts are declared in (skins/fonts.css), so that a
 * stack's faces of all its subsets come, not only the Latin ones: a face of the family that is
 * still to load when text is laid out is stood in for by the engine's last-resort family, a
 * system font look-up for every size and weight in the page (eight in the first frame).
 */
export const SUBSET_SAMPLES = ' Āжѣαἀạकא';

/** Weights of the interface font the page's own rules use (600 also stands for bold). */
export const UI_WEIGHTS = [400, 600] as const;

/** The font shorthands to load for an interface stack and a monospace stack. */
export function faceRequests(ui: string, mono: string): string[] {
  const out: string[] = [];
  if (ui.trim()) for (const w of UI_WEIGHTS) out.push(`${w} 14px ${ui.trim()}`);
  if (mono.trim()) out.push(`400 14px ${mono.trim()}`);
  return out;
}

/**
 * Loads the faces of the stacks, settling when all have come or failed, or after `limitMs`,
 * whichever is first: a face that never comes costs the start no more than that, and the page
 * is then laid out as it would have been without the wait.
 */
export function loadFaces(loader: FaceLoader, requests: string[], limitMs: number): Promise<void> {
  if (!requests.length) return Promise.resolve();
  const all = Promise.all(requests.map((r) => loader.load(r, SUBSET_SAMPLES).catch(() => undefined))).then(() => undefined);
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    void all.then(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

/** The painted skin's faces (its `--font-ui` and `--font-mono`), once the style sheet is in. */
export async function loadSkinFaces(limitMs = 250): Promise<void> {
  if (typeof document === 'undefined' || !document.fonts) return;
  const started = performance.now();
  await styleSheetsIn(limitMs);
  const style = getComputedStyle(document.documentElement);
  const requests = faceRequests(style.getPropertyValue('--font-ui'), style.getPropertyValue('--font-mono'));
  await loadFaces(document.fonts, requests, Math.max(0, limitMs - (performance.now() - started)));
}

// The faces are declared in the linked style sheet, which may still be on its way when the
// script runs: before it is in, the font set knows no face and would load nothing.
function styleSheetsIn(limitMs: number): Promise<void> {
  const pending = [...document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')].filter((l) => !l.sheet);
  if (!pending.length) return Promise.resolve();
  return new Promise<void>((resolve) => {
    let left = pending.length;
    const timer = setTimeout(resolve, limitMs);
    const one = () => {
      if (--left === 0) {
        clearTimeout(timer);
        resolve();
      }
    };
    for (const l of pending) {
      l.addEventListener('load', one, { once: true });
      l.addEventListener('error', one, { once: true });
    }
  });
}
