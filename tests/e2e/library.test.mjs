// Black-box tests of the image library: uploads of real images (made here by ImageMagick), the
// name rules and free-name search, the list, serving with the type table, and deletion.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { sleep, startProgram, tempDir } from './lib/program.mjs';
import { postBroken, postStream } from './lib/upload.mjs';

const kNotFound = '404 page not found\n';
const kBadName = 'Only PNG, JPG, GIF, WebP and SVG images can be added\n';
const kBroken = "The upload didn't finish. Try again\n";
const kTooBig = 'That image is too big (over 20 MB)\n';
const kNotImage = "That file isn't an image the app can read\n";
const kLimit = 20 * 1024 * 1024;

// One small real image per format: ImageMagick's encoders for the bitmaps (its policy here allows
// no SVG writer), and an SVG written out by hand.
const images = {
    svg: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16"><rect width="24" height="16" fill="red"/></svg>\n'),
};
let app;
let libDir;

before(async () => {
    const dir = tempDir('tolvane-images-');
    for (const fmt of ['png', 'jpg', 'gif', 'webp']) {
        const file = path.join(dir, `logo.${fmt}`);
        execFileSync('convert', ['-size', '24x16', 'gradient:red-blue', `${fmt}:${file}`]);
        images[fmt] = readFileSync(file);
    }
    app = await startProgram();
    libDir = path.join(app.data, 'library');
});
after(async () => {
    await app?.stop();
});
afterEach(() => {
    for (const name of readdirSync(libDir)) rmSync(path.join(libDir, name), { recursive: true, force: true });
});

function upload(name, body, init = {}) {
    const query = name === undefined ? '' : `?name=${encodeURIComponent(name)}`;
    return app.fetch(`/api/library${query}`, { method: 'POST', body, ...init });
}

async function uploadOk(name, body) {
    const res = await upload(name, body);
    const text = await res.text();
    assert.equal(res.status, 200, text);
    assert.equal(res.headers.get('content-type'), 'application/json');
    return JSON.parse(text);
}

async function assertError(res, status, text) {
    if (text instanceof RegExp) assert.match(await res.text(), text);
    else assert.equal(await res.text(), text);
    assert.equal(res.status, status);
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
}

describe('upload', () => {
    const types = { png: 'image/png', jpg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml' };
    for (const [fmt, type] of Object.entries(types)) {
        test(`stores and serves a ${fmt.toUpperCase()} image`, async () => {
            const before = Date.now();
            const rec = await uploadOk(`logo.${fmt}`, images[fmt]);
            assert.deepEqual(Object.keys(rec), ['name', 'url', 'size', 'modified']);
            assert.equal(rec.name, `logo.${fmt}`);
            assert.equal(rec.url, `/library/logo.${fmt}`);
            assert.equal(rec.size, images[fmt].length);
            assert.ok(rec.modified >= before - 1000 && rec.modified <= Date.now() + 1000, `modified ${rec.modified}`);
            assert.deepEqual(readFileSync(path.join(libDir, rec.name)), images[fmt]);

            const res = await app.fetch(rec.url);
            assert.equal(res.status, 200);
            assert.equal(res.headers.get('content-type'), type);
            assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
            assert.equal(res.headers.get('content-security-policy'), fmt === 'svg' ? 'sandbox' : null);
            assert.ok(res.headers.get('last-modified'));
            assert.deepEqual(Buffer.from(await res.arrayBuffer()), images[fmt]);
        });
    }

    test('cleans names and finds a free one', async () => {
        const rows = [
            { name: 'My Logo.PNG', want: 'My Logo.png', url: '/library/My%20Logo.png' },
            { name: 'My Logo.PNG', want: 'My Logo-2.png', url: '/library/My%20Logo-2.png' },
            { name: 'My Logo.png', want: 'My Logo-3.png', url: '/library/My%20Logo-3.png' },
            { name: '!!!.jpg', want: 'image.jpg', url: '/library/image.jpg' },
            { name: 'C:\\Users\\sam\\team/lion.png', want: 'lion.png', url: '/library/lion.png' },
            { name: 'caf\u00e9 logo.png', want: 'caf- logo.png', url: '/library/caf-%20logo.png' },
        ];
        for (const row of rows) {
            const rec = await uploadOk(row.name, images.png);
            assert.equal(rec.name, row.want, row.name);
            assert.equal(rec.url, row.url, row.name);
            const res = await app.fetch(rec.url);
            assert.equal(res.status, 200, row.url);
        }
    });

    test('a "+" in the query is a space', async () => {
        const res = await app.fetch('/api/library?name=two+words.png', { method: 'POST', body: images.png });
        assert.equal((await res.json()).name, 'two words.png');
    });

    test('the sniffed type decides, not the extension; SVG is not sniffed', async () => {
        const gifAsPng = await uploadOk('moving.png', images.gif);
        const res = await app.fetch(gifAsPng.url);
        assert.equal(res.headers.get('content-type'), 'image/png');
        assert.deepEqual(Buffer.from(await res.arrayBuffer()), images.gif);

        const text = Buffer.from('just some notes, not a picture\n');
        await assertError(await upload('notes.png', text), 400, kNotImage);
        await assertError(await upload('page.webp', Buffer.from('<html><body>hi</body></html>')), 400, kNotImage);
        const svgText = await uploadOk('notes.svg', text);
        assert.equal(svgText.size, text.length);
        assert.deepEqual(readdirSync(libDir).sort(), ['moving.png', 'notes.svg']);
    });

    test('refused names and bodies leave the folder as it was', async () => {
        const rows = [
            { name: 'notes.txt', body: images.png, status: 400, text: kBadName },
            { name: 'logo', body: images.png, status: 400, text: kBadName },
            { name: 'logo.png.exe', body: images.png, status: 400, text: kBadName },
            { name: undefined, body: images.png, status: 400, text: kBadName },
            { name: 'logo.png', body: Buffer.alloc(0), status: 400, text: kBroken },
            { name: 'logo.png', body: undefined, status: 400, text: kBroken },
        ];
        for (const row of rows) {
            await assertError(await upload(row.name, row.body), row.status, row.text);
        }
        assert.deepEqual(readdirSync(libDir), []);
    });

    test('a body of exactly 20 MB is stored; one byte more is refused, streamed or chunked', async () => {
        const png = Buffer.alloc(kLimit);
        images.png.copy(png);
        const rec = await uploadOk('big.png', png);
        assert.equal(rec.size, kLimit);

        for (const chunked of [false, true]) {
            const r = await postStream(app.port, '/api/library?name=huge.png', { total: kLimit + 1, head: images.png, chunked });
            assert.equal(r.status, 413, `chunked ${chunked}`);
            assert.equal(r.text, kTooBig);
        }
        assert.deepEqual(readdirSync(libDir), ['big.png']);
    });

    test('a body broken off part way is refused', async () => {
        const raw = await postBroken(app.port, '/api/library?name=cut.png', { declared: 5000, sent: 100 });
        assert.match(raw, /^HTTP\/1\.1 400 /);
        assert.ok(raw.endsWith(`\r\n\r\n${kBroken}`), raw);
        assert.deepEqual(readdirSync(libDir), []);
    });

    test('a missing library folder gives "Couldn\'t save the image"', async () => {
        rmSync(libDir, { recursive: true });
        try {
            await assertError(await upload('logo.png', images.png), 500, /^Couldn't save the image: [^\n]+\.\n$/);
        } finally {
            mkdirSync(libDir);
        }
    });
});

describe('list', () => {
    test('is an empty array for an empty folder', async () => {
        const res = await app.fetch('/api/library');
        assert.equal(res.headers.get('cache-control'), 'no-store');
        assert.equal(await res.text(), '[]\n');
    });

    test('lists images newest first, with files copied in by hand, and nothing else', async () => {
        const first = await uploadOk('first.png', images.png);
        writeFileSync(path.join(libDir, 'By Hand.JPG'), images.jpg);
        writeFileSync(path.join(libDir, 'notes.txt'), 'x');
        mkdirSync(path.join(libDir, 'folder.png'));
        const old = new Date((Math.floor(Date.now() / 1000) - 3600) * 1000); // whole seconds survive utimes exactly
        utimesSync(path.join(libDir, 'By Hand.JPG'), old, old);
        await sleep(50); // past the file system's clock step, so the two uploads' times differ
        const last = await uploadOk('last.webp', images.webp);

        const list = await (await app.fetch('/api/library')).json();
        assert.deepEqual(list.map((a) => a.name), ['last.webp', 'first.png', 'By Hand.JPG']);
        assert.deepEqual(list[2], { name: 'By Hand.JPG', url: '/library/By%20Hand.JPG', size: images.jpg.length, modified: old.getTime() });
        assert.equal(list[0].size, last.size);
        assert.ok(Math.abs(list[1].modified - first.modified) < 2000);
    });
});

describe('serving', () => {
    test('conditional requests, byte ranges and HEAD', async () => {
        const rec = await uploadOk('logo.png', images.png);
        const res = await app.fetch(rec.url);
        const lastModified = res.headers.get('last-modified');
        await res.arrayBuffer();

        const notModified = await app.fetch(rec.url, { headers: { 'If-Modified-Since': lastModified } });
        assert.equal(notModified.status, 304);

        const part = await app.fetch(rec.url, { headers: { Range: 'bytes=0-7' } });
        assert.equal(part.status, 206);
        assert.equal(part.headers.get('content-range'), `bytes 0-7/${images.png.length}`);
        assert.equal(part.headers.get('content-type'), 'image/png');
        assert.deepEqual(Buffer.from(await part.arrayBuffer()), images.png.subarray(0, 8));

        const head = await app.fetch(rec.url, { method: 'HEAD' });
        assert.equal(head.status, 200);
        assert.equal(head.headers.get('content-length'), String(images.png.length));
    });

    test('names that are not plain library images are 404', async () => {
        writeFileSync(path.join(libDir, 'notes.txt'), 'secret');
        mkdirSync(path.join(libDir, 'sub.png'));
        writeFileSync(path.join(libDir, 'sub.png', 'inner.png'), images.png);
        writeFileSync(path.join(app.data, 'outside.png'), images.png);
        for (const p of ['/library/notes.txt', '/library/missing.png', '/library/sub.png', '/library/sub.png/inner.png',
            '/library/sub.png%2Finner.png', '/library/sub.png%5Cinner.png', '/library/..%2Foutside.png',
            '/library/%2E%2E%2Foutside.png', '/library/']) {
            const res = await app.fetch(p);
            assert.equal(res.status, 404, p);
            assert.equal(await res.text(), kNotFound, p);
        }
    });
});

describe('delete', () => {
    test('removes any file by name once; bad names and missing files are 404', async () => {
        const rec = await uploadOk('My Logo.png', images.png);
        writeFileSync(path.join(libDir, 'notes.txt'), 'x');
        mkdirSync(path.join(libDir, 'full'));
        writeFileSync(path.join(libDir, 'full', 'a.png'), images.png);
        writeFileSync(path.join(app.data, 'outside.png'), images.png);

        assert.equal((await app.fetch(`/api/library/${encodeURIComponent(rec.name)}`, { method: 'DELETE' })).status, 204);
        assert.equal((await app.fetch('/api/library/notes.txt', { method: 'DELETE' })).status, 204);
        for (const name of ['My%20Logo.png', 'notes.txt', 'full', '..%2Foutside.png', 'full%2Fa.png', 'full%5Ca.png']) {
            const res = await app.fetch(`/api/library/${name}`, { method: 'DELETE' });
            assert.equal(res.status, 404, name);
            assert.equal(await res.text(), kNotFound, name);
        }
        assert.deepEqual(readdirSync(libDir), ['full']);
        assert.deepEqual(readdirSync(path.join(libDir, 'full')), ['a.png']);
        assert.ok(readFileSync(path.join(app.data, 'outside.png')).length > 0);
    });
});
