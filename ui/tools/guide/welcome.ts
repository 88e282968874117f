// The readme.txt a first start in the browser puts into the sandbox.
const WELCOME_LINES = [
  'Welcome to Quorvantile',
  '='.repeat(23),
  '',
  'This is your private sandbox: a folder that lives inside your browser.',
  'Everything can be done from the keyboard.',
  '',
  '  Tab                  switch panel',
  '  Up / Down / PgUp ... move the cursor',
  '  Left / Right         parent folder / open the folder under the cursor',
  '  Enter                open folder or zip archive (view a file)',
  '  Backspace            parent folder',
  '  F3 edit (built-in)   F4 edit with Zembra / your editor   F5 copy   F6 move',
  '  F7 new folder        F8 delete            Alt+F3 view (read-only)',
  '  Alt+F5 pack to zip      Alt+F9 unpack zip',
  '  Insert / Space       mark files        Num+ / Num-  mark by pattern',
  '  Alt+F1 / Alt+F2      change drive (open a real folder on your computer)',
  '  F9                   menu          F10  skins',
  '  F1                   full list of shortcuts',
  '',
  'Type to use the command line: D:  cd D:Projects  md name  copy a b  (type help).',
  'Ctrl+S switches to type-ahead search by name.',
  '',
];

export function welcomeText(): string {
  return WELCOME_LINES.join('\n');
}
