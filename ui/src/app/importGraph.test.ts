// The front end's modules import one way: no module reaches itself again through its imports, and
// nothing but the entry point imports the App root.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const srcDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function sourceFiles(dir: string, out: string[] = [], pattern = /\.tsx?$/): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sourceFiles(p, out, pattern);
    else if (pattern.test(name) && !/\.test\.tsx?$/.test(name)) out.push(p);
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

// The stylesheets a module imports for their effect (import './x.css').
function styleImports(file: string): string[] {
  const text = readFileSync(file, 'utf8');
  return [...text.matchAll(/(?:^|\n)\s*import\s+['"](\.{1,2}\/[^'"]+\.css)['"]/g)].map((m) => resolve(dirname(file), m[1]));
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

  // A screen loaded later (import()) brings no stylesheet of its own: every one is in the page's first
  // stylesheet, in import order, so no screen is styled differently while a chunk is on its way.
  it('reach every stylesheet from the entry point without import()', () => {
    const reached = new Set<string>();
    const seen = new Set<string>();
    const todo = [join(srcDir, 'main.tsx')];
    while (todo.length) {
      const file = todo.pop()!;
      if (seen.has(file)) continue;
      seen.add(file);
      styleImports(file).forEach((css) => reached.add(css));
      todo.push(...(graph.get(file) ?? []));
    }
    const sheets = sourceFiles(srcDir, [], /\.css$/);
    expect(sheets.length).toBeGreaterThan(5);
    expect(sheets.filter((css) => !reached.has(css)).map(rel)).toEqual([]);
  });

  it('reach the App root only from the entry point', () => {
    const importers = [...graph].filter(([, deps]) => deps.includes(join(srcDir, 'app', 'App.tsx'))).map(([f]) => rel(f));
    expect(importers).toEqual(['main.tsx']);
  });
});
