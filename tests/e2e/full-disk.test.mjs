// A full disk, for every file the program writes: the data folder (and, for exports, the Documents
// folder) is a small tmpfs filled to the last byte. Each write must answer with a sentence that says
// what wasn't saved and why, leave the previous files byte for byte, and leave no temporary or
// partial file behind; once there is room again, saving works again.
import assert from 'node:assert/strict';
import { existsSync, rmSync, statSync, truncateSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { fillDisk, leftovers, mountTmpfs, packZip, pngBytes, snapshot, tmpfsUnavailable, unmountTmpfs } from './lib/files.mjs';
import { sleep, startProgram, tempDir, underWine } from './lib/program.mjs';

const unavailable = tmpfsUnavailable();
const MiB = 1024 * 1024;

describe('a full disk', { skip: unavailable || false }, () => {
    const base = tempDir('tolvane-full-');
    const data = path.join(base, 'data');
    const home = path.join(base, 'home');
    const docs = path.join(home, 'Documents');
    const mounts = [];
    let app;
    let server;
    const served = { news: { updated: 'first', news: [] }, helper: Buffer.alloc(0) };

    /** The folder whose tmpfs is filled; `filler` is the file that fills it. */
    const filler = (dir) => path.join(dir, 'filler.bin');
    // app.log takes what room is left as lines come; the filler is ours.
    const snap = () => snapshot(data, ['app.log', 'filler.bin']);

    before(async () => {
        mountTmpfs(data, '6m');
        mounts.push(data);
        if (!underWine) {
            mountTmpfs(docs, '2m');
            mounts.push(docs);
        }
        server = http.createServer((req, res) => {
            if (req.url === '/news.json') {
                res.writeHead(200, { 'Content-Type': 'application/json' });
                return res.end(JSON.stringify(served.news));
            }
            if (req.url.startsWith('/helper/')) {
                res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': served.helper.length });
                return res.end(served.helper);
            }
            res.writeHead(404);
            res.end();
        });
        await new Promise((r) => server.listen(0, '127.0.0.1', r));
        const origin = `http://127.0.0.1:${server.address().port}`;
        const env = { QRV_NEWS_FEED: `${origin}/news.json`, TOLVANE_TUNNEL_DOWNLOAD: `${origin}/helper/cloudflared` };
        if (!underWine) Object.assign(env, { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') });
        app = await startProgram({ data, env });
    });
    after(async () => {
        await app?.stop();
        server?.close();
        for (const m of mounts) unmountTmpfs(m);
        rmSync(base, { recursive: true, force: true });
    });

    // Each case: `first` makes the previous file(s) while there is room; `write` is the write
    // that meets the full disk and must answer `status` and `text`; `room` is the folder to fill.
    const cases = [
        {
            name: 'settings',
            first: () => postJSON('/api/overlays/cricket-bar/settings', { headline: 'before' }, 204),
            write: () => postJSON('/api/overlays/cricket-bar/settings', { headline: 'after', pad: 'x'.repeat(8192) }),
            text: 'could not save settings: the disk is full.',
        },
        {
            name: 'connections',
            first: () => postJSON('/api/connections/tiktok', { user: 'before' }, 200),
            write: () => postJSON('/api/connections/tiktok', { user: 'after'.repeat(2000) }),
            text: "Couldn't save the connection settings: the disk is full.",
        },
        {
            name: 'library upload',
            first: () => post('/api/library?name=logo.png', pngBytes(20000, 1), 200),
            write: () => post('/api/library?name=logo.png', pngBytes(300000, 2)),
            text: "Couldn't save the image: the disk is full.",
        },
        {
            name: 'pack import, the upload',
            first: () => post('/api/overlays/import', packZip({ id: 'full-pack', v: 1, asset: 10000 }), 200),
            write: () => post('/api/overlays/import', packZip({ id: 'full-pack', v: 2, asset: 300000 })),
            text: "Couldn't save the overlay pack: the disk is full.",
        },
        {
            // The archive (a few KiB of zeros, compressed) fits; its 2 MiB of content don't.
            name: 'pack import, the extraction',
            leave: 128 * 1024,
            write: () => post('/api/overlays/import', packZip({ id: 'full-pack', v: 3, zeros: 2 * MiB })),
            text: "Couldn't save the overlay pack: the disk is full.",
            // wine turns the full tmpfs under an extracted file's write into "invalid argument";
            // the pack must still be refused whole, with a reason.
            loose: underWine,
        },
        {
            name: 'export',
            skip: underWine && 'under wine exports go to the wine prefix\'s Documents, which is no tmpfs here',
            room: docs,
            first: () => exportStills(1, 200),
            write: () => exportStills(2, 200),
            text: "Couldn't save the graphics: the disk is full.",
            status: 507,
        },
    ];

    for (const c of cases) {
        test(c.name, { skip: c.skip || false }, async () => {
            const room = c.room || data;
            if (c.first) await c.first();
            const before = snap();
            const beforeDocs = c.room ? snapshot(room, ['filler.bin']) : null;
            fillDisk(filler(room));
            if (c.leave) truncateSync(filler(room), statSync(filler(room)).size - c.leave);
            try {
                const r = await c.write();
                if (c.loose) {
                    assert.ok(r.status >= 500, `status ${r.status}`);
                    assert.ok(r.text.startsWith(c.text.slice(0, c.text.indexOf(':') + 2)), r.text);
                } else {
                    assert.deepEqual({ status: r.status, text: r.text }, { status: c.status || 507, text: `${c.text}\n` });
                }
                assert.deepEqual(leftovers(data), []);
                assert.deepEqual(snap(), before, 'the data folder changed');
                if (beforeDocs) {
                    assert.deepEqual(leftovers(room), []);
                    assert.deepEqual(snapshot(room, ['filler.bin']), beforeDocs, 'the export root changed');
                }
            } finally {
                rmSync(filler(room), { force: true });
            }
            // With room again the same write goes through.
            const again = await c.write();
            assert.ok(again.status >= 200 && again.status < 300, `${again.status} ${again.text}`);
        });
    }

    test('tunnel helper download', async () => {
        served.helper = pngBytes(2 * MiB, 7);
        const before = snap();
        fillDisk(filler(data));
        try {
            const r = await app.fetch('/api/tunnel', { method: 'POST' });
            assert.equal(r.status, 200);
            const st = await waitTunnel((s) => s.state === 'error');
            assert.equal(st.error, "couldn't save the Cloudflare helper: the disk is full.");
            assert.deepEqual(leftovers(data), []);
            assert.deepEqual(snap(), before);
        } finally {
            rmSync(filler(data), { force: true });
            await app.fetch('/api/tunnel', { method: 'DELETE' });
        }
    });

    test('news cache', async () => {
        const first = await (await app.fetch('/api/news?refresh')).json();
        assert.equal(first.updated, 'first');
        const cache = path.join(data, 'news-cache.json');
        assert.ok(existsSync(cache));
        const before = snap();
        served.news = { updated: 'second', news: [{ title: 'x'.repeat(16384) }] };
        fillDisk(filler(data));
        try {
            // The reply carries the new feed; only the cache, which helps offline starts, keeps the old one.
            const r = await app.fetch('/api/news?refresh');
            assert.equal(r.status, 200);
            assert.equal((await r.json()).updated, 'second');
            assert.deepEqual(leftovers(data), []);
            assert.deepEqual(snap(), before);
        } finally {
            rmSync(filler(data), { force: true });
        }
    });

    // ---- requests -----------------------------------------------------------------------------

    /** POSTs `body`; the reply counts even when the program answers before it has read it all. */
    async function post(p, body, want, headers = {}) {
        const out = await new Promise((resolve, reject) => {
            const h = { 'X-Filename': 'pack.zip', 'Content-Length': String(Buffer.byteLength(body)), ...headers };
            const req = http.request({ host: '127.0.0.1', port: app.port, method: 'POST', path: p, headers: h, agent: false });
            let answered = false;
            req.on('response', (res) => {
                answered = true;
                let text = '';
                res.setEncoding('utf8');
                res.on('data', (d) => (text += d));
                res.on('end', () => resolve({ status: res.statusCode, text }));
            });
            req.on('error', (e) => answered || reject(e));
            req.end(body);
        });
        if (want) assert.equal(out.status, want, out.text);
        return out;
    }

    function postJSON(p, value, want) {
        return post(p, JSON.stringify(value), want);
    }

    /** An export of three stills of `kib` KiB each, as one multipart body. */
    function exportStills(seed, kib) {
        const names = ['a.png', 'b.png', 'c.png'];
        const clips = names.map((file, i) => ({ file, start: i * 30, end: (i + 1) * 30 }));
        const description = JSON.stringify({ name: 'Full', timebase: 30, width: 1920, height: 1080, clips });
        const b = 'fulldiskboundary';
        const parts = names.map((n, i) =>
            Buffer.concat([
                Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="files"; filename="${n}"\r\nContent-Type: image/png\r\n\r\n`),
                pngBytes(kib * 1024, seed * 10 + i),
                Buffer.from('\r\n'),
            ]),
        );
        parts.push(Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="meta"\r\n\r\n${description}\r\n--${b}--\r\n`));
        return post('/api/export', Buffer.concat(parts), 0, { 'Content-Type': `multipart/form-data; boundary=${b}` });
    }

    async function waitTunnel(pred) {
        const deadline = Date.now() + (underWine ? 30000 : 10000);
        for (;;) {
            const st = await (await app.fetch('/api/tunnel')).json();
            if (pred(st)) return st;
            if (Date.now() > deadline) assert.fail(`tunnel status stayed ${JSON.stringify(st)}`);
            await sleep(25);
        }
    }
});
