// A stand-in for the desktop shell's bridge object (window.__QUORVANTILE__), for page
// tests of the desktop road where the real executable is not at hand: a drive C whose
// home folder "big" holds a folder "many" of COUNT files.
(() => {
  const COUNT = 100000;
  const now = Date.UTC(2026, 0, 2, 3, 4);
  let many = null;
  const listing = (path) => {
    const p = path.join('/');
    if (p === 'big') return [{ name: 'many', isDir: true, size: 0, mtime: now, hidden: false }];
    if (p === 'big/many') {
      many ??= Array.from({ length: COUNT }, (_, i) => ({
        name: `file-${String(i).padStart(6, '0')}.dat`,
        isDir: false,
        size: i * 3,
        mtime: now - i * 1000,
        hidden: false,
      }));
      return many;
    }
    throw 'Not found';
  };
  let channels = 0;
  class Channel {
    constructor() {
      this.id = ++channels;
      this.onmessage = () => {};
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }
  window.__QUORVANTILE__ = Object.freeze({
    invoke: async (cmd, args) => {
      // A test may answer more commands (or other folders) before the stub does.
      const extra = window.__QV_STUB_EXTRA__;
      if (extra) {
        const r = await extra(cmd, args);
        if (r !== undefined) return r;
      }
      if (cmd === 'fs_info')
        return {
          platform: 'linux',
          drives: [
            { id: 'C', root: '/', label: '', kind: 'root' },
            { id: 'E', root: '/media/u/stick', label: 'stick', kind: 'volume' },
          ],
          home: { drive: 'C', path: ['big'] },
          user: 'tester',
          sep: '/',
          version: '2.9.51',
        };
      if (cmd === 'fs_list' && args.drive === 'E') return [{ name: 'photo.jpg', isDir: false, size: 2048, mtime: now }];
      if (cmd === 'fs_list') return listing(args.path);
      throw `The command ${cmd} is not available in this build yet (test).`;
    },
    Channel,
    // The stub serves no files: every local file shows as one transparent pixel.
    convertFileSrc: () => 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
    window: Object.freeze({
      label: 'main',
      close: async () => null,
      setTitle: async () => null,
      setZoom: async () => null,
      // A test fires drag events through window.__QV_STUB_DROP__.
      onDragDrop: async (handler) => {
        window.__QV_STUB_DROP__ = handler;
        return () => {
          window.__QV_STUB_DROP__ = null;
        };
      },
    }),
  });
})();
