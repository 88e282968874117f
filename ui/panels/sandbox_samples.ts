// The sample files a first start in the browser puts into the sandbox.
import { fileObject, type Path, type Vfs } from '../vfs/vfs';
import { welcomeText } from '../tools/guide/welcome';

const SAMPLES: readonly [Path, string][] = [
  [['readme.txt'], welcomeText()],
  [['Documents', 'notes.txt'], 'Shopping list\n- bread\n- olives\n- coffee\n'],
  [['Documents', 'todo.md'], '# Todo\n\n- [ ] Try F5 to copy this file to the other panel\n- [ ] Try Alt+F5 to pack a folder into a zip\n'],
  [['Projects', 'hello.js'], "console.log('hello from the sandbox');\n"],
  [['Projects', 'data.csv'], 'id,name\n1,alpha\n2,beta\n3,gamma\n'],
  [
    ['Pictures', 'logo.svg'],
    '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" rx="12" fill="#16303d"/><circle cx="32" cy="32" r="14" fill="#3fb8a6"/></svg>\n',
  ],
];

/** Fills a sandbox (private storage or its memory stand-in) with the sample files. */
export async function putSandboxSamples(fs: Vfs, now: number = Date.now()): Promise<void> {
  const enc = new TextEncoder();
  for (const [path, text] of SAMPLES) await fs.write(path, fileObject(path[path.length - 1]!, enc.encode(text), now));
  await fs.mkdir(['Backup']);
}
