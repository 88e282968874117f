// F5, F6 and Shift+F5: copying and moving the marked items (else the one under the cursor)
// to the other panel or within the same folder, and the transfer speed limit.
import { askConfirm, askText, pickFromList, showMessage, validName } from '../../bridge/kit/dialog';
import { formatSize } from '../../bridge/kit/format';
import { textKey, translate } from '../../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../../bridge/settings/settings';
import { copyItems } from '../../jobs/copy_engine';
import { leafOf } from '../listrules';
import type { Actions, AppContext } from './context';

/** The rates the speed-limit picker offers, bytes per second (0: unlimited). */
export const SPEED_RATES = [0, 262_144, 524_288, 1_048_576, 2_097_152, 5_242_880, 10_485_760, 26_214_400, 104_857_600];

async function copyMove(ctx: AppContext, move: boolean, sameFolder = false): Promise<void> {
  const src = ctx.active;
  const dst = sameFolder ? src : ctx.other;
  const names = src.targets();
  if (!names.length) {
    ctx.toast(move ? translate('Nothing to move.') : translate('Nothing to copy.'), true);
    return;
  }
  const verb = move ? textKey('Move') : textKey('Copy');
  const loc = dst.describeLoc();
  let rename: string | undefined;
  if (names.length === 1) {
    const name = names[0]!;
    const leaf = leafOf(name);
    const key = sameFolder ? translate('same folder') : move ? 'F6' : 'F5';
    const typed = await askText(`${translate(verb)} (${key})`, translate('{verb} "{name}" to {loc} as:', { verb: translate(verb), name: leaf, loc }), leaf, {
      ok: translate(verb),
      select: 'base',
    });
    if (typed === null) return;
    const t = typed.trim();
    const complaint = validName(t);
    if (complaint) {
      await showMessage(translate(verb), [complaint]);
      return;
    }
    const full = sameFolder ? name.slice(0, name.length - leaf.length) + t : t;
    if (sameFolder && full === name) {
      await showMessage(translate(verb), [translate('Choose a different name.')]);
      return;
    }
    if (full !== (sameFolder ? name : leaf)) rename = full;
  } else {
    const yes = await askConfirm(
      translate('{verb} {n} items', { verb: translate(verb), n: names.length }),
      [translate('From: {loc}', { loc: src.describeLoc() }), translate('To: {loc}', { loc })],
      translate(verb),
    );
    if (!yes) return;
  }
  src.tab.sel.clear();
  const from = { vfs: src.frame.vfs, path: [...src.frame.path] };
  const to = { vfs: dst.frame.vfs, path: [...dst.frame.path] };
  const { result } = await ctx.jobs.runBg(
    move ? textKey('Moving') : textKey('Copying'),
    (c) => copyItems(from, names, to, c, { move, ...(rename !== undefined ? { rename } : {}) }),
    true,
  );
  await ctx.refreshBoth();
  await ctx.jobs.report(verb, result);
}

function rateLabel(r: number): string {
  return r === 0 ? translate('Unlimited') : `${formatSize(r)}/s`;
}

async function speedLimitSettings(ctx: AppContext): Promise<void> {
  const cur = ctx.jobs.limiter.rate;
  const pick = await pickFromList<number>(
    translate('Transfer speed limit'),
    SPEED_RATES.map((r) => ({ label: rateLabel(r), value: r })),
    { placeholder: translate('Type to filter...'), start: Math.max(0, SPEED_RATES.indexOf(cur)) },
  );
  if (pick === null) return;
  ctx.jobs.limiter.setRate(pick);
  writeSetting('speedLimit', pick);
  ctx.toast(pick === 0 ? translate('Transfer speed is unlimited.') : translate('Transfer speed limited to {rate}/s.', { rate: formatSize(pick) }));
}

export function transferActions(ctx: AppContext): Actions {
  const stored = Number(readSetting<unknown>('speedLimit', 0));
  ctx.jobs.limiter.setRate(Number.isFinite(stored) ? stored : 0);
  return {
    copy: () => copyMove(ctx, false),
    move: () => copyMove(ctx, true),
    copySame: () => copyMove(ctx, false, true),
    'config.speed': () => speedLimitSettings(ctx),
  };
}
