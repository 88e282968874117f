// Batch images: the marked pictures decoded, scaled, turned and encoded on a canvas, one at
// a time in a background job, each written beside its original.
import { CancelError, errorText, isCancel } from '../../bridge/bridge';
import { askChoice, askConfirm, askForm, showMessage } from '../../bridge/kit/dialog';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import { readRecord, writeSetting } from '../../bridge/settings/settings';
import { fileObject, type Path, type Vfs } from '../../vfs/vfs';
import type { Actions, AppContext } from '../../panels/actions/context';
import {
  IMAGE_DEFAULTS,
  canvasSize,
  exifTakenDate,
  foreignClashes,
  isPicture,
  normaliseImageOptions,
  outputType,
  planTargets,
  scaledSize,
  type ExistingChoice,
  type ImageToolOptions,
} from './logic';

type ImageVfs = Vfs & { setAttrs?: (path: Path, change: unknown) => Promise<void>; flush?: () => Promise<void> };

const NO_DECODE = textKey('This build cannot decode pictures.');
const NO_ENCODE = textKey('This build cannot convert pictures.');

type Ctx2d = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

// An off-screen canvas where the web view draws on one, else a detached canvas element.
function canvas2d(w: number, h: number): { canvas: OffscreenCanvas | HTMLCanvasElement; g: Ctx2d } | null {
  if (typeof OffscreenCanvas === 'function') {
    const canvas = new OffscreenCanvas(w, h);
    const g = canvas.getContext('2d');
    if (g) return { canvas, g };
  }
  if (typeof document === 'undefined') return null;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d');
  return g ? { canvas, g } : null;
}

async function encode(canvas: OffscreenCanvas | HTMLCanvasElement, type: string, quality: number): Promise<Blob | null> {
  try {
    if (canvas instanceof HTMLCanvasElement) return await new Promise<Blob | null>((r) => canvas.toBlob(r, type, quality));
    return await canvas.convertToBlob({ type, quality });
  } catch {
    return null;
  }
}

async function convertOne(bytes: Uint8Array, name: string, o: ImageToolOptions): Promise<Uint8Array> {
  const bitmap = await createImageBitmap(new Blob([bytes as Uint8Array<ArrayBuffer>]));
  try {
    const s = scaledSize(bitmap.width, bitmap.height, o.maxSide);
    const c = canvasSize(s.w, s.h, o.rotate);
    const drawn = canvas2d(c.w, c.h);
    if (!drawn) throw new Error(translate(NO_DECODE));
    const { canvas, g } = drawn;
    g.translate(c.w / 2, c.h / 2);
    g.rotate((o.rotate * Math.PI) / 180);
    if (o.flipH) g.scale(-1, 1);
    g.drawImage(bitmap, -s.w / 2, -s.h / 2, s.w, s.h);
    const type = outputType(o.format, name) ?? 'image/png';
    const blob = await encode(canvas, type, o.quality / 100);
    if (!blob) throw new Error(translate(NO_ENCODE));
    // A web view that cannot write the type answers PNG bytes instead: never under a wrong name.
    if (blob.type !== type) throw new Error(translate(NO_ENCODE));
    return new Uint8Array(await blob.arrayBuffer());
  } finally {
    bitmap.close();
  }
}

async function imagesBatch(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const names = p.targets().filter((n) => {
    const e = p.tab.entries.find((x) => x.name === n);
    return e && !e.isDir && isPicture(n);
  });
  if (!names.length) {
    ctx.toast(translate('Mark the pictures to convert first.'));
    return;
  }
  const stored = normaliseImageOptions({ ...IMAGE_DEFAULTS, ...readRecord<Record<string, unknown>>('imageTool', { ...IMAGE_DEFAULTS }) });
  const loc = p.describeLoc();
  const v = await askForm(
    translate('Batch images'),
    translatePlural('Applying to {n} picture in {loc}. Each one is written beside its original.', 'Applying to {n} pictures in {loc}. Each one is written beside its original.', names.length, { loc }),
    [
      { name: 'maxSide', label: translate('Longest side (pixels, 0 = keep the size):'), type: 'number', value: stored.maxSide },
      {
        name: 'format',
        label: translate('Format:'),
        type: 'select',
        value: stored.format,
        options: [
          { value: 'keep', label: translate('Keep the original') },
          { value: 'jpeg', label: translate('JPEG') },
          { value: 'png', label: translate('PNG') },
          { value: 'webp', label: translate('WebP') },
        ],
      },
      { name: 'quality', label: translate('Quality (JPEG / WebP, 1-100):'), type: 'number', value: stored.quality },
      {
        name: 'rotate',
        label: translate('Rotate clockwise:'),
        type: 'select',
        value: String(stored.rotate),
        options: [
          { value: '0', label: translate('No') },
          { value: '90', label: translate('90°') },
          { value: '180', label: translate('180°') },
          { value: '270', label: translate('270°') },
        ],
      },
      { name: 'flipH', label: translate('Flip horizontally'), type: 'checkbox', value: stored.flipH },
      { name: 'exifDate', label: translate('Give the new file the date the photo was taken (EXIF)'), type: 'checkbox', value: stored.exifDate },
      {
        name: 'suffix',
        label: translate('Suffix of the new files (empty replaces the original):'),
        type: 'text',
        value: stored.suffix,
        hint: translate('photo.jpg becomes photo{suffix}.jpg', { suffix: stored.suffix || translate(' (same name)') }),
      },
    ],
    { ok: translate('Convert') },
  );
  if (!v) return;
  const o = normaliseImageOptions(v);
  writeSetting('imageTool', o);
  const f = p.frame;
  const vfs = f.vfs as ImageVfs;
  const folder = [...f.path];
  const existing = new Set((await vfs.list(folder).catch(() => [])).map((e) => e.name));
  let onExisting: ExistingChoice = 'replace';
  const clashes = foreignClashes(names, o, existing);
  if (clashes.length) {
    const pick = await askChoice<ExistingChoice>(
      translate('Batch images'),
      translatePlural('{n} file of that name is already there ({names}).', '{n} files of those names are already there ({names}).', clashes.length, {
        names: clashes.slice(0, 5).join(', ') + (clashes.length > 5 ? ', …' : ''),
      }),
      [
        { label: translate('Replace'), value: 'replace', danger: true },
        { label: translate('Keep both'), value: 'keep', primary: true },
        { label: translate('Skip'), value: 'skip' },
      ],
    );
    if (!pick) return;
    onExisting = pick;
  }
  const plan = planTargets(names, o, existing, onExisting);
  const replacing = plan.filter((x) => x.replacesSource).length;
  if (replacing) {
    const yes = await askConfirm(
      translate('Batch images'),
      translatePlural('{n} original will be replaced by the converted picture. Continue?', '{n} originals will be replaced by the converted pictures. Continue?', replacing),
      translate('Replace'),
      true,
    );
    if (!yes) return;
  }
  if (typeof createImageBitmap !== 'function') {
    ctx.toast(translate(NO_DECODE), true);
    return;
  }
  const { result } = await ctx.jobs.runBg(textKey('Converting pictures'), async (c) => {
    const errors: string[] = [];
    let written = 0;
    for (let i = 0; i < plan.length; i++) {
      if (c.cancelled()) break;
      const item = plan[i]!;
      c.progress({ file: item.source, done: i, total: plan.length, bytesDone: 0, bytesTotal: 0 });
      if (!item.target) continue;
      try {
        const src = new Uint8Array(await (await vfs.read([...folder, item.source])).arrayBuffer());
        if (c.cancelled()) throw new CancelError();
        const out = await convertOne(src, item.source, o);
        await vfs.write([...folder, item.target], fileObject(item.target, out, Date.now()), { cancelled: () => c.cancelled() });
        if (o.exifDate && typeof vfs.setAttrs === 'function' && /\.jpe?g$/i.test(item.source)) {
          const taken = exifTakenDate(src);
          if (taken !== null) await vfs.setAttrs([...folder, item.target], { mtime: taken }).catch(() => {});
        }
        written++;
      } catch (e) {
        if (isCancel(e)) break;
        errors.push(`${item.source}: ${errorText(e)}`);
      }
    }
    return { written, errors };
  });
  await vfs.flush?.call(vfs);
  await ctx.refreshBoth();
  if (result.errors.length)
    await showMessage(translatePlural('Convert: {n} problem', 'Convert: {n} problems', result.errors.length), result.errors.slice(0, 12));
  else ctx.toast(translatePlural('{n} picture written.', '{n} pictures written.', result.written));
}

export function imageActions(ctx: AppContext): Actions {
  return { 'tools.images': () => imagesBatch(ctx) };
}
