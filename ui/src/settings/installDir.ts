// The install folder rule: an absolute folder path (one leading "/", never a "//" network
// form), with a warning when little space is left.

export const LOW_SPACE_BYTES = 5 * 1_073_741_824;

export function isInstallDir(path: string): boolean {
  return path.startsWith('/') && !path.startsWith('//') && !path.includes('\0');
}

/** Free space in GB with one decimal, for the warning. */
export function freeGB(bytes: number): number {
  return Math.floor((bytes / 1_073_741_824) * 10) / 10;
}
