import { describe, expect, it } from 'vitest';
import { legacySession, usableLayout } from '../../panels/layout';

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
