// The two built-in icon sets: flat drawings in the skin's text colour, and coloured ones
// (amber folders, a page with a coloured label per file type).
import { readSetting } from '../bridge/settings/settings';
import { ICON_CLASS, type IconKind } from './thumbs_rules';

const NS = 'http://www.w3.org/2000/svg';

function svg(tag: string, attrs: Record<string, string | number>): SVGElement {
  const el = document.createElementNS(NS, tag) as SVGElement;
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

const PAGE = 'M3.5 1.5h6l3 3v10h-9z';
const FOLD = 'M9.5 1.5v3h3';
const FOLDER_BACK = 'M1.5 3.5h4.2l1.4 1.6h7.4v7.9h-13z';
const FOLDER_FRONT = 'M1.5 6.5h13v6.5h-13z';
const UP = 'M8 3l-4.5 5h3v5h3v-5h3z';
const BOX = 'M2 5l6-3 6 3v7l-6 3-6-3z M2 5l6 3 6-3 M8 8v7';
const LINK = 'M9 14.5h3.5v-3.5 M12.5 14.5l-4-4';

/** The label colour of each file type in the coloured set. */
export const LABEL_COLOR: Partial<Record<IconKind, string>> = {
  pdf: '#E5484D',
  document: '#2B579A',
  sheet: '#1E7145',
  slides: '#C43E1C',
  image: '#8B5CF6',
  code: '#0E9F6E',
  audio: '#DB2777',
  video: '#5B5BD6',
  text: '#8496AC', // lint-allow-text: a colour
  file: '#8496AC',
  fileLink: '#8496AC',
  program: '#64748B',
};

// A small mark per type drawn on the page, so the flat set tells kinds apart too.
const TYPE_MARK: Partial<Record<IconKind, string>> = {
  image: 'M5 12l2-3 1.5 2 1-1.5 1.5 2.5z',
  video: 'M6 8.5v4l3.5-2z',
  audio: 'M7 12.5a1 1 0 1 1 0-.1v-4.4l3-.8v3.6',
  pdf: 'M5.5 9h5 M5.5 11h5',
  document: 'M5.5 8h5 M5.5 10h5 M5.5 12h3',
  sheet: 'M5.5 8h5v4.5h-5z M8 8v4.5 M5.5 10.2h5',
  slides: 'M5.5 8h5v3.5h-5z',
  program: 'M8 8.3l1.8 1v2.1l-1.8 1-1.8-1v-2.1z',
  code: 'M6.5 8.5l-1.5 1.7 1.5 1.7 M9.5 8.5l1.5 1.7-1.5 1.7',
  text: 'M5.5 8h5 M5.5 10h5 M5.5 12h5', // lint-allow-text: a drawing
};

const templates = new Map<string, SVGElement>();

export function coloredIcons(): boolean {
  return readSetting<boolean>('icons.colored', true) !== false;
}

/** One 16-unit icon of a kind, with the hidden mark; the git badge is added by the caller. */
export function kindIcon(kind: IconKind, o: { colored: boolean; hidden: boolean; px?: number }): SVGElement {
  const px = o.px ?? 16;
  const key = `${kind}|${o.colored ? 1 : 0}|${o.hidden ? 1 : 0}|${px}`;
  let t = templates.get(key);
  if (!t) {
    t = svg('svg', {
      class: `ic ic-${kind === 'up' ? 'up' : kind === 'dir' || kind === 'dirLink' ? 'dir' : 'file'} ${ICON_CLASS[kind]}${o.colored ? ' ic-color' : ' ic-flat'}`,
      viewBox: '0 0 16 16',
      width: px,
      height: px,
      'aria-hidden': 'true',
    });
    const stroke = (d: string, color: string | null, extra: Record<string, string | number> = {}) =>
      svg('path', { d, fill: 'none', stroke: color ?? 'currentColor', 'stroke-width': 1, 'stroke-linejoin': 'round', ...extra });
    const fill = (d: string, color: string | null, extra: Record<string, string | number> = {}) => svg('path', { d, fill: color ?? 'currentColor', ...extra });
    if (kind === 'up') t.append(o.colored ? fill(UP, '#9FB4CC') : fill(UP, null, { class: 'ic-glyph' }));
    else if (kind === 'dir' || kind === 'dirLink') {
      if (o.colored) t.append(fill(FOLDER_BACK, '#E8A43B'), fill(FOLDER_FRONT, '#FFC750'));
      else t.append(stroke(FOLDER_BACK, null, { class: 'ic-glyph' }));
    } else if (kind === 'archive') {
      if (o.colored) t.append(fill(BOX, '#B5832F', { stroke: '#8a6222', 'stroke-width': 0.6 }));
      else t.append(stroke(BOX, null, { class: 'ic-glyph' }));
    } else {
      const color = LABEL_COLOR[kind] ?? '#8496AC';
      if (o.colored) {
        t.append(fill(PAGE, '#F4F6F9', { stroke: '#9AA7B8', 'stroke-width': 0.8 }), stroke(FOLD, '#9AA7B8', { 'stroke-width': 0.8 }));
        t.append(svg('rect', { x: 3.5, y: 6.5, width: 9, height: 7.5, fill: color, rx: 0.8 }));
        const mark = TYPE_MARK[kind];
        if (mark) t.append(stroke(mark, '#fff', { 'stroke-width': 0.9 }));
      } else {
        t.append(stroke(`${PAGE} ${FOLD}`, null, { class: 'ic-glyph' }));
        const mark = TYPE_MARK[kind];
        if (mark) t.append(stroke(mark, null, { 'stroke-width': 0.8 }));
      }
    }
    if (kind === 'dirLink' || kind === 'fileLink') t.append(stroke(LINK, '#2E90FA', { 'stroke-width': 1.4, class: 'ic-link' }));
    if (o.hidden && kind !== 'up') {
      const g = svg('g', { class: 'ic-hidden' });
      g.append(svg('circle', { cx: 13, cy: 3, r: 3, fill: '#E5484D' }), svg('path', { d: 'M13 1.2v2.2 M13 4.4v.4', stroke: '#fff', 'stroke-width': 1.1 }));
      t.append(g);
    }
    templates.set(key, t);
  }
  return t.cloneNode(true) as SVGElement;
}

/** Forgets the drawn icons, after the icon set changed. */
export function dropIconTemplates(): void {
  templates.clear();
}
