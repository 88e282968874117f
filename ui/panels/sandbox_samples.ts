// The sample files a first start in the browser puts into the sandbox.
import type { MemoryFs } from '../vfs/memory';
import { welcomeText } from '../tools/guide/welcome';

export function putSandboxSamples(fs: MemoryFs): void {
  const now = Date.now();
  fs.writeText(['readme.txt'], welcomeText(), now);
  fs.writeText(['Documents', 'notes.txt'], 'Shopping list\n- bread\n- olives\n- coffee\n', now);
  fs.writeText(
    ['Documents', 'todo.md'],
    '# Todo\n\n- [ ] Try F5 to copy this file to the other panel\n- [ ] Try Alt+F5 to pack a folder into a zip\n',
    now,
  );
  fs.writeText(['Projects', 'hello.js'], "console.log('hello from the sandbox');\n", now);
  fs.writeText(['Projects', 'data.csv'], 'id,name\n1,alpha\n2,beta\n3,gamma\n', now);
  fs.writeText(
    ['Pictures', 'logo.svg'],
    '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" rx="12" fill="#16303d"/><circle cx="32" cy="32" r="14" fill="#3fb8a6"/></svg>\n',
    now,
  );
  void fs.mkdir(['Backup']);
}
