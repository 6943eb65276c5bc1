// An application's mark: its catalogue mark (one or two characters), else the first letter of
// its name, on its colour. The same on every page (see apps/names.ts for where they come from).
// The letters are drawn by the style sheet from "data-mark", so they are no part of the text of
// a row, a tile or a quick-open option (the name beside the mark says it).

export function AppMark({ name, color, icon }: { name: string; color?: unknown; icon?: unknown }) {
  const bg = typeof color === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(color) ? color : '#5f6775';
  const letter = typeof icon === 'string' && icon.length <= 2 ? icon : (Array.from(name.trim())[0]?.toUpperCase() ?? '?');
  return (
    <span className="app-mark" data-mark={letter} style={{ background: bg }} aria-hidden="true" />
  );
}
