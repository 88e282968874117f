// The check of new file and folder names.
import { isDesktop, pageBackend } from '../bridge';
import { translate } from '../i18n/i18n';

export function usesWindowsNames(): boolean {
  if (!isDesktop()) return true;
  const platform = pageBackend().info?.platform;
  return platform === undefined ? true : platform.toLowerCase().startsWith('win');
}

const RESERVED = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³])(\..*)?$/is;

export function validName(name: string, windowsRules: boolean = usesWindowsNames()): string | null {
  if (name === '' || name === '.' || name === '..') return translate('Invalid name.');
  if (/[/\\\0]/.test(name)) return translate('Names cannot contain / or \\.');
  if (!windowsRules) return null;
  // eslint-disable-next-line no-control-regex
  if (/[<>:"|?*\u0000-\u001f]/.test(name)) return translate('Names cannot contain \\ / : * ? " < > |');
  if (/[. ]$/.test(name)) return translate('Names cannot end with a dot or a space.');
  if (RESERVED.test(name)) return translate('"{name}" is a name Windows reserves for a device.', { name });
  return null;
}
