// A file system in memory: the browser sandbox's stand-in until the browser storage
// file systems arrive, and a test double.
import { translate } from '../bridge/i18n/i18n';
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

  private find(path: Path): Node | null {
    let n: Node | undefined = this.root;
    for (const p of path) {
      if (!n || !n.dir) return null;
      n = n.kids.get(p);
    }
    return n ?? null;
  }

  private parentOf(path: Path, create: boolean): Node {
    let n = this.root;
    for (const p of path.slice(0, -1)) {
      let k = n.kids.get(p);
      if (!k) {
        if (!create) throw new Error(translate('Not found'));
        k = newDir();
        n.kids.set(p, k);
      }
      if (!k.dir) throw new Error(translate('Not found'));
      n = k;
    }
    return n;
  }

  async list(path: Path): Promise<FsEntry[]> {
    const n = this.find(path);
    if (!n || !n.dir) throw new Error('Not found');
    return [...n.kids].map(([name, k]) => ({ name, isDir: k.dir, size: k.dir ? 0 : k.bytes.length, mtime: k.mtime }));
  }

  async stat(path: Path): Promise<FsEntry | null> {
    const n = this.find(path);
    if (!n) return null;
    return { name: path[path.length - 1] ?? '', isDir: n.dir, size: n.dir ? 0 : n.bytes.length, mtime: n.mtime };
  }

  async read(path: Path): Promise<FileObject> {
    const n = this.find(path);
    if (!n || n.dir) throw new Error('Not found');
    return fileObject(path[path.length - 1] ?? '', n.bytes, n.mtime);
  }

  async write(path: Path, file: FileObject): Promise<void> {
    const parent = this.parentOf(path, true);
    const bytes = new Uint8Array(await file.arrayBuffer());
    parent.kids.set(path[path.length - 1]!, { dir: false, mtime: file.lastModified || Date.now(), bytes, kids: new Map() });
  }

  async mkdir(path: Path): Promise<void> {
    let n = this.root;
    for (const p of path) {
      let k = n.kids.get(p);
      if (!k) {
        k = newDir();
        n.kids.set(p, k);
      } else if (!k.dir) throw new Error('Already exists');
      n = k;
    }
  }

  async remove(path: Path): Promise<void> {
    const parent = this.parentOf(path, false);
    if (!parent.kids.delete(path[path.length - 1]!)) throw new Error('Not found');
  }

  async rename(from: Path, to: Path): Promise<boolean> {
    const src = this.parentOf(from, false);
    const node = src.kids.get(from[from.length - 1]!);
    if (!node) throw new Error('Not found');
    const dst = this.parentOf(to, true);
    if (dst.kids.has(to[to.length - 1]!)) throw new Error('Already exists');
    src.kids.delete(from[from.length - 1]!);
    dst.kids.set(to[to.length - 1]!, node);
    return true;
  }

  writeText(path: Path, text: string, mtime = Date.now()): void {
    const parent = this.parentOf(path, true);
    parent.kids.set(path[path.length - 1]!, { dir: false, mtime, bytes: new TextEncoder().encode(text), kids: new Map() });
  }
}
