#!/usr/bin/env node
// Export benchmark: an export of STILLS stills of SIZE bytes each plus its description, end to end
// through POST /api/export (curl -F reading the stills from disk and streaming the multipart body),
// against `cp -r` of the same files in the same run; then the program's peak RSS after uploads of
// two sizes, which must not grow with the size of the upload. (Node's own FormData encoder is not
// used as the client: on its own it takes several times longer than the whole curl upload.)
//
// Usage: node bench/export.mjs        (STILLS=1000 SIZE=102400 BIG_SIZE=409600 ROUNDS=5)
// Environment: TOLVANE_BIN (the program, default build/tolvane-studio), KEEP_TMP=1 (keep the temp folder).
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { binary, startProgram, tempDir } from '../tests/e2e/lib/program.mjs';

const STILLS = Number(process.env.STILLS || 1000);
const SIZE = Number(process.env.SIZE || 100 * 1024);
const BIG_SIZE = Number(process.env.BIG_SIZE || 400 * 1024);
const ROUNDS = Number(process.env.ROUNDS || 5);

const work = tempDir('tolvane-export-bench-');
const home = path.join(work, 'home');
mkdirSync(home);
const names = Array.from({ length: STILLS }, (_, i) => `${String(i).padStart(5, '0')}_still.png`);
const description = JSON.stringify({
    name: 'Bench',
    timebase: 30,
    ntsc: false,
    width: 1920,
    height: 1080,
    duration: 0,
    clips: names.map((file, i) => ({ file, start: i * 3, end: i * 3 + 3 })),
});

function makeStills(dir, size) {
    mkdirSync(dir);
    for (const n of names) writeFileSync(path.join(dir, n), randomBytes(size));
}

function memory(pid) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
    return { rss: kb('VmRSS') / 1024, peak: kb('VmHWM') / 1024 };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function exportOnce(app, dir) {
    const args = ['-s', '-f'];
    for (const n of names) args.push('-F', `files=@${path.join(dir, n)};type=image/png`);
    args.push('-F', `meta=<${path.join(work, 'meta.json')}`, `${app.url}/api/export`);
    const t0 = performance.now();
    const out = execFileSync('curl', args, { maxBuffer: 1 << 20 });
    const ms = performance.now() - t0;
    const body = JSON.parse(out);
    if (body.count !== STILLS) throw new Error(`export failed: ${out}`);
    rmSync(body.folder, { recursive: true, force: true });
    return ms;
}

function cpOnce(dir) {
    const dest = path.join(work, 'copy');
    const t0 = performance.now();
    execFileSync('cp', ['-r', dir, dest]);
    const ms = performance.now() - t0;
    rmSync(dest, { recursive: true, force: true });
    return ms;
}

writeFileSync(path.join(work, 'meta.json'), description);
const small = path.join(work, 'small');
const big = path.join(work, 'big');
makeStills(small, SIZE);
const app = await startProgram({ env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } });
try {
    const pid = app.child.pid;
    const idle = memory(pid);
    exportOnce(app, small); // warm-up, unmeasured
    cpOnce(small);
    const exports = [];
    const copies = [];
    for (let i = 0; i < ROUNDS; i++) {
        copies.push(cpOnce(small));
        exports.push(exportOnce(app, small));
    }
    const afterSmall = memory(pid);
    makeStills(big, BIG_SIZE);
    exportOnce(app, big);
    const afterBig = memory(pid);

    const mb = (STILLS * SIZE) / (1024 * 1024);
    const e = median(exports);
    const c = median(copies);
    console.log(`program: ${binary}`);
    console.log(`${STILLS} stills of ${SIZE} bytes (${mb.toFixed(1)} MiB) plus the description, median of ${ROUNDS} rounds`);
    console.log(`  POST /api/export   ${e.toFixed(1)} ms  (${(mb / (e / 1000)).toFixed(0)} MiB/s)  rounds: ${exports.map((x) => x.toFixed(0)).join(' ')}`);
    console.log(`  cp -r              ${c.toFixed(1)} ms  (${(mb / (c / 1000)).toFixed(0)} MiB/s)  rounds: ${copies.map((x) => x.toFixed(0)).join(' ')}`);
    console.log(`  export / cp        ${(e / c).toFixed(2)}`);
    console.log(`program RSS: idle ${idle.rss.toFixed(1)} MiB; peak ${afterSmall.peak.toFixed(1)} MiB after the ${mb.toFixed(0)} MiB exports, ` +
        `${afterBig.peak.toFixed(1)} MiB after one of ${((STILLS * BIG_SIZE) / (1024 * 1024)).toFixed(0)} MiB`);
    console.log(`load average at the end: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
} finally {
    await app.stop();
    if (process.env.KEEP_TMP !== '1') rmSync(work, { recursive: true, force: true });
    else console.log(`kept ${work}`);
}
