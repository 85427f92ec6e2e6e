// Which link and image targets an answer may keep. A target without a scheme is relative and stays;
// a target with a scheme stays only for the schemes below; every other target becomes empty.
const ALLOWED_SCHEMES = /^(https?|ircs?|mailto|xmpp)$/i;

export function safeMarkdownUrl(url: string): string {
  const colon = url.indexOf(':');
  if (colon === -1) return url;
  // A colon after the first "/", "?" or "#" belongs to the path, query or fragment, not to a scheme.
  for (const mark of ['/', '?', '#']) {
    const at = url.indexOf(mark);
    if (at !== -1 && colon > at) return url;
  }
  return ALLOWED_SCHEMES.test(url.slice(0, colon)) ? url : '';
}

// A target that would make the page contact another host: an absolute http(s) address or a
// protocol-relative one ("//host/path"). Answers never load such images.
export function isRemoteUrl(url: string): boolean {
  const trimmed = url.trim();
  return /^https?:/i.test(trimmed) || trimmed.startsWith('//') || trimmed.startsWith('\\\\');
}
