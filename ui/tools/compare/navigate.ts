// Stepping between the differences of a diff and its status line, without the DOM.
import { translate, translatePlural } from '../../bridge/i18n/i18n';
import type { Diff } from './diff';

/** The difference Next goes to, from the current one and the reference row (a third down the view). */
export function nextDifference(hunks: readonly number[], current: number, ref: number): number {
  if (!hunks.length) return -1;
  if (current >= 0 && Math.abs(hunks[current]! - ref) <= 2) return Math.min(current + 1, hunks.length - 1);
  const below = hunks.findIndex((h) => h > ref);
  return below >= 0 ? below : hunks.length - 1;
}

/** The difference Previous goes to. */
export function previousDifference(hunks: readonly number[], current: number, ref: number): number {
  if (!hunks.length) return -1;
  if (current >= 0 && Math.abs(hunks[current]! - ref) <= 2) return Math.max(current - 1, 0);
  for (let i = hunks.length - 1; i >= 0; i--) if (hunks[i]! < ref - 1) return i;
  return 0;
}

/** "2 / 5 differences · 3 changed, 1 only left". */
export function diffStatus(d: Pick<Diff, 'hunks' | 'changed' | 'deleted' | 'inserted'>, current: number): string {
  const n = d.hunks.length;
  let s = current >= 0 ? `${current + 1} / ` : '';
  s += translatePlural('{n} difference', '{n} differences', n);
  const counts: string[] = [];
  if (d.changed) counts.push(translate('{n} changed', { n: d.changed }));
  if (d.deleted) counts.push(translate('{n} only left', { n: d.deleted }));
  if (d.inserted) counts.push(translate('{n} only right', { n: d.inserted }));
  return counts.length ? `${s} · ${counts.join(', ')}` : s;
}
