// Crashes and the program's files: the program is killed (SIGKILL) at random moments while it saves
// settings and connections, stores library images, imports packs and writes exports, over and over.
// Every file must then be the old whole one or the new whole one, everything the program
// acknowledged must be there, and the next start must sweep what the crash left and serve as usual.
// Leftovers planted by hand are swept too, and nothing else is touched.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { leftovers, packZip, pngBytes } from './lib/files.mjs';
import { sleep, startProgram, tempDir, underWine } from './lib/program.mjs';

const kRounds = 5;
const kPackId = 'crash-pack';
const kPackAsset = 200 * 1024;

/** POSTs `body`; resolves {status, text}, or null when the connection died with the program. */
function post(port, p, body, headers = {}) {
    return new Promise((resolve) => {
        const h = { 'Content-Length': String(Buffer.byteLength(body)), ...headers };
        const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: p, headers: h, agent: false }, (res) => {
            let text = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (text += d));
            res.on('end', () => resolve({ status: res.statusCode, text }));
            res.on('error', () => resolve(null));
        });
        req.on('error', () => resolve(null));
        req.end(body);
    });
}

function exportBody(seed) {
    const b = 'crashboundary';
    const names = ['a.png', 'b.png', 'c.png'];
    const stills = names.map((n, i) => [n, pngBytes(150 * 1024, seed * 10 + i)]);
    const clips = names.map((file, i) => ({ file, start: i * 30, end: (i + 1) * 30 }));
    const parts = stills.map(([n, bytes]) =>
        Buffer.concat([
            Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="files"; filename="${n}"\r\nContent-Type: image/png\r\n\r\n`),
            bytes,
            Buffer.from('\r\n'),
        ]),
    );
    const description = JSON.stringify({ name: `Crash ${seed}`, timebase: 30, width: 1920, height: 1080, clips });
    parts.push(Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="meta"\r\n\r\n${description}\r\n--${b}--\r\n`));
    return { body: Buffer.concat(parts), stills, type: `multipart/form-data; boundary=${b}` };
}

/** The `k`th library image: 120 to 136 KiB. */
const imageBytes = (k) => pngBytes(120 * 1024 + (k % 5) * 4096, k);

/**
 * The writers: each repeats its write until `stop()`, recording what it sent and what the program
 * acknowledged (a 2xx reply). Numbers rise across rounds, so "newer" is "larger".
 */
function makeWriters() {
    const state = { settings: { sent: 0, acked: 0 }, connections: { sent: 0, acked: 0 }, pack: { sent: 0, acked: 0 }, images: [], exports: [] };
    let n = 0;
    const packs = new Map(); // version → zip bytes, made ahead so the loop only sends
    const packFor = (v) => {
        if (!packs.has(v)) packs.set(v, packZip({ id: kPackId, v, asset: kPackAsset }));
        return packs.get(v);
    };
    const run = (port, running) => {
        const loop = async (write) => {
            while (running()) if (!(await write())) return;
        };
        return Promise.all([
            loop(async () => {
                const v = ++state.settings.sent;
                const r = await post(port, '/api/overlays/cricket-bar/settings', JSON.stringify({ headline: `save ${v}`, n: v, pad: 'p'.repeat(v % 7 * 1000) }));
                if (r?.status === 204) state.settings.acked = v;
                return r;
            }),
            loop(async () => {
                const v = ++state.connections.sent;
                const r = await post(port, '/api/connections/tiktok', JSON.stringify({ user: `user${v}` }));
                if (r?.status === 200) state.connections.acked = v;
                return r;
            }),
            loop(async () => {
                const bytes = imageBytes(++n);
                const r = await post(port, `/api/library?name=shot-${n}.png`, bytes);
                if (r?.status === 200) state.images.push({ name: JSON.parse(r.text).name, bytes });
                return r;
            }),
            loop(async () => {
                const v = ++state.pack.sent;
                const r = await post(port, '/api/overlays/import', packFor(v), { 'X-Filename': 'pack.zip' });
                if (r?.status === 200) state.pack.acked = v;
                packFor(v + 1);
                return r;
            }),
            loop(async () => {
                const e = exportBody(++n);
                const r = await post(port, '/api/export', e.body, { 'Content-Type': e.type });
                if (r?.status === 200) state.exports.push({ folder: JSON.parse(r.text).folder, stills: e.stills });
                return r;
            }),
        ]);
    };
    return { state, run };
}

/** Checks what is on disk against what was acknowledged; `swept` after a start. */
function checkFiles(data, root, state, { swept }) {
    /** A JSON file, or null when it was never written (nothing may have been acknowledged then). */
    const json = (name, acked) => {
        const file = path.join(data, name);
        if (!existsSync(file)) {
            assert.equal(acked, 0, `${name} is missing`);
            return null;
        }
        return JSON.parse(readFileSync(file, 'utf8'));
    };
    const settings = json('settings.json', state.settings.acked);
    const saved = settings?.overlays['cricket-bar'] ?? { n: 0, headline: 'save 0' };
    assert.ok(saved.n >= state.settings.acked && saved.n <= state.settings.sent, `settings n=${saved.n} ${JSON.stringify(state.settings)}`);
    assert.equal(saved.headline, `save ${saved.n}`);

    const conns = json('connections.json', state.connections.acked);
    const user = conns ? Number(conns.tiktok.user.replace('user', '')) : 0;
    assert.ok(user >= state.connections.acked && user <= state.connections.sent, `connections user${user} ${JSON.stringify(state.connections)}`);

    const library = path.join(data, 'library');
    for (const img of state.images) assert.ok(readFileSync(path.join(library, img.name)).equals(img.bytes), `image ${img.name}`);
    // An image stored but not yet acknowledged is whole too: it is renamed in only once complete.
    for (const name of readdirSync(library).filter((f) => !f.startsWith('.'))) {
        const k = Number(/^shot-(\d+)\.png$/.exec(name)[1]);
        assert.ok(readFileSync(path.join(library, name)).equals(imageBytes(k)), `torn image ${name}`);
    }

    if (swept) {
        // A pack is whole once a start has finished any swap a crash cut in two.
        const dir = path.join(data, 'overlays', kPackId);
        if (state.pack.acked) assert.ok(existsSync(dir), 'an acknowledged pack is gone');
        if (existsSync(dir)) {
            const meta = JSON.parse(readFileSync(path.join(dir, 'meta.json'), 'utf8'));
            assert.ok(meta.v >= state.pack.acked && meta.v <= state.pack.sent, `pack v=${meta.v} ${JSON.stringify(state.pack)}`);
            assert.equal(readFileSync(path.join(dir, 'index.html'), 'utf8'), `<!doctype html><title>v=${meta.v}</title>`);
            assert.ok(readFileSync(path.join(dir, 'assets', 'noise.bin')).equals(pngBytes(kPackAsset, meta.v)));
        }
        for (const d of [data, root]) assert.deepEqual(leftovers(d), [], `leftovers in ${d}`);
    }

    for (const e of state.exports) {
        for (const [name, bytes] of e.stills) assert.ok(readFileSync(path.join(e.folder, name)).equals(bytes), `${e.folder}/${name}`);
    }
    // Every export folder that exists is whole: stills, timeline and instructions.
    if (existsSync(root)) {
        for (const f of readdirSync(root).filter((x) => !x.startsWith('.'))) {
            const files = readdirSync(path.join(root, f)).sort();
            assert.equal(files.length, 5, `export folder ${f}: ${files}`);
            assert.ok(files.includes('HOW TO USE IN PREMIERE.txt') && files.some((x) => x.endsWith('.xml')), `export folder ${f}: ${files}`);
            assert.match(readFileSync(path.join(root, f, files.find((x) => x.endsWith('.xml'))), 'utf8'), /<\/xmeml>\s*$/);
        }
    }
}

test('kill -9 during repeated writes loses nothing acknowledged and tears no file', { skip: underWine && 'kill -9 of the wine loader does not end the Windows program at once the way it ends a native one' }, async (t) => {
    const base = tempDir('tolvane-crash-');
    const data = path.join(base, 'data');
    const home = path.join(base, 'home');
    const root = path.join(home, 'Documents', 'Tolvane Studio', 'Exports');
    const env = { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
    const writers = makeWriters();
    let kills = 0;
    for (let round = 0; round < kRounds; round++) {
        const app = await startProgram({ data, env });
        // Each start sweeps what the last crash left and serves as usual.
        if (round > 0) checkFiles(data, root, writers.state, { swept: true });
        assert.equal((await app.fetch('/api/ping')).status, 200);
        let running = true;
        const work = writers.run(app.port, () => running);
        // A random moment once every kind of write has gone through in this round, so that a
        // slow machine still sees each kind cut short sooner or later.
        const s = writers.state;
        const counts = () => [s.settings.acked, s.connections.acked, s.images.length, s.pack.acked, s.exports.length];
        const start = counts();
        const deadline = Date.now() + 15000;
        while (Date.now() < deadline && counts().some((c, i) => c === start[i])) await sleep(10);
        await sleep(Math.random() * 500);
        app.child.kill('SIGKILL');
        await app.exited;
        running = false;
        await work;
        kills++;
        checkFiles(data, root, writers.state, { swept: false });
    }
    const app = await startProgram({ data, env });
    try {
        checkFiles(data, root, writers.state, { swept: true });
        const r = await post(app.port, '/api/overlays/cricket-bar/settings', JSON.stringify({ headline: 'after' }));
        assert.equal(r.status, 204);
    } finally {
        await app.stop();
    }
    assert.equal(kills, kRounds);
    const s = writers.state;
    t.diagnostic(`acknowledged: ${s.settings.acked}/${s.settings.sent} settings, ${s.connections.acked}/${s.connections.sent} connections, ${s.images.length} images, ${s.pack.acked}/${s.pack.sent} packs, ${s.exports.length} exports`);
    // The crashes hit writes of every kind at least sometimes: the loops really ran.
    assert.ok(s.settings.acked > 0 && s.connections.acked > 0 && s.images.length > 0 && s.pack.acked > 0, JSON.stringify({ ...s, images: s.images.length, exports: s.exports.length }));
});

test('leftovers of a crash are swept at the next start, and nothing else is touched', async () => {
    const data = path.join(tempDir('tolvane-leftovers-'), 'data');
    const put = (rel, text = 'x') => {
        mkdirSync(path.dirname(path.join(data, rel)), { recursive: true });
        writeFileSync(path.join(data, rel), text);
    };
    const helper = underWine ? 'cloudflared.exe' : 'cloudflared';
    put('settings.json', JSON.stringify({ overlays: { 'cricket-bar': { headline: 'kept' } }, version: 2 }));
    put('settings.json.tmp', '{"overlays": {"cricket-b');
    put('connections.json.tmp', '');
    put('news-cache.json.tmp', '{');
    put(`${helper}.part`, 'half a helper');
    put('notes.tmp', 'the user\'s own file');
    put('library/.upload-1765000000000000000.part', 'half an image');
    put('library/keep.png', 'an image');
    put('overlays/.upload-1765000000000000001.part', 'half a pack');
    put('overlays/.half.importing/index.html', 'half extracted');
    // A swap cut between its two renames: the old overlay waits aside and comes back.
    put('overlays/.moved.old/meta.json', '{"name":"Moved"}');
    put('overlays/.moved.old/index.html', 'moved');
    // A swap cut after both renames: the old copy goes.
    put('overlays/both/meta.json', '{"name":"New"}');
    put('overlays/.both.old/meta.json', '{"name":"Old"}');
    put('exports/.export-0123456789abcdef/a.png', 'a still of an older version');
    // Another data folder's export in progress, and a folder of the user's: not ours to touch.
    put('exports/.export-deadbeef-0123456789abcdef/a.png', 'a still');
    put('exports/.export-notes/a.txt', 'the user\'s');

    const app = await startProgram({ data });
    try {
        const listing = (rel) => readdirSync(path.join(data, rel)).sort();
        assert.deepEqual(listing('.').filter((n) => n !== 'app.log'), ['exports', 'library', 'notes.tmp', 'overlays', 'settings.json']);
        assert.deepEqual(listing('library'), ['keep.png']);
        assert.deepEqual(listing('overlays'), ['both', 'moved']);
        assert.equal(readFileSync(path.join(data, 'overlays/both/meta.json'), 'utf8'), '{"name":"New"}');
        assert.equal(readFileSync(path.join(data, 'overlays/moved/index.html'), 'utf8'), 'moved');
        assert.deepEqual(listing('exports'), ['.export-deadbeef-0123456789abcdef', '.export-notes']);
        const settings = await (await app.fetch('/api/overlays/cricket-bar/settings')).json();
        assert.equal(settings.headline, 'kept');
        assert.equal((await app.fetch('/overlay/moved/')).status, 200);
    } finally {
        await app.stop();
    }
});
