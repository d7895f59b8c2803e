// Chromium 103, the engine of OBS 30's browser source, from the npm package @sparticuz/chromium
// 103.0.0 (a headless build for x86-64 Linux that runs on Debian 12 with Debian's own libraries).
// The package ships the browser compressed with brotli: it is unpacked once into
// node_modules/.cache/chromium-103/ and reused while the package stays the same.
//
// Run as a script it prints the browser's path, for TOLVANE_CHROMIUM:
//   TOLVANE_CHROMIUM=$(node tests/browser/lib/chromium-103.mjs) TOLVANE_CHROMIUM_MAJOR=103 node --test …
import { execFileSync } from 'node:child_process';
import { createReadStream, createWriteStream, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { fileURLToPath } from 'node:url';
import { createBrotliDecompress } from 'node:zlib';

const require = createRequire(import.meta.url);

export async function chromium103() {
    const pkgDir = path.dirname(require.resolve('@sparticuz/chromium/package.json'));
    const { version } = JSON.parse(readFileSync(path.join(pkgDir, 'package.json'), 'utf8'));
    const cache = path.resolve(pkgDir, '..', '..', '.cache', 'chromium-103');
    const exe = path.join(cache, 'chromium');
    const stamp = path.join(cache, 'package-version');
    if (existsSync(stamp) && readFileSync(stamp, 'utf8') === version) return exe;

    // Unpacked beside the cache and renamed into place, so that a cut-off unpack is never used.
    const part = `${cache}.part`;
    rmSync(part, { recursive: true, force: true });
    mkdirSync(part, { recursive: true });
    const unbrotli = (name, to) => pipeline(createReadStream(path.join(pkgDir, 'bin', name)), createBrotliDecompress(), createWriteStream(to, { mode: 0o755 }));
    await unbrotli('chromium.br', path.join(part, 'chromium'));
    // SwiftShader's GL libraries sit next to the browser, where its GPU process looks for them.
    await unbrotli('swiftshader.tar.br', path.join(part, 'swiftshader.tar'));
    execFileSync('tar', ['--no-same-owner', '-xf', 'swiftshader.tar'], { cwd: part });
    rmSync(path.join(part, 'swiftshader.tar'));
    writeFileSync(path.join(part, 'package-version'), version);
    rmSync(cache, { recursive: true, force: true });
    renameSync(part, cache);
    return exe;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) console.log(await chromium103());
