// Ctrl+C, Ctrl+X and Ctrl+V: the line's text while the line is active, else files on the
// in-app clipboard, pasted into the active panel through the copy engine.
import { textKey, translatePlural } from '../../bridge/i18n/i18n';
import { copyItems } from '../../jobs/copy_engine';
import { copyLine, pasteIntoLine } from './cmdline';
import type { Actions, AppContext } from './context';

const lineActive = (ctx: AppContext) => ctx.cmdline.text !== '' && !ctx.typeAhead && !ctx.cmdline.filterMode;

function putFiles(ctx: AppContext, cut: boolean): void {
  const p = ctx.active;
  const names = p.targets();
  if (!names.length) return;
  ctx.fileClip = { vfs: p.frame.vfs, path: [...p.frame.path], names, cut };
  ctx.toast(
    cut
      ? translatePlural('{n} item cut.', '{n} items cut.', names.length)
      : translatePlural('{n} item copied to clipboard.', '{n} items copied to clipboard.', names.length),
  );
}

async function paste(ctx: AppContext): Promise<void> {
  const clip = ctx.fileClip;
  if (ctx.cmdline.text !== '' || !clip) return pasteIntoLine(ctx);
  const p = ctx.active;
  const to = { vfs: p.frame.vfs, path: [...p.frame.path] };
  const { result } = await ctx.jobs.runBg(clip.cut ? textKey('Moving') : textKey('Copying'), (c) =>
    copyItems({ vfs: clip.vfs, path: clip.path }, clip.names, to, c, { move: clip.cut }),
  );
  if (clip.cut) ctx.fileClip = null;
  await ctx.refreshBoth();
  await ctx.jobs.report(clip.cut ? textKey('Moved') : textKey('Copied'), result);
}

export function clipboardActions(ctx: AppContext): Actions {
  return {
    'clip.copy': () => (lineActive(ctx) ? copyLine(ctx, false) : putFiles(ctx, false)),
    'clip.cut': () => (lineActive(ctx) ? copyLine(ctx, true) : putFiles(ctx, true)),
    'clip.paste': () => paste(ctx),
  };
}
