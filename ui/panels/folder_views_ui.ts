// The editor of the folder-view rules: a list of the rules, each to edit or delete, and a
// form for one rule. The list comes back after every action until it is closed.
import { askChoice, askForm, pickFromList } from '../bridge/kit/dialog';
import { translate } from '../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../bridge/settings/settings';
import { SORT_LABEL, VIEW_LABEL, ruleFromForm, ruleSummary } from './listrules';
import type { SortKey } from './model';
import { readFolderViews, SORT_KEYS, VIEW_MODES, type FolderViewRule, type ViewMode } from './views';

export interface FolderViewsHost {
  toast(text: string, error?: boolean): void;
  relist(): Promise<void>;
}

const ADD = -1;
const KEEP = '';

function summary(r: FolderViewRule): string {
  return ruleSummary(r, (s) => translate(s));
}

async function editRule(rule: FolderViewRule | null, host: FolderViewsHost): Promise<FolderViewRule | null> {
  const keep = { value: KEEP, label: translate('Keep the current one') };
  const v = await askForm(
    translate('Edit the rule'),
    translate(
      'A rule sets the view and the sort of the folders it matches. When the pattern has no \\ or /, it is matched against the folder name. The first matching rule wins.',
    ),
    [
      { name: 'pattern', label: translate('Pattern'), type: 'text', value: rule?.pattern ?? '', hint: translate('For example D:\\Photos\\* or node_modules') },
      {
        name: 'view',
        label: translate('View'),
        type: 'select',
        value: rule?.view ?? KEEP,
        options: [keep, ...VIEW_MODES.map((m: ViewMode) => ({ value: m, label: translate(VIEW_LABEL[m]) }))],
      },
      {
        name: 'sort',
        label: translate('Sort by'),
        type: 'select',
        value: rule?.sort ?? KEEP,
        options: [keep, ...SORT_KEYS.map((k: SortKey) => ({ value: k, label: translate(SORT_LABEL[k]) }))],
      },
      {
        name: 'dir',
        label: translate('Direction'),
        type: 'select',
        value: rule?.asc === undefined ? KEEP : rule.asc ? 'asc' : 'desc',
        options: [keep, { value: 'asc', label: translate('Ascending') }, { value: 'desc', label: translate('Descending') }],
      },
    ],
    { ok: translate('Save') },
  );
  if (!v) return null;
  const next = ruleFromForm(v);
  if (!next) host.toast(translate('The pattern cannot be empty.'), true);
  return next;
}

export async function editFolderViews(host: FolderViewsHost): Promise<void> {
  for (;;) {
    const rules = readFolderViews(readSetting<unknown>('folderViews', []));
    const pick = await pickFromList<number>(
      translate('Folder views'),
      [...rules.map((r, i) => ({ label: r.pattern, hint: summary(r), value: i })), { label: translate('Add a rule...'), value: ADD }],
      { help: translate('Enter edits the rule, Esc closes. The first matching rule wins.') },
    );
    if (pick === null) return;
    if (pick === ADD) {
      const rule = await editRule(null, host);
      if (rule) writeSetting('folderViews', [...rules, rule]);
      if (rule) await host.relist();
      continue;
    }
    const rule = rules[pick]!;
    const what = await askChoice<'edit' | 'delete' | 'cancel'>(translate('Folder views'), summary(rule) || rule.pattern, [
      { label: translate('Edit'), value: 'edit', primary: true },
      { label: translate('Delete'), value: 'delete', danger: true },
      { label: translate('Cancel'), value: 'cancel' },
    ]);
    if (what === 'delete') {
      writeSetting(
        'folderViews',
        rules.filter((_, i) => i !== pick),
      );
      host.toast(translate('Rule deleted.'));
      await host.relist();
    } else if (what === 'edit') {
      const next = await editRule(rule, host);
      if (next) {
        writeSetting(
          'folderViews',
          rules.map((r, i) => (i === pick ? next : r)),
        );
        await host.relist();
      }
    }
  }
}
