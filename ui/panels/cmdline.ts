// The command line's rules without the DOM: its text and caret, the history, %NAME%
// references, and how a typed line splits into a command and its words.
import { translate } from '../bridge/i18n/i18n';

export const CMD_HISTORY_MAX = 60;

/** The line's text and caret. */
export class LineState {
  text = '';
  pos = 0;

  set(text: string, pos = text.length): void {
    this.text = text;
    this.pos = Math.max(0, Math.min(pos, text.length));
  }

  insert(s: string): void {
    this.text = this.text.slice(0, this.pos) + s + this.text.slice(this.pos);
    this.pos += s.length;
  }

  backspace(): void {
    if (this.pos === 0) return;
    this.text = this.text.slice(0, this.pos - 1) + this.text.slice(this.pos);
    this.pos--;
  }

  del(): void {
    this.text = this.text.slice(0, this.pos) + this.text.slice(this.pos + 1);
  }

  /** The start of the word before the caret: white space back, then the word. */
  wordStart(from = this.pos): number {
    let i = from;
    while (i > 0 && /\s/.test(this.text[i - 1]!)) i--;
    while (i > 0 && !/\s/.test(this.text[i - 1]!)) i--;
    return i;
  }

  /** The end of the word after the caret. */
  wordEnd(from = this.pos): number {
    let i = from;
    const n = this.text.length;
    while (i < n && /\s/.test(this.text[i]!)) i++;
    while (i < n && !/\s/.test(this.text[i]!)) i++;
    return i;
  }
}

/** The history after a submitted line: equal entries leave, the line is the newest, at most 60 kept. */
export function pushHistory(history: readonly string[], line: string, max = CMD_HISTORY_MAX): string[] {
  const out = history.filter((h) => h !== line);
  out.push(line);
  return out.slice(Math.max(0, out.length - max));
}

/** The names of the %NAME% references of a line, each once (compared without case). */
export function varNames(line: string): string[] {
  const seen = new Map<string, string>();
  for (const m of line.matchAll(/%([^%\s]+)%/g)) {
    const k = m[1]!.toLowerCase();
    if (!seen.has(k)) seen.set(k, m[1]!);
  }
  return [...seen.values()];
}

/** The line with every reference that has a value replaced; the others stay as typed. */
export function replaceVars(line: string, values: ReadonlyMap<string, string>): string {
  return line.replace(/%([^%\s]+)%/g, (all, name: string) => values.get(name.toLowerCase()) ?? all);
}

/** The words of an argument: split at white space, a double-quoted part one word without its quotes. */
export function splitWords(arg: string): string[] {
  const out: string[] = [];
  let cur = '';
  let quoted = false;
  let has = false;
  for (const ch of arg) {
    if (ch === '"') {
      quoted = !quoted;
      has = true;
    } else if (!quoted && /\s/.test(ch)) {
      if (has) out.push(cur);
      cur = '';
      has = false;
    } else {
      cur += ch;
      has = true;
    }
  }
  if (has) out.push(cur);
  return out;
}

export interface ParsedLine {
  /** The command word, lower-cased ("cd" for "cd..", "cd\" and the like). */
  cmd: string;
  /** The rest, trimmed. */
  arg: string;
}

export function parseLine(expanded: string): ParsedLine {
  const t = expanded.trim();
  const cd = /^(cd|chdir)([\\/.].*)$/i.exec(t);
  if (cd) return { cmd: 'cd', arg: cd[2]!.trim() };
  const m = /^(\S+)\s*(.*)$/s.exec(t);
  if (!m) return { cmd: '', arg: '' };
  return { cmd: m[1]!.toLowerCase(), arg: m[2]!.trim() };
}

/** The argument of cd: without a leading "/d" and one pair of surrounding quotes. */
export function cdTarget(arg: string): string {
  let a = arg.replace(/^\/d\s+/i, '').trim();
  if (a.length >= 2 && a.startsWith('"') && a.endsWith('"')) a = a.slice(1, -1);
  return a;
}

/** One leading and one trailing double quote taken off. */
export function unquote(s: string): string {
  let a = s;
  if (a.startsWith('"')) a = a.slice(1);
  if (a.endsWith('"')) a = a.slice(0, -1);
  return a;
}

export function usage(text: string): string {
  return translate('The syntax of the command is incorrect. Usage: {usage}', { usage: text });
}

/** The patterns of a word: whole-name wildcards separated by ";", "," and white space. */
export function patternsOf(text: string): string[] {
  return text.split(/[;,\s]+/).filter((s) => s !== '');
}

/** The first line of a text (up to its first line break). */
export function firstLine(text: string): string {
  return text.split(/\r?\n|\r/)[0] ?? '';
}

/** The name under the cursor as the line takes it: quoted when it holds white space, then a space. */
export function insertedName(name: string): string {
  return /\s/.test(name) ? `"${name}" ` : `${name} `;
}
