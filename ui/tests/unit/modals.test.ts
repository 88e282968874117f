import { describe, expect, it } from 'vitest';
import { Modals, pageModals, type ModalKind } from '../../bridge/kit/modals';

describe('what holds the keyboard', () => {
  it.each<[ModalKind, boolean]>([
    ['dialog', true],
    ['menu', true],
    ['overlay', true],
    // The popup menu takes its own keys; the page's handler still sees the rest.
    ['popup', false],
  ])('an open %s blocks the page: %s', (kind, blocks) => {
    const m = new Modals();
    const release = m.hold(kind);
    expect([m.isOpen(kind), m.blocking()]).toEqual([true, blocks]);
    release();
    expect([m.isOpen(kind), m.blocking()]).toEqual([false, false]);
  });

  it('a dialog over a dialog keeps the page held until both close, whatever the order; a second release counts nothing', () => {
    const m = new Modals();
    const first = m.hold('dialog');
    const second = m.hold('dialog');
    first();
    first();
    expect(m.blocking()).toBe(true);
    second();
    expect(m.blocking()).toBe(false);
    m.hold('dialog');
    expect(m.isOpen('dialog')).toBe(true);
  });

  it('two pages side by side: a box open in one holds neither the other nor the page', () => {
    const a = new Modals();
    const b = new Modals();
    const close = a.hold('overlay');
    a.hold('menu');
    expect([a.blocking(), b.blocking(), pageModals().blocking()]).toEqual([true, false, false]);
    b.hold('dialog');
    close();
    expect([a.isOpen('overlay'), a.isOpen('menu'), b.isOpen('dialog'), b.isOpen('menu')]).toEqual([false, true, true, false]);
  });
});
