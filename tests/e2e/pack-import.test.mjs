// Black-box tests of overlay pack import with real archives made here: by the zip tool, and by
// Python's zipfile for names the zip tool won't write (backslashes, "../", drive letters, duplicates,
// device names, links) and for damaged, encrypted and expanding entries.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { startProgram, tempDir } from './lib/program.mjs';
import { postBroken, postStream } from './lib/upload.mjs';

const MB = 1024 * 1024;
const kSaveFailed = "Couldn't save the overlay pack\n";

let app;
let overlaysDir;
let work;

before(async () => {
    work = tempDir('tolvane-packs-');
    app = await startProgram();
    overlaysDir = path.join(app.data, 'overlays');
});
after(async () => {
    await app?.stop();
});
afterEach(() => {
    for (const name of readdirSync(overlaysDir)) rmSync(path.join(overlaysDir, name), { recursive: true, force: true });
});

// ---- archives -------------------------------------------------------------------------------------

let folderCount = 0;

/** Writes files ({relative name: content}) into a fresh folder and zips it with the zip tool. */
function zipTool(files, { args = [], password } = {}) {
    const dir = path.join(work, `tree-${++folderCount}`);
    for (const [name, content] of Object.entries(files)) {
        mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
        writeFileSync(path.join(dir, name), content);
    }
    const out = path.join(work, `pack-${folderCount}.zip`);
    execFileSync('zip', ['-qr', ...(password ? ['-P', password] : []), ...args, out, '.'], { cwd: dir });
    return readFileSync(out);
}

// Entries: {name, data (string or Buffer), stored, mode (Unix mode with type), zeros (a run of
// that many zero bytes, deflated), declare (uncompressed size written into both headers), method
// (compression method written into both headers)}.
const kPyZip = `
import base64, json, struct, sys, warnings, zipfile
warnings.simplefilter('ignore')
plan = json.load(sys.stdin)
with zipfile.ZipFile(plan['out'], 'w') as z:
    for e in plan['entries']:
        zi = zipfile.ZipInfo(e['name'])
        zi.compress_type = zipfile.ZIP_STORED if e.get('stored') else zipfile.ZIP_DEFLATED
        if 'mode' in e:
            zi.external_attr = e['mode'] << 16
        if 'zeros' in e:
            with z.open(zi, 'w') as f:
                block, left = bytes(1 << 20), e['zeros']
                while left > 0:
                    f.write(block[:min(left, len(block))])
                    left -= len(block)
        else:
            z.writestr(zi, base64.b64decode(e['b64']))
data = bytearray(open(plan['out'], 'rb').read())
patches = {e['name'].encode('cp437', 'replace'): e for e in plan['entries'] if 'declare' in e or 'method' in e}
# Central directory records: patch the field there and in the local header they point at.
at = data.find(b'PK\\x01\\x02')
while at >= 0:
    nlen = struct.unpack_from('<H', data, at + 28)[0]
    name = bytes(data[at + 46:at + 46 + nlen])
    local = struct.unpack_from('<I', data, at + 42)[0]
    e = patches.get(name)
    if e and 'declare' in e:
        struct.pack_into('<I', data, at + 24, e['declare'])
        struct.pack_into('<I', data, local + 22, e['declare'])
    if e and 'method' in e:
        struct.pack_into('<H', data, at + 10, e['method'])
        struct.pack_into('<H', data, local + 8, e['method'])
    at = data.find(b'PK\\x01\\x02', at + 46 + nlen)
open(plan['out'], 'wb').write(data)
`;

function pyZip(entries) {
    const out = path.join(work, `py-${++folderCount}.zip`);
    const plan = {
        out,
        entries: entries.map((e) => {
            const { data, ...rest } = e;
            return data === undefined ? rest : { ...rest, b64: Buffer.from(data).toString('base64') };
        }),
    };
    execFileSync('python3', ['-c', kPyZip], { input: JSON.stringify(plan) });
    return readFileSync(out);
}

/** A minimal package's files under `prefix`. */
function pkg(prefix, meta, extra = {}) {
    const files = { [`${prefix}meta.json`]: JSON.stringify(meta), [`${prefix}index.html`]: `<p>${meta.name}</p>` };
    for (const [k, v] of Object.entries(extra)) files[prefix + k] = v;
    return files;
}

// ---- program --------------------------------------------------------------------------------------

function importPack(body, fileName) {
    const headers = fileName === undefined ? {} : { 'X-Filename': fileName };
    return app.fetch('/api/overlays/import', { method: 'POST', body, headers });
}

async function importOk(body, fileName) {
    const res = await importPack(body, fileName);
    const text = await res.text();
    assert.equal(res.status, 200, text);
    assert.equal(res.headers.get('content-type'), 'application/json');
    return JSON.parse(text);
}

async function assertRefused(res, status, text) {
    if (text instanceof RegExp) assert.match(await res.text(), text);
    else assert.equal(await res.text(), text);
    assert.equal(res.status, status);
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
}

/** Every file and folder under `dir` with a hash of each file's bytes, as a sorted list. */
function snapshot(dir, skip = () => false) {
    const out = [];
    const walk = (d, rel) => {
        for (const name of readdirSync(d).sort()) {
            const p = path.join(d, name);
            const r = rel ? `${rel}/${name}` : name;
            if (skip(r)) continue;
            if (statSync(p).isDirectory()) {
                out.push(`${r}/`);
                walk(p, r);
            } else {
                out.push(`${r} ${createHash('sha1').update(readFileSync(p)).digest('hex').slice(0, 12)}`);
            }
        }
    };
    walk(dir, '');
    return out;
}

/** The files of an installed overlay: {relative name: content as text}. */
function installed(id) {
    const out = {};
    const walk = (d, rel) => {
        for (const name of readdirSync(d)) {
            const p = path.join(d, name);
            const r = rel ? `${rel}/${name}` : name;
            if (statSync(p).isDirectory()) walk(p, r);
            else out[r] = readFileSync(p, 'utf8');
        }
    };
    walk(path.join(overlaysDir, id), '');
    return out;
}

// ---- tests ----------------------------------------------------------------------------------------

describe('installing', () => {
    test('a package in a top folder with capitals and a space, beside a __MACOSX folder', async () => {
        const meta = { name: 'Neon Bars', order: 5, canvas: { w: 1920, h: 200 } };
        const png = execFileSync('convert', ['-size', '8x8', 'xc:red', 'png:-']);
        const zip = zipTool({
            ...pkg('Neon Bars/', meta, { 'img/logo.png': png }),
            '__MACOSX/Neon Bars/._meta.json': 'resource fork',
            '__MACOSX/Neon Bars/img/._logo.png': 'resource fork',
        });
        const got = await importOk(zip, 'download (3).zip');
        assert.deepEqual(got, { ...meta, id: 'neon-bars' });
        assert.deepEqual(readdirSync(overlaysDir), ['neon-bars']);
        assert.deepEqual(Object.keys(installed('neon-bars')).sort(), ['img/logo.png', 'index.html', 'meta.json']);

        const list = await (await app.fetch('/api/overlays')).json();
        const entry = list.find((e) => e.id === 'neon-bars');
        assert.deepEqual(entry, { ...meta, id: 'neon-bars', builtin: false, userInstalled: true });
        assert.equal(await (await app.fetch('/overlay/neon-bars/')).text(), '<p>Neon Bars</p>');
        assert.deepEqual(Buffer.from(await (await app.fetch('/overlay/neon-bars/img/logo.png')).arrayBuffer()), png);
    });

    test('a meta.json at the top wins over one in a subfolder, and everything is extracted', async () => {
        const zip = zipTool({
            ...pkg('', { name: 'Top' }),
            ...pkg('sub/', { name: 'Sub', id: 'sub-pack' }),
            'notes.txt': 'n',
        });
        const got = await importOk(zip, 'Top Pack (v2).zip');
        assert.deepEqual(got, { name: 'Top', id: 'top-pack-v2' });
        assert.deepEqual(Object.keys(installed('top-pack-v2')).sort(),
            ['index.html', 'meta.json', 'notes.txt', 'sub/index.html', 'sub/meta.json']);
    });

    test('the id comes from the meta, else the folder, else the file name', async () => {
        const rows = [
            { name: 'meta id', files: pkg('Folder/', { name: 'A', id: 'my-pack' }), file: 'x.zip', id: 'my-pack' },
            { name: 'meta id with capitals', files: pkg('Great Pack/', { name: 'B', id: 'My-Pack' }), file: 'x.zip', id: 'great-pack' },
            { name: 'top level, meta id with capitals', files: pkg('', { name: 'C', id: 'My-Pack' }), file: 'Fancy  Pack!.zip', id: 'fancy-pack' },
            { name: 'nested folder', files: pkg('Outer/Inner/', { name: 'D' }), file: 'x.zip', id: 'outer-inner' },
        ];
        for (const row of rows) {
            const got = await importOk(zipTool(row.files), row.file);
            assert.equal(got.id, row.id, row.name);
            assert.ok(existsSync(path.join(overlaysDir, row.id, 'index.html')), row.name);
        }
    });

    test('entry names: separators, climbing, drives, duplicates, devices, odd endings and links', async () => {
        const entries = [
            { name: 'Pack\\meta.json', data: JSON.stringify({ name: 'Py' }) },
            { name: 'Pack\\index.html', data: 'index' },
            { name: 'Pack\\img\\a.txt', data: 'a' },
            { name: 'Pack\\sub\\..\\kept.txt', data: 'kept' },
            { name: 'Pack/caf\u00e9 \u2615.txt', data: 'utf-8 name' },
            { name: 'Pack/dup.txt', data: 'one' },
            { name: 'Pack/dup.txt', data: 'two' },
            { name: 'Pack/link', data: '../../../../etc/passwd', mode: 0o120777 },
            { name: 'Pack/folder/', data: '' },
            { name: 'Pack/../escape1.txt', data: 'x' },
            { name: 'Pack\\..\\..\\escape2.txt', data: 'x' },
            { name: '../escape3.txt', data: 'x' },
            { name: 'Pack/C:/escape4.txt', data: 'x' },
            { name: 'Pack/C:escape5.txt', data: 'x' },
            { name: 'Pack//abs.txt', data: 'x' },
            { name: 'Pack/a.txt:stream', data: 'x' },
            { name: 'Pack/CON.txt', data: 'x' },
            { name: 'Pack/img/nul', data: 'x' },
            { name: 'Pack/Com1.js', data: 'x' },
            { name: 'Pack/aux/inner.txt', data: 'x' },
            { name: 'Pack/trail.', data: 'x' },
            { name: 'Pack/space ', data: 'x' },
            { name: 'Pack/dot./inner.txt', data: 'x' },
            { name: 'Other/stray.txt', data: 'x' },
        ];
        const outside = snapshot(path.dirname(app.data), (r) => r.startsWith(`${path.basename(app.data)}/overlays/`) || r.endsWith('app.log'));
        const got = await importOk(pyZip(entries), 'ignored.zip');
        assert.equal(got.id, 'pack');
        assert.deepEqual(installed('pack'), {
            'meta.json': JSON.stringify({ name: 'Py' }),
            'index.html': 'index',
            'img/a.txt': 'a',
            'kept.txt': 'kept',
            'caf\u00e9 \u2615.txt': 'utf-8 name',
            'dup.txt': 'two',
            link: '../../../../etc/passwd',
        });
        assert.ok(statSync(path.join(overlaysDir, 'pack', 'link')).isFile());
        assert.deepEqual(readdirSync(overlaysDir), ['pack']);
        // Nothing was written beside the data folder or anywhere else in it.
        assert.deepEqual(snapshot(path.dirname(app.data), (r) => r.startsWith(`${path.basename(app.data)}/overlays/`) || r.endsWith('app.log')), outside);
    });

    test('1000 files install; 1001 are refused', async () => {
        const files = pkg('Many/', { name: 'Many' });
        for (let i = 0; i < 998; i++) files[`Many/files/f${String(i).padStart(4, '0')}.txt`] = `${i}`;
        const got = await importOk(zipTool(files), 'many.zip');
        assert.equal(got.id, 'many');
        assert.equal(readdirSync(path.join(overlaysDir, 'many', 'files')).length, 998);

        rmSync(path.join(overlaysDir, 'many'), { recursive: true });
        files['Many/files/one-more.txt'] = 'x';
        await assertRefused(await importPack(zipTool(files), 'many.zip'), 400, 'That pack has too many files\n');
        assert.deepEqual(readdirSync(overlaysDir), []);
    });

    test('content is counted as written: 200 MB installs, one byte more is refused', async () => {
        const meta = [{ name: 'meta.json', data: JSON.stringify({ name: 'Big', id: 'big' }) }, { name: 'index.html', data: 'i' }];
        // meta.json and index.html count too: the second file is trimmed to land exactly on the limit.
        const metaBytes = meta.reduce((n, e) => n + Buffer.byteLength(e.data), 0);
        const fits = pyZip([...meta, { name: 'a.bin', zeros: 100 * MB }, { name: 'b.bin', zeros: 100 * MB - metaBytes }]);
        assert.ok(fits.length < MB, `archive of ${fits.length} bytes`);
        const got = await importOk(fits);
        assert.equal(got.id, 'big');
        assert.equal(statSync(path.join(overlaysDir, 'big', 'b.bin')).size, 100 * MB - metaBytes);
        rmSync(path.join(overlaysDir, 'big'), { recursive: true });
        const over = pyZip([...meta, { name: 'a.bin', zeros: 100 * MB }, { name: 'b.bin', zeros: 100 * MB - metaBytes + 1 }]);
        await assertRefused(await importPack(over), 400, 'That pack is too big (over 200 MB)\n');
        assert.deepEqual(readdirSync(overlaysDir), []);
    });

    test('an entry that declares a small size but expands past 200 MB is refused', async () => {
        const bomb = pyZip([
            { name: 'meta.json', data: JSON.stringify({ name: 'Bomb', id: 'bomb' }) },
            { name: 'index.html', data: 'i' },
            { name: 'bomb.bin', zeros: 201 * MB, declare: 1000 },
        ]);
        await assertRefused(await importPack(bomb), 400, 'That pack is too big (over 200 MB)\n');
        assert.deepEqual(readdirSync(overlaysDir), []);
    });

    test('importing again replaces the overlay and keeps its saved settings', async () => {
        const v1 = zipTool(pkg('', { name: 'Again', id: 'again' }, { 'old.txt': 'old' }));
        await importOk(v1);
        const saved = await app.fetch('/api/overlays/again/settings', {
            method: 'POST', body: JSON.stringify({ colour: 'red' }), headers: { 'Content-Type': 'application/json' },
        });
        assert.equal(saved.status, 204);

        const v2 = zipTool(pkg('', { name: 'Again 2', id: 'again' }, { 'new.txt': 'new' }));
        assert.deepEqual(await importOk(v2), { name: 'Again 2', id: 'again' });
        assert.deepEqual(Object.keys(installed('again')).sort(), ['index.html', 'meta.json', 'new.txt']);
        assert.deepEqual(readdirSync(overlaysDir), ['again']);
        assert.equal((await (await app.fetch('/api/overlays/again/settings')).json()).colour, 'red');
    });

    test('a pack with a built-in id shadows the built-in until removed', async () => {
        await importOk(zipTool(pkg('', { name: 'My Bar', id: 'cricket-bar', order: 1 })));
        let list = await (await app.fetch('/api/overlays')).json();
        let entry = list.find((e) => e.id === 'cricket-bar');
        assert.equal(entry.name, 'My Bar');
        assert.equal(entry.builtin, true);
        assert.equal(entry.userInstalled, true);
        assert.equal(await (await app.fetch('/overlay/cricket-bar/')).text(), '<p>My Bar</p>');

        assert.equal((await app.fetch('/api/overlays/cricket-bar', { method: 'DELETE' })).status, 204);
        list = await (await app.fetch('/api/overlays')).json();
        entry = list.find((e) => e.id === 'cricket-bar');
        assert.equal(entry.name, 'Neon Cricket Bar');
        assert.equal(entry.userInstalled, false);
    });

    test('two imports of the same id at once leave one complete copy', async () => {
        const a = {};
        const b = {};
        for (let i = 0; i < 200; i++) {
            a[`f${i}.txt`] = `a${i}`;
            b[`f${i}.txt`] = `b${i}`;
        }
        const zipA = zipTool(pkg('', { name: 'A', id: 'race' }, a));
        const zipB = zipTool(pkg('', { name: 'B', id: 'race' }, b));
        const replies = await Promise.all([importPack(zipA), importPack(zipB), importPack(zipA)]);
        for (const r of replies) assert.equal(r.status, 200, await r.text());
        const files = installed('race');
        const which = JSON.parse(files['meta.json']).name === 'A' ? 'a' : 'b';
        assert.equal(Object.keys(files).length, 202);
        for (let i = 0; i < 200; i++) assert.equal(files[`f${i}.txt`], `${which}${i}`);
        assert.deepEqual(readdirSync(overlaysDir), ['race']);
    });
});

describe('refusals', () => {
    const metaPad = JSON.stringify({ name: 'Pad', pad: 'x'.repeat(2 * MB) });
    const rows = [
        { name: 'empty body', body: () => Buffer.alloc(0), text: "That file isn't a .zip overlay pack" },
        { name: 'text', body: () => Buffer.from('not a zip at all'), text: "That file isn't a .zip overlay pack" },
        { name: 'an image', body: () => execFileSync('convert', ['-size', '4x4', 'xc:red', 'png:-']), text: "That file isn't a .zip overlay pack" },
        { name: 'no meta.json', body: () => zipTool({ 'index.html': 'i', 'meta.txt': '{}' }), text: "That pack has no meta.json, so it isn't an overlay pack" },
        { name: 'meta.json not JSON', body: () => zipTool({ 'meta.json': '{name:', 'index.html': 'i' }), text: "The pack's meta.json isn't valid" },
        { name: 'meta.json an array', body: () => zipTool({ 'meta.json': '[{"name":"x"}]', 'index.html': 'i' }), text: "The pack's meta.json isn't valid" },
        { name: 'meta.json over 2 MiB', body: () => zipTool({ 'meta.json': metaPad, 'index.html': 'i' }), text: "The pack's meta.json isn't valid" },
        { name: 'no name', body: () => zipTool({ 'meta.json': '{"id":"x"}', 'index.html': 'i' }), text: "The pack's meta.json needs a name" },
        { name: 'name not text', body: () => zipTool({ 'meta.json': '{"name":7}', 'index.html': 'i' }), text: "The pack's meta.json needs a name" },
        { name: 'no usable id', file: '!!!.zip', body: () => zipTool(pkg('', { name: 'Nameless' })), text: "Couldn't work out a name for this overlay" },
        { name: 'no X-Filename', body: () => zipTool(pkg('', { name: 'Nameless' })), text: "Couldn't work out a name for this overlay" },
        { name: 'index.html elsewhere', body: () => zipTool({ 'P/meta.json': '{"name":"P"}', 'P/sub/index.html': 'i' }), text: 'That pack has no index.html next to its meta.json' },
        { name: 'meta.json encrypted', body: () => zipTool(pkg('', { name: 'Locked', id: 'keep-me' }), { password: 'secret' }), text: "Couldn't read the pack's meta.json" },
        { name: 'an entry with a bad checksum', body: () => corrupt(pyZip([...pyPkg(), { name: 'x.txt', data: 'hello world', stored: true }]), 'hello world'), text: 'Part of that pack is damaged' },
        { name: 'an entry in an unknown method', body: () => pyZip([...pyPkg(), { name: 'x.txt', data: 'hello', stored: true, method: 77 }]), text: 'Part of that pack is damaged' },
        { name: 'a file where a folder must go', status: 500, body: () => pyZip([...pyPkg(), { name: 'a', data: 'x' }, { name: 'a/b', data: 'y' }]), text: /^Couldn't save the overlay pack: [^\n]+\.\n$/ },
    ];

    function pyPkg() {
        return [{ name: 'meta.json', data: JSON.stringify({ name: 'Keep', id: 'keep-me' }) }, { name: 'index.html', data: 'i' }];
    }

    /** Flips the bytes of `needle`, stored verbatim in the archive, so its checksum no longer holds. */
    function corrupt(zip, needle) {
        const at = zip.indexOf(needle);
        assert.ok(at > 0 && zip.indexOf(needle, at + 1) < 0);
        const copy = Buffer.from(zip);
        copy.write(needle.toUpperCase(), at);
        return copy;
    }

    test('each failure gives its message and leaves the overlays folder as it was', async () => {
        // An installed overlay of the id most rows use must survive their failures untouched.
        await importOk(zipTool(pkg('', { name: 'Keep', id: 'keep-me' }, { 'extra.txt': 'v1' })));
        const before = snapshot(overlaysDir);
        for (const row of rows) {
            const res = await importPack(row.body(), row.file);
            await assertRefused(res, row.status ?? 400, row.text instanceof RegExp ? row.text : `${row.text}\n`);
            assert.deepEqual(snapshot(overlaysDir), before, row.name);
        }
        assert.match(readFileSync(path.join(app.data, 'app.log'), 'utf8'), /import: mkdir .*\.importing[\/\\]a: [^\n]+\n/);
    });

    test('an encrypted entry other than meta.json is damaged', async () => {
        const plain = path.join(work, 'mixed.zip');
        writeFileSync(plain, zipTool(pkg('', { name: 'Mixed', id: 'mixed' })));
        const dir = path.join(work, 'secret-file');
        mkdirSync(dir, { recursive: true });
        writeFileSync(path.join(dir, 'secret.txt'), 'secret');
        execFileSync('zip', ['-q', '-P', 'pw', plain, 'secret.txt'], { cwd: dir });
        await assertRefused(await importPack(readFileSync(plain)), 400, 'Part of that pack is damaged\n');
        assert.deepEqual(readdirSync(overlaysDir), []);
    });

    test('upload limits: over 100 MB is 413 unread, streamed or chunked; a broken body is 400', async () => {
        for (const chunked of [false, true]) {
            const r = await postStream(app.port, '/api/overlays/import', { total: 100 * MB + 1, chunked });
            assert.equal(r.status, 413, `chunked ${chunked}`);
            assert.equal(r.text, 'That pack is too big (over 100 MB)\n');
        }
        // Exactly 100 MB gets past the size check and is read as an archive.
        const r = await postStream(app.port, '/api/overlays/import', { total: 100 * MB });
        assert.equal(r.status, 400);
        assert.equal(r.text, "That file isn't a .zip overlay pack\n");

        const raw = await postBroken(app.port, '/api/overlays/import', { declared: 10000, sent: 500 });
        assert.match(raw, /^HTTP\/1\.1 400 /);
        assert.ok(raw.endsWith("\r\n\r\nThe upload didn't finish. Try again\n"), raw);
        assert.deepEqual(readdirSync(overlaysDir), []);
    });
});

test('a swap or an upload cut short by a crash is cleaned up at the next start', async () => {
    const data = path.join(tempDir(), 'data');
    const dir = path.join(data, 'overlays');
    const write = (rel, text) => {
        mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
        writeFileSync(path.join(dir, rel), text);
    };
    // "lost" was set aside and the new copy never renamed in; "done" made it before the old one was removed.
    write('.lost.old/meta.json', JSON.stringify({ name: 'Lost' }));
    write('.lost.old/index.html', 'lost');
    write('.lost.importing/meta.json', JSON.stringify({ name: 'Half' }));
    write('.done.old/meta.json', JSON.stringify({ name: 'Old' }));
    write('done/meta.json', JSON.stringify({ name: 'New' }));
    write('done/index.html', 'new');
    write('.upload-123.part', 'half an archive');
    mkdirSync(path.join(data, 'library'));
    writeFileSync(path.join(data, 'library', '.upload-456.part'), 'half an image');
    writeFileSync(path.join(data, 'library', 'kept.png'), 'an image');
    const second = await startProgram({ data });
    try {
        assert.equal(await (await second.fetch('/overlay/lost/')).text(), 'lost');
        assert.equal(await (await second.fetch('/overlay/done/')).text(), 'new');
        // The half-extracted staging folder goes too: the overlays in place are whole.
        assert.deepEqual(readdirSync(dir).sort(), ['done', 'lost']);
        assert.deepEqual(readdirSync(path.join(data, 'library')), ['kept.png']);
    } finally {
        await second.stop();
    }
});
