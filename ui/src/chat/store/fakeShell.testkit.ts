// Test kit: a stand-in for the desktop shell's bridge with a small table-backed SQL plugin that
// understands exactly the statements the chat store sends (anything else is refused, so a changed
// statement shows up in the tests), transactions, failure injection and a reversible fake vault.

import { installBridge, removeBridge } from '../../view.testkit';

type Row = Record<string, unknown>;
export type Call = { cmd: string; args: Record<string, unknown> };

interface Tables {
  threads: Row[];
  messages: Row[];
  attachments: Row[];
}

const sealedPrefix = 'enc:v1:';
export const fakeSeal = (s: string) => sealedPrefix + Buffer.from(s, 'utf8').toString('base64');
const fakeOpen = (s: string) => {
  if (!s.startsWith(sealedPrefix)) return s;
  const body = s.slice(sealedPrefix.length);
  if (body === 'foreign-key') return '[Encrypted item could not be decrypted]';
  return Buffer.from(body, 'base64').toString('utf8');
};
const unsealed = (v: unknown) => !String(v).startsWith(sealedPrefix);
const clone = (t: Tables): Tables => ({
  threads: t.threads.map((r) => ({ ...r })),
  messages: t.messages.map((r) => ({ ...r })),
  attachments: t.attachments.map((r) => ({ ...r })),
});
const pick = (row: Row, cols: string[]) => Object.fromEntries(cols.map((c) => [c, row[c] ?? null]));
const byCreated = (a: Row, b: Row) => Number(a.created_at) - Number(b.created_at);
// A row's rowid is its position in the table (rows are only appended).
const newestFirst = (messages: Row[], threadId: unknown) =>
  messages
    .map((r, seq): Row & { seq: number } => ({ ...r, seq }))
    .filter((r) => r.thread_id === threadId)
    .sort((a, b) => Number(b.created_at) - Number(a.created_at) || b.seq - a.seq);

const lastUsedFirst = (threads: Row[]) =>
  [...threads].sort((a, b) => Number(b.updated_at) - Number(a.updated_at) || (String(a.id) < String(b.id) ? 1 : String(a.id) > String(b.id) ? -1 : 0));

export class FakeShell {
  calls: Call[] = [];
  tables: Tables = { threads: [], messages: [], attachments: [] };
  private snapshot: Tables | null = null;
  // Return a text to make a call fail with it.
  failWhen: (call: Call) => string | undefined = () => undefined;
  // What `usage` warns.
  storageWarning: string | null = null;
  // Return a promise to hold a call until it settles.
  holdWhen: (call: Call) => Promise<void> | undefined = () => undefined;

  install(): void {
    installBridge((cmd, args) => this.invoke(cmd, args));
  }

  uninstall(): void {
    removeBridge();
  }

  statements(): string[] {
    return this.calls.filter((c) => c.cmd === 'plugin:sql|execute' || c.cmd === 'plugin:sql|select').map((c) => String(c.args.query));
  }

  vaultCalls(): Call[] {
    return this.calls.filter((c) => c.cmd.startsWith('vault_'));
  }

  private async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const call = { cmd, args };
    this.calls.push(call);
    await Promise.resolve();
    await this.holdWhen(call);
    const failure = this.failWhen(call);
    if (failure !== undefined) throw failure; // native failures arrive as plain text
    switch (cmd) {
      case 'plugin:sql|load':
        return args.db;
      case 'plugin:sql|usage':
        return { bytes: 0, capBytes: 1 << 30, availableBytes: 1 << 30, warning: this.storageWarning };
      case 'vault_encrypt_batch':
        return (args.items as string[]).map(fakeSeal);
      case 'vault_decrypt_batch':
        return (args.items as string[]).map(fakeOpen);
      case 'plugin:sql|execute':
        this.run(String(args.query), (args.values as unknown[]) ?? []);
        return [1, 0];
      case 'plugin:sql|select':
        return this.run(String(args.query), (args.values as unknown[]) ?? []);
      default:
        throw `Command ${cmd} not found`;
    }
  }

  private run(q: string, v: unknown[]): Row[] {
    const t = this.tables;
    const none: Row[] = [];
    switch (q) {
      case 'PRAGMA secure_delete = ON':
      case 'PRAGMA foreign_keys = ON':
      case 'PRAGMA wal_checkpoint(TRUNCATE)':
        return none;
      case 'VACUUM':
        if (this.snapshot) throw 'Cannot VACUUM from within a transaction.';
        return none;
      case 'BEGIN IMMEDIATE':
        if (this.snapshot) throw 'Cannot start a transaction within a transaction.';
        this.snapshot = clone(t);
        return none;
      case 'COMMIT':
        if (!this.snapshot) throw 'Cannot commit - no transaction is active.';
        this.snapshot = null;
        return none;
      case 'ROLLBACK':
        if (!this.snapshot) throw 'Cannot rollback - no transaction is active.';
        this.tables = this.snapshot;
        this.snapshot = null;
        return none;

      case 'SELECT id, title, prompt_id, created_at, updated_at FROM threads ORDER BY updated_at DESC, id DESC':
        return lastUsedFirst(t.threads);
      case 'SELECT id, title, prompt_id, created_at, updated_at FROM threads ORDER BY updated_at DESC, id DESC LIMIT $1':
        return lastUsedFirst(t.threads).slice(0, Number(v[0]));
      case 'SELECT id, title, prompt_id, created_at, updated_at FROM threads WHERE (updated_at, id) < ($1, $2) ORDER BY updated_at DESC, id DESC LIMIT $3':
        return lastUsedFirst(t.threads)
          .filter((r) => Number(r.updated_at) < Number(v[0]) || (Number(r.updated_at) === Number(v[0]) && String(r.id) < String(v[1])))
          .slice(0, Number(v[2]));
      case 'SELECT count(*) AS n FROM threads':
        return [{ n: t.threads.length }];
      case 'INSERT INTO threads (id, title, prompt_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)':
        t.threads.push({ id: v[0], title: v[1], prompt_id: v[2], created_at: v[3], updated_at: v[4] });
        return none;
      case 'UPDATE threads SET prompt_id = $1, updated_at = $2 WHERE id = $3':
        for (const r of t.threads) if (r.id === v[2]) Object.assign(r, { prompt_id: v[0], updated_at: v[1] });
        return none;
      case 'UPDATE threads SET updated_at = $1 WHERE id = $2':
        for (const r of t.threads) if (r.id === v[1]) r.updated_at = v[0];
        return none;
      case 'UPDATE threads SET title = $1, updated_at = $2 WHERE id = $3':
        for (const r of t.threads) if (r.id === v[2]) Object.assign(r, { title: v[0], updated_at: v[1] });
        return none;
      case 'SELECT id FROM messages WHERE id = $1':
        return t.messages.filter((r) => r.id === v[0]).map((r) => ({ id: r.id }));
      case 'SELECT title FROM threads WHERE id = $1':
        return t.threads.filter((r) => r.id === v[0]).map((r) => ({ title: r.title }));
      case 'DELETE FROM threads WHERE id = $1':
        t.threads = t.threads.filter((r) => r.id !== v[0]);
        return none;

      case 'SELECT id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 ORDER BY created_at ASC, rowid ASC':
        return t.messages.filter((r) => r.thread_id === v[0]).sort(byCreated).map((r) => ({ ...r }));
      case 'SELECT rowid AS seq, id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 ORDER BY created_at DESC, rowid DESC LIMIT $2':
        return newestFirst(t.messages, v[0]).slice(0, Number(v[1]));
      case 'SELECT rowid AS seq, id, thread_id, role, content, created_at FROM messages WHERE thread_id = $1 AND (created_at < $2 OR (created_at = $2 AND rowid < $3)) ORDER BY created_at DESC, rowid DESC LIMIT $4':
        return newestFirst(t.messages, v[0])
          .filter((r) => Number(r.created_at) < Number(v[1]) || (Number(r.created_at) === Number(v[1]) && Number(r.seq) < Number(v[2])))
          .slice(0, Number(v[3]));
      case 'SELECT max(created_at) AS last FROM messages WHERE thread_id = $1': {
        const times = t.messages.filter((r) => r.thread_id === v[0]).map((r) => Number(r.created_at));
        return [{ last: times.length > 0 ? Math.max(...times) : null }];
      }
      case 'INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ($1, $2, $3, $4, $5)':
        if (!t.threads.some((r) => r.id === v[1])) throw 'FOREIGN KEY constraint failed.';
        t.messages.push({ id: v[0], thread_id: v[1], role: v[2], content: v[3], created_at: v[4] });
        return none;
      case 'UPDATE messages SET content = $1, created_at = $2 WHERE id = $3':
        for (const r of t.messages) if (r.id === v[2]) Object.assign(r, { content: v[0], created_at: v[1] });
        return none;
      case 'DELETE FROM messages WHERE thread_id = $1':
        t.messages = t.messages.filter((r) => r.thread_id !== v[0]);
        return none;

      case 'SELECT id, thread_id, filename, mime_kind, content, char_count, word_count, page_count, created_at FROM attachments WHERE thread_id = $1 ORDER BY created_at ASC':
        return t.attachments.filter((r) => r.thread_id === v[0]).sort(byCreated).map((r) => ({ ...r }));
      case 'SELECT id, thread_id, filename, mime_kind, char_count, word_count, page_count, created_at FROM attachments WHERE thread_id = $1 ORDER BY created_at ASC':
        return t.attachments
          .filter((r) => r.thread_id === v[0])
          .sort(byCreated)
          .map((r) => pick(r, ['id', 'thread_id', 'filename', 'mime_kind', 'char_count', 'word_count', 'page_count', 'created_at']));
      case 'INSERT INTO attachments (id, thread_id, filename, mime_kind, content, char_count, word_count, page_count, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)':
        t.attachments.push({
          id: v[0], thread_id: v[1], filename: v[2], mime_kind: v[3], content: v[4],
          char_count: v[5], word_count: v[6], page_count: v[7], created_at: v[8],
        });
        return none;
      case 'DELETE FROM attachments WHERE id = $1':
        t.attachments = t.attachments.filter((r) => r.id !== v[0]);
        return none;
      case 'DELETE FROM attachments WHERE thread_id = $1':
        t.attachments = t.attachments.filter((r) => r.thread_id !== v[0]);
        return none;

      case "SELECT id, title FROM threads WHERE title NOT GLOB 'enc:v1:*'":
        return t.threads.filter((r) => unsealed(r.title)).map((r) => pick(r, ['id', 'title']));
      case "UPDATE threads SET title = $1 WHERE id = $2 AND title NOT GLOB 'enc:v1:*'":
        for (const r of t.threads) if (r.id === v[1] && unsealed(r.title)) r.title = v[0];
        return none;
      case "SELECT id, content FROM messages WHERE content NOT GLOB 'enc:v1:*'":
        return t.messages.filter((r) => unsealed(r.content)).map((r) => pick(r, ['id', 'content']));
      case "UPDATE messages SET content = $1 WHERE id = $2 AND content NOT GLOB 'enc:v1:*'":
        for (const r of t.messages) if (r.id === v[1] && unsealed(r.content)) r.content = v[0];
        return none;
      case "SELECT id, filename, content FROM attachments WHERE filename NOT GLOB 'enc:v1:*' OR content NOT GLOB 'enc:v1:*'":
        return t.attachments.filter((r) => unsealed(r.filename) || unsealed(r.content)).map((r) => pick(r, ['id', 'filename', 'content']));
      case "UPDATE attachments SET filename = $1, content = $2 WHERE id = $3 AND (filename NOT GLOB 'enc:v1:*' OR content NOT GLOB 'enc:v1:*')":
        for (const r of t.attachments)
          if (r.id === v[2] && (unsealed(r.filename) || unsealed(r.content))) Object.assign(r, { filename: v[0], content: v[1] });
        return none;

      case 'DELETE FROM attachments':
        t.attachments = [];
        return none;
      case 'DELETE FROM messages':
        t.messages = [];
        return none;
      case 'DELETE FROM threads':
        t.threads = [];
        return none;
      default:
        throw `Unexpected statement: ${q}`;
    }
  }
}
