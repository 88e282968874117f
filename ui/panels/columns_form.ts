// The "Custom columns" form: which extra columns the list shows, for both panels.
import { askForm } from '../bridge/kit/dialog';
import { textKey, translate } from '../bridge/i18n/i18n';
import { META_COLS, type MetaCol } from './views';

const CHOICES: Record<MetaCol, string> = {
  dim: textKey('Dimensions (image width × height)'),
  owner: textKey('Owner'),
  links: textKey('Hard links'),
  tags: textKey('Tags'),
  git: textKey('Git'),
  hash: textKey('SHA-256 (Files > Calculate hashes fills it)'),
};

// The chosen columns in their fixed order, or null when the form was cancelled.
export async function askCustomColumns(current: readonly MetaCol[]): Promise<MetaCol[] | null> {
  const v = await askForm(
    translate('Custom columns'),
    translate('Choose the extra columns to show in the list. They are read on real drives and filled as you browse.'),
    META_COLS.map((c) => ({ name: c, label: translate(CHOICES[c]), type: 'checkbox', value: current.includes(c) })),
    { ok: translate('OK') },
  );
  if (!v) return null;
  return META_COLS.filter((c) => v[c] === true);
}
