// The system's own file icons, where the back end can give them: asked once per extension and
// size (once per file for files that carry their own icon), 64 items a call, per folder.
import { readSetting } from '../bridge/settings/settings';
import type { Path, Vfs } from '../vfs/vfs';
import { iconKey, iconPixels } from './thumbs_rules';

export const ICON_BATCH = 64;

type FileIcons = (path: Path, items: string[], px: number) => Promise<(string | null)[]>;

interface Pending {
  vfs: Vfs;
  dir: Path;
  asks: { key: string; item: string; px: number }[];
}

const cache = new Map<string, string | null>();
const asking = new Set<string>();
const queued = new Map<string, Pending>();
let timer: ReturnType<typeof setTimeout> | null = null;

function fileIconsOf(vfs: Vfs): FileIcons | null {
  const f = vfs['fileIcons'];
  return typeof f === 'function' ? (f as FileIcons).bind(vfs) : null;
}

export function systemIconsOn(): boolean {
  return readSetting<boolean>('icons.system', true) !== false;
}

/**
 * The system icon's address for an entry: a text when there is one, null when the system has
 * none (the built-in icon stands), undefined when it is not known yet (then it is asked for,
 * and `key` names what to mark the built-in icon with).
 */
export function systemIcon(
  vfs: Vfs,
  dir: Path,
  e: { name: string; isDir: boolean; up?: boolean; link?: boolean; mtime: number; size: number },
  drawn: number,
  dpr = typeof window === 'undefined' ? 1 : window.devicePixelRatio || 1,
): { url: string | null | undefined; key: string | null } {
  if (!systemIconsOn() || !fileIconsOf(vfs)) return { url: null, key: null };
  const px = iconPixels(drawn, dpr);
  const folderKey = `${vfs.id}|${dir.join('/')}`;
  const k = iconKey(e, px, folderKey);
  if (!k) return { url: null, key: null };
  if (cache.has(k.key)) return { url: cache.get(k.key)!, key: k.key };
  let q = queued.get(folderKey);
  if (!q) {
    q = { vfs, dir: [...dir], asks: [] };
    queued.set(folderKey, q);
  }
  q.asks.push({ key: k.key, item: k.item, px });
  timer ??= setTimeout(() => void flushIcons(), 0);
  return { url: undefined, key: k.key };
}

/** Sends what was queued; resolves when every answer is in the cache. */
export async function flushIcons(onAnswer: (key: string, url: string | null) => void = replaceMarked): Promise<void> {
  timer = null;
  const work = [...queued.values()];
  queued.clear();
  await Promise.all(
    work.map(async (q) => {
      const ask = fileIconsOf(q.vfs);
      if (!ask) return;
      const seen = new Set<string>();
      const fresh = q.asks.filter((a) => {
        if (cache.has(a.key) || asking.has(a.key) || seen.has(a.key)) return false;
        seen.add(a.key);
        return true;
      });
      for (const a of fresh) asking.add(a.key);
      const byPx = new Map<number, typeof fresh>();
      for (const a of fresh) byPx.set(a.px, [...(byPx.get(a.px) ?? []), a]);
      const calls: Promise<void>[] = [];
      for (const [px, list] of byPx)
        for (let i = 0; i < list.length; i += ICON_BATCH) {
          const batch = list.slice(i, i + ICON_BATCH);
          calls.push(
            ask(q.dir, batch.map((a) => a.item), px)
              .catch(() => [] as (string | null)[])
              .then((answers) => {
                batch.forEach((a, j) => {
                  const url = typeof answers[j] === 'string' && answers[j] ? answers[j]! : null;
                  cache.set(a.key, url);
                  asking.delete(a.key);
                  onAnswer(a.key, url);
                });
              }),
          );
        }
      await Promise.all(calls);
    }),
  );
}

// The built-in icons drawn while their key was asked for give way to the system's picture.
function replaceMarked(key: string, url: string | null): void {
  if (!url || typeof document === 'undefined') return;
  for (const el of document.querySelectorAll<SVGElement>(`[data-icon-key="${CSS.escape(key)}"]`)) el.replaceWith(systemPicture(url, el));
}

export function systemPicture(url: string, like?: Element): HTMLImageElement {
  const img = document.createElement('img');
  img.className = 'ic ic-sys';
  img.src = url;
  img.alt = '';
  img.width = Number(like?.getAttribute('width') ?? 16);
  img.height = img.width;
  return img;
}

/** Forgets every answer (for tests, and when the setting changes). */
export function resetSystemIcons(): void {
  cache.clear();
  asking.clear();
  queued.clear();
  if (timer) clearTimeout(timer);
  timer = null;
}
