// Loads a browser script of web/sdk/ in node as CommonJS would, for tests of its pure parts.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const sdk = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../web/sdk');

/**
 * Runs web/sdk/<file> with `module` and the given globals and returns its module.exports. (The repository's
 * package.json makes node read .js files as ES modules, so the scripts can't be require()d directly.)
 */
export function loadScript(file, globals = {}) {
    const names = Object.keys(globals);
    const source = readFileSync(path.join(sdk, file), 'utf8');
    const wrapped = vm.runInThisContext(`(function (module, ${names.join(', ')}) {${source}\n})`, { filename: file });
    const module = { exports: {} };
    wrapped(module, ...names.map((n) => globals[n]));
    return module.exports;
}
