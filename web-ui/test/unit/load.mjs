// Loads the page's pure script files into one fresh context, as the build inlines them, and hands back that
// context's bindings by name.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { LIB_FILES } from '../../tools/sources.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export function loadLib() {
  const ctx = vm.createContext({});
  for (const f of LIB_FILES) vm.runInContext('"use strict";\n' + fs.readFileSync(path.join(root, f), 'utf8'), ctx, { filename: f });
  return new Proxy({}, { get: (_, name) => vm.runInContext(String(name), ctx) });
}
