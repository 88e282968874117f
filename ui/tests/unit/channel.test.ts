import { describe, expect, it } from 'vitest';
import { ProgressChannel, deliverToChannel, openChannelCount, type Delivery } from '../../bridge/channel';

const m = (index: number, message: unknown): Delivery => ({ index, message });
const end = (index: number): Delivery => ({ index, end: true });

describe('channel delivery', () => {
  const cases: { name: string; deliveries: Delivery[]; seen: unknown[]; closed: boolean }[] = [
    { name: 'in order', deliveries: [m(0, 'a'), m(1, 'b'), m(2, 'c'), end(3)], seen: ['a', 'b', 'c'], closed: true },
    { name: 'reversed', deliveries: [end(3), m(2, 'c'), m(1, 'b'), m(0, 'a')], seen: ['a', 'b', 'c'], closed: true },
    { name: 'gap held until filled', deliveries: [m(0, 'a'), m(2, 'c')], seen: ['a'], closed: false },
    { name: 'early end waits for the rest', deliveries: [m(1, 'b'), end(2), m(0, 'a')], seen: ['a', 'b'], closed: true },
    { name: 'duplicate ignored', deliveries: [m(0, 'a'), m(0, 'a'), m(1, 'b')], seen: ['a', 'b'], closed: false },
    { name: 'nothing after the end', deliveries: [m(0, 'a'), end(1), m(1, 'x'), m(2, 'y')], seen: ['a'], closed: true },
  ];
  for (const c of cases)
    it(c.name, () => {
      const seen: unknown[] = [];
      const ch = new ProgressChannel((x) => seen.push(x));
      for (const d of c.deliveries) deliverToChannel(ch.id, d);
      expect(seen).toEqual(c.seen);
      expect(ch.isClosed).toBe(c.closed);
    });

  it('a throwing handler does not stop the following messages', () => {
    const thrown: unknown[] = [];
    const seen: unknown[] = [];
    const ch = new ProgressChannel(
      (x) => {
        seen.push(x);
        if (x === 'b') throw new Error('boom');
      },
      (e) => thrown.push(e),
    );
    [m(2, 'c'), m(1, 'b'), m(0, 'a')].forEach((d) => ch.deliver(d));
    expect(seen).toEqual(['a', 'b', 'c']);
    expect(thrown).toHaveLength(1);
  });

  it('travels as the channel text and is unregistered when it ends', () => {
    const before = openChannelCount();
    const ch = new ProgressChannel(() => {});
    expect(JSON.stringify({ progress: ch })).toBe(`{"progress":"__CHANNEL__:${ch.id}"}`);
    expect(openChannelCount()).toBe(before + 1);
    ch.deliver(end(0));
    expect(openChannelCount()).toBe(before);
  });
});
