// The read-only tree of an archive's entries that the TAR, 7-Zip and large-ZIP file systems
// share: nodes by path text, each folder's child names, and the refusals of every change.
import { translate } from '../bridge/i18n/i18n';
import type { FileObject, FsEntry, Path, Vfs } from './vfs';

export interface TreeNode {
  isDir: boolean;
  size: number;
  mtime: number;
}

export function readOnlyText(): string {
  return translate('This archive is read-only here: copy out with F5 or unpack with Alt+F9.');
}

/**
 * The components of an entry name that may be shown, or null for a name that must not be:
 * nothing left after empty and "." parts go, or a ".." part. With `loose`, backslashes count
 * as "/" and a leading drive prefix ("C:") is dropped first.
 */
export function safeParts(name: string, loose: boolean): string[] | null {
  let n = name;
  if (loose) {
    n = n.replace(/\\/g, '/');
    if (/^[A-Za-z]:/.test(n)) n = n.slice(2);
  }
  const parts = n.split('/').filter((p) => p !== '' && p !== '.');
  if (!parts.length || parts.includes('..')) return null;
  return parts;
}

export abstract class ArchiveTree<N extends TreeNode = TreeNode> implements Vfs {
  readonly nodes = new Map<string, N>();
  readonly kids = new Map<string, Set<string>>([['', new Set()]]);
  [extra: string]: unknown;

  constructor(
    readonly id: string,
    readonly label: string,
  ) {}

  /** The node a missing parent folder gets. */
  protected abstract folderNode(): N;

  add(parts: readonly string[], node: N): void {
    let parent = '';
    for (let i = 0; i < parts.length - 1; i++) {
      const key = parent ? `${parent}/${parts[i]}` : parts[i]!;
      if (!this.nodes.get(key)?.isDir) {
        this.nodes.set(key, this.folderNode());
        if (!this.kids.has(key)) this.kids.set(key, new Set());
      }
      this.kids.get(parent)!.add(parts[i]!);
      parent = key;
    }
    const key = parts.join('/');
    const old = this.nodes.get(key);
    if (!(old?.isDir && node.isDir && !node.mtime)) this.nodes.set(key, node);
    this.kids.get(parent)!.add(parts[parts.length - 1]!);
    if (node.isDir && !this.kids.has(key)) this.kids.set(key, new Set());
  }

  protected node(path: Path): N | undefined {
    return this.nodes.get(path.join('/'));
  }

  async list(path: Path): Promise<FsEntry[]> {
    const key = path.join('/');
    const set = this.kids.get(key);
    if (!set || (key && !this.nodes.get(key)?.isDir)) throw new Error(translate('Folder not found in archive'));
    const out: FsEntry[] = [];
    for (const name of set) {
      const n = this.nodes.get(key ? `${key}/${name}` : name);
      if (n) out.push({ name, isDir: n.isDir, size: n.isDir ? 0 : n.size, mtime: n.mtime });
    }
    return out;
  }

  async stat(path: Path): Promise<FsEntry | null> {
    if (!path.length) return { name: '', isDir: true, size: 0, mtime: 0 };
    const n = this.node(path);
    return n ? { name: path[path.length - 1]!, isDir: n.isDir, size: n.isDir ? 0 : n.size, mtime: n.mtime } : null;
  }

  abstract read(path: Path): Promise<FileObject>;

  async write(_path: Path, _file: FileObject, _o?: unknown): Promise<void> {
    throw new Error(readOnlyText());
  }
  async mkdir(_path: Path): Promise<void> {
    throw new Error(readOnlyText());
  }
  async remove(_path: Path, _o?: unknown): Promise<void> {
    throw new Error(readOnlyText());
  }
  async rename(_from: Path, _to: Path): Promise<boolean> {
    throw new Error(readOnlyText());
  }
}
