// The composer footer's advice on long pastes. 20,000 characters is advice, never a cap.
export const PASTE_LIMIT = 20_000;
export const PASTE_WARN = 16_000;

export const FOOTER_LINE =
  'Copy & paste up to ~20,000 chars (~4,500 words) directly · Attach PDF, DOCX, TXT, MD, or CSV for local RAG (up to 600k chars/doc)';

export interface FooterState {
  chars: number;
  words: number;
  warning: string | null;
  counter: string | null;
  counterWarn: boolean;
}

function group(n: number, locale?: string): string {
  return n.toLocaleString(locale);
}

export function footerState(text: string, locale?: string): FooterState {
  const n = text.length;
  const trimmed = text.trim();
  const w = trimmed === '' ? 0 : trimmed.split(/\s+/).length;
  let warning: string | null = null;
  if (n > PASTE_LIMIT) {
    warning = `Large paste detected (${group(n, locale)} chars / ~${group(w, locale)} words). Direct paste works best up to ${group(PASTE_LIMIT, locale)} chars.`;
  } else if (n >= PASTE_WARN) {
    warning = `Approaching direct copy/paste limit (${group(n, locale)} / ${group(PASTE_LIMIT, locale)} chars).`;
  }
  return {
    chars: n,
    words: w,
    warning,
    counter: n > 0 ? `${group(n, locale)} / ${group(PASTE_LIMIT, locale)} chars (~${group(w, locale)} words)` : null,
    counterWarn: n >= PASTE_WARN,
  };
}
