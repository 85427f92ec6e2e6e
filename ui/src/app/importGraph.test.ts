// The front end's modules import one way: no module reaches itself again through its imports, and
// nothing but the entry point imports the App root.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const srcDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sourceFiles(p, out);
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) out.push(p);
  }
  return out;
}

// Relative imports and re-exports of one module, resolved to files (type-only imports count too:
// they tie the modules together just the same).
function localImports(file: string): string[] {
  const text = readFileSync(file, 'utf8');
  const out: string[] = [];
  for (const m of text.matchAll(/(?:^|\n)\s*(?:import|export)\s[^'";]*?from\s+['"](\.{1,2}\/[^'"]+)['"]/g)) {
    const base = resolve(dirname(file), m[1]);
    const hit = ['.ts', '.tsx', '/index.ts', '/index.tsx', ''].map((ext) => base + ext).find((p) => existsSync(p) && statSync(p).isFile());
    if (hit) out.push(hit);
  }
  return out;
}

const graph = new Map(sourceFiles(srcDir).map((f) => [f, localImports(f)]));
const rel = (p: string) => relative(srcDir, p);

function cycles(): string[] {
  const state = new Map<string, 'open' | 'done'>();
  const stack: string[] = [];
  const found: string[] = [];
  const visit = (file: string) => {
    state.set(file, 'open');
    stack.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') found.push([...stack.slice(stack.indexOf(next)), next].map(rel).join(' -> '));
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(file, 'done');
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
  return found;
}

describe('module imports', () => {
  it('finds the modules it checks', () => {
    expect(graph.get(join(srcDir, 'main.tsx'))).toContain(join(srcDir, 'app', 'App.tsx'));
  });

  it('form no cycle', () => {
    expect(cycles()).toEqual([]);
  });

  it('reach the App root only from the entry point', () => {
    const importers = [...graph].filter(([, deps]) => deps.includes(join(srcDir, 'app', 'App.tsx'))).map(([f]) => rel(f));
    expect(importers).toEqual(['main.tsx']);
  });
});
