import { describe, expect, it } from 'vitest';
import { isFirstStart, legacySession, usableLayout } from '../../panels/layout';

describe('saved layouts', () => {
  it('keeps usable tabs and cleans their fields', () => {
    const l = usableLayout({
      left: {
        tabs: [
          { frame: { mount: 'drv-C', path: ['home', 3, 'u'] }, sortKey: 'size', asc: false, cursor: 4, locked: true, color: '#e5484d' },
          { frame: { mount: 5, path: [] } },
          { frame: { mount: 'drv-D' }, sortKey: 'weird', cursor: -2, locked: 'yes', color: 'red' },
        ],
        active: 9,
      },
      right: 'junk',
    });
    expect(l).toEqual({
      left: {
        tabs: [
          { frame: { mount: 'drv-C', path: ['home', 'u'] }, sortKey: 'size', asc: false, cursor: 4, locked: true, color: '#e5484d' },
          { frame: { mount: 'drv-D', path: [] }, sortKey: 'name', asc: true, cursor: 0, locked: false, color: '' },
        ],
        active: 1,
      },
      right: { tabs: [], active: 0 },
    });
  });
  it('a layout without tabs is not usable', () => {
    expect(usableLayout({ left: { tabs: [] }, right: {} })).toBeNull();
    expect(usableLayout(null)).toBeNull();
  });
  it('reads the older form', () => {
    expect(legacySession({ left: { mount: 'sandbox', path: ['Documents'] } })?.left.tabs[0]).toMatchObject({
      frame: { mount: 'sandbox', path: ['Documents'] },
      sortKey: 'name',
      cursor: 0,
    });
    expect(legacySession({})).toBeNull();
  });
});

describe('first start', () => {
  const tab = { tabs: [{ frame: { mount: 'drv-C', path: [] } }], active: 0 };
  it.each([
    ['nothing stored, drive', { seeded: undefined, sandbox: false, session: undefined, panels: undefined }, true],
    ['nothing stored, sandbox', { seeded: undefined, sandbox: true, session: undefined, panels: undefined }, true],
    ['seeded', { seeded: true, sandbox: true, session: undefined, panels: undefined }, false],
    ['seeded is not exactly true', { seeded: 'yes', sandbox: false, session: undefined, panels: undefined }, true],
    ['drive with a stored session', { seeded: undefined, sandbox: false, session: { left: tab, right: tab }, panels: undefined }, false],
    ['drive with the older layout', { seeded: undefined, sandbox: false, session: undefined, panels: { left: { mount: 'drv-C', path: [] } } }, false],
    ['sandbox with a stored session', { seeded: undefined, sandbox: true, session: { left: tab, right: tab }, panels: undefined }, true],
  ])('%s', (_name, o, want) => {
    expect(isFirstStart(o)).toBe(want);
  });
});
