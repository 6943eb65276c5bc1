// A command that the launcher core (or the in-page simulator) refused, as pages see it.

/** The code given to a rejection whose text does not start with one of the core's codes. */
export const UNKNOWN_CODE = 'E-SYS-000';

// "E-", an area in capitals, "-", three digits, and no fourth digit.
const LEADING_CODE = /^E-[A-Z]+-[0-9]{3}(?![0-9])/;

/** The leading "E-AREA-NNN" code of a rejection text, else "E-SYS-000". */
export function rejectionCode(text: string): string {
  const m = LEADING_CODE.exec(text);
  return m ? m[0] : UNKNOWN_CODE;
}

function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  // A bridge that fails on its own side (a lost page, a script error) rejects with an Error
  // rather than a JSON value; its message is the text worth showing.
  if (reason instanceof Error) return reason.message;
  try {
    const json = JSON.stringify(reason);
    if (json !== undefined) return json;
  } catch {
    // Not serialisable (a cycle, a bigint): fall through to the plain form.
  }
  return String(reason);
}

export class PlatformError extends Error {
  /** "E-AREA-NNN", taken from the start of the message, else "E-SYS-000". */
  readonly code: string;

  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'PlatformError';
    this.code = rejectionCode(message);
  }

  /** Wraps whatever a command was rejected with; a PlatformError passes through unchanged. */
  static from(reason: unknown): PlatformError {
    if (reason instanceof PlatformError) return reason;
    return new PlatformError(rejectionText(reason), { cause: reason });
  }
}

export function isPlatformError(value: unknown): value is PlatformError {
  return value instanceof PlatformError;
}
