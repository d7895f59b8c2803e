// Starts the real program for black-box tests: a free port, a fresh data folder, no browser.
//
// TOLVANE_BIN names the program (default: build/tolvane-studio); TOLVANE_RUNNER, when set, is a
// command placed before it (for example "wine" for the Windows build).
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const binary = process.env.TOLVANE_BIN || path.join(repoRoot, 'build', 'tolvane-studio');
export const runner = process.env.TOLVANE_RUNNER ? process.env.TOLVANE_RUNNER.split(' ').filter(Boolean) : [];
/** True when the program runs under wine: slower starts, no POSIX file modes. */
export const underWine = runner.some((r) => r.endsWith('wine') || r.endsWith('wine64'));

export function tempDir(prefix = 'tolvane-') {
    return mkdtempSync(path.join(os.tmpdir(), prefix));
}

function portIsFree(port) {
    return new Promise((resolve) => {
        const srv = net.createServer();
        srv.once('error', () => resolve(false));
        srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
}

let nextPort = 20000 + (process.pid % 200) * 150;

/** A port that is free now, with its public port (+100) free as well. */
export async function freePort() {
    for (;;) {
        const port = nextPort;
        nextPort += 3;
        if (nextPort > 60000) nextPort = 20000;
        if ((await portIsFree(port)) && (await portIsFree(port + 100))) return port;
    }
}

/**
 * Remote addresses of the program pointed at a closed local port, so that nothing a test starts reaches
 * the internet; a test that needs one of these services sets its own fake in `env`.
 */
const offlineEnv = { QRV_NEWS_FEED: 'http://127.0.0.1:9/news.json' };

export function sleep(ms) {
    return new Promise((r) => setTimeout(r, ms));
}

/** Runs the program to completion with the given arguments; resolves {code, stdout, stderr}. */
export function runToExit(args, { env = {}, timeoutMs = 30000 } = {}) {
    return new Promise((resolve, reject) => {
        const child = spawn(runner[0] || binary, [...runner.slice(1), ...(runner.length ? [binary] : []), ...args], {
            env: { ...process.env, ...env },
        });
        let stdout = '';
        let stderr = '';
        child.stdout.on('data', (d) => (stdout += d));
        child.stderr.on('data', (d) => (stderr += d));
        const timer = setTimeout(() => {
            child.kill('SIGKILL');
            reject(new Error(`program did not exit within ${timeoutMs} ms`));
        }, timeoutMs);
        child.on('exit', (code) => {
            clearTimeout(timer);
            resolve({ code, stdout, stderr });
        });
    });
}

/**
 * Starts the program and waits until it answers /api/ping.
 * Options: port (default: a free one), data (default: a fresh folder; null for none), args (extra), env,
 * noBrowser (default true), waitForPing (default true).
 */
export async function startProgram(opts = {}) {
    const port = opts.port ?? (await freePort());
    const data = 'data' in opts ? opts.data : path.join(tempDir(), 'data');
    const args = [];
    if (opts.port !== null) args.push('--port', String(port));
    if (data !== null) args.push('--data', data);
    if (opts.noBrowser !== false) args.push('--no-browser');
    args.push(...(opts.args || []));
    const child = spawn(runner[0] || binary, [...runner.slice(1), ...(runner.length ? [binary] : []), ...args], {
        env: { ...offlineEnv, ...process.env, ...(opts.env || {}) },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.stdout.on('data', () => {});
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    const program = {
        port,
        data,
        child,
        exited,
        url: `http://127.0.0.1:${port}`,
        get stderr() {
            return stderr;
        },
        /** fetch against the program; path starts with "/". */
        fetch(p, init) {
            return fetch(`http://127.0.0.1:${port}${p}`, { redirect: 'manual', ...init });
        },
        /** Quits through the API and waits for the process to end. */
        async stop() {
            if (child.exitCode !== null || child.signalCode !== null) return;
            try {
                await fetch(`http://127.0.0.1:${port}/api/quit`, { method: 'POST', signal: AbortSignal.timeout(3000) });
            } catch {
                // already gone
            }
            const timer = setTimeout(() => child.kill('SIGKILL'), 8000);
            await exited;
            clearTimeout(timer);
        },
    };
    if (opts.waitForPing !== false) {
        const deadline = Date.now() + (underWine ? 30000 : 10000);
        for (;;) {
            if (child.exitCode !== null) throw new Error(`program exited early with ${child.exitCode}: ${stderr}`);
            try {
                // Only this program's own answer counts: a copy it is taking over answers too.
                const r = await fetch(`http://127.0.0.1:${port}/api/ping`, { signal: AbortSignal.timeout(1000) });
                if (r.ok && (await r.text()) === 'marlowcast 4.8') break;
            } catch {
                // not up yet
            }
            if (Date.now() > deadline) {
                child.kill('SIGKILL');
                throw new Error(`program did not answer on port ${port}: ${stderr}`);
            }
            await sleep(50);
        }
    }
    return program;
}
