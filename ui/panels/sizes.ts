// Folder sizes: the file system's own measure where it has one, else a walk of its
// listings in the page.
import type { Path, Vfs } from '../vfs/vfs';

export interface SizeTotal {
  size: number;
  files: number;
  dirs: number;
}

export async function folderSize(vfs: Vfs, path: Path, cancelled?: () => boolean): Promise<SizeTotal> {
  if (typeof vfs.du === 'function') return vfs.du(path, cancelled);
  const total: SizeTotal = { size: 0, files: 0, dirs: 0 };
  const walk = async (p: Path): Promise<void> => {
    if (cancelled?.()) return;
    for (const e of await vfs.list(p)) {
      if (e.isDir) {
        total.dirs++;
        if (!e.link) await walk([...p, e.name]);
      } else {
        total.files++;
        total.size += e.size;
      }
    }
  };
  await walk(path);
  return total;
}
