// What the drive file system needs of the bridge and the settings, in one place.
export {
  CancelError,
  callBackend,
  callChecked,
  driveTarget,
  fileUrl,
  runLong,
  writeStream,
  writeWhole,
} from '../bridge/bridge';
import { readSetting } from '../bridge/settings/settings';

export function readSettingVerify(): boolean {
  return readSetting<boolean>('verifyCopy', false) === true;
}
