// A file system in memory: the browser sandbox's stand-in when the browser offers no
// private storage, and a test double.
import { textKey, translate } from '../bridge/i18n/i18n';
import { fileObject, type FileObject, type FsEntry, type Path, type Vfs } from './vfs';

interface Node {
  dir: boolean;
  mtime: number;
  bytes: Uint8Array;
  kids: Map<string, Node>;
}

const newDir = (): Node => ({ dir: true, mtime: Date.now(), bytes: new Uint8Array(0), kids: new Map() });

export class MemoryFs implements Vfs {
  readonly root = newDir();
  [extra: string]: unknown;

  constructor(
    readonly id = 'mem',
    readonly label = translate('Memory'),
  ) {}

  private nodeAt(path: Path): Node | null {
    let n: Node | undefined = this.root;
    for (const p of path) {
      if (!n || !n.dir) return null;
      n = n.kids.get(p);
    }
    return n ?? null;
  }

  // Walks to the folder of the last name, making missing folders (with the current time)
  // where asked; a file on the way is an error that names it.
  private folderAt(path: Path, create: boolean): Node | null {
    let n = this.root;
    for (const p of path) {
      let k = n.kids.get(p);
      if (!k) {
        if (!create) return null;
        k = newDir();
        n.kids.set(p, k);
      }
      if (!k.dir) throw new Error(`"${p}" is a file, not a folder`);
      n = k;
    }
    return n;
  }

  async list(path: Path): Promise<FsEntry[]> {
    const n = this.nodeAt(path);
    if (!n || !n.dir) throw new Error(textKey('Folder not found'));
    return [...n.kids].map(([name, k]) => ({ name, isDir: k.dir, size: k.dir ? 0 : k.bytes.length, mtime: k.mtime }));
  }

  async stat(path: Path): Promise<FsEntry | null> {
    const n = this.nodeAt(path);
    if (!n) return null;
    return { name: path[path.length - 1] ?? '', isDir: n.dir, size: n.dir ? 0 : n.bytes.length, mtime: n.mtime };
  }

  async read(path: Path): Promise<FileObject> {
    const n = this.nodeAt(path);
    if (!n || n.dir) throw new Error(textKey('File not found'));
    return fileObject(path[path.length - 1] ?? '', n.bytes, n.mtime);
  }

  async write(path: Path, file: FileObject): Promise<void> {
    const parent = this.folderAt(path.slice(0, -1), true)!;
    const name = path[path.length - 1]!;
    if (parent.kids.get(name)?.dir) throw new Error(`"${name}" is a folder`);
    const bytes = new Uint8Array(await file.arrayBuffer());
    parent.kids.set(name, { dir: false, mtime: file.lastModified || Date.now(), bytes, kids: new Map() });
  }

  async mkdir(path: Path): Promise<void> {
    this.folderAt(path, true);
  }

  /** A missing parent or name is no error: the item is gone either way. */
  async remove(path: Path): Promise<void> {
    const parent = this.nodeAt(path.slice(0, -1));
    if (parent?.dir) parent.kids.delete(path[path.length - 1]!);
  }

  /** Folders move with their contents; a node of the new name is replaced. */
  async rename(from: Path, to: Path): Promise<boolean> {
    const src = this.nodeAt(from.slice(0, -1));
    const node = src?.dir ? src.kids.get(from[from.length - 1]!) : undefined;
    if (!src || !node) return false;
    // a folder moved into itself would vanish with everything in it
    if (to.length > from.length && from.every((p, i) => to[i] === p)) return false;
    const dst = this.folderAt(to.slice(0, -1), true)!;
    src.kids.delete(from[from.length - 1]!);
    dst.kids.set(to[to.length - 1]!, node);
    return true;
  }

  writeText(path: Path, text: string, mtime = Date.now()): void {
    const parent = this.folderAt(path.slice(0, -1), true)!;
    parent.kids.set(path[path.length - 1]!, { dir: false, mtime, bytes: new TextEncoder().encode(text), kids: new Map() });
  }
}
