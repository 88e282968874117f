// The state one page holds for all its windows' code: made once by main.ts and handed to the
// application object, which passes it on to the panels, the feature modules and the views.
// A test makes its own instead of resetting anything shared.
import { BrowserDrives } from '../vfs/browser';
import { DriveFs } from '../vfs/drive';
import { MountTable } from '../vfs/vfs';
import { Zoom } from './zoom';
import { Skins } from '../skins/theme';
import { pageSettings, type Settings } from '../bridge/settings/settings';
import { pageModals, type Modals } from '../bridge/kit/modals';
import { pageBackend, type Backend } from '../bridge/bridge';

export interface PageContext {
  /** The road to the back end: every command call of the page's code goes through it. */
  readonly backend: Backend;
  /** Where the page keeps its settings. */
  readonly settings: Settings;
  /** The open dialogs, menus and viewers, which hold the keyboard while they are open. */
  readonly modals: Modals;
  /** The drives and attached folders, with the one file system made for each. */
  readonly mounts: MountTable;
  /** What a page without back end knows of its storage and its attached folders. */
  readonly browser: BrowserDrives;
  /** The interface zoom and the controls that show it. */
  readonly zoom: Zoom;
  /** The skins: painting, the current and the imported ones, the icon switches. */
  readonly skins: Skins;
}

export function makePageContext(settings: Settings = pageSettings(), backend: Backend = pageBackend()): PageContext {
  const browser = new BrowserDrives();
  const mounts = new MountTable({ drive: (m) => new DriveFs(m.letter, backend), ...browser.sources() }, [], backend);
  return {
    backend,
    mounts,
    browser,
    settings,
    modals: pageModals(),
    zoom: new Zoom(settings),
    skins: new Skins(null, settings),
  };
}
