// The inline rename field: it takes the place of a drawn name, keeps its keys to itself,
// and hands back the typed leaf (Enter, Tab, leaving the field) or nothing (Esc).
import { makeElement } from '../bridge/kit/dom';
import { translate } from '../bridge/i18n/i18n';
import { leafOf, renameSelection } from './listrules';

export interface InlineRename {
  readonly name: string;
  readonly input: HTMLInputElement;
  close(keep: boolean): void;
}

// `hide` are the elements the field stands in for; they come back when it closes.
export function openInlineRename(
  host: HTMLElement,
  hide: readonly HTMLElement[],
  entry: { name: string; isDir: boolean },
  done: (leaf: string | null) => void,
): InlineRename {
  const leaf = leafOf(entry.name);
  const input = makeElement('input', {
    cls: 'nm-edit',
    attrs: { type: 'text', spellcheck: 'false', autocomplete: 'off', 'aria-label': translate('Rename') },
  });
  input.value = leaf;
  let open = true;
  const close = (keep: boolean) => {
    if (!open) return;
    open = false;
    const text = input.value;
    input.remove();
    for (const h of hide) h.hidden = false;
    done(keep ? text : null);
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter' || e.key === 'Tab') {
      e.preventDefault();
      close(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      close(false);
    }
  });
  for (const t of ['keyup', 'keypress', 'mousedown', 'click', 'dblclick']) input.addEventListener(t, (e) => e.stopPropagation());
  input.addEventListener('blur', () => close(true));
  for (const h of hide) h.hidden = true;
  host.append(input);
  input.focus();
  const [a, b] = renameSelection(leaf, entry.isDir);
  input.setSelectionRange(a, b);
  return { name: entry.name, input, close };
}
