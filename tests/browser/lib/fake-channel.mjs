// A small stand-in for the program's live overlay channel, for browser tests of the overlay runtime.
//
// It answers the routes an overlay page and the dashboard use (state, settings read and save, test press)
// with the program's rules: the empty version never matches, an overlay unchanged since start has the
// start stamp, settings come back compact with sorted keys, a restart forgets versions and test presses
// but keeps the saved settings. It serves /sdk/ and /fonts/ from web/ and each overlay's page from its
// fixture folder at /overlay/<id>/. Tests drive it as they would the program (`url`, `fetch`), and can
// also stop and restart it on the same port, hold state replies, and read the log of polls.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../../..');
export const fixturesDir = path.resolve(here, '../fixtures');

const kTypes = { '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.ttf': 'font/ttf', '.html': 'text/html; charset=utf-8' };
const kIdRule = /^[a-z0-9][a-z0-9-]{0,39}$/;

let lastStamp = 0n;

/** Unix nanoseconds as decimal text, strictly increasing within this process. */
function stamp() {
    const now = BigInt(Date.now()) * 1000000n + (process.hrtime.bigint() % 1000000n);
    lastStamp = now > lastStamp ? now : lastStamp + 1n;
    return String(lastStamp);
}

function sorted(value) {
    if (Array.isArray(value)) return value.map(sorted);
    if (value && typeof value === 'object') {
        return Object.fromEntries(Object.keys(value).sort().map((k) => [k, sorted(value[k])]));
    }
    return value;
}

function text(res, status, body) {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
    res.end(`${body}\n`);
}

function json(res, value) {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(value));
}

function sendFile(res, file) {
    let body;
    try {
        body = readFileSync(file);
    } catch {
        text(res, 404, '404 page not found');
        return;
    }
    res.writeHead(200, { 'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(body);
}

/**
 * Starts the fake on 127.0.0.1. `overlays` names the fixture folders (under tests/browser/fixtures) that
 * are overlays; each has an index.html and a meta.json whose `defaults` are the settings before a save.
 */
export async function startFakeChannel({ overlays = ['runtime-check'], port = 0 } = {}) {
    const known = new Map();
    for (const id of overlays) {
        const meta = JSON.parse(readFileSync(path.join(fixturesDir, id, 'meta.json'), 'utf8'));
        known.set(id, { defaults: meta.defaults || {}, saved: null });
    }
    let boot = stamp();
    const ver = new Map();
    const tests = new Map();
    const sockets = new Set();
    let held = null;
    const polls = [];
    const pollWaiters = new Set();

    const effective = (id) => sorted({ ...known.get(id).defaults, ...(known.get(id).saved || {}) });

    function answerState(res, id, v) {
        const reply = { v: ver.get(id) ?? boot, t: tests.get(id) ?? '' };
        if (v !== reply.v) reply.settings = effective(id);
        const entry = { id, v, reply, at: Date.now() };
        polls.push(entry);
        json(res, reply);
        for (const w of [...pollWaiters]) w(entry);
    }

    async function readBody(req) {
        const chunks = [];
        for await (const c of req) chunks.push(c);
        return Buffer.concat(chunks).toString('utf8');
    }

    async function handle(req, res) {
        const url = new URL(req.url, 'http://fake');
        const p = url.pathname;
        let m = /^\/api\/overlays\/([^/]+)\/(state|settings|test)$/.exec(p);
        if (m) {
            const [, id, what] = m;
            if (!kIdRule.test(id) || !known.has(id)) return text(res, 404, '404 page not found');
            if (what === 'state' && req.method === 'GET') {
                const v = url.searchParams.get('v') ?? '';
                if (held) {
                    held.push(() => answerState(res, id, v));
                    return;
                }
                return answerState(res, id, v);
            }
            if (what === 'settings' && req.method === 'GET') return json(res, effective(id));
            if (what === 'settings' && req.method === 'POST') {
                let body;
                try {
                    body = JSON.parse(await readBody(req));
                } catch {
                    body = null;
                }
                if (!body || typeof body !== 'object' || Array.isArray(body)) return text(res, 400, 'settings must be a JSON object');
                known.get(id).saved = body;
                ver.set(id, stamp());
                res.writeHead(204).end();
                return;
            }
            if (what === 'test' && req.method === 'POST') {
                tests.set(id, stamp());
                res.writeHead(204).end();
                return;
            }
            return text(res, 405, 'Method Not Allowed');
        }
        if (req.method !== 'GET') return text(res, 405, 'Method Not Allowed');
        if ((m = /^\/sdk\/([a-z0-9-]+\.js)$/.exec(p))) return sendFile(res, path.join(repoRoot, 'web', 'sdk', m[1]));
        if ((m = /^\/fonts\/([A-Za-z0-9-]+\.(?:css|ttf))$/.exec(p))) return sendFile(res, path.join(repoRoot, 'web', 'fonts', m[1]));
        if ((m = /^\/overlay\/([a-z0-9-]+)\/$/.exec(p)) && known.has(m[1])) return sendFile(res, path.join(fixturesDir, m[1], 'index.html'));
        return text(res, 404, '404 page not found');
    }

    let server = null;

    async function listen() {
        server = http.createServer((req, res) => {
            handle(req, res).catch((err) => {
                if (!res.headersSent) text(res, 500, String(err));
            });
        });
        server.on('connection', (s) => {
            sockets.add(s);
            s.on('close', () => sockets.delete(s));
        });
        await new Promise((resolve, reject) => {
            server.once('error', reject);
            server.listen(port, '127.0.0.1', resolve);
        });
        port = server.address().port;
    }

    await listen();

    const fake = {
        get port() {
            return port;
        },
        get url() {
            return `http://127.0.0.1:${port}`;
        },
        /** Every answered state request: `{id, v, reply, at}`, oldest first. */
        polls,
        /** fetch against the fake; path starts with "/". */
        fetch(p, init) {
            return fetch(`http://127.0.0.1:${port}${p}`, { redirect: 'manual', ...init });
        },
        /** Saves an overlay's settings through the route the dashboard uses. */
        async save(id, settings) {
            const r = await fake.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify(settings) });
            if (r.status !== 204) throw new Error(`save: ${r.status} ${await r.text()}`);
        },
        /** Presses the test button of an overlay. */
        async press(id) {
            const r = await fake.fetch(`/api/overlays/${id}/test`, { method: 'POST' });
            if (r.status !== 204) throw new Error(`test press: ${r.status}`);
        },
        /** The overlay's effective version, as a state reply would carry it. */
        version(id) {
            return ver.get(id) ?? boot;
        },
        /** Resolves with the first state request answered from now on that `match` accepts. */
        nextPoll(match = () => true, timeoutMs = 5000) {
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => {
                    pollWaiters.delete(waiter);
                    reject(new Error('no matching poll arrived'));
                }, timeoutMs);
                const waiter = (entry) => {
                    if (!match(entry)) return;
                    clearTimeout(timer);
                    pollWaiters.delete(waiter);
                    resolve(entry);
                };
                pollWaiters.add(waiter);
            });
        },
        /** Resolves after `n` more state requests have been answered. */
        async polled(n) {
            for (let i = 0; i < n; i++) await fake.nextPoll();
        },
        /** From now on state requests wait, unanswered, until release(). */
        hold() {
            held = held || [];
        },
        /** The number of state requests waiting. */
        get waiting() {
            return held ? held.length : 0;
        },
        /** Answers the waiting state requests, as of now, and stops holding. */
        release() {
            const waiting = held || [];
            held = null;
            for (const answer of waiting) answer();
        },
        /** Closes the port and drops every open connection, like the program being closed. */
        async stop() {
            if (!server) return;
            const s = server;
            server = null;
            held = null;
            const closed = new Promise((resolve) => s.close(resolve));
            for (const sock of sockets) sock.destroy();
            await closed;
        },
        /** Listens again on the same port with a new start stamp: versions and test presses are forgotten. */
        async start() {
            if (server) return;
            boot = stamp();
            ver.clear();
            tests.clear();
            await listen();
        },
        close() {
            pollWaiters.clear();
            return fake.stop();
        },
    };
    return fake;
}
