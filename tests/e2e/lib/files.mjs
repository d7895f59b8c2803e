// Helpers for the tests of the program's files: pictures and packs to write, snapshots of folders,
// the leftovers a write must never leave, and small tmpfs folders to fill up.
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, writeSync } from 'node:fs';
import path from 'node:path';

import { tempDir } from './program.mjs';

/** `size` bytes that sniff as PNG, different for each `seed`. */
export function pngBytes(size, seed = 1) {
    const b = Buffer.alloc(size);
    let x = (seed * 2654435761) >>> 0;
    for (let i = 0; i + 4 <= size; i += 4) {
        x = (x * 1103515245 + 12345) >>> 0;
        b.writeUInt32LE(x, i);
    }
    Buffer.from('\x89PNG\r\n\x1a\n\0\0\0\rIHDR', 'latin1').copy(b, 0, 0, Math.min(16, size));
    return b;
}

const packWork = tempDir('tolvane-file-packs-');
let packCount = 0;

/**
 * An overlay pack (zip tool) for `id` at version `v`: meta.json and index.html that name `v`, and
 * `asset` bytes of noise (or `zeros` bytes of zeros, which compress to almost nothing).
 */
export function packZip({ id, v, asset = 0, zeros = 0 }) {
    const dir = path.join(packWork, `p${++packCount}`);
    mkdirSync(path.join(dir, 'assets'), { recursive: true });
    writeFileSync(path.join(dir, 'meta.json'), JSON.stringify({ id, name: `Pack ${id}`, v }));
    writeFileSync(path.join(dir, 'index.html'), `<!doctype html><title>v=${v}</title>`);
    if (asset) writeFileSync(path.join(dir, 'assets', 'noise.bin'), pngBytes(asset, v));
    if (zeros) writeFileSync(path.join(dir, 'assets', 'zeros.bin'), Buffer.alloc(zeros));
    const out = path.join(packWork, `p${packCount}.zip`);
    execFileSync('zip', ['-qr', out, '.'], { cwd: dir });
    const bytes = readFileSync(out);
    rmSync(dir, { recursive: true, force: true });
    rmSync(out, { force: true });
    return bytes;
}

/** Every file under `dir` (relative path → contents), folders as "<path>/" → null; `skip` names to leave out. */
export function snapshot(dir, skip = []) {
    const out = {};
    const walk = (rel) => {
        for (const name of readdirSync(path.join(dir, rel)).sort()) {
            const r = rel ? `${rel}/${name}` : name;
            if (skip.includes(r)) continue;
            if (statSync(path.join(dir, r)).isDirectory()) {
                out[`${r}/`] = null;
                walk(r);
            } else {
                out[r] = readFileSync(path.join(dir, r)).toString('base64');
            }
        }
    };
    if (existsSync(dir)) walk('');
    return out;
}

/**
 * Names under `dir` that a write in progress or cut short leaves: temporary files of atomic writes,
 * half uploads, a half download, and the hidden staging and set-aside folders of imports and exports.
 */
export function leftovers(dir) {
    const found = [];
    const walk = (rel, depth) => {
        for (const name of readdirSync(path.join(dir, rel))) {
            const r = rel ? `${rel}/${name}` : name;
            if (/\.tmp$|^\.upload-.*\.part$|\.part$|^\.export-|^\..*\.(importing|old)$/.test(name)) found.push(r);
            else if (depth < 2 && statSync(path.join(dir, r)).isDirectory()) walk(r, depth + 1);
        }
    };
    if (existsSync(dir)) walk('', 0);
    return found.sort();
}

/** Why tmpfs folders can't be had here, or '' when they can (root, and mount allowed). */
export function tmpfsUnavailable() {
    if (process.platform !== 'linux') return 'tmpfs folders need Linux';
    if (process.getuid?.() !== 0) return 'mounting a small tmpfs needs root';
    const probe = tempDir('tolvane-tmpfs-probe-');
    try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', probe], { stdio: 'pipe' });
        execFileSync('umount', [probe], { stdio: 'pipe' });
        return '';
    } catch (e) {
        return `mount is not allowed here: ${String(e.stderr || e.message).trim()}`;
    } finally {
        rmSync(probe, { recursive: true, force: true });
    }
}

/** Mounts a tmpfs of `size` (like "4m") on `dir`, creating it. */
export function mountTmpfs(dir, size) {
    mkdirSync(dir, { recursive: true });
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', dir], { stdio: 'pipe' });
}

/** Unmounts `dir` (lazily, so a program that still holds a file there can't block it). */
export function unmountTmpfs(dir) {
    try {
        execFileSync('umount', ['-l', dir], { stdio: 'pipe' });
    } catch {
        // not mounted
    }
}

/** Writes zeros into `file` until the disk is full to the last byte; returns the bytes written. */
export function fillDisk(file) {
    const fd = openSync(file, 'a');
    let total = 0;
    try {
        for (const size of [1 << 20, 64 << 10, 4096, 512, 1]) {
            const buf = Buffer.alloc(size);
            for (;;) {
                try {
                    const n = writeSync(fd, buf);
                    total += n;
                    if (n < size) break;
                } catch (e) {
                    if (e.code === 'ENOSPC') break;
                    throw e;
                }
            }
        }
    } finally {
        closeSync(fd);
    }
    return total;
}
