import { describe, expect, it } from 'vitest';
import { JobQueue } from '../../jobs/queue';
import { JobRunner, trayDragPosition } from '../../jobs/runner';
import { FileLine, SpeedMeter, reportText, shortenPath, summaryLine, titlePercent, totalShare, type JobProgress } from '../../jobs/progress';

const p = (x: Partial<JobProgress>): JobProgress => ({ file: '', done: 0, total: 0, bytesDone: 0, bytesTotal: 0, ...x });

describe('progress maths', () => {
  it.each([
    [p({ bytesDone: 50, bytesTotal: 200, done: 9, total: 10 }), 0.25, '25%'],
    [p({ done: 3, total: 4 }), 0.75, '75%'],
    [p({}), 0, ''],
    [p({ bytesDone: 300, bytesTotal: 200 }), 1, '100%'],
    [p({ bytesDone: 1, bytesTotal: 1000 }), 0.001, '<1%'],
  ])('share of %j', (x, share, pct) => {
    expect(totalShare(x)).toBeCloseTo(share);
    expect(titlePercent(x)).toBe(pct);
  });

  it('smooths the speed and keeps at most 60 curve points', () => {
    const m = new SpeedMeter();
    m.update(0, 0);
    expect(m.speed(0, 0)).toBeNull();
    m.update(1000, 100); // too soon for a sample
    expect(m.smoothed).toBeNull();
    m.update(1000, 200); // 1000 bytes in 0.2 s
    expect(m.smoothed).toBeCloseTo(5000);
    m.update(1000, 400); // nothing moved for 0.2 s
    expect(m.smoothed).toBeCloseTo(0.72 * 5000);
    for (let t = 600; t < 20000; t += 200) m.update(t, t);
    expect(m.curve.length).toBe(60);
  });

  it('falls back to the average speed after 0.8 s', () => {
    const m = new SpeedMeter();
    m.update(0, 0, true);
    m.update(500, 1000, true); // paused: no samples
    expect(m.speed(500, 1000)).toBeCloseTo(500);
  });

  it('summary line', () => {
    expect(summaryLine(p({ done: 2, total: 5 }), null)).toBe('2 / 5 items');
    expect(summaryLine(p({ done: 2, total: 5, bytesDone: 1024, bytesTotal: 1024 * 1024 }), 1024)).toBe(
      '2 / 5 items  ·  1 024 / 1 048 576 bytes  ·  1.00 KB/s  ·  17:03 left',
    );
    expect(summaryLine(p({ done: 1, total: 1, bytesDone: 10, bytesTotal: 11 }), 1024)).toBe('1 / 1 items  ·  10 / 11 bytes  ·  1.00 KB/s');
  });

  it('shortens long paths', () => {
    const long = '/home/user/' + 'deep/'.repeat(20) + 'file.txt';
    expect(shortenPath('/short/path')).toBe('/short/path');
    expect(shortenPath(long)).toBe('/home/…/deep/file.txt');
    const hugeName = '/a/' + 'n'.repeat(90);
    const s = shortenPath(hugeName);
    expect(s.length).toBe(76 + 1 + 6);
    expect(s.endsWith('…nnnnnn')).toBe(true);
    expect(shortenPath('C:\\Users\\' + 'x\\'.repeat(40) + 'f.txt')).toBe('C:\\Users\\…\\x\\f.txt');
  });
});

describe('reports', () => {
  it.each([
    [{ done: 3, skipped: 0, errors: [], cancelled: false }, 'Copy: 3 items.'],
    [{ done: 1, skipped: 2, errors: [], cancelled: false }, 'Copy: 1 item, 2 skipped.'],
    [{ done: 1, skipped: 0, errors: [], cancelled: true }, 'Copy cancelled.'],
    [{ done: 0, skipped: 0, errors: ['a: Access denied'], cancelled: true }, 'Copy: 1 problem'],
  ])('%j', (r, title) => expect(reportText('Copy', r).title).toBe(title));
  it('lists 14 errors and how many more', () => {
    const errors = Array.from({ length: 20 }, (_, i) => `f${i}: Not found`);
    const t = reportText('Deleted', { done: 0, skipped: 0, errors, cancelled: false });
    expect(t.title).toBe('Deleted: 20 problems');
    expect(t.lines).toHaveLength(15);
    expect(t.lines[14]).toBe('... and 6 more');
  });
});

describe("a job window's current-file line", () => {
  type Step = ['status', string, boolean?] | ['report', string];
  it.each<[string, Step[], boolean, string]>([
    ['the first report replaces the opening status', [['report', 'a.bin']], false, 'a.bin'],
    ['a queued job names its file once its turn came and bytes flow', [['status', 'Queued...'], ['status', 'Preparing...'], ['report', 'a.bin'], ['report', 'b.bin']], false, 'b.bin'],
    ['a wait for another job shows until the job reports again', [['report', 'a.bin'], ['status', 'Waiting...']], false, 'Waiting...'],
    ['and gives way to it', [['report', 'a.bin'], ['status', 'Waiting...'], ['report', 'b.bin']], false, 'b.bin'],
    ['a held status outlasts the reports', [['report', 'a.bin'], ['status', 'Cancelling...', true], ['report', 'b.bin']], false, 'Cancelling...'],
    ['paused, the file is named after the word', [['report', 'a.bin']], true, 'Paused  -  a.bin'],
    ['a report without a file empties the line', [['report', 'a.bin'], ['report', '']], false, ''],
  ])('%s', (_name, steps, paused, want) => {
    const line = new FileLine('Preparing...');
    for (const s of steps) {
      if (s[0] === 'status') line.status(s[1], s[2]);
      else line.report(p({ file: s[1], bytesDone: 1, bytesTotal: 10 }));
    }
    expect(line.text(paused)).toBe(want);
  });
});

describe('job queue', () => {
  it('runs queued jobs one after another, also when one is cancelled before its turn', async () => {
    const q = new JobQueue();
    const log: string[] = [];
    const job = async (name: string, cancelledEarly = false) => {
      const slot = q.take();
      await slot.turn;
      try {
        if (cancelledEarly) {
          log.push(`${name} skipped`);
          return;
        }
        log.push(`${name} start`);
        await new Promise((r) => setTimeout(r, 5));
        log.push(`${name} end`);
      } finally {
        slot.release();
      }
    };
    await Promise.all([job('a'), job('b', true), job('c')]);
    expect(log).toEqual(['a start', 'a end', 'b skipped', 'c start', 'c end']);
  });
});

describe('job runner', () => {
  it.each([
    ['inside', 200, 300, { left: 200, top: 300 }],
    ['past the left and top edges', -50, -9, { left: 0, top: 0 }],
    ['past the right edge: 80 px stay in view', 1200, 100, { left: 920, top: 100 }],
    ['past the bottom edge: the title bar stays in view', 10, 900, { left: 10, top: 770 }],
  ])('a carried tray window stays reachable: %s', (_name, left, top, want) => {
    expect(trayDragPosition(left, top, 1000, 800)).toEqual(want);
  });

  it('gives a modal job a way to ask about an existing target', async () => {
    const runner = new JobRunner();
    const asks = await runner.runOp('Undoing', async (c) => typeof c.conflict);
    expect(asks).toBe('function');
    expect(runner.busy).toBe(false);
  });
});
