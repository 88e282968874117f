// The guide's Markdown: a small subset, read block by block. Every text of the document is
// escaped before it is formatted, link targets are checked against a short list of forms and
// figure sources must be bare picture names, so nothing a guide line says can add an
// attribute, an element or a script of its own. This module is the only place where markup
// made from outside text is allowed.
import { escapeHtml, renderedMarkup, type Markup } from '../../bridge/kit/dom';

export interface GuideHeading {
  level: number;
  id: string;
  text: string;
}

export interface RenderedGuide {
  html: Markup;
  headings: GuideHeading[];
}

const HEADING = /^(#{1,4})\s+(.*)$/;
const ANCHOR = /^(.*?)\s*\{#([A-Za-z0-9_-]+)\}\s*$/;
const RULE = /^---\s*$/;
const FENCE = /^```/;
const FIGURE = /^!\[(.*)\]\(([^\s()]+)\)$/;
const PICTURE_NAME = /^[A-Za-z0-9][A-Za-z0-9_-]*$/;
const BULLET = /^[-*] /;
const NUMBERED = /^\d+\.\s/;
const TABLE = /^\s*\|/;
const CONTINUATION = /^ {2,}\S/;
const DASH_CELL = /^:?-{2,}:?$/;

// Marks around protected pieces (code spans, link targets) while the other rules run; the
// characters are taken out of the text first, so a text cannot forge them.
const OPEN = '\uE000';
const CLOSE = '\uE001';
const PROTECTED = /\uE000(\d+)\uE001/g;

function plainLink(target: string): boolean {
  return /^(?:https?|mailto):/i.test(target) || target.startsWith('#') || /^[A-Za-z0-9_./-]+$/.test(target);
}

export function externalLink(target: string): boolean {
  return /^(?:https?|mailto):/i.test(target);
}

function unescapeHtml(s: string): string {
  return s.replace(/&(amp|lt|gt|quot|#39);/g, (_, e: string) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" })[e]!);
}

/** Inline formatting of one text: escape, then code, strong, emphasis and links. */
export function inlineMarkup(text: string): string {
  const kept: string[] = [];
  const keep = (html: string) => `${OPEN}${kept.push(html) - 1}${CLOSE}`;
  let s = escapeHtml(text.replace(/[\uE000\uE001]/g, ''));
  s = s.replace(/`([^`]+)`/g, (_, code: string) => keep(`<code>${code}</code>`));
  // A link's target is taken aside before the text rules run, so a star inside an address
  // stays a star; its text is formatted like any other.
  const targets: string[] = [];
  s = s.replace(/\[([^\]]*)\]\(([^)\s]*)\)/g, (whole, label: string, target: string) => {
    if (target.includes(OPEN)) return whole;
    targets.push(unescapeHtml(target));
    return `[${label}]${OPEN}L${targets.length - 1}${CLOSE}`;
  });
  s = s.replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
  s = s.replace(/(^|[^*\w])\*([^\s*][^*]*?)\*(?!\w)/g, '$1<em>$2</em>');
  s = s.replace(/\[([^\]]*)\]\uE000L(\d+)\uE001/g, (_, label: string, n: string) => {
    const target = targets[Number(n)]!;
    if (!plainLink(target)) return label;
    const href = escapeHtml(target);
    return externalLink(target)
      ? `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>`
      : `<a href="${href}">${label}</a>`;
  });
  // A target whose brackets the text rules broke up shows as it was written.
  s = s.replace(/\uE000L(\d+)\uE001/g, (_, n: string) => `(${escapeHtml(targets[Number(n)]!)})`);
  return s.replace(PROTECTED, (_, n: string) => kept[Number(n)]!);
}

/** A text without its inline marks: links as their text, backticks and stars dropped. */
export function plainText(text: string): string {
  return text
    .replace(/\[([^\]]*)\]\([^)\s]*\)/g, '$1')
    .replace(/[`*]/g, '')
    .trim();
}

/** The id a heading's text gives: lower case, accents dropped, other runs of characters a "-". */
export function headingSlug(text: string): string {
  const slug = plainText(text)
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return slug || 'section';
}

function startsBlock(line: string): boolean {
  return (
    HEADING.test(line) ||
    FENCE.test(line) ||
    line.startsWith('>') ||
    BULLET.test(line) ||
    NUMBERED.test(line) ||
    TABLE.test(line) ||
    RULE.test(line) ||
    line.startsWith('![')
  );
}

function splitRow(line: string): string[] {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|') && !t.endsWith('\\|')) t = t.slice(0, -1);
  return t.split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, '|'));
}

function tableHtml(rows: string[][]): string {
  let head: string[] | null = null;
  let body = rows;
  if (rows.length >= 2 && rows[1]!.every((c) => DASH_CELL.test(c))) {
    head = rows[0]!;
    body = rows.slice(2);
    if (head.every((c) => c === '')) head = null;
  }
  const cells = (row: string[], tag: string) => row.map((c) => `<${tag}>${inlineMarkup(c)}</${tag}>`).join('');
  return (
    '<div class="table-wrap"><table>' +
    (head ? `<thead><tr>${cells(head, 'th')}</tr></thead>` : '') +
    `<tbody>${body.map((r) => `<tr>${cells(r, 'td')}</tr>`).join('')}</tbody>` +
    '</table></div>'
  );
}

/**
 * Renders a guide. `picture` maps a figure's picture name to the address it loads from.
 */
export function renderGuide(text: string, picture: (name: string) => string): RenderedGuide {
  const lines = text.split(/\r\n|\r|\n/);
  const out: string[] = [];
  const headings: GuideHeading[] = [];
  const used = new Set<string>();
  let i = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    if (line.trim() === '') {
      i++;
      continue;
    }
    const h = HEADING.exec(line);
    if (h) {
      let body = h[2]!;
      let anchor: string | null = null;
      const a = ANCHOR.exec(body);
      if (a) {
        body = a[1]!;
        anchor = a[2]!;
      }
      body = body.trim();
      const base = anchor ?? headingSlug(body);
      let id = base;
      for (let n = 2; used.has(id); n++) id = `${base}-${n}`;
      used.add(id);
      const level = h[1]!.length;
      headings.push({ level, id, text: plainText(body) });
      out.push(`<h${level} id="${escapeHtml(id)}">${inlineMarkup(body)}</h${level}>`);
      i++;
      continue;
    }
    if (RULE.test(line)) {
      out.push('<hr>');
      i++;
      continue;
    }
    if (FENCE.test(line)) {
      const code: string[] = [];
      i++;
      while (i < lines.length && !FENCE.test(lines[i]!)) code.push(lines[i++]!);
      i++;
      out.push(`<pre><code>${escapeHtml(code.join('\n'))}</code></pre>`);
      continue;
    }
    const f = FIGURE.exec(line.trim());
    if (f && PICTURE_NAME.test(f[2]!)) {
      const alt = f[1]!;
      const src = escapeHtml(picture(f[2]!));
      out.push(
        `<figure><img src="${src}" alt="${escapeHtml(plainText(alt))}" loading="lazy">` +
          (alt.trim() ? `<figcaption>${inlineMarkup(alt)}</figcaption>` : '') +
          '</figure>',
      );
      i++;
      continue;
    }
    if (line.startsWith('>')) {
      const paras: string[] = [];
      while (i < lines.length && lines[i]!.startsWith('>')) {
        const t = lines[i++]!.replace(/^> ?/, '');
        if (t.trim()) paras.push(`<p>${inlineMarkup(t.trim())}</p>`);
      }
      out.push(`<div class="note">${paras.join('')}</div>`);
      continue;
    }
    const kind = BULLET.test(line) ? 'ul' : NUMBERED.test(line) ? 'ol' : null;
    if (kind) {
      const marker = kind === 'ul' ? BULLET : NUMBERED;
      const items: string[] = [];
      while (i < lines.length) {
        const l = lines[i]!;
        if (marker.test(l)) items.push(l.replace(kind === 'ul' ? /^[-*] / : /^\d+\.\s+/, '').trim());
        else if (items.length && CONTINUATION.test(l)) items[items.length - 1] += ' ' + l.trim();
        else break;
        i++;
      }
      out.push(`<${kind}>${items.map((t) => `<li>${inlineMarkup(t)}</li>`).join('')}</${kind}>`);
      continue;
    }
    if (TABLE.test(line)) {
      const rows: string[][] = [];
      while (i < lines.length && TABLE.test(lines[i]!)) rows.push(splitRow(lines[i++]!));
      out.push(tableHtml(rows));
      continue;
    }
    const para = [line.trim()];
    i++;
    while (i < lines.length && lines[i]!.trim() !== '' && !startsBlock(lines[i]!)) para.push(lines[i++]!.trim());
    out.push(`<p>${inlineMarkup(para.join(' '))}</p>`);
  }
  return { html: renderedMarkup(out.join('\n')), headings };
}
