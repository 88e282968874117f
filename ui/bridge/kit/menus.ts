// The menu bar overlay (F9) and the popup menu.
import { makeElement } from './dom';
import { pageModals } from './modals';

export interface MenuItem {
  title: string;
  keys?: string;
}

export interface Menu<I extends MenuItem = MenuItem> {
  name: string;
  items: I[];
}

export function menuOverlayOpen(): boolean {
  return pageModals().isOpen('menu');
}

export function showMenuOverlay<I extends MenuItem>(menus: Menu<I>[], start = 0): Promise<I | null> {
  return new Promise((resolve) => {
    const release = pageModals().hold('menu');
    const real = document.querySelector<HTMLElement>('.topmenu');
    const rect = real?.getBoundingClientRect();
    if (real) real.style.visibility = 'hidden';
    let cur = Math.min(Math.max(0, start), menus.length - 1);
    let item = 0;
    const bar = makeElement('div', { cls: 'menu-bar' });
    const drop = makeElement('div', { cls: 'menu-drop', attrs: { role: 'menu' } });
    const layer = makeElement('div', { cls: 'menu-overlay' }, bar, drop);
    if (rect) {
      bar.style.left = `${rect.left}px`;
      bar.style.top = `${rect.top}px`;
      bar.style.height = `${rect.height}px`;
    }
    const names = menus.map((m, i) =>
      makeElement('div', {
        cls: 'menu-name',
        text: m.name,
        on: {
          mousedown: (e) => {
            e.preventDefault();
            e.stopPropagation();
            cur = i;
            item = 0;
            draw();
          },
        },
      }),
    );
    bar.append(...names);

    function draw(): void {
      names.forEach((n, i) => n.classList.toggle('on', i === cur));
      const m = menus[cur]!;
      drop.replaceChildren(
        ...m.items.map((it, i) =>
          makeElement(
            'div',
            {
              cls: `menu-item${i === item ? ' on' : ''}`,
              attrs: { role: 'menuitem' },
              on: {
                mousemove: () => {
                  if (item !== i) {
                    item = i;
                    draw();
                  }
                },
                mousedown: (e) => {
                  e.preventDefault();
                  e.stopPropagation();
                  done(it);
                },
              },
            },
            makeElement('span', { cls: 'mi-title', text: it.title }),
            makeElement('span', { cls: 'mi-keys', text: it.keys ?? '' }),
          ),
        ),
      );
      const nameRect = names[cur]!.getBoundingClientRect();
      const barRect = bar.getBoundingClientRect();
      const rtl = document.documentElement.classList.contains('rtl-text');
      drop.style.top = `${barRect.bottom + 6}px`;
      if (rtl) {
        drop.style.left = '';
        drop.style.right = `${Math.max(8, window.innerWidth - nameRect.right)}px`;
      } else drop.style.left = `${Math.max(8, nameRect.left)}px`;
      drop.children[item]?.scrollIntoView?.({ block: 'nearest' });
    }

    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const n = menus[cur]!.items.length;
      const rtl = document.documentElement.classList.contains('rtl-text');
      const next = (d: number) => {
        cur = (cur + d + menus.length) % menus.length;
        item = 0;
      };
      switch (e.key) {
        case 'ArrowDown':
          item = n ? (item + 1) % n : 0;
          break;
        case 'ArrowUp':
          item = n ? (item - 1 + n) % n : 0;
          break;
        case 'ArrowRight':
          next(rtl ? -1 : 1);
          break;
        case 'ArrowLeft':
          next(rtl ? 1 : -1);
          break;
        case 'Tab':
          next(e.shiftKey ? -1 : 1);
          break;
        case 'Home':
          item = 0;
          break;
        case 'End':
          item = Math.max(0, n - 1);
          break;
        case 'Enter': {
          const it = menus[cur]!.items[item];
          if (it) done(it);
          return;
        }
        case 'Escape':
        case 'F9':
        case 'F10':
          done(null);
          return;
        default:
          return;
      }
      draw();
    };
    layer.addEventListener('mousedown', (e) => {
      if (e.target === layer) done(null);
    });

    let finished = false;
    function done(v: I | null): void {
      if (finished) return;
      finished = true;
      release();
      window.removeEventListener('keydown', onKey, true);
      if (real) real.style.visibility = '';
      layer.remove();
      document.getElementById('app')?.focus();
      resolve(v);
    }
    window.addEventListener('keydown', onKey, true);
    document.body.append(layer);
    draw();
  });
}

export interface PopupItem {
  title?: string;
  keys?: string;
  disabled?: boolean;
  run?: () => void;
  sep?: true;
}

export function popupMenuOpen(): boolean {
  return pageModals().isOpen('popup');
}

export function showPopupMenu(items: PopupItem[], x: number, y: number): Promise<void> {
  return new Promise((resolve) => {
    const release = pageModals().hold('popup');
    let hi = -1;
    const menu = makeElement('div', { cls: 'ctx-menu', attrs: { role: 'menu' } });
    const layer = makeElement('div', { cls: 'ctx-overlay' }, menu);
    const rows: (HTMLElement | null)[] = items.map((it, i) => {
      if (it.sep) {
        menu.append(makeElement('div', { cls: 'ctx-sep' }));
        return null;
      }
      const row = makeElement(
        'div',
        {
          cls: `menu-item${it.disabled ? ' off' : ''}`,
          attrs: { role: 'menuitem' },
          on: {
            mouseenter: () => {
              if (!it.disabled) setHi(i);
            },
            click: (e) => {
              e.stopPropagation();
              if (!it.disabled) done(it);
            },
          },
        },
        makeElement('span', { cls: 'mi-title', text: it.title ?? '' }),
        makeElement('span', { cls: 'mi-keys', text: it.keys ?? '' }),
      );
      menu.append(row);
      return row;
    });
    function setHi(i: number): void {
      hi = i;
      rows.forEach((r, k) => r?.classList.toggle('on', k === hi));
    }
    const enabled = (i: number) => !!rows[i] && !items[i]!.disabled;
    function step(d: number): void {
      const n = items.length;
      for (let k = 1; k <= n; k++) {
        const i = (((hi < 0 ? (d > 0 ? -1 : 0) : hi) + d * k) % n + n) % n;
        if (enabled(i)) {
          setHi(i);
          return;
        }
      }
    }
    const onKey = (e: KeyboardEvent) => {
      if (!['Escape', 'Enter', ' ', 'ArrowDown', 'ArrowUp'].includes(e.key)) return;
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape') done(null);
      else if (e.key === 'ArrowDown') step(1);
      else if (e.key === 'ArrowUp') step(-1);
      else if (hi >= 0 && enabled(hi)) done(items[hi]!);
    };
    const closeAll = () => done(null);
    const onDown = (e: MouseEvent) => {
      if (!menu.contains(e.target as Node)) done(null);
    };
    const onContext = (e: MouseEvent) => {
      e.preventDefault();
      if (!menu.contains(e.target as Node)) done(null);
    };
    let finished = false;
    function done(it: PopupItem | null): void {
      if (finished) return;
      finished = true;
      release();
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('contextmenu', onContext, true);
      window.removeEventListener('resize', closeAll);
      document.documentElement.removeEventListener('mouseleave', closeAll);
      layer.remove();
      resolve();
      it?.run?.();
    }
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onDown, true);
    window.addEventListener('contextmenu', onContext, true);
    window.addEventListener('resize', closeAll);
    document.documentElement.addEventListener('mouseleave', closeAll);
    document.body.append(layer);
    const r = menu.getBoundingClientRect();
    const left = Math.max(4, Math.min(x, window.innerWidth - r.width - 6));
    const top = Math.max(4, Math.min(y, window.innerHeight - r.height - 6));
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
  });
}
