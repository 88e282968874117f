import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CHUNK_SIZE,
  Backend,
  CancelError,
  errorText,
  newWriteTag,
  OpIds,
  writeStream,
  writeWhole,
  type ByteSource,
} from '../../bridge/bridge';
import { deliverToChannel } from '../../bridge/channel';
import { initLanguage, setCatalogue } from '../../bridge/i18n/i18n';
import { fakeBackend, FakeTransport, type RecordedCall } from './fake';

function blob(size: number, lastModified = 1_700_000_000_000): ByteSource {
  return {
    size,
    lastModified,
    slice: (a, b) => ({ arrayBuffer: async () => new Uint8Array(b - a).fill(7).buffer }),
  };
}

function header(c: RecordedCall): Record<string, unknown> {
  return JSON.parse(decodeURIComponent(c.headers['x-tb']!));
}

async function* pieces(total: number, size: number): AsyncGenerator<Uint8Array> {
  for (let at = 0; at < total; at += size) yield new Uint8Array(Math.min(size, total - at)).fill(1);
}

describe('checked calls', () => {
  const cases: { command: string; failure: unknown; cancel: boolean; message?: string }[] = [
    { command: 'fs_copy', failure: 'Cancelled', cancel: true },
    { command: 'fs_copy', failure: 'Cancelled.', cancel: false, message: 'Cancelled.' },
    { command: 'vex_extract', failure: 'Cancelled.', cancel: true },
    { command: 'vex_extract', failure: 'Cancelled', cancel: true },
    { command: 'remote_list', failure: new Error('Cancelled'), cancel: true },
    { command: 'fs_list', failure: 'Access denied', cancel: false, message: 'Access denied' },
    { command: 'fs_list', failure: { toString: () => 'odd' }, cancel: false, message: 'odd' },
  ];
  for (const c of cases)
    it(`${c.command} failing with ${String(c.failure)}`, async () => {
      const t = fakeBackend(() => Promise.reject(c.failure));
      const e = await t.backend.checked(c.command, {}).catch((x: unknown) => x);
      expect(e instanceof CancelError).toBe(c.cancel);
      if (c.cancel) expect((e as Error).name).toBe('CancelError');
      else expect((e as Error).message).toBe(c.message);
    });

  it('passes answers through unchanged', async () => {
    const t = fakeBackend(() => ({ a: [1, 2] }));
    expect(await t.backend.checked('fs_info')).toEqual({ a: [1, 2] });
  });
});

describe('operation ids', () => {
  it('counts up by one and wraps after 1,999,999,999', () => {
    const ids = new OpIds(1_999_999_998);
    expect([ids.next(), ids.next(), ids.next()]).toEqual([1_999_999_999, 0, 1]);
    // A back end's counter goes on from where it was.
    const b = new Backend(new FakeTransport(), new OpIds(41));
    expect([b.nextOpId(), b.nextOpId()]).toEqual([42, 43]);
  });
  it('a new back end starts below 1,000,001, each on its own counter', () => {
    const [a, b] = [new Backend(new FakeTransport()), new Backend(new FakeTransport())];
    const first = a.nextOpId();
    expect(first).toBeGreaterThanOrEqual(1);
    expect(first).toBeLessThanOrEqual(1_000_000);
    const other = b.nextOpId();
    expect(a.nextOpId()).toBe(first + 1);
    expect(b.nextOpId()).toBe(other + 1);
  });
});

describe('cancel watch and the long-operation protocol', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('without a cancel test starts no timer', async () => {
    const t = fakeBackend();
    let settle!: (v: string) => void;
    const p = t.backend.watchCancel(5, undefined, new Promise<string>((r) => (settle = r)));
    expect(vi.getTimerCount()).toBe(0);
    settle('done');
    expect(await p).toBe('done');
    expect(t.calls).toHaveLength(0);
  });

  it('sends fs_cancel once however often the test says yes, and stops with the work', async () => {
    const t = fakeBackend();
    let asked = 0;
    let settle!: (v: string) => void;
    const p = t.backend.watchCancel(9, () => ++asked >= 2, new Promise<string>((r) => (settle = r)));
    await vi.advanceTimersByTimeAsync(99);
    expect(asked).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.named('fs_cancel').map((c) => c.args)).toEqual([{ op: 9 }]);
    settle('x');
    await p;
    expect(vi.getTimerCount()).toBe(0);
  });

  const opDone: [string, boolean][] = [
    ['fs_copy', true],
    ['fs_remove_many', true],
    ['fs_wipe', true],
    ['zip_extract', true],
    ['remote_download', true],
    ['fs_hash', false],
    ['fs_du', false],
    ['index_search', false],
  ];
  for (const [command, done] of opDone)
    it(`${command} ${done ? 'is' : 'is not'} followed by fs_op_done, success or failure`, async () => {
      for (const fail of [false, true]) {
        const t = fakeBackend((c) => (c.command === command && fail ? Promise.reject('Not found') : null));
        await t.backend.runLong(command, { drive: 'C' }).catch(() => {});
        const main = t.named(command)[0]!;
        const op = (main.args as { op: number }).op;
        expect(t.named('fs_op_done').map((c) => c.args)).toEqual(done ? [{ op }] : []);
      }
    });

  it('routes progress through a channel and polls pause for multi-item removal', async () => {
    let finish!: () => void;
    const t = fakeBackend((c) => (c.command === 'fs_remove_many' ? new Promise<void>((r) => (finish = r)) : null));
    const seen: unknown[] = [];
    let paused = false;
    const p = t.backend.runLong('fs_remove_many', { names: ['a'] }, { progress: (m) => seen.push(m), paused: () => paused });
    const args = t.named('fs_remove_many')[0]!.args as { progress: string; op: number };
    const id = Number(args.progress.split(':')[1]);
    deliverToChannel(id, { index: 1, message: 'second' });
    deliverToChannel(id, { index: 0, message: 'first' });
    expect(seen).toEqual(['first', 'second']);
    await vi.advanceTimersByTimeAsync(130);
    paused = true;
    await vi.advanceTimersByTimeAsync(130);
    await vi.advanceTimersByTimeAsync(500);
    paused = false;
    await vi.advanceTimersByTimeAsync(130);
    expect(t.named('fs_pause').map((c) => c.args)).toEqual([
      { op: args.op, paused: true },
      { op: args.op, paused: false },
    ]);
    finish();
    await p;
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('chunked writes', () => {
  const whole: { size: number; chunks: [number, boolean, boolean][] }[] = [
    { size: 0, chunks: [[0, false, true]] },
    { size: 10, chunks: [[10, false, true]] },
    { size: CHUNK_SIZE, chunks: [[CHUNK_SIZE, false, true]] },
    { size: CHUNK_SIZE + 1, chunks: [[CHUNK_SIZE, false, false], [1, true, true]] },
  ];
  for (const c of whole)
    it(`a file of ${c.size} bytes`, async () => {
      const t = fakeBackend();
      const progress: number[] = [];
      await writeWhole(t.backend.driveTarget('C', ['tmp', 'x']), blob(c.size), { progress: (n) => progress.push(n) });
      const sent = t.named('fs_write');
      expect(sent.map((s) => [(s.args as Uint8Array).length, header(s)['append'], header(s)['last']])).toEqual(c.chunks);
      const tags = new Set(sent.map((s) => header(s)['tag']));
      expect(tags.size).toBe(1);
      expect(Object.keys(header(sent[0]!))).toEqual(['drive', 'path', 'tag', 'append', 'last', 'mtime']);
      expect(header(sent[0]!)['mtime']).toBe(1_700_000_000_000);
      expect(progress).toEqual(c.chunks.map((x) => x[0]));
      expect(t.named('fs_abort_write')).toHaveLength(0);
    });

  it('a 20 MiB stream in odd pieces goes as 8, 8 and 4 MiB, then an empty last chunk', async () => {
    const t = fakeBackend();
    await writeStream(t.backend.driveTarget('C', ['f']), pieces(20 * 1024 * 1024, 3_000_001), { mtime: 5 });
    const sent = t.named('fs_write').map((s) => [(s.args as Uint8Array).length, header(s)['append'], header(s)['last']]);
    const MiB = 1024 * 1024;
    expect(sent).toEqual([
      [8 * MiB, false, false],
      [8 * MiB, true, false],
      [4 * MiB, true, false],
      [0, true, true],
    ]);
    // Twenty MiB through the page's buffers: seconds on a loaded machine.
  }, 30_000);

  it('an empty stream makes an empty file', async () => {
    const t = fakeBackend();
    await writeStream(t.backend.driveTarget('C', ['f']), pieces(0, 1));
    expect(t.named('fs_write').map((s) => [header(s)['append'], header(s)['last']])).toEqual([[false, true]]);
  });

  it('cancelling before the first chunk raises CancelError and still aborts with the tag', async () => {
    const t = fakeBackend();
    const e = await writeWhole(t.backend.driveTarget('C', ['tmp', 'x']), blob(5), { cancel: () => true }).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CancelError);
    expect(t.named('fs_write')).toHaveLength(0);
    const abort = t.named('fs_abort_write');
    expect(abort).toHaveLength(1);
    expect((abort[0]!.args as { tag: string }).tag).toMatch(/^[0-9a-z]{9,16}$/);
    expect(abort[0]!.args).toMatchObject({ drive: 'C', path: ['tmp', 'x'] });
  });

  it('a failing chunk aborts (ignoring the abort failing too) and rethrows the first error', async () => {
    const t = fakeBackend((c) => {
      if (c.command === 'remote_write' && header(c)['append']) return Promise.reject('The disk is full');
      if (c.command === 'remote_abort_write') return Promise.reject('whatever');
      return null;
    });
    const e = await writeWhole(t.backend.remoteTarget(3, ['up', 'f']), blob(CHUNK_SIZE * 2)).catch((x: unknown) => x);
    expect((e as Error).message).toBe('The disk is full');
    const tag = header(t.named('remote_write')[0]!)['tag'];
    expect(header(t.named('remote_write')[0]!)['id']).toBe(3);
    expect(t.named('remote_abort_write').map((c) => c.args)).toEqual([{ tag }]);
  });

  it('write tags are 9 to 16 lower-case letters and digits', () => {
    const now = Date.UTC(2026, 0, 1);
    expect(newWriteTag(now, 0.5)).toBe('i' + now.toString(36));
    expect(newWriteTag(now, 0.123456789)).toMatch(/^[0-9a-z]{16}$/);
    for (let i = 0; i < 50; i++) expect(newWriteTag()).toMatch(/^[0-9a-z]{9,16}$/);
  });
});

describe('error texts', () => {
  afterEach(() => {
    setCatalogue('de', null);
    initLanguage('en');
  });
  it('translates fixed texts whole and leaves the others as they came', () => {
    setCatalogue('de', { 'Not found': 'Nicht gefunden' });
    initLanguage('de');
    expect(errorText(new Error('Not found'))).toBe('Nicht gefunden');
    expect(errorText('Not found')).toBe('Nicht gefunden');
    expect(errorText(new Error('Cannot open /x: Not found'))).toBe('Cannot open /x: Not found');
    expect(errorText(new DOMException('gone', 'NotFoundError'))).toBe('NotFoundError: gone');
    expect(errorText(42)).toBe('42');
  });
});
