// The stand-in for the quick-tunnel helper that the tests put in the data folder: a shell script,
// or under wine a small Windows program built here with mingw-w64 (tunnel-helper.c). Either one
// is over 1 MiB, writes its arguments next to itself, copies helper.lines from there to standard
// error, then exits when helper.exit exists or waits to be killed. It serves nothing.
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { tempDir, underWine } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

/** The helper's file name in the data folder. */
export const helperName = underWine ? 'cloudflared.exe' : 'cloudflared';

/** The stand-in's bytes, padded past 1 MiB; null when it cannot be built here. */
function buildHelper() {
    if (!underWine) {
        const script = `#!/bin/sh
dir=$(dirname "$0")
echo "$*" > "$dir/helper.args"
echo $$ > "$dir/helper.pid"
cat "$dir/helper.lines" >&2
[ -e "$dir/helper.exit" ] && exit 1
exec sleep 600
`;
        return Buffer.concat([Buffer.from(script), Buffer.from(`# ${'x'.repeat(1100 * 1024)}\n`)]);
    }
    const out = path.join(tempDir(), 'helper.exe');
    const built = ['x86_64-w64-mingw32-gcc-posix', 'x86_64-w64-mingw32-gcc'].some((cc) => {
        try {
            execFileSync(cc, ['-O1', '-o', out, path.join(here, 'tunnel-helper.c')], { stdio: 'ignore' });
            return true;
        } catch {
            return false;
        }
    });
    if (!built) return null;
    const exe = readFileSync(out);
    // Bytes after the last section of a Windows program are never loaded.
    return Buffer.concat([exe, Buffer.alloc(Math.max(0, 1100 * 1024 - exe.length))]);
}

export const helperBytes = buildHelper();

/** What the stand-in in `data` prints (lines, or the bytes as they are), and whether it then exits. */
export function script(data, { lines, bytes, exit = false }) {
    writeFileSync(path.join(data, 'helper.lines'), bytes ?? lines.map((l) => `${l}\n`).join(''));
    if (exit) writeFileSync(path.join(data, 'helper.exit'), '');
    else rmSync(path.join(data, 'helper.exit'), { force: true });
}

/** Puts the stand-in into the data folder as the helper. */
export function installHelper(data, mode = 0o755) {
    writeFileSync(path.join(data, helperName), helperBytes, { mode });
}
