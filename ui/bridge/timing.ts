// The frames the benchmarks time: with the shell's marks on (QV_MARKS=1) the shell offers a
// message handler, and the page tells it when a frame it asked for has reached the screen.
// Without that handler (a browser, or the marks off) nothing is sent.

interface MarkHandler {
  postMessage(message: unknown): void;
}

function handler(): MarkHandler | null {
  const w = window as unknown as { webkit?: { messageHandlers?: { qvMark?: MarkHandler } } };
  return w.webkit?.messageHandlers?.qvMark ?? null;
}

/** Reports `name` once the frame that shows the page's current state has been presented. */
export function markPainted(name: string): void {
  const h = handler();
  if (!h) return;
  // The first callback runs before the frame that paints the change, the second one after it.
  requestAnimationFrame(() => requestAnimationFrame(() => h.postMessage(name)));
}

/** Reports `name` now, for the steps before anything is drawn. */
export function markNow(name: string): void {
  handler()?.postMessage(name);
}
