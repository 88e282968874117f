import { beforeEach, describe, expect, it } from 'vitest';
import { Settings } from '../../bridge/settings/settings';
import { MemoryStore } from './fake';

// Settings over one store of their own, kept for the test's life.
const storeOf = (m: MemoryStore) => new Settings(() => m);
import { BRIGHT_SKINS, baseSkinVars, builtinSkins, skinFonts, type Skin } from '../../skins/skin_data';
import { skinScenes } from '../../skins/scenes';
import { exportSkinText, shadeColor, Skins, toggledSkinId, type PaintTarget } from '../../skins/theme';

// A stand-in for the document: the root's properties and what else painting touches.
class StandIn implements PaintTarget {
  props = new Map<string, string>();
  scheme = '';
  skinId = '';
  css: string | null = null;
  theme = '';
  setProperty(n: string, v: string) {
    this.props.set(n, v);
  }
  removeProperty(n: string) {
    this.props.delete(n);
  }
  setColorScheme(s: 'dark' | 'light') {
    this.scheme = s;
  }
  setSkinId(id: string) {
    this.skinId = id;
  }
  setSkinCss(t: string) {
    this.css = t;
  }
  setThemeColor(t: string) {
    this.theme = t;
  }
}

let store: MemoryStore;
let root: StandIn;
let skins: Skins;
let settings: Settings;
beforeEach(() => {
  store = new MemoryStore();
  settings = new Settings(() => store);
  root = new StandIn();
  skins = new Skins(root, settings);
  skins.load();
});

const byId = (id: string) => builtinSkins.find((s) => s.id === id)!;

describe('shadeColor', () => {
  it.each([
    ['#EAF4FF', 0.4, '#f2f8ff'],
    ['#081733', -0.45, '#040d1c'],
    ['#abc', 0, '#aabbcc'],
    ['  ABC ', 0, '#aabbcc'],
    ['102030', 1, '#ffffff'],
    ['#102030', -3, '#000000'],
    ['#808080', 0.5, '#c0c0c0'],
    ['rgba(1,2,3,.5)', 0.4, 'rgba(1,2,3,.5)'],
    ['#12345', 0.4, '#12345'],
    ['red', -0.2, 'red'],
  ])('%s by %s is %s', (c, a, want) => {
    expect(shadeColor(c, a)).toBe(want);
  });
});

describe('paintSkin', () => {
  it('writes the base and the skin variables, the derived ones, scheme, id, rules and theme colour', () => {
    skins.paint(byId('brelvax'));
    expect(root.props.get('--bg')).toBe('#04091C');
    expect(root.props.get('--font-size')).toBe('14px');
    expect(root.props.get('--path-fg')).toBe('#f2f8ff');
    expect(root.props.get('--panel-active-tint')).toBe('rgba(255,255,255,.075)');
    expect(root.props.get('--panel-active-bg')).toBe(
      'linear-gradient(rgba(255,255,255,.075), rgba(255,255,255,.075)), linear-gradient(180deg, #0E224E, #050C24)',
    );
    expect(root.scheme).toBe('dark');
    expect(root.skinId).toBe('brelvax');
    expect(root.css).toBe('');
    expect(root.theme).toBe('rgba(4,9,28,.55)');
  });

  it('removes what the previous skin set and keeps the other properties of the root', () => {
    root.setProperty('--zoom', '1.25');
    root.setProperty('--thumb-w', '160px');
    skins.paint(byId('brelvax'));
    skins.paint(byId('harbor'));
    expect(root.props.has('--app-bg')).toBe(false);
    expect(root.props.has('--glow')).toBe(false);
    expect(root.props.get('--panel-active-bg')).toBe('linear-gradient(rgba(255,255,255,.075), rgba(255,255,255,.075))');
    expect(root.props.get('--zoom')).toBe('1.25');
    expect(root.props.get('--thumb-w')).toBe('160px');
    expect(root.theme).toBe('#0d1b24');
  });

  it('a bright skin darkens the path colour and tints the other way; names with "--" count alike', () => {
    const skin: Skin = { id: 'x', name: 'X', dark: false, vars: { '--fg': '#081733', panel: '#fff' }, css: '.brand { color: red; }' };
    skins.paint(skin);
    expect(root.props.get('--path-fg')).toBe('#040d1c');
    expect(root.props.get('--panel-active-tint')).toBe('rgba(0,0,0,.055)');
    expect(root.props.get('--panel')).toBe('#fff');
    expect(root.scheme).toBe('light');
    expect(root.css).toBe('.brand { color: red; }');
    expect(root.theme).toBe('#000');
  });

  it('a skin without a text colour takes white for the path colour', () => {
    skins.paint({ id: 'y', name: 'Y', dark: true, vars: {} });
    expect(root.props.get('--path-fg')).toBe('#ffffff');
  });
});

describe('two pages side by side', () => {
  it('each paints, selects, imports and switches icons for itself alone', () => {
    const rootA = new StandIn();
    const rootB = new StandIn();
    const a = new Skins(rootA, storeOf(new MemoryStore()));
    const b = new Skins(rootB, settings);
    a.load();
    b.load();
    // What one page painted is what that page takes off its own root at the next painting.
    a.paint(byId('brelvax'));
    b.paint(byId('harbor'));
    a.paint(byId('harbor'));
    expect(rootA.props.has('--app-bg')).toBe(false);
    expect(rootA.props.has('--glow')).toBe(false);
    b.paint(byId('brelvax'));
    expect(rootB.props.has('--app-bg')).toBe(true);
    a.select('nord');
    expect([rootA.skinId, rootB.skinId]).toEqual(['nord', 'brelvax']);
    expect([a.current().id, b.current().id]).toEqual(['nord', 'brelvax']);
    a.importText('{"id":"mine","vars":{}}');
    expect([a.isCustom('mine'), b.isCustom('mine')]).toEqual([true, false]);
    expect(b.all()).toHaveLength(builtinSkins.length);
    a.toggleIconStyle();
    a.toggleSystemIcons();
    expect([a.iconStyle(), b.iconStyle()]).toEqual(['flat', 'color']);
    expect([a.systemIconsOn(), b.systemIconsOn()]).toEqual([false, true]);
    // Nothing of that reached the other page's store: its next start is as before.
    expect(store.map.size).toBe(0);
    b.load();
    expect(b.all()).toHaveLength(builtinSkins.length);
  });
});

describe('selecting and the toggle', () => {
  it('stores the id, falls back to the default for an unknown one', () => {
    skins.select('nord');
    expect(settings.read('skin', '')).toBe('nord');
    expect(skins.current().id).toBe('nord');
    skins.select('no-such-skin');
    expect(skins.current().id).toBe('brelvax');
    expect(settings.read('skin', '')).toBe('brelvax');
    expect(root.skinId).toBe('brelvax');
  });

  it.each([
    ['brelvax', 'brelvax-light'],
    ['brelvax-light', 'brelvax'],
    ['dracula', 'brelvax-light'],
    ['win95', 'brelvax'],
  ])('from %s the toggle goes to %s', (from, to) => {
    expect(toggledSkinId(byId(from))).toBe(to);
  });

  it('a stored id that names no skin starts on the default', () => {
    settings.write('skin', 'gone');
    skins.load();
    expect(skins.current().id).toBe('brelvax');
  });
});

describe('importSkinText', () => {
  it('a vars-only file becomes the dark "Custom skin" with a flat page background', () => {
    const s = skins.importText('{"vars":{"bg":"#101010"}}');
    expect(s).toMatchObject({ id: 'custom-custom-skin', name: 'Custom skin', dark: true });
    expect(s.vars['bg']).toBe('#101010');
    expect(s.vars['app-bg']).toBeUndefined();
    expect(s.vars['panel-bg']).toBe(byId('brelvax').vars['panel-bg']);
    expect(s.vars['dialog-bg']).toBe(byId('brelvax').vars['dialog-bg']);
    expect(s.vars['font-ui']).toBe(byId('brelvax').vars['font-ui']);
    expect(skins.all().at(-1)).toEqual(s);
    expect(skins.isCustom('custom-custom-skin')).toBe(true);
    expect(settings.read<Skin[]>('customSkins', [])).toEqual([s]);
  });

  it.each([
    ['{"name":"My Skin!","vars":{}}', 'custom-my-skin-'],
    ['{"name":"Ünïcode  Theme 2","vars":{}}', 'custom--n-code-theme-2'],
    ['{"id":42,"name":7,"vars":{}}', '42'],
  ])('%s gets the id %s', (text, id) => {
    expect(skins.importText(text).id).toBe(id);
  });

  it('panel and dialog colours drop their layers, "--" names included; dark only when not false', () => {
    const s = skins.importText('{"dark":false,"vars":{"--panel":"#eee","dialog":"#fff"}}');
    expect(s.dark).toBe(false);
    expect(s.vars['panel-bg']).toBeUndefined();
    expect(s.vars['dialog-bg']).toBeUndefined();
    expect(s.vars['app-bg']).toBe(byId('brelvax').vars['app-bg']);
    expect(skins.importText('{"dark":0,"vars":{}}').dark).toBe(true);
  });

  it('the same id twice leaves one custom skin, the later one', () => {
    skins.importText('{"id":"a","name":"First","vars":{}}');
    skins.importText('{"id":"b","vars":{}}');
    skins.importText('{"id":"a","name":"Second","vars":{}}');
    expect(skins.all().slice(builtinSkins.length).map((s) => `${s.id}:${s.name}`)).toEqual(['b:Custom skin', 'a:Second']);
  });

  it('keeps pictures given as data addresses', () => {
    const s = skins.importText(JSON.stringify({ vars: { 'app-bg': "url('data:image/png;base64,AAAA') center" }, css: '.brand{background:url(data:image/svg+xml,%3Csvg%3E)}' }));
    expect(s.vars['app-bg']).toContain('data:image/png');
  });

  it.each([
    ['not json', '{vars:', /JSON|Unexpected|Expected/],
    ['an array', '[1,2]', /needs a "vars" object/],
    ['no vars', '{"name":"x"}', /needs a "vars" object/],
    ['vars not an object', '{"vars":"bg"}', /needs a "vars" object/],
    ['vars a list', '{"vars":["bg"]}', /needs a "vars" object/],
    ['a remote picture', '{"vars":{"app-bg":"url(https://example.org/x.png)"}}', /url\(\)/],
    ['a local picture', '{"vars":{"bg":"url( \'file:///etc/passwd\' )"}}', /url\(\)/],
    ['a relative picture', '{"vars":{},"css":".panel{background:URL(\\"./icon.svg\\")}"}', /url\(\)/],
    ['a data address that is no picture', '{"vars":{"bg":"url(data:text/css,x)"}}', /url\(\)/],
    ['an @import', '{"vars":{},"css":"@import \'x.css\';"}', /@import/],
    ['an @import in a variable', '{"vars":{"fg":"red;@IMPORT x"}}', /@import/],
    ['an image-set', '{"vars":{"bg":"image-set(\\"x.png\\" 1x)"}}', /fetch/],
    ['an escaped url', '{"vars":{},"css":".a{background:u\\\\72l(x.png)}"}', /escaped/],
  ])('refuses %s', (_what, text, msg) => {
    expect(() => skins.importText(text)).toThrow(msg);
    expect(settings.read<Skin[]>('customSkins', [])).toEqual([]);
  });

  it('refuses a text above 1 MiB', () => {
    const big = JSON.stringify({ vars: {}, css: 'x'.repeat(1024 * 1024) });
    expect(() => skins.importText(big)).toThrow(/1 MiB/);
  });
});

describe('export and delete', () => {
  it('exports brelvax as brelvax-copy, which imports beside the built-in one', () => {
    const text = exportSkinText(byId('brelvax'));
    const data = JSON.parse(text);
    expect(Object.keys(data)).toEqual(['id', 'name', 'dark', 'vars', 'css']);
    expect(data).toMatchObject({ id: 'brelvax-copy', name: 'Brelvax Blue (default) copy', dark: true, css: '' });
    expect(text).toContain('\n  "id": "brelvax-copy"');
    expect(data.vars['font-ui']).toBe(baseSkinVars['font-ui']);
    const back = skins.importText(text);
    expect(back.id).toBe('brelvax-copy');
    expect(back.vars).toEqual(byId('brelvax').vars);
    expect(skins.all().filter((s) => s.id.startsWith('brelvax')).map((s) => s.id)).toEqual(['brelvax', 'brelvax-light', 'brelvax-copy']);
  });

  it('deleting the current custom skin makes the default current; a built-in id deletes nothing', () => {
    skins.importText('{"id":"mine","vars":{"bg":"#222"}}');
    skins.select('mine');
    skins.deleteCustom('harbor');
    expect(skins.all()).toHaveLength(90);
    skins.deleteCustom('mine');
    expect(skins.current().id).toBe('brelvax');
    expect(settings.read('skin', '')).toBe('brelvax');
    expect(settings.read('customSkins', null)).toEqual([]);
  });

  it('the stored custom list comes back at the next load; broken entries are left out', () => {
    skins.importText('{"id":"kept","vars":{}}');
    settings.write('customSkins', [...settings.read<unknown[]>('customSkins', []), { id: 3 }, 'x', null]);
    settings.write('skin', 'kept');
    skins.load();
    expect(skins.all().slice(89).map((s) => s.id)).toEqual(['kept']);
    expect(skins.current().id).toBe('kept');
  });
});

// The skin data as the picker, the style sheet and the font table expect it.
describe('the built-in skins', () => {
  const ids = builtinSkins.map((s) => s.id);
  const COLOURS = ['bg', 'panel', 'panel-alt', 'fg', 'fg-dim', 'accent', 'accent-fg', 'cursor', 'cursor-fg', 'cursor-off', 'marked', 'dir', 'border', 'header', 'status', 'dialog', 'danger', 'ok'];
  const ICONS = ['icon-dir', 'icon-arc', 'icon-img', 'icon-code', 'icon-media', 'icon-file'];
  const FLAT = ['harbor', 'daylight', 'nord', 'dracula', 'solarized', 'classic', 'terminal'];
  const NO_APP_BG = [...FLAT, 'linux', 'highvis'];
  const WITH_RULES = 'tcblack classic matrix linux cartoon highvis western mars tropical france pizza rockies iceland sugar halloween christmas lightning metallic underwater aliens bloody channel sunny purplerain rainforest 8bit moon america pattaya burgers sushi amiga msx colecovision zx-spectrum catlife doglife mario cs chess win10 winvista win95 osx-mavericks osx-leopard osx-tiger'.split(' ');

  it('89 in the picker order, brelvax first, unique ids, names as given', () => {
    expect(ids).toHaveLength(89);
    expect(new Set(ids).size).toBe(89);
    expect(ids.slice(0, 4)).toEqual(['brelvax', 'brelvax-light', 'tcblack', 'harbor']);
    expect(ids.at(-1)).toBe('ubuntu-dapper');
    expect(byId('classic').name).toBe('Classic Blue (Norton style)');
    expect(byId('zx-spectrum').name).toBe('ZX Spectrum');
    expect(byId('osx-lion').name).toBe('Mac OS X Lion');
  });

  it('a skin keeps one set of variables: a change made to them is there at the next read', () => {
    const s = byId('8bit');
    expect(s.vars).toBe(s.vars);
    const was = s.vars['font-size'];
    expect(was).toBe('19px');
    s.vars['font-size'] = '20px';
    expect(byId('8bit').vars['font-size']).toBe('20px');
    s.vars['font-size'] = was!;
  });

  it('exactly the 43 bright skins are bright', () => {
    expect(BRIGHT_SKINS).toHaveLength(43);
    expect(builtinSkins.filter((s) => !s.dark).map((s) => s.id).sort()).toEqual([...BRIGHT_SKINS].sort());
  });

  it('every skin defines the colours, icon colours, fonts and sizes as plain values', () => {
    for (const s of builtinSkins)
      for (const v of [...COLOURS, ...ICONS]) {
        expect(s.vars[v], `${s.id} ${v}`).toBeDefined();
        if (v !== 'border' || s.id !== 'brelvax') expect(s.vars[v], `${s.id} ${v}`).toMatch(/^(#[0-9a-fA-F]{6}|rgba?\([\d.,\s]+\))$/);
      }
    for (const s of builtinSkins)
      for (const v of ['font-ui', 'font-mono', 'font-size', 'row-h', 'radius', 'radius-sm', 'gap', 'shadow']) expect(s.vars[v], `${s.id} ${v}`).toBeTruthy();
  });

  it('the flat skins paint plain colours; the others layer backgrounds and glows', () => {
    for (const s of builtinSkins) {
      const flat = FLAT.includes(s.id);
      for (const v of ['glow', 'glow-soft', 'track', 'accent-soft']) expect(s.vars[v] === undefined, `${s.id} ${v}`).toBe(flat);
      expect(s.vars['app-bg'] === undefined, `${s.id} app-bg`).toBe(NO_APP_BG.includes(s.id));
    }
  });

  it('the 46 listed skins and easter carry rules, the others none; rules add no markup or fetches', () => {
    const withCss = builtinSkins.filter((s) => s.css).map((s) => s.id);
    expect(withCss.sort()).toEqual([...WITH_RULES, 'easter', 'halloween'].filter((v, i, a) => a.indexOf(v) === i).sort());
    for (const s of builtinSkins)
      if (s.css) {
        expect(s.css, s.id).not.toMatch(/url\(|@import|<|content:(?!\s*'[[\]]')/);
      }
  });

  it('16 skins lay their scene first under the app background', () => {
    const scened = builtinSkins.filter((s) => s.vars['app-bg']?.startsWith('url("data:image/svg+xml,'));
    expect(scened.map((s) => s.id).sort()).toEqual(Object.keys(skinScenes).sort());
    expect(scened).toHaveLength(16);
    for (const s of scened) {
      expect(s.vars['app-bg']!.startsWith(`${skinScenes[s.id]} center / cover no-repeat, linear-gradient(180deg, `), s.id).toBe(true);
    }
  });

  it('the font table is applied', () => {
    for (const rule of skinFonts)
      for (const id of rule.skins) {
        const s = byId(id);
        expect(s.vars['font-ui'], id).toBe(rule.ui);
        if (rule.mono) expect(s.vars['font-mono'], id).toBe(rule.mono);
        if (rule.size) expect(s.vars['font-size'], id).toBe(rule.size);
        if (rule.css) expect(s.css?.endsWith(rule.css), id).toBe(true);
      }
    expect(byId('harbor').vars['font-ui']).toMatch(/^'IBM Plex Sans Variable', 'Inter', system-ui/);
    expect(byId('western').vars['font-mono']).toBe("'Courier Prime', 'Courier New', 'JetBrains Mono', ui-monospace, monospace");
    expect(byId('easter').css).toBe('body { font-weight: 500; }');
    expect(byId('halloween').css).toContain(".brand { font-family: 'Creepster', var(--font-ui); font-size: 19px; letter-spacing: .04em; }");
    expect(byId('brelvax').vars['font-ui']).toBe(baseSkinVars['font-ui']);
  });

  it('look-alike skins start with their system fonts, then the base stack without Inter', () => {
    const tail = baseSkinVars['font-ui']!.replace("'Inter', ", '');
    for (const [id, head] of [
      ['win10', "'Segoe UI Variable Text', Tahoma, "],
      ['win95', "'MS Sans Serif', Tahoma, "],
      ['macos-mojave', "'SF Pro Text', 'Helvetica Neue', "],
      ['macos-sierra', "'Lucida Grande', 'Helvetica Neue', "],
      ['ubuntu-hardy', "Ubuntu, Cantarell, 'DejaVu Sans', "],
      ['tcblack', "'Segoe UI', 'Segoe UI Variable Text', "],
    ])
      expect(byId(id!).vars['font-ui'], id).toBe(head + tail);
    expect(byId('tcblack').vars).toMatchObject({ 'font-size': '15px', 'row-h': '29px', radius: '0px', 'radius-sm': '2px', gap: '6px' });
  });

  it('the three given skins keep their values', () => {
    expect(byId('brelvax').vars).toMatchObject({ bg: '#04091C', cursor: 'rgba(30,155,255,.30)', radius: '14px', 'icon-arc': '#FFB45C' });
    expect(byId('brelvax-light').vars).toMatchObject({ marked: '#C2410C', 'dialog-bg': 'linear-gradient(180deg, #FFFFFF, #F0F6FF)' });
    expect(byId('harbor').vars).toMatchObject({ bg: '#0b151c', 'accent-fg': '#06201c', radius: '10px', gap: '10px' });
  });
});
