// The line in the bottom bar: a prompt, the text with its caret, and the two search modes
// of the panels (type-ahead and the quick filter) shown in the same place.
import { makeElement } from '../bridge/kit/dom';
import { translate } from '../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../bridge/settings/settings';
import type { MountTable } from '../vfs/vfs';
import { CMD_HISTORY_MAX, LineState, pushHistory } from './cmdline';
import { backslashPath, type Frame } from './model';

/** A location as the prompt shows it: C:\home\user. */
export function dosPath(frames: readonly Frame[], mounts: MountTable): string {
  const first = frames[0]!;
  const m = mounts.mountOf(first.vfs);
  return backslashPath(m ? `${m.letter}:` : first.vfs.label, frames);
}

export class CommandLine {
  readonly el: HTMLElement;
  readonly line = new LineState();
  /** Quick-filter mode: typed characters go to the active tab's filter. */
  filterMode = false;
  /** A paste event put its text in, so Ctrl+V does not insert it twice. */
  pastedByKey = false;
  private history: string[];
  // "C:\folder> " is left-to-right text in any language: in a right-to-left page its ">" would turn round.
  private promptEl = makeElement('span', { cls: 'cmd-prompt', attrs: { dir: 'ltr' } });
  private beforeEl = makeElement('span', { cls: 'cmd-text' });
  private caretEl = makeElement('span', { cls: 'cmd-caret' });
  private afterEl = makeElement('span', { cls: 'cmd-text' });
  private hintEl = makeElement('span', { cls: 'cmd-hint', text: translate('type a command (cd D:\\folder, D:, md, copy, help) or a program to run - Ctrl+S searches by name') });

  constructor(private readonly mounts: MountTable) {
    const stored = readSetting<unknown>('cmdHistory', []);
    this.history = Array.isArray(stored) ? stored.filter((s): s is string => typeof s === 'string').slice(-CMD_HISTORY_MAX) : [];
    this.el = makeElement('div', { cls: 'cmdline empty', attrs: { role: 'textbox', 'aria-label': translate('Command line') } }, this.promptEl, this.beforeEl, this.caretEl, this.afterEl, this.hintEl);
  }

  get text(): string {
    return this.line.text;
  }

  /** Newest last. */
  get lines(): readonly string[] {
    return this.history;
  }

  remember(line: string): void {
    this.history = pushHistory(this.history, line);
    writeSetting('cmdHistory', this.history);
  }

  /** Redraws: the prompt by mode, the text and the caret. */
  update(o: { frames: readonly Frame[]; typeAhead: boolean; quick: string; filter: string }): void {
    const mode = this.filterMode || o.typeAhead;
    this.promptEl.textContent = this.filterMode ? 'filter> ' : o.typeAhead ? 'search> ' : `${dosPath(o.frames, this.mounts)}> `;
    if (mode) {
      this.beforeEl.textContent = this.filterMode ? o.filter : o.quick;
      this.afterEl.textContent = '';
    } else {
      this.beforeEl.textContent = this.line.text.slice(0, this.line.pos);
      this.afterEl.textContent = this.line.text.slice(this.line.pos);
    }
    this.el.classList.toggle('empty', !this.line.text && !mode);
    this.el.classList.toggle('quick', mode);
    this.el.dataset['text'] = this.line.text;
  }
}
