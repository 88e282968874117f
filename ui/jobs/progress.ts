// The numbers a job window shows: shares, speed, time left, the summary line, the
// shortened route lines and the closing report's text.
import { formatCount, formatDuration, formatPercent, formatRate } from '../bridge/kit/format';
import { textKey, translate, translatePlural } from '../bridge/i18n/i18n';

export interface JobProgress {
  file: string;
  done: number;
  total: number;
  bytesDone: number;
  bytesTotal: number;
  fileDone?: number;
  fileTotal?: number;
  from?: string;
  to?: string;
}

export interface JobResult {
  done: number;
  skipped: number;
  errors: string[];
  cancelled: boolean;
}

export function totalShare(p: JobProgress): number {
  const s = p.bytesTotal ? p.bytesDone / p.bytesTotal : p.total ? p.done / p.total : 0;
  return Math.min(1, Math.max(0, s));
}

export function titlePercent(p: JobProgress): string {
  if (!p.bytesTotal && !p.total) return '';
  return formatPercent(totalShare(p));
}

export function fileShare(p: JobProgress): number | null {
  return p.fileTotal && p.fileTotal > 0 ? Math.min(1, (p.fileDone ?? 0) / p.fileTotal) : null;
}

export const SAMPLE_MIN_S = 0.15;
export const CURVE_STEP_MS = 200;
export const CURVE_POINTS = 60;

// Speed sampling: an exponentially smoothed instant speed, with the average as fallback.
export class SpeedMeter {
  start: number | null = null;
  private sampleAt = 0;
  private sampleBytes = 0;
  smoothed: number | null = null;
  private curveAt = 0;
  curve: number[] = [];

  update(bytesDone: number, nowMs: number, paused = false): void {
    if (this.start === null) {
      this.start = nowMs;
      this.sampleAt = nowMs;
      this.sampleBytes = bytesDone;
      this.curveAt = nowMs;
      return;
    }
    const dt = (nowMs - this.sampleAt) / 1000;
    if (dt >= SAMPLE_MIN_S && !paused) {
      const instant = Math.max(0, (bytesDone - this.sampleBytes) / dt);
      this.smoothed = this.smoothed === null ? instant : 0.72 * this.smoothed + 0.28 * instant;
      this.sampleAt = nowMs;
      this.sampleBytes = bytesDone;
    }
    if (nowMs - this.curveAt >= CURVE_STEP_MS && this.smoothed !== null) {
      this.curve.push(this.smoothed);
      if (this.curve.length > CURVE_POINTS) this.curve.shift();
      this.curveAt = nowMs;
    }
  }

  speed(bytesDone: number, nowMs: number): number | null {
    if (this.smoothed !== null) return this.smoothed;
    if (this.start === null) return null;
    const elapsed = (nowMs - this.start) / 1000;
    return elapsed > 0.8 && bytesDone ? bytesDone / elapsed : null;
  }
}

// What the current-file line of a job window says. A status ("Queued...", "Preparing...", a
// wait for another job) stands only until the job reports again, or the line would hide the
// file being worked on; "Cancelling..." is held to the end.
export class FileLine {
  private said: string | null;
  private held = false;
  private file = '';

  constructor(status: string | null = null) {
    this.said = status;
  }

  status(text: string, hold = false): void {
    this.said = text;
    this.held = hold;
  }

  report(p: JobProgress): void {
    this.file = p.file;
    if (!this.held) this.said = null;
  }

  text(paused: boolean): string {
    const t = this.said ?? this.file;
    return paused ? `${translate('Paused')}  -  ${t}` : t;
  }
}

export function summaryLine(p: JobProgress, speed: number | null): string {
  const parts = [translate('{done} / {total} items', { done: formatCount(p.done), total: formatCount(p.total) })];
  if (p.bytesTotal)
    parts.push(translate('{done} / {total} bytes', { done: formatCount(p.bytesDone), total: formatCount(p.bytesTotal) }));
  if (speed !== null) {
    parts.push(formatRate(speed));
    const left = p.bytesTotal - p.bytesDone;
    if (speed > 0 && left > 0 && left / speed > 2) parts.push(translate('{time} left', { time: formatDuration(left / speed) }));
  }
  return parts.join('  ·  ');
}

export const ROUTE_MAX = 78;

export function shortenPath(path: string, max = ROUTE_MAX): string {
  if (path.length <= max) return path;
  const sep = path.includes('\\') ? '\\' : '/';
  const parts = path.split(sep);
  const last = parts[parts.length - 1] ?? '';
  if (last.length + 5 >= max) return `${path.slice(0, 76)}…${last.slice(-6)}`;
  return [parts[0], parts[1], '…', parts[parts.length - 2], last].join(sep);
}

export const REPORT_MAX_ERRORS = 14;

// The verbs of the closing reports and the titles of the jobs, translated when shown.
export const JOB_VERBS = [
  textKey('Copy'),
  textKey('Move'),
  textKey('Copied'),
  textKey('Moved'),
  textKey('Imported'),
  textKey('Rename'),
  textKey('Deleted'),
  textKey('Moved to recycle bin'),
  textKey('Packed'),
  textKey('Unpacked'),
  textKey('Download'),
] as const;
export const JOB_TITLES = [
  textKey('Copying'),
  textKey('Moving'),
  textKey('Importing'),
  textKey('Deleting'),
  textKey('Wiping'),
  textKey('Packing'),
  textKey('Unpacking'),
  textKey('Renaming'),
  textKey('Undoing'),
  textKey('Splitting'),
  textKey('Combining'),
  textKey('Preparing download'),
] as const;

export interface ReportText {
  title: string;
  lines: string[];
  problem: boolean;
}

export function reportText(verb: string, r: JobResult): ReportText {
  const v = translate(verb);
  if (r.errors.length) {
    const lines = r.errors.slice(0, REPORT_MAX_ERRORS);
    if (r.errors.length > REPORT_MAX_ERRORS)
      lines.push(translate('... and {n} more', { n: r.errors.length - REPORT_MAX_ERRORS }));
    return {
      title: translatePlural('{verb}: {n} problem', '{verb}: {n} problems', r.errors.length, { verb: v }),
      lines,
      problem: true,
    };
  }
  if (r.cancelled) return { title: translate('{verb} cancelled.', { verb: v }), lines: [], problem: false };
  let t = translatePlural('{verb}: {n} item', '{verb}: {n} items', r.done, { verb: v });
  if (r.skipped) t += translate(', {n} skipped', { n: r.skipped });
  return { title: t + '.', lines: [], problem: false };
}
