// The built-in skins. Three are written out in full; the others are designed from a small
// palette each (background, panel, text, accent, folder and marked colours) by `designedVars`,
// which derives the remaining variables the same way for every skin and keeps each text
// colour readable on what it lies on. Every value stays a plain CSS text.
import { composite, contrast, mix, parseColor, readable, rgba } from './color';
import { skinScenes } from './scenes';

export interface Skin {
  id: string;
  /** Shown as written, never translated. */
  name: string;
  dark: boolean;
  vars: Record<string, string>;
  css?: string;
}

const BASE_UI_TAIL =
  "system-ui, -apple-system, 'Segoe UI', 'Noto Sans', 'Microsoft YaHei', 'PingFang SC', 'Yu Gothic UI', 'Meiryo', 'Hiragino Sans', 'Malgun Gothic', 'Apple SD Gothic Neo', 'Noto Sans CJK SC', 'Nirmala UI', 'Noto Sans Devanagari', 'Noto Sans Bengali', 'Segoe UI Arabic', 'Noto Sans Arabic', sans-serif";

export const baseSkinVars: Readonly<Record<string, string>> = {
  'font-ui': `'Inter', ${BASE_UI_TAIL}`,
  'font-mono': "'JetBrains Mono', ui-monospace, 'Cascadia Code', Menlo, monospace",
  'font-size': '14px',
  'row-h': '27px',
  radius: '10px',
  'radius-sm': '6px',
  gap: '10px',
};

export const brandPalette = {
  bgTop: '#102658',
  bgBottom: '#04091C',
  accent: '#1E9BFF',
  accentSoft: '#5FC4FF',
  accentHover: '#3AACFF',
  text: '#EAF4FF', // lint-allow-text: a colour
  textDim: '#8FA9CC',
  track: '#122244',
  ok: '#3DDC97',
  err: '#FF6B7A',
  panelTop: '#0E224E',
  panelBottom: '#050C24',
} as const;

/** A system look-alike's interface stack: its typical fonts, then the base stack without Inter. */
function systemStack(...fonts: string[]): string {
  return `${fonts.map((f) => (/^[A-Za-z-]+$/.test(f) ? f : `'${f}'`)).join(', ')}, ${BASE_UI_TAIL}`;
}

const WINDOWS_UI = systemStack('Segoe UI Variable Text', 'Tahoma');
const WIN95_UI = systemStack('MS Sans Serif', 'Tahoma');
const MAC_NEW_UI = systemStack('SF Pro Text', 'Helvetica Neue');
const MAC_OLD_UI = systemStack('Lucida Grande', 'Helvetica Neue');
const UBUNTU_UI = systemStack('Ubuntu', 'Cantarell', 'DejaVu Sans');
const BLACK_UI = systemStack('Segoe UI', 'Segoe UI Variable Text');

const brelvax: Skin = {
  id: 'brelvax',
  name: 'Brelvax Blue (default)',
  dark: true,
  vars: {
    ...baseSkinVars,
    bg: '#04091C',
    'bg-alt': '#071331',
    panel: '#08142F',
    'panel-alt': '#0C1C42',
    fg: '#EAF4FF',
    'fg-dim': '#8FA9CC',
    accent: '#1E9BFF',
    'accent-soft': '#5FC4FF',
    'accent-hover': '#3AACFF',
    'accent-fg': '#FFFFFF',
    cursor: 'rgba(30,155,255,.30)',
    'cursor-fg': '#FFFFFF',
    'cursor-off': 'rgba(95,196,255,.10)',
    marked: '#FFD166',
    dir: '#9FD8FF',
    border: 'rgba(95,196,255,.18)',
    header: 'rgba(4,9,28,.55)',
    status: 'rgba(4,9,28,.55)',
    dialog: '#0B1A3E',
    danger: '#FF6B7A',
    ok: '#3DDC97',
    track: '#122244',
    shadow: '0 24px 70px rgba(0,0,0,.65), 0 0 40px rgba(30,155,255,.10)',
    glow: 'rgba(30,155,255,.55)',
    'glow-soft': 'rgba(95,196,255,.22)',
    'app-bg':
      'radial-gradient(1200px 600px at 50% -10%, rgba(95,196,255,.16), transparent 60%), linear-gradient(180deg, #102658, #04091C)',
    'panel-bg': 'linear-gradient(180deg, #0E224E, #050C24)',
    'dialog-bg': 'linear-gradient(180deg, #0E224E, #050C24)',
    'icon-dir': '#5FC4FF',
    'icon-arc': '#FFB45C',
    'icon-img': '#C69BFF',
    'icon-code': '#3DDC97',
    'icon-media': '#FF6B7A',
    'icon-file': '#8FA9CC',
    radius: '14px',
    'radius-sm': '9px',
  },
};

const brelvaxLight: Skin = {
  id: 'brelvax-light',
  name: 'Brelvax Bright',
  dark: false,
  vars: {
    ...baseSkinVars,
    bg: '#EEF5FF',
    'bg-alt': '#E3EEFC',
    panel: '#FFFFFF',
    'panel-alt': '#F2F7FF',
    fg: '#081733',
    'fg-dim': '#3F5A80',
    accent: '#1E9BFF',
    'accent-soft': '#1584E6',
    'accent-hover': '#3AACFF',
    'accent-fg': '#FFFFFF',
    cursor: 'rgba(30,155,255,.20)',
    'cursor-fg': '#04122B',
    'cursor-off': 'rgba(30,155,255,.08)',
    marked: '#C2410C',
    dir: '#0B5CAD',
    border: 'rgba(30,120,220,.22)',
    header: 'rgba(225,238,255,.85)',
    status: 'rgba(225,238,255,.85)',
    dialog: '#FFFFFF',
    danger: '#E0344B',
    ok: '#12A870',
    track: '#D6E6FA',
    shadow: '0 24px 60px rgba(20,60,120,.22), 0 0 30px rgba(30,155,255,.10)',
    glow: 'rgba(30,155,255,.35)',
    'glow-soft': 'rgba(30,155,255,.16)',
    'app-bg':
      'radial-gradient(1200px 600px at 50% -10%, rgba(95,196,255,.35), transparent 60%), linear-gradient(180deg, #DCEBFF, #F6FAFF)',
    'panel-bg': 'linear-gradient(180deg, #FFFFFF, #F3F8FF)',
    'dialog-bg': 'linear-gradient(180deg, #FFFFFF, #F0F6FF)',
    'icon-dir': '#1E9BFF',
    'icon-arc': '#D9822B',
    'icon-img': '#8B5CF6',
    'icon-code': '#0F9D6B',
    'icon-media': '#E0344B',
    'icon-file': '#5B7398',
    radius: '14px',
    'radius-sm': '9px',
  },
};

const harbor: Skin = {
  id: 'harbor',
  name: 'Harbor',
  dark: true,
  vars: {
    ...baseSkinVars,
    bg: '#0b151c',
    'bg-alt': '#0f1d26',
    panel: '#112430',
    'panel-alt': '#142a37',
    fg: '#dcd5c4',
    'fg-dim': '#7f949f',
    accent: '#3fb8a6',
    'accent-fg': '#06201c',
    cursor: '#1d5e6e',
    'cursor-fg': '#f4efe2',
    'cursor-off': '#1a3341',
    marked: '#f2b84b',
    dir: '#8fd3e6',
    border: '#1f3a49',
    header: '#0d1b24',
    status: '#0d1b24',
    dialog: '#122733',
    danger: '#ef6f6c',
    ok: '#5ed3a0',
    shadow: '0 18px 50px rgba(0,0,0,.55)',
    'icon-dir': '#6cc4dd',
    'icon-arc': '#e0a24a',
    'icon-img': '#b58be0',
    'icon-code': '#6fd1a0',
    'icon-media': '#e27a8b',
    'icon-file': '#8fa2ad',
  },
};

/** What a designed skin is made from. */
interface Palette {
  bg: string;
  panel: string;
  fg: string;
  accent: string;
  dir: string;
  marked: string;
  /** No layered backgrounds, glows, track or soft accent: plain colours only. */
  flat?: boolean;
  /** Glows, but no page background layers. */
  plainBg?: boolean;
  /** A solid cursor (classic looks) instead of the translucent accent. */
  cursor?: string;
  cursorFg?: string;
  /** The top colour of the page gradient. */
  top?: string;
  radius?: [string, string];
  ui?: string;
  more?: Record<string, string>;
  css?: string;
}

function pickAccentFg(accent: string): string {
  const a = parseColor(accent)!;
  const white = parseColor('#ffffff')!;
  const ink = mix(accent, '#000000', 0.82);
  return contrast(white, a) >= contrast(parseColor(ink)!, a) ? '#FFFFFF' : ink;
}

function readableOnAll(color: string, unders: string[], min = 4.5): string {
  let c = color;
  for (let i = 0; i < 3; i++) for (const u of unders) c = readable(c, u, min);
  return c;
}

function designedVars(dark: boolean, p: Palette): Record<string, string> {
  const panelAlt = mix(p.panel, p.fg, dark ? 0.05 : 0.035);
  const dialog = dark ? mix(p.panel, p.accent, 0.05) : p.panel;
  const fg = readableOnAll(p.fg, [p.bg, p.panel, panelAlt, dialog]);
  const textUnder = [p.panel, panelAlt];
  const soft = mix(p.accent, fg, 0.3);
  const cursor = p.cursor ?? rgba(p.accent, dark ? 0.32 : 0.2);
  const cursorUnder = composite(parseColor(cursor)!, parseColor(p.panel)!);
  const cursorHex = `#${[cursorUnder.r, cursorUnder.g, cursorUnder.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;
  const top = p.top ?? mix(p.bg, p.accent, dark ? 0.16 : 0.1);
  const vars: Record<string, string> = {
    ...baseSkinVars,
    bg: p.bg,
    'bg-alt': mix(p.bg, p.panel, 0.5),
    panel: p.panel,
    'panel-alt': panelAlt,
    fg,
    'fg-dim': readableOnAll(mix(fg, p.panel, 0.4), textUnder),
    accent: p.accent,
    'accent-soft': soft,
    'accent-hover': mix(p.accent, dark ? '#ffffff' : '#000000', 0.12),
    'accent-fg': pickAccentFg(p.accent),
    cursor,
    'cursor-fg': readableOnAll(p.cursorFg ?? (dark ? '#ffffff' : mix(fg, '#000000', 0.3)), [cursorHex]),
    'cursor-off': rgba(soft, dark ? 0.12 : 0.09),
    marked: readableOnAll(p.marked, textUnder),
    dir: readableOnAll(p.dir, textUnder),
    border: rgba(p.accent, dark ? 0.22 : 0.26),
    header: dark ? rgba(p.bg, 0.6) : rgba(mix(p.panel, p.bg, 0.6), 0.88),
    status: dark ? rgba(p.bg, 0.6) : rgba(mix(p.panel, p.bg, 0.6), 0.88),
    dialog,
    danger: readable(dark ? '#FF6B7A' : '#D0283F', p.panel, 4.5),
    ok: readable(dark ? '#3DDC97' : '#12A870', p.panel, 3),
    track: mix(p.bg, p.accent, 0.18),
    shadow: dark
      ? `0 24px 70px rgba(0,0,0,.6), 0 0 40px ${rgba(p.accent, 0.1)}`
      : `0 20px 50px rgba(0,0,0,.16), 0 0 24px ${rgba(p.accent, 0.08)}`,
    glow: rgba(p.accent, dark ? 0.55 : 0.35),
    'glow-soft': rgba(soft, dark ? 0.22 : 0.16),
    'app-bg': `radial-gradient(1200px 600px at 50% -10%, ${rgba(soft, dark ? 0.16 : 0.3)}, transparent 60%), linear-gradient(180deg, ${top}, ${p.bg})`,
    'panel-bg': `linear-gradient(180deg, ${mix(p.panel, p.fg, dark ? 0.03 : 0)}, ${mix(p.panel, p.bg, 0.35)})`,
    'dialog-bg': `linear-gradient(180deg, ${mix(dialog, p.fg, dark ? 0.03 : 0)}, ${mix(dialog, p.bg, 0.35)})`,
    'icon-dir': dark ? soft : p.accent,
    'icon-arc': dark ? '#FFB45C' : '#D9822B',
    'icon-img': dark ? '#C69BFF' : '#8B5CF6',
    'icon-code': dark ? '#3DDC97' : '#0F9D6B',
    'icon-media': dark ? '#FF6B7A' : '#E0344B',
    'icon-file': readable(mix(fg, p.panel, 0.4), p.panel, 3),
    radius: p.radius?.[0] ?? '12px',
    'radius-sm': p.radius?.[1] ?? '7px',
  };
  if (p.flat) for (const k of ['glow', 'glow-soft', 'track', 'accent-soft', 'app-bg', 'panel-bg', 'dialog-bg']) delete vars[k];
  if (p.plainBg) for (const k of ['app-bg', 'panel-bg', 'dialog-bg']) delete vars[k];
  if (p.ui) vars['font-ui'] = p.ui;
  Object.assign(vars, p.more ?? {});
  return vars;
}

// Rules shared by several skins. They restyle what the page has and add no element.
const brandGlow = (c: string) => `.brand { color: ${c}; text-shadow: 0 0 12px ${c}; }`;
const activeOutline = (c: string) => `.panel.active { outline: 1px solid ${c}; outline-offset: -1px; }`;
const heavyBorders = (w: string, c = 'var(--border)') =>
  `.panel, .dialog, .fkey, .btn, .cmdline, .ctx-menu { border-width: ${w}; border-color: ${c}; }`;
const squareCorners =
  '.panel, .dialog, .ctx-menu, .job-window, .toast, .btn, .input, .fkey, .top-btn, .menu-title, .cmdline, .dlg-title { border-radius: 0; }';
const bevel = (light: string, dark: string) =>
  `.panel, .fkey, .btn, .dialog { border-style: solid; border-color: ${light} ${dark} ${dark} ${light}; border-width: 2px; }`;
const stripedTop = (a: string, b: string, w = 14) =>
  `.topbar { background: repeating-linear-gradient(90deg, ${a} 0 ${w}px, ${b} ${w}px ${w * 2}px); border-radius: var(--radius-sm); padding: 2px 6px; }\n.topbar .brand, .topbar .skin-label, .topbar .top-btn, .topbar .menu-title { background: var(--header); border-radius: var(--radius-sm); }`;

const TCBLACK_CSS = [
  ".row.dir .c-name .nm::before { content: '['; }",
  ".row.dir .c-name .nm::after { content: ']'; }",
  '.row.sel .nm, .row.sel .c-ext, .row.sel .c-size { color: #ff4d4d; }',
  '.panel, .dialog, .ctx-menu, .job-window, .toast, .panel.active { box-shadow: none; }',
  '.panel:not(.active) .row.cur { background: transparent; outline: 1px dotted var(--fg-dim); outline-offset: -1px; }',
  '.panel-head, .tabs, .panel-status, .fkey, .top-btn, .menu-title, .cmdline { border-radius: 0; }',
  '.fkeys { gap: 0; }',
  '.fkey { border-width: 0 1px 0 0; border-color: var(--border); }',
  '.brand { text-shadow: none; }',
].join('\n');

type Row = [id: string, name: string, palette: Palette];

const D = (bg: string, panel: string, fg: string, accent: string, dir: string, marked: string, more: Partial<Palette> = {}): Palette => ({
  bg,
  panel,
  fg,
  accent,
  dir,
  marked,
  ...more,
});

const ROWS: Row[] = [
  ['tcblack', 'Black Skin', D('#000000', '#050505', '#e6e6e6', '#2f7dd1', '#ffffff', '#ff4d4d', {
    cursor: '#1c4f8f', ui: BLACK_UI, top: '#0a0a0a',
    more: { 'font-size': '15px', 'row-h': '29px', radius: '0px', 'radius-sm': '2px', gap: '6px', border: '#3a3a3a' },
    css: TCBLACK_CSS,
  })],
  ['daylight', 'Daylight', D('#f4f1ea', '#ffffff', '#1d2430', '#2f6fdb', '#1f5fa8', '#b54708', { flat: true })],
  ['nord', 'Nord', D('#2e3440', '#3b4252', '#eceff4', '#88c0d0', '#8fbcbb', '#ebcb8b', { flat: true })],
  ['dracula', 'Dracula', D('#21222c', '#282a36', '#f8f8f2', '#bd93f9', '#8be9fd', '#f1fa8c', { flat: true })],
  ['solarized', 'Solarized Dark', D('#002b36', '#073642', '#eee8d5', '#268bd2', '#2aa198', '#b58900', { flat: true })],
  ['classic', 'Classic Blue (Norton style)', D('#000080', '#0000a8', '#55ffff', '#00a8a8', '#ffffff', '#ffff55', {
    flat: true, cursor: '#00a8a8', cursorFg: '#000000', radius: ['0px', '0px'],
    more: { border: '#55ffff', header: '#000080', status: '#000080', dialog: '#00007a', 'fg-dim': '#a8e8ff' },
    css: [
      '.panel { border: 3px double var(--border); }',
      '.dialog { border: 3px double #ffffff; }',
      '.fkey b { color: #ffffff; }',
      '.fkey { background: #00a8a8; color: #000000; border-radius: 0; }',
    ].join('\n'),
  })],
  ['terminal', 'Phosphor', D('#020a03', '#03120a', '#33ff66', '#33ff66', '#b0ffc0', '#ffd000', { flat: true })],
  ['matrix', 'Matrix', D('#000800', '#001a08', '#00ff41', '#00c832', '#9dffb0', '#e8ff7a', {
    css: [brandGlow('#00ff41'), activeOutline('rgba(0,255,65,.45)'), 'body { text-shadow: 0 0 2px rgba(0,255,65,.35); }'].join('\n'),
  })],
  ['linux', 'Linux Terminal', D('#0c0c0c', '#121212', '#d3d7cf', '#4e9a06', '#729fcf', '#fce94f', {
    plainBg: true, radius: ['4px', '2px'], css: [brandGlow('#8ae234'), '.panel { border-color: #4e9a06; }'].join('\n'),
  })],
  ['cartoon', 'Cartoon', D('#fff6d6', '#ffffff', '#1a1a1a', '#e5338b', '#1c62d6', '#c2410c', {
    radius: ['18px', '12px'],
    css: [heavyBorders('3px', '#1a1a1a'), '.panel, .dialog, .fkey, .btn { box-shadow: 4px 4px 0 #1a1a1a; }', '.brand { color: #e5338b; }'].join('\n'),
  })],
  ['highvis', 'High Visibility (large text)', D('#000000', '#000000', '#ffffff', '#ffd700', '#00ffff', '#7cff4d', {
    plainBg: true, cursor: '#ffd700', cursorFg: '#000000',
    more: { 'font-size': '17px', 'row-h': '32px', border: '#ffffff', 'fg-dim': '#e0e0e0' },
    css: [heavyBorders('2px', '#ffffff'), '.panel.active { border-color: #ffd700; border-width: 3px; }', '.row.dir .c-name .nm { text-decoration: underline; }'].join('\n'),
  })],
  ['western', 'Wild West', D('#f3e3c3', '#fbf1dc', '#3b2412', '#a0521d', '#7a3b0f', '#b3261e', {
    radius: ['6px', '4px'],
    css: [stripedTop('#c8955a', '#b07a42', 10), '.panel { border-color: #a0521d; }', '.brand { color: #7a3b0f; }'].join('\n'),
  })],
  ['aquamarine', 'Aquamarine', D('#03201f', '#06302e', '#e0fff9', '#2ee6c5', '#7ff5e0', '#ffd36e')],
  ['mars', 'Mars Explorer', D('#1a0a06', '#2a120a', '#ffe3d3', '#ff6a2b', '#ffb08a', '#ffd166', {
    css: [brandGlow('#ff6a2b'), activeOutline('rgba(255,106,43,.5)')].join('\n'),
  })],
  ['chocolate', 'Chocolate', D('#1e120c', '#2b1a11', '#f5e6d8', '#c97b4a', '#e8b48c', '#ffd28a')],
  ['tropical', 'Tropical', D('#e9fbf4', '#ffffff', '#123a33', '#00a3a3', '#00756f', '#d9480f', {
    css: ['.brand { color: #ff6f3c; }', activeOutline('rgba(0,163,163,.5)')].join('\n'),
  })],
  ['rainy', 'Rainy Days', D('#1b232b', '#222c36', '#dfe7ee', '#6fa3c7', '#a6c8e0', '#f0c674')],
  ['france', 'France (Bleu Blanc Rouge)', D('#f5f7ff', '#ffffff', '#0b1a4a', '#0055a4', '#0055a4', '#c8102e', {
    css: [
      '.topbar { background: linear-gradient(90deg, #0055a4 0 33.3%, #ffffff 33.3% 66.6%, #ef4135 66.6%); border-radius: var(--radius-sm); padding: 2px 6px; }',
      '.topbar .brand, .topbar .skin-label, .topbar .top-btn, .topbar .menu-title { background: var(--header); border-radius: var(--radius-sm); }',
    ].join('\n'),
  })],
  ['pizza', 'Pepperoni Pizza', D('#fff3e0', '#fffaf2', '#3a1a0a', '#c8321e', '#8b2a12', '#b45309', {
    css: [stripedTop('#c8321e', '#fff3e0', 16), '.brand { color: #c8321e; }'].join('\n'),
  })],
  ['rockies', 'Rocky Mountains', D('#0b1322', '#101b2e', '#e6eef8', '#e08a4f', '#9ec7e8', '#ffd27a', {
    top: '#1d2a48', css: [brandGlow('#ffb27a')].join('\n'),
  })],
  ['iceland', 'Cold Iceland', D('#eef6fb', '#ffffff', '#0e2a3d', '#2b8ccf', '#1b5f8f', '#b4481d', {
    css: ['.panel { border-color: rgba(43,140,207,.45); }', '.brand { color: #1b5f8f; text-shadow: 0 0 10px rgba(180,225,255,.9); }'].join('\n'),
  })],
  ['swamps', 'Swamps', D('#10160c', '#182012', '#e0e8d0', '#8fae3a', '#b8d27a', '#e8c75a')],
  ['nude', 'Nude Body', D('#f6e7dc', '#fdf5ef', '#3d2a20', '#b86f52', '#8a4b32', '#a83e1c')],
  ['sugar', 'Sugar Sweet', D('#fff0f6', '#ffffff', '#4a1030', '#e0458f', '#a4266a', '#c2410c', {
    radius: ['18px', '11px'], css: ['.brand { color: #e0458f; }', '.panel.active { box-shadow: 0 0 0 3px rgba(224,69,143,.25); }'].join('\n'),
  })],
  ['halloween', 'Halloween', D('#120a14', '#1c1020', '#ffe9d1', '#ff7a1a', '#ffb15c', '#b7ff5c', {
    css: [brandGlow('#ff7a1a'), activeOutline('rgba(255,122,26,.5)')].join('\n'),
  })],
  ['christmas', 'Christmas', D('#0d1f14', '#13291b', '#f4f1e8', '#d42a2a', '#9fd8a8', '#ffd166', {
    css: [stripedTop('#b81d1d', '#1d6b35', 12), '.brand { color: #ffd166; }'].join('\n'),
  })],
  ['easter', 'Easter', D('#f6f2ff', '#ffffff', '#2f2450', '#8c6ee0', '#5b3fb3', '#b4531a')],
  ['lightning', 'Lightning', D('#07091a', '#0d1126', '#eef0ff', '#8fa8ff', '#bcd0ff', '#ffe45c', {
    top: '#141a3a', css: [activeOutline('rgba(143,168,255,.55)'), '.panel.active { box-shadow: 0 0 24px rgba(143,168,255,.35); }'].join('\n'),
  })],
  ['metallic', 'Metallic', D('#16191d', '#1f2328', '#e8ecf0', '#9fb3c8', '#c6d4e2', '#ffcf5a', {
    css: [
      '.topbar, .panel-head, .fkey { background-image: linear-gradient(180deg, rgba(255,255,255,.10), rgba(255,255,255,0) 60%); }',
      '.panel { border-color: #5a6470; }',
      '.brand { color: #dfe6ee; text-shadow: 0 1px 0 #000000; }',
    ].join('\n'),
  })],
  ['underwater', 'Deep Underwater', D('#021526', '#062038', '#dff5ff', '#19b5d8', '#7fdcf0', '#ffd166', {
    top: '#06345a', css: [brandGlow('#19b5d8'), '.panel.active { box-shadow: 0 0 30px rgba(25,181,216,.3); }'].join('\n'),
  })],
  ['aliens', 'Aliens', D('#050d08', '#0a170f', '#dcffe6', '#39ff88', '#8effb8', '#f0ff5a', {
    css: [brandGlow('#39ff88'), activeOutline('rgba(57,255,136,.45)')].join('\n'),
  })],
  ['bloody', 'Bloody Hell', D('#140405', '#1f0708', '#ffe5e5', '#c1121f', '#ff9a9a', '#ffd166', {
    css: [brandGlow('#e01e2b'), '.panel.active { border-color: #c1121f; }'].join('\n'),
  })],
  ['channel', 'Channel Bag', D('#0c0b0a', '#151311', '#f3ece2', '#c9a45c', '#e8d3a8', '#ff9a8a', {
    radius: ['4px', '2px'],
    css: ['.brand { color: #c9a45c; letter-spacing: .08em; }', '.panel { border-color: rgba(201,164,92,.45); }'].join('\n'),
  })],
  ['lightblue', 'Light Blue', D('#eaf4fd', '#ffffff', '#0f2a44', '#3b9ae1', '#1a62a3', '#b4541a')],
  ['sunny', 'Sunny Day', D('#fff8dc', '#fffdf2', '#3a2c00', '#e09f00', '#8a5a00', '#c2410c', {
    top: '#ffe9a0', css: ['.brand { color: #b86e00; text-shadow: 0 0 12px rgba(255,200,0,.6); }'].join('\n'),
  })],
  ['purplerain', 'Purple Rain', D('#140a24', '#1d1033', '#f0e6ff', '#a45cff', '#d2b0ff', '#ffd166', {
    css: [brandGlow('#a45cff'), activeOutline('rgba(164,92,255,.5)')].join('\n'),
  })],
  ['rainforest', 'Rain Forest', D('#07170f', '#0c2216', '#e2f5e8', '#2fbf71', '#9de3b8', '#ffd166', {
    css: [brandGlow('#2fbf71')].join('\n'),
  })],
  ['8bit', '8-Bit Game', D('#0f0f23', '#1a1a3a', '#f0f0f0', '#ff4d6d', '#7ae7ff', '#ffe66d', {
    radius: ['0px', '0px'],
    more: { 'row-h': '28px' },
    css: [heavyBorders('3px', '#f0f0f0'), '.panel.active { border-color: #ff4d6d; }', '.panel, .dialog, .btn, .fkey { box-shadow: 4px 4px 0 #000000; }'].join('\n'),
  })],
  ['moon', 'Moon', D('#05070f', '#0b0f1c', '#eef0f5', '#a8b8e8', '#b9c8f0', '#ffe29a', {
    top: '#0e1430', css: [brandGlow('#dfe6ff')].join('\n'),
  })],
  ['america', 'America', D('#0a1433', '#0f1c44', '#f4f6fb', '#d22f3c', '#a9c1ff', '#ffd166', {
    top: '#13245a', css: ['.brand { color: #ffffff; text-shadow: 0 0 10px rgba(210,47,60,.8); }', '.panel.active { border-color: #d22f3c; }'].join('\n'),
  })],
  ['pattaya', 'Pattaya Neons', D('#0d0618', '#150b24', '#fbe9ff', '#ff2fa8', '#5cf2ff', '#ffe45c', {
    css: [brandGlow('#ff2fa8'), activeOutline('rgba(92,242,255,.5)'), '.panel.active { box-shadow: 0 0 28px rgba(255,47,168,.35); }'].join('\n'),
  })],
  ['burgers', 'Burgers Tokyo', D('#190b0b', '#231010', '#fff0e0', '#ff3d7f', '#ffc36b', '#7affc8', {
    css: [brandGlow('#ff3d7f'), activeOutline('rgba(255,61,127,.5)')].join('\n'),
  })],
  ['sushi', 'Sushi', D('#15100c', '#1f1711', '#f7efe4', '#e8553b', '#f5b88a', '#9fe870', {
    css: ['.brand { color: #e8553b; }', '.panel { border-color: rgba(232,85,59,.35); }'].join('\n'),
  })],
  ['amiga', 'Amiga Computer', D('#b8c4d6', '#d8dde6', '#0a1a33', '#0055aa', '#002e66', '#a03a00', {
    radius: ['0px', '0px'], top: '#6f8fc0',
    css: [bevel('#ffffff', '#404858'), '.brand { color: #ff8800; }', '.dlg-title, .panel-head { background: #0055aa; color: #ffffff; }'].join('\n'),
  })],
  ['msx', 'MSX Computer', D('#0d0f4a', '#12146a', '#ffffff', '#e04040', '#a8c8ff', '#ffe45c', {
    radius: ['2px', '0px'], css: [brandGlow('#ff6060'), '.panel { border-color: #5a60ff; }'].join('\n'),
  })],
  ['colecovision', 'Colecovision', D('#0b0b0b', '#141414', '#f2f2f2', '#ff8a00', '#8fd0ff', '#ffe45c', {
    css: [
      '.brand { background: linear-gradient(90deg, #ff3b3b, #ff8a00, #ffe600, #3bdc5a, #3b8cff, #a45cff); -webkit-background-clip: text; background-clip: text; color: transparent; }',
      activeOutline('rgba(255,138,0,.5)'),
    ].join('\n'),
  })],
  ['zx-spectrum', 'ZX Spectrum', D('#000000', '#0a0a0a', '#d7d7d7', '#00d7d7', '#ffff55', '#55ff55', {
    radius: ['0px', '0px'],
    css: [
      '.topbar { border-bottom: 4px solid; border-image: linear-gradient(90deg, #d70000 0 25%, #d7d700 25% 50%, #00d700 50% 75%, #00d7d7 75%) 1; }',
      '.brand { color: #ffffff; }',
    ].join('\n'),
  })],
  ['catlife', 'Cat Life', D('#fbf1e6', '#fffaf4', '#3a2618', '#d9773a', '#8a4a1e', '#b3261e', {
    radius: ['16px', '10px'], css: ['.brand { color: #d9773a; }'].join('\n'),
  })],
  ['doglife', 'Dog Life', D('#eef6e8', '#fbfff7', '#233218', '#4f8a2b', '#2f5d16', '#b45309', {
    radius: ['16px', '10px'], css: ['.brand { color: #4f8a2b; }'].join('\n'),
  })],
  ['mario', 'Mario Bros', D('#dff1ff', '#ffffff', '#1a1a1a', '#e52521', '#0a57c2', '#b45309', {
    radius: ['4px', '2px'], top: '#8fd0ff',
    css: [heavyBorders('2px', '#7a3b0f'), '.brand { color: #e52521; }'].join('\n'),
  })],
  ['cs', 'Counter Strike', D('#1a150d', '#231c12', '#f2e8d5', '#e0a030', '#f2c77a', '#8fe870', {
    radius: ['3px', '2px'], css: ['.brand { color: #8fe870; text-shadow: 0 0 8px rgba(143,232,112,.6); }', '.panel.active { border-color: #e0a030; }'].join('\n'),
  })],
  ['chess', 'Chess', D('#120e0a', '#1b1510', '#f3ebe0', '#c8a06a', '#e8cfa8', '#ffd166', {
    css: ['.brand { color: #e8cfa8; }', '.panel { border-color: rgba(200,160,106,.4); }'].join('\n'),
  })],
  ['win10', 'Windows 10', D('#f0f0f0', '#ffffff', '#1a1a1a', '#0078d7', '#005a9e', '#b4480a', {
    ui: WINDOWS_UI, radius: ['0px', '0px'], cursor: 'rgba(0,120,215,.18)',
    css: [squareCorners, '.panel.active { border-color: #0078d7; }'].join('\n'),
  })],
  ['win11', 'Windows 11', D('#f3f3f3', '#fbfbfb', '#1b1b1b', '#005fb8', '#004a8f', '#b4480a', { ui: WINDOWS_UI, radius: ['8px', '4px'] })],
  ['winvista', 'Windows Vista', D('#0a1a2a', '#10263a', '#eaf4ff', '#4aa8e0', '#9fd8ff', '#ffd166', {
    ui: WINDOWS_UI, radius: ['6px', '3px'],
    css: [
      '.topbar, .panel-head, .dlg-title { background-image: linear-gradient(180deg, rgba(255,255,255,.18), rgba(255,255,255,.04) 50%, rgba(0,0,0,.1) 51%, rgba(0,0,0,0)); }',
      '.panel { border-color: rgba(160,216,255,.45); }',
    ].join('\n'),
  })],
  ['win7', 'Windows 7', D('#dbe8f5', '#ffffff', '#10263a', '#2a78c8', '#1a5290', '#b4480a', { ui: WINDOWS_UI, radius: ['6px', '3px'] })],
  ['win95', 'Windows 95', D('#c0c0c0', '#c0c0c0', '#000000', '#000080', '#000080', '#800000', {
    ui: WIN95_UI, radius: ['0px', '0px'], cursor: '#000080', cursorFg: '#ffffff', top: '#008080',
    more: {
      'app-bg': 'linear-gradient(180deg, #008080, #008080)',
      'panel-bg': 'linear-gradient(180deg, #ffffff, #ffffff)',
      'panel-alt': '#f0f0f0',
      panel: '#ffffff',
      dialog: '#c0c0c0',
      'dialog-bg': 'linear-gradient(180deg, #c0c0c0, #c0c0c0)',
      border: '#808080',
      header: '#c0c0c0',
      status: '#c0c0c0',
    },
    css: [
      squareCorners,
      bevel('#ffffff', '#404040'),
      '.dlg-title { background: linear-gradient(90deg, #000080, #1084d0); color: #ffffff; }',
      '.panel, .dialog, .job-window, .ctx-menu, .toast { box-shadow: none; }',
      '.topbar .skin-label, .topbar .brand { color: #ffffff; }',
    ].join('\n'),
  })],
  ['macos-tahoe', 'macOS Tahoe', D('#eef1f6', '#ffffff', '#1d1d1f', '#0a84ff', '#0059c7', '#b4480a', { ui: MAC_NEW_UI, radius: ['16px', '9px'], top: '#d8e4f6' })],
  ['macos-sequoia', 'macOS Sequoia', D('#eef0f3', '#ffffff', '#1d1d1f', '#007aff', '#0058b8', '#b4480a', { ui: MAC_NEW_UI, radius: ['12px', '7px'], top: '#d6e2ef' })],
  ['macos-sonoma', 'macOS Sonoma', D('#f2eee9', '#ffffff', '#1d1d1f', '#af52de', '#6e2f99', '#b4480a', { ui: MAC_NEW_UI, radius: ['12px', '7px'], top: '#f3d9c4' })],
  ['macos-ventura', 'macOS Ventura', D('#fdf0e6', '#ffffff', '#1d1d1f', '#e8650a', '#9a4200', '#0a6ebd', { ui: MAC_NEW_UI, radius: ['12px', '7px'], top: '#ffd2ae' })],
  ['macos-monterey', 'macOS Monterey', D('#f0ecf8', '#ffffff', '#1d1d1f', '#7c4dff', '#4e2bb0', '#b4480a', { ui: MAC_NEW_UI, radius: ['12px', '7px'], top: '#dccff5' })],
  ['macos-big-sur', 'macOS Big Sur', D('#eaf2fb', '#ffffff', '#1d1d1f', '#0a84ff', '#0059c7', '#c2185b', { ui: MAC_NEW_UI, radius: ['12px', '7px'], top: '#f2d4e4' })],
  ['macos-catalina', 'macOS Catalina', D('#0d1620', '#152230', '#eaf2fa', '#0a84ff', '#8ec7ff', '#ffd166', { ui: MAC_NEW_UI, radius: ['10px', '6px'] })],
  ['macos-mojave', 'macOS Mojave', D('#1a1512', '#241d18', '#f4ebe0', '#d9904a', '#f1c48f', '#ffd166', { ui: MAC_NEW_UI, radius: ['10px', '6px'] })],
  ['macos-sierra', 'macOS Sierra', D('#edf0f4', '#ffffff', '#1d1d1f', '#2c7be5', '#1a56a8', '#b4480a', { ui: MAC_OLD_UI, radius: ['8px', '5px'] })],
  ['osx-el-capitan', 'OS X El Capitan', D('#eef0f3', '#ffffff', '#1d1d1f', '#3b99fc', '#1a62b8', '#b4480a', { ui: MAC_OLD_UI, radius: ['8px', '5px'] })],
  ['osx-yosemite', 'OS X Yosemite', D('#f2f4f7', '#ffffff', '#1d1d1f', '#1d8cf8', '#0d5fb8', '#b4480a', { ui: MAC_OLD_UI, radius: ['8px', '5px'] })],
  ['osx-mavericks', 'OS X Mavericks', D('#e7edf3', '#ffffff', '#1d1d1f', '#2a7fd6', '#1a56a0', '#b4480a', {
    ui: MAC_OLD_UI, radius: ['6px', '4px'], top: '#9fc4e6',
    css: ['.topbar, .panel-head { background-image: linear-gradient(180deg, #f6f6f6, #dcdcdc); }'].join('\n'),
  })],
  ['osx-lion', 'Mac OS X Lion', D('#e4e6ea', '#ffffff', '#1d1d1f', '#3875d7', '#1f4f9e', '#b4480a', { ui: MAC_OLD_UI, radius: ['6px', '4px'] })],
  ['osx-leopard', 'Mac OS X Leopard', D('#dfe4ea', '#ffffff', '#1d1d1f', '#3874d8', '#1f4f9e', '#b4480a', {
    ui: MAC_OLD_UI, radius: ['6px', '4px'],
    css: ['.btn.primary { background-image: linear-gradient(180deg, #8fc1ff, #3874d8 50%, #2a63c4 51%, #5a9bff); }', '.panel-head { background-image: linear-gradient(180deg, #e8e8e8, #c8c8c8); }'].join('\n'),
  })],
  ['osx-tiger', 'Mac OS X Tiger', D('#e8e8e8', '#ffffff', '#1d1d1f', '#3d80df', '#1f55a8', '#b4480a', {
    ui: MAC_OLD_UI, radius: ['5px', '3px'],
    css: ['.topbar { background: repeating-linear-gradient(0deg, #cfcfcf 0 1px, #c4c4c4 1px 2px); border-radius: var(--radius-sm); padding: 2px 6px; }'].join('\n'),
  })],
  ['ubuntu-resolute', 'Ubuntu Resolute Raccoon', D('#f7f3f1', '#ffffff', '#2c001e', '#e95420', '#77216f', '#c7162b', { ui: UBUNTU_UI, radius: ['12px', '6px'] })],
  ['ubuntu-noble', 'Ubuntu Noble Numbat', D('#1d1d1d', '#262626', '#f2f2f2', '#e95420', '#f4a58a', '#ffd166', { ui: UBUNTU_UI, radius: ['12px', '6px'] })],
  ['ubuntu-jammy', 'Ubuntu Jammy Jellyfish', D('#f6f3f5', '#ffffff', '#2c001e', '#e95420', '#77216f', '#c7162b', { ui: UBUNTU_UI, radius: ['10px', '6px'] })],
  ['ubuntu-focal', 'Ubuntu Focal Fossa', D('#f5f2f4', '#ffffff', '#2c001e', '#e95420', '#5e2750', '#c7162b', { ui: UBUNTU_UI, radius: ['8px', '5px'] })],
  ['ubuntu-bionic', 'Ubuntu Bionic Beaver', D('#f5f4f2', '#ffffff', '#2c001e', '#e95420', '#5e2750', '#c7162b', { ui: UBUNTU_UI, radius: ['8px', '5px'] })],
  ['ubuntu-xenial', 'Ubuntu Xenial Xerus', D('#f2f1f0', '#ffffff', '#3c3b37', '#dd4814', '#5e2750', '#c7162b', { ui: UBUNTU_UI, radius: ['6px', '4px'] })],
  ['ubuntu-trusty', 'Ubuntu Trusty Tahr', D('#2c001e', '#3a0d2b', '#f5eef2', '#dd4814', '#f6a07a', '#ffd166', { ui: UBUNTU_UI, radius: ['6px', '4px'] })],
  ['ubuntu-precise', 'Ubuntu Precise Pangolin', D('#f2f1f0', '#ffffff', '#3c3b37', '#dd4814', '#5e2750', '#c7162b', { ui: UBUNTU_UI, radius: ['6px', '4px'] })],
  ['ubuntu-natty', 'Ubuntu Natty Narwhal', D('#f0eeeb', '#ffffff', '#3c3b37', '#f07746', '#6b2a5a', '#c7162b', { ui: UBUNTU_UI, radius: ['6px', '4px'] })],
  ['ubuntu-lucid', 'Ubuntu Lucid Lynx', D('#2b0f2e', '#38163b', '#f4ecf4', '#f07746', '#e0a8e8', '#ffd166', { ui: UBUNTU_UI, radius: ['6px', '4px'] })],
  ['ubuntu-karmic', 'Ubuntu Karmic Koala', D('#241a12', '#30231a', '#f2e8dc', '#f07746', '#e8b98c', '#ffd166', { ui: UBUNTU_UI, radius: ['6px', '4px'] })],
  ['ubuntu-hardy', 'Ubuntu Hardy Heron', D('#2a1c10', '#352416', '#f3e7d6', '#cc8a3c', '#e8c08c', '#ffe08a', { ui: UBUNTU_UI, radius: ['5px', '3px'] })],
  ['ubuntu-gutsy', 'Ubuntu Gutsy Gibbon', D('#f3ece2', '#fffaf3', '#3a2614', '#b5651d', '#7a3e10', '#b3261e', { ui: UBUNTU_UI, radius: ['5px', '3px'] })],
  ['ubuntu-dapper', 'Ubuntu Dapper Drake', D('#f1e7d8', '#fbf5ea', '#3a2414', '#a4561a', '#6e3410', '#b3261e', { ui: UBUNTU_UI, radius: ['5px', '3px'] })],
];

export const BRIGHT_SKINS: readonly string[] = [
  'brelvax-light', 'daylight', 'cartoon', 'western', 'tropical', 'france', 'pizza', 'iceland', 'nude', 'sugar', 'easter',
  'lightblue', 'sunny', 'amiga', 'catlife', 'doglife', 'mario', 'win10', 'win11', 'win7', 'win95', 'macos-tahoe',
  'macos-sequoia', 'macos-sonoma', 'macos-ventura', 'macos-monterey', 'macos-big-sur', 'macos-sierra', 'osx-el-capitan',
  'osx-yosemite', 'osx-mavericks', 'osx-lion', 'osx-leopard', 'osx-tiger', 'ubuntu-resolute', 'ubuntu-jammy',
  'ubuntu-focal', 'ubuntu-bionic', 'ubuntu-xenial', 'ubuntu-precise', 'ubuntu-natty', 'ubuntu-gutsy', 'ubuntu-dapper',
];

const ORDER = [
  'brelvax', 'brelvax-light', 'tcblack', 'harbor', 'daylight', 'nord', 'dracula', 'solarized', 'classic', 'terminal',
  'matrix', 'linux', 'cartoon', 'highvis', 'western', 'aquamarine', 'mars', 'chocolate', 'tropical', 'rainy', 'france',
  'pizza', 'rockies', 'iceland', 'swamps', 'nude', 'sugar', 'halloween', 'christmas', 'easter', 'lightning', 'metallic',
  'underwater', 'aliens', 'bloody', 'channel', 'lightblue', 'sunny', 'purplerain', 'rainforest', '8bit', 'moon',
  'america', 'pattaya', 'burgers', 'sushi', 'amiga', 'msx', 'colecovision', 'zx-spectrum', 'catlife', 'doglife', 'mario',
  'cs', 'chess', 'win10', 'win11', 'winvista', 'win7', 'win95', 'macos-tahoe', 'macos-sequoia', 'macos-sonoma',
  'macos-ventura', 'macos-monterey', 'macos-big-sur', 'macos-catalina', 'macos-mojave', 'macos-sierra', 'osx-el-capitan',
  'osx-yosemite', 'osx-mavericks', 'osx-lion', 'osx-leopard', 'osx-tiger', 'ubuntu-resolute', 'ubuntu-noble',
  'ubuntu-jammy', 'ubuntu-focal', 'ubuntu-bionic', 'ubuntu-xenial', 'ubuntu-trusty', 'ubuntu-precise', 'ubuntu-natty',
  'ubuntu-lucid', 'ubuntu-karmic', 'ubuntu-hardy', 'ubuntu-gutsy', 'ubuntu-dapper',
];

// --- fonts --------------------------------------------------------------------------

const propStack = (...fonts: string[]) => `${fonts.map((f) => `'${f}'`).join(', ')}, ${baseSkinVars['font-ui']}`;
const monoStack = (...fonts: string[]) => `${fonts.map((f) => `'${f}'`).join(', ')}, 'JetBrains Mono', ui-monospace, monospace`;
const brandRule = (font: string, extra: string) => `.brand { font-family: '${font}', var(--font-ui); ${extra} }`;

interface FontRule {
  skins: string[];
  ui: string;
  mono?: string;
  size?: string;
  css?: string;
}

export const skinFonts: readonly FontRule[] = [
  { skins: ['harbor'], ui: propStack('IBM Plex Sans Variable') },
  { skins: ['amiga'], ui: propStack('IBM Plex Sans Variable'), size: '13.5px' },
  { skins: ['daylight', 'solarized'], ui: propStack('Source Sans 3 Variable'), size: '14.5px' },
  { skins: ['nord'], ui: propStack('Nunito Sans Variable') },
  { skins: ['dracula'], ui: propStack('Fira Sans') },
  { skins: ['classic'], ui: monoStack('IBM Plex Mono'), mono: monoStack('IBM Plex Mono'), size: '13px' },
  { skins: ['terminal', 'matrix', 'colecovision', 'zx-spectrum'], ui: monoStack('Share Tech Mono'), mono: monoStack('Share Tech Mono'), size: '14px' },
  { skins: ['linux'], ui: monoStack('Ubuntu Mono'), mono: monoStack('Ubuntu Mono'), size: '15.5px' },
  { skins: ['cartoon'], ui: propStack('Comic Neue', 'Comic Sans MS'), size: '15.5px' },
  { skins: ['highvis'], ui: propStack('Atkinson Hyperlegible', 'Verdana') },
  { skins: ['western'], ui: propStack('Roboto Slab Variable', 'Rockwell'), mono: monoStack('Courier Prime', 'Courier New') },
  { skins: ['aquamarine', 'sunny'], ui: propStack('Nunito Variable') },
  { skins: ['catlife', 'doglife'], ui: propStack('Nunito Variable'), size: '14.5px' },
  { skins: ['mars'], ui: propStack('Exo 2 Variable') },
  { skins: ['chocolate'], ui: propStack('Alegreya Sans'), size: '15px' },
  { skins: ['tropical'], ui: propStack('Poppins'), size: '14px' },
  { skins: ['rainy'], ui: propStack('Work Sans Variable') },
  { skins: ['france'], ui: propStack('Montserrat Variable'), size: '13.5px' },
  { skins: ['pizza'], ui: propStack('Fredoka Variable') },
  { skins: ['rockies'], ui: propStack('Cabin Variable') },
  { skins: ['iceland'], ui: propStack('Manrope Variable') },
  { skins: ['swamps'], ui: propStack('Barlow'), size: '14.5px' },
  { skins: ['cs'], ui: propStack('Barlow'), size: '14px' },
  { skins: ['nude'], ui: propStack('DM Sans Variable') },
  { skins: ['moon', 'chess'], ui: propStack('DM Sans Variable'), size: '14.5px' },
  { skins: ['sugar'], ui: propStack('Baloo 2 Variable'), size: '15px' },
  { skins: ['burgers'], ui: propStack('Baloo 2 Variable'), size: '14.5px' },
  { skins: ['mario'], ui: propStack('Baloo 2 Variable'), size: '15px', css: ".brand { font-family: 'Press Start 2P', monospace; font-size: 11px; }" },
  { skins: ['halloween'], ui: propStack('Rubik Variable'), css: brandRule('Creepster', 'font-size: 19px; letter-spacing: .04em;') },
  { skins: ['christmas'], ui: propStack('Merriweather Sans Variable'), size: '13.5px', css: brandRule('Mountains of Christmas', 'font-size: 20px; font-weight: 700;') },
  { skins: ['easter'], ui: propStack('Quicksand Variable'), css: 'body { font-weight: 500; }' },
  { skins: ['lightning'], ui: propStack('Titillium Web'), size: '14.5px', css: brandRule('Orbitron Variable', 'font-weight: 700; letter-spacing: .1em;') },
  { skins: ['metallic'], ui: propStack('Saira Variable') },
  { skins: ['underwater'], ui: propStack('Lexend Variable'), size: '13.5px' },
  {
    skins: ['aliens'],
    ui: propStack('Space Grotesk Variable'),
    css: `${brandRule('Orbitron Variable', 'font-weight: 700;')}\n.dlg-title { font-family: 'Orbitron Variable', var(--font-ui); }`,
  },
  { skins: ['bloody'], ui: propStack('Libre Franklin Variable'), size: '13.5px', css: brandRule('Nosifer', 'font-size: 15px; letter-spacing: .04em;') },
  { skins: ['america'], ui: propStack('Libre Franklin Variable'), size: '14px' },
  {
    skins: ['channel'],
    ui: propStack('Jost Variable'),
    size: '14.5px',
    css: `${brandRule('Playfair Display Variable', 'font-weight: 600;')}\n.dlg-title { font-family: 'Playfair Display Variable', var(--font-ui); }`,
  },
  { skins: ['sushi'], ui: propStack('Jost Variable'), size: '14.5px' },
  { skins: ['lightblue'], ui: propStack('Figtree Variable') },
  { skins: ['purplerain'], ui: propStack('Outfit Variable') },
  { skins: ['pattaya'], ui: propStack('Outfit Variable'), size: '14.5px' },
  { skins: ['rainforest'], ui: propStack('Signika Variable') },
  { skins: ['msx'], ui: monoStack('VT323'), size: '18px' },
  {
    skins: ['8bit'],
    ui: monoStack('VT323'),
    mono: monoStack('VT323'),
    size: '19px',
    css: ".brand, .dlg-title, .btn, .fkey span, .fkey b, .top-btn { font-family: 'Press Start 2P', monospace; font-size: 10px; line-height: 1.6; }",
  },
];

function applyFonts(vars: Record<string, string>, rules: readonly FontRule[]): void {
  for (const rule of rules) {
    vars['font-ui'] = rule.ui;
    if (rule.mono) vars['font-mono'] = rule.mono;
    if (rule.size) vars['font-size'] = rule.size;
  }
}

function withFontCss(css: string | undefined, rules: readonly FontRule[]): string | undefined {
  for (const rule of rules) if (rule.css) css = css ? `${css}\n${rule.css}` : rule.css;
  return css;
}

// A scene shows through the panels: their colour becomes slightly translucent.
const SCENE_PANEL_ALPHA = 0.84;

function applyScene(id: string, vars: Record<string, string>): void {
  const panel = vars['panel']!;
  if (panel.startsWith('#')) {
    vars['panel'] = rgba(panel, SCENE_PANEL_ALPHA);
    // Layers over it would add up to an opaque panel again.
    delete vars['panel-bg'];
  }
  const gradient = /linear-gradient\(180deg, [^()]*\)$/.exec(vars['app-bg'] ?? '')?.[0] ?? `linear-gradient(180deg, ${vars['bg']}, ${vars['bg']})`;
  // Read when the skin is painted (or exported), so its scene is drawn then and not at load.
  let layers: string | undefined;
  Object.defineProperty(vars, 'app-bg', {
    enumerable: true,
    configurable: true,
    get: () => (layers ??= `${skinScenes[id]} center / cover no-repeat, ${gradient}`),
    set: (value: string) => Object.defineProperty(vars, 'app-bg', { value, writable: true, enumerable: true, configurable: true }),
  });
}

// A skin's variables are worked out when they are first read: designing all 86 (every text
// colour searched until it is readable on what it lies on) cost the page's start some 15 ms,
// and a start paints one skin.
function builtIn(id: string, name: string, dark: boolean, css: string | undefined, make: () => Record<string, string>): Skin {
  let vars: Record<string, string> | undefined;
  return {
    id,
    name,
    dark,
    get vars() {
      return (vars ??= make());
    },
    set vars(v: Record<string, string>) {
      vars = v;
    },
    ...(css !== undefined ? { css } : {}),
  };
}

function build(): Skin[] {
  const bright = new Set(BRIGHT_SKINS);
  const scenes = new Set(Object.keys(skinScenes));
  const made = new Map<string, { name: string; dark: boolean; css: string | undefined; vars: () => Record<string, string> }>(
    [brelvax, brelvaxLight, harbor].map((s) => [s.id, { name: s.name, dark: s.dark, css: s.css, vars: () => s.vars }]),
  );
  for (const [id, name, p] of ROWS) {
    const dark = !bright.has(id);
    made.set(id, { name, dark, css: p.css ? p.css : undefined, vars: () => designedVars(dark, p) });
  }
  return ORDER.map((id) => {
    const m = made.get(id)!;
    const rules = skinFonts.filter((rule) => rule.skins.includes(id));
    return builtIn(id, m.name, m.dark, withFontCss(m.css, rules), () => {
      const vars = m.vars();
      applyFonts(vars, rules);
      if (scenes.has(id)) applyScene(id, vars);
      return vars;
    });
  });
}

/** The skins in the picker's order; the first is the default and the fallback. */
export const builtinSkins: readonly Skin[] = build();

/** The three skins whose colours are given as they are, not designed here. */
export const GIVEN_SKINS: readonly string[] = ['brelvax', 'brelvax-light', 'harbor'];
