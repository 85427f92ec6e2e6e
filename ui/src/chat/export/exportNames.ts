// File names suggested to the save dialog when chats are exported as Markdown.

const SLUG_LIMIT = 48;

const pad2 = (n: number) => String(n).padStart(2, '0');

// Today's local date as YYYY-MM-DD.
export function exportDateStamp(now: Date = new Date()): string {
  return `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
}

// The title in lower case, each run of characters outside a–z and 0–9 as one "-", no "-" at either
// end, at most 48 characters; "chat" when nothing is left.
export function exportSlug(title: string): string {
  const slug = title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, SLUG_LIMIT);
  return slug === '' ? 'chat' : slug;
}

export function singleChatFileName(title: string, now: Date = new Date()): string {
  return `stillwend-chat-${exportDateStamp(now)}-${exportSlug(title)}.md`;
}

export function allChatsFileName(now: Date = new Date()): string {
  return `stillwend-chat-all-chats-${exportDateStamp(now)}.md`;
}
