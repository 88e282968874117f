// Ctrl+Shift+F7: duplicate files below the active panel's folder (and the other's).
import { errorText } from '../../bridge/bridge';
import type { Actions, AppContext } from '../../panels/actions/context';
import type { Panel } from '../../panels/panel';
import { openDupes } from './dialog';
import type { DupeRoot, PictureDecoder } from './rules';

function rootOf(p: Panel): DupeRoot {
  return { vfs: p.frame.vfs, path: [...p.frame.path], label: p.describeLoc() };
}

// The platform's own decoder, scaled at low quality; where the bitmap cannot be scaled on
// decoding, the canvas scales it.
const decodeScaled: PictureDecoder = async (bytes, width, height) => {
  const blob = new Blob([bytes as Uint8Array<ArrayBuffer>]);
  let bitmap: ImageBitmap;
  let scaled = true;
  try {
    bitmap = await createImageBitmap(blob, { resizeWidth: width, resizeHeight: height, resizeQuality: 'low' });
  } catch {
    bitmap = await createImageBitmap(blob);
    scaled = false;
  }
  try {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    if (!g) throw new Error('no canvas');
    g.imageSmoothingQuality = 'low';
    if (scaled) g.drawImage(bitmap, 0, 0);
    else g.drawImage(bitmap, 0, 0, width, height);
    return g.getImageData(0, 0, width, height).data;
  } finally {
    bitmap.close();
  }
};

async function findDupes(ctx: AppContext): Promise<void> {
  const panels = [ctx.active, ctx.other] as const;
  const root = rootOf(panels[0]);
  const o = rootOf(panels[1]);
  const same = o.vfs === root.vfs && o.label === root.label;
  const canDecode = typeof createImageBitmap === 'function' && typeof document !== 'undefined';
  try {
    await openDupes({
      root,
      other: same ? null : o,
      usesTrash: (v) => !!v.native,
      showHidden: ctx.hidden,
      runJob: (title, job) => ctx.jobs.runOp(title, job),
      jobRunning: () => ctx.jobs.busy,
      refresh: () => ctx.refreshBoth(),
      goToFile: async (f) => {
        const p = panels[f.root] ?? panels[0];
        ctx.activate(p);
        await p.goInCurrent(f.path.slice(0, -1), f.path[f.path.length - 1]);
      },
      decode: canDecode ? decodeScaled : null,
    });
  } catch (e) {
    ctx.toast(errorText(e), true);
  }
}

export function dupesActions(ctx: AppContext): Actions {
  return { dupes: () => findDupes(ctx) };
}
