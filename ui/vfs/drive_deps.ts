// What the drive file system needs of the bridge and the settings, in one place.
export { CancelError, fileUrl, pageBackend, writeStream, writeWhole, type Backend } from '../bridge/bridge';
import { readSetting } from '../bridge/settings/settings';

export function readSettingVerify(): boolean {
  return readSetting<boolean>('verifyCopy', false) === true;
}
