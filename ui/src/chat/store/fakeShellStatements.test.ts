// The fake shell answers exactly the statements of the native list that the real SQL plugin runs over
// the real migrations (tests/shell/chat_store_statements.json, run by the native SQL plugin tests): a
// statement the fake knows but the native side never ran, or one the native list has that the fake
// would refuse, fails here.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { expect, test } from 'vitest';

const root = path.resolve(__dirname, '../../../..');
const native: [string, unknown[]][] = JSON.parse(readFileSync(path.join(root, 'tests/shell/chat_store_statements.json'), 'utf8'));

// The statements of the fake's SQL table: the case labels of its `run` method.
function fakeStatements(): string[] {
  const source = readFileSync(path.join(__dirname, 'fakeShell.testkit.ts'), 'utf8');
  const body = source.slice(source.indexOf('private run('));
  return [...body.matchAll(/^\s*case (['"])(.*?)\1:/gm)].map((m) => m[2]);
}

test("the fake shell's statements are the native list of the chat store's statements", () => {
  const fake = fakeStatements();
  expect(fake.length).toBeGreaterThan(30);
  expect([...new Set(fake)].sort()).toEqual([...new Set(native.map(([q]) => q))].sort());
});
