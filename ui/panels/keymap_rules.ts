// The keyboard-shortcut editor's text without the page: the text it shows (every command's
// keys as JSON in table order) and the rules that turn an edited text into the stored setting.
import { translate } from '../bridge/i18n/i18n';
import { normalizeKey, type KeyMap, type KeyTable } from '../bridge/kit/keys';

/** Every command's effective keys, an object in table order, indented by two spaces. */
export function keymapText(ids: readonly string[], keymap: KeyMap): string {
  return JSON.stringify(Object.fromEntries(ids.map((id) => [id, keymap.keysFor(id)])), null, 2);
}

/**
 * The stored setting for an edited text: only the commands whose list differs from their
 * normalised default keys. Throws the text of the first fault; a fault stores nothing.
 */
export function keymapFromText(text: string, defaults: ReadonlyMap<string, readonly string[]>): KeyTable {
  const parsed: unknown = JSON.parse(text);
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error(translate('The text must be one object of command ids.'));
  const out: Record<string, string[]> = {};
  for (const [id, value] of Object.entries(parsed as Record<string, unknown>)) {
    const def = defaults.get(id);
    if (!def) throw new Error(translate('Unknown command "{id}"', { id }));
    if (!Array.isArray(value)) throw new Error(translate('"{id}" must be a list', { id }));
    if (JSON.stringify(value) === JSON.stringify(def.map(normalizeKey))) continue;
    out[id] = value.map((k) => String(k));
  }
  return out;
}
