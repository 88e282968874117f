// Building page elements. Outside text (file names, error and server texts) only ever
// becomes text nodes; markup enters solely as `Markup`, which only the `markup` tag
// below can make, and it escapes every value put into it.

declare const markupBrand: unique symbol;
export type Markup = { readonly [markupBrand]: true; readonly html: string };

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

type MarkupValue = string | number | Markup | Markup[];

function markupPart(v: MarkupValue): string {
  if (Array.isArray(v)) return v.map((m) => m.html).join('');
  if (typeof v === 'object' && v !== null && 'html' in v) return v.html;
  return escapeHtml(String(v));
}

// markup`<svg ...>${value}</svg>`: the literal parts are ours, the values are escaped.
export function markup(strings: TemplateStringsArray, ...values: MarkupValue[]): Markup {
  let html = strings[0] ?? '';
  values.forEach((v, i) => {
    html += markupPart(v) + (strings[i + 1] ?? '');
  });
  return { html } as Markup;
}

export type Child = Node | string | null | undefined | false;

export interface ElementOptions {
  cls?: string;
  text?: string;
  html?: Markup;
  attrs?: Record<string, string | number | boolean>;
  on?: Record<string, EventListener>;
}

export function makeElement<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  options: ElementOptions = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (options.cls) el.className = options.cls;
  if (options.text !== undefined) el.textContent = options.text;
  if (options.html !== undefined) setMarkup(el, options.html);
  if (options.attrs) for (const [k, v] of Object.entries(options.attrs)) el.setAttribute(k, String(v));
  if (options.on) for (const [k, f] of Object.entries(options.on)) el.addEventListener(k, f);
  appendChildren(el, children);
  return el;
}

export function appendChildren(el: Element, children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.append(typeof c === 'string' ? document.createTextNode(c) : c);
  }
}

// The one place where markup reaches the document.
export function setMarkup(el: Element, m: Markup): void {
  el.innerHTML = m.html;
}

// Markup that our own code draws from constants (flags, icons). The lint allows this
// call only in the modules that draw such pictures.
export function codeMarkup(html: string): Markup {
  return { html } as Markup;
}

// Markup that a renderer of outside text built, escaping every text it took in. The lint
// allows this call only in the guide's renderer.
export function renderedMarkup(html: string): Markup {
  return { html } as Markup;
}

// Runs `then` once the frame drawn now has been presented (the second animation frame after
// it), or after a second where no frames are drawn (a hidden page).
export function whenPainted(then: () => void): void {
  let done = false;
  const once = (): void => {
    if (done) return;
    done = true;
    then();
  };
  requestAnimationFrame(() => requestAnimationFrame(once));
  setTimeout(once, 1000);
}
