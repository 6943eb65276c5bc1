// Folding of names and search text for quick open: accents removed, "đ" read as "d", lower
// case, and every run of other characters turned into one blank.

/** "Gộp PDF – Đơn giản!" -> "gop pdf don gian". */
export function fold(text: string): string {
  return text
    .normalize('NFD')
    .replace(/\p{M}+/gu, '')
    .replace(/[đĐ]/g, 'd')
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();
}

/** The folded words of a query, read from its first 100 characters. */
export function queryWords(query: string): string[] {
  const f = fold(Array.from(query).slice(0, 100).join(''));
  return f === '' ? [] : f.split(' ');
}
