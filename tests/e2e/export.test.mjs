// Export upload and open-folder against the real program: real multipart bodies from fetch with
// FormData, from curl -F and from raw sockets; the folder, timeline and instructions on disk; every
// refusal with its message, leaving no staging folder and no half-made export behind.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, rmdirSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { sleep, startProgram, tempDir, underWine } from './lib/program.mjs';

const run = promisify(execFile);

const MiB = 1024 * 1024;
const stampPattern = '\\d{4}-\\d{2}-\\d{2} \\d{2}-\\d{2}-\\d{2}';

// On Linux the program gets a home of its own, so exports land in <home>/Documents. Under wine the
// Documents folder is the prefix's, so the folders made there are removed at the end.
const home = tempDir('export-home-');
const winePrefix = process.env.WINEPREFIX || path.join(os.homedir(), '.wine');
const opener = fakeOpener();
let app;
let root; // the export root, as a local path
const made = new Set(); // export folders made by these tests (local paths)
const rootsMade = []; // folders of the root that did not exist before (wine only)
const scratch = []; // temp folders to remove at the end

/** A local path for a path the program reports (under wine: C:\… or Z:\…). */
function local(p) {
    if (!underWine) return p;
    const m = /^([A-Za-z]):\\(.*)$/.exec(p);
    if (!m) return p;
    const rest = m[2].split('\\').join('/');
    if (m[1].toLowerCase() === 'z') return `/${rest}`;
    return path.join(winePrefix, 'dosdevices', `${m[1].toLowerCase()}:`, rest);
}

/** A stand-in for the folder opener: records each call's arguments; D-Bus calls fail. */
function fakeOpener() {
    const dir = tempDir('folder-opener-');
    const record = path.join(dir, 'calls.txt');
    const script = path.join(dir, 'opener.sh');
    writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done >> '${record}'\necho '---' >> '${record}'\ncase "$1" in gdbus|dbus-send) exit 1;; esac\n`);
    chmodSync(script, 0o755);
    return {
        dir,
        script,
        reset: () => rmSync(record, { force: true }),
        calls: () =>
            existsSync(record)
                ? readFileSync(record, 'utf8')
                      .split('---\n')
                      .filter(Boolean)
                      .map((c) => c.replace(/\n$/, '').split('\n'))
                : [],
    };
}

/** Deterministic bytes standing in for a PNG. */
function png(size, seed = 1) {
    const b = Buffer.alloc(size);
    let x = seed * 2654435761;
    for (let i = 0; i < size; i += 4096) {
        x = (x * 1103515245 + 12345) >>> 0;
        if (i + 4 <= size) b.writeUInt32LE(x, i);
    }
    Buffer.from('\x89PNG\r\n\x1a\n', 'latin1').copy(b, 0, 0, Math.min(8, size));
    return b;
}

function meta(clips, extra = {}) {
    return { name: 'Nets', timebase: 30, ntsc: false, width: 1920, height: 1080, duration: 0, clips, ...extra };
}

/** Clips for files shown one after another, 30 frames each. */
function clipsFor(names) {
    return names.map((file, i) => ({ file, start: i * 30, end: (i + 1) * 30 }));
}

/** A FormData body: the stills first, the description last, as the dashboard sends them. */
function form(files, description) {
    const f = new FormData();
    for (const [name, bytes] of files) f.append('files', new Blob([bytes], { type: 'image/png' }), name);
    if (description !== undefined) f.append('meta', typeof description === 'string' ? description : JSON.stringify(description));
    return f;
}

async function postForm(body, headers = {}) {
    const r = await app.fetch('/api/export', { method: 'POST', body, headers });
    return { status: r.status, headers: r.headers, text: await r.text() };
}

/** A multipart body by hand: parts are [head lines, data]. */
function multipart(boundary, parts, { close = true } = {}) {
    const chunks = [];
    for (const [head, data] of parts) chunks.push(Buffer.from(`--${boundary}\r\n${head}\r\n\r\n`), Buffer.from(data), Buffer.from('\r\n'));
    if (close) chunks.push(Buffer.from(`--${boundary}--\r\n`));
    return Buffer.concat(chunks);
}

const still = (name, bytes = png(64)) => [`Content-Disposition: form-data; name="files"; filename="${name}"\r\nContent-Type: image/png`, bytes];
const metaPart = (m) => ['Content-Disposition: form-data; name="meta"', typeof m === 'string' ? m : JSON.stringify(m)];

/** POSTs a raw body with node:http (any headers, any framing it allows). */
function post(target, body, headers = {}) {
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port: app.port, method: 'POST', path: target, headers }, (res) => {
            let text = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (text += d));
            res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
        });
        req.on('error', reject);
        req.end(body);
    });
}

/** Sends a request head and part of its body, then half-closes; resolves the reply text. */
function cutOff(head, partial) {
    return new Promise((resolve) => {
        const sock = net.connect({ host: '127.0.0.1', port: app.port });
        let raw = '';
        sock.on('connect', () => {
            sock.write(head);
            sock.end(partial);
        });
        sock.on('data', (d) => (raw += d.toString('latin1')));
        sock.on('error', () => {});
        sock.on('close', () => resolve(raw));
    });
}

/** The folders and files in the root, hidden ones included. */
function rootEntries() {
    return existsSync(root) ? readdirSync(root).sort() : [];
}

/** Runs `request` and checks the refusal and that the root is exactly as before. */
async function refused(request, status, message) {
    const before = rootEntries();
    const r = await request();
    assert.equal(r.status, status, r.text);
    assert.equal(r.text, `${message}\n`);
    assert.deepEqual(rootEntries(), before, 'the root changed');
}

/** Checks a successful reply and returns the folder (local) and the parsed reply. */
function accepted(r) {
    assert.equal(r.status, 200, r.text);
    assert.equal(r.headers.get ? r.headers.get('content-type') : r.headers['content-type'], 'application/json');
    const body = JSON.parse(r.text);
    assert.deepEqual(Object.keys(body).sort(), ['count', 'folder', 'xml']);
    const folder = local(body.folder);
    made.add(folder);
    assert.equal(path.dirname(folder), root);
    assert.equal(local(body.xml), path.join(folder, `${path.basename(folder).replace(new RegExp(` ${stampPattern}( \\(\\d+\\))?$`), '')}.xml`));
    assert.deepEqual(rootEntries().filter((n) => n.startsWith('.export-')), []);
    return { folder, body };
}

async function xmllintOk(file) {
    await run('xmllint', ['--noout', file]);
}

/** The file: URI the Linux opener gives the file manager. */
function fileUri(p) {
    let out = 'file://';
    for (const byte of Buffer.from(p)) {
        const c = String.fromCharCode(byte);
        out += /[A-Za-z0-9\-_.~/]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
    }
    return out;
}

before(async () => {
    const env = { TOLVANE_FOLDER_OPENER: opener.script };
    if (!underWine) Object.assign(env, { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') });
    app = await startProgram({ env });
    if (!underWine) {
        root = path.join(home, 'Documents', 'Tolvane Studio', 'Exports');
    } else {
        // Find the root with one export, remembering which of its folders this run makes.
        const docs = path.join(winePrefix, 'dosdevices', 'c:', 'users', os.userInfo().username, 'Documents');
        for (const p of [path.join(docs, 'Tolvane Studio'), path.join(docs, 'Tolvane Studio', 'Exports')])
            if (!existsSync(p)) rootsMade.unshift(p);
        const r = await postForm(form([['a.png', png(10)]], meta(clipsFor(['a.png']))));
        root = path.dirname(local(JSON.parse(r.text).folder));
        made.add(local(JSON.parse(r.text).folder));
    }
});

after(async () => {
    await app?.stop();
    for (const f of made) rmSync(f, { recursive: true, force: true });
    for (const d of rootsMade) {
        try {
            rmdirSync(d);
        } catch {
            // not empty: something else uses it
        }
    }
    for (const d of [home, opener.dir, ...scratch]) rmSync(d, { recursive: true, force: true });
});

describe('export upload', () => {
    test('FormData upload: stills, timeline and one-set instructions in a new folder', async () => {
        const files = [['001_0m00s00f.png', png(3000, 1)], ['002_0m01s00f.png', png(5000, 2)], ['003_0m02s00f.png', png(1, 3)]];
        const clips = [
            { file: '001_0m00s00f.png', start: 0, end: 30 },
            { file: '002_0m01s00f.png', start: 30, end: 900 },
            { file: '001_0m00s00f.png', start: 900, end: 120 + 900 },
            { file: '003_0m02s00f.png', start: 45, end: 90 },
        ];
        const r = await postForm(form(files, meta(clips, { name: "  Jo's & Co: semi/final*  ", duration: 0, video: 'nets 1.mp4' })));
        const { folder, body } = accepted(r);
        assert.equal(r.headers.get('cache-control'), 'no-store');
        assert.equal(body.count, 4);
        assert.match(path.basename(folder), new RegExp(`^Jo's & Co- semi-final- ${stampPattern}$`));
        assert.deepEqual(readdirSync(folder).sort(), ['001_0m00s00f.png', '002_0m01s00f.png', '003_0m02s00f.png', 'HOW TO USE IN PREMIERE.txt', "Jo's & Co- semi-final-.xml"]);
        for (const [name, bytes] of files) assert.ok(readFileSync(path.join(folder, name)).equals(bytes), name);

        const xmlPath = local(body.xml);
        await xmllintOk(xmlPath);
        const xml = readFileSync(xmlPath, 'utf8');
        // The trimmed name, a duration raised to the last clip's end, one track of four stills.
        assert.ok(xml.includes("<sequence id=\"sequence-1\"><name>Jo&apos;s &amp; Co: semi/final*</name><duration>1020</duration>"), xml.slice(0, 400));
        assert.equal(xml.match(/<clipitem /g).length, 4);
        assert.ok(xml.includes('<start>30</start><end>900</end><in>0</in><out>870</out>'));
        const urls = [...xml.matchAll(/<pathurl>([^<]*)<\/pathurl>/g)].map((m) => m[1]);
        assert.equal(urls.length, 4);
        // Each path URL leads back to its still in the folder.
        for (const [i, u] of urls.entries()) {
            const decoded = decodeURIComponent(u.replaceAll('&amp;', '&').replace(/^file:\/\/localhost\//, '').replace(/^([A-Za-z])%3a/, '$1:'));
            const want = body.folder.split('\\').join('/').replace(/^\//, '') + '/' + clips[i].file;
            assert.equal(decoded, want);
        }

        const txt = readFileSync(path.join(folder, 'HOW TO USE IN PREMIERE.txt'), 'utf8');
        assert.ok(txt.startsWith(`HOW TO USE THIS IN PREMIERE PRO\r\n${'='.repeat(31)}\r\n\r\n`));
        assert.ok(!/[^\r]\n/.test(txt), 'every line ends in CR LF');
        assert.ok(!txt.includes('ONE Premiere sequence'));
        assert.ok(txt.endsWith('\r\n\r\nMade to go over: nets 1.mp4\r\n'));
    });

    test('curl -F upload with two sets gives the boxes text; open-folder selects the timeline', async () => {
        const dir = tempDir('curl-');
        scratch.push(dir);
        const big = png(2 * MiB + 3, 9); // large enough for curl to ask for "100 Continue"
        writeFileSync(path.join(dir, 'b1.png'), big);
        writeFileSync(path.join(dir, 's1.png'), png(100, 5));
        writeFileSync(path.join(dir, 'meta.json'), JSON.stringify({
            ...meta([]),
            name: 'Two boxes',
            sequences: [
                { name: 'Batter box', clips: [{ file: 'b1.png', start: 0, end: 60 }] },
                { name: 'Score box', clips: [{ file: 's1.png', start: 10, end: 20 }, { file: 's1.png', start: 20, end: 40 }] },
                { name: 'Field', clips: [] },
            ],
        }));
        const { stdout } = await run('curl', ['-s', '-w', '\n%{http_code}', '-F', `files=@${path.join(dir, 'b1.png')};type=image/png`,
            '-F', `files=@${path.join(dir, 's1.png')}`, '-F', `meta=<${path.join(dir, 'meta.json')}`, `${app.url}/api/export`]);
        const lines = stdout.split('\n');
        const status = Number(lines.pop());
        const { folder, body } = accepted({ status, headers: { 'content-type': 'application/json' }, text: lines.join('\n') });
        assert.equal(body.count, 3);
        assert.ok(readFileSync(path.join(folder, 'b1.png')).equals(big));
        const xml = readFileSync(local(body.xml), 'utf8');
        assert.equal(xml.match(/<sequence /g).length, 3);
        assert.ok(!xml.includes('Field'));
        const txt = readFileSync(path.join(folder, 'HOW TO USE IN PREMIERE.txt'), 'utf8');
        assert.ok(txt.includes('ONE Premiere sequence') && txt.includes('V1  Batter box') && txt.endsWith('folder.\r\n'));

        opener.reset();
        const o = await app.fetch('/api/open-folder', { method: 'POST', body: JSON.stringify({ WHICH: 'export', Path: body.folder, select: `..\\${path.basename(local(body.xml))}` }) });
        assert.equal(o.status, 204);
        const calls = await waitForCalls();
        if (underWine) {
            assert.deepEqual(calls, [['explorer.exe', `/select,"${body.folder}\\${path.basename(body.xml.split('\\').join('/'))}"`]]);
        } else {
            // The file manager is asked over D-Bus to show the timeline (the stand-in fails that
            // call), then the folder is opened instead.
            assert.deepEqual(calls.at(-1), ['xdg-open', folder]);
            if (calls.length === 2) {
                assert.ok(['gdbus', 'dbus-send'].includes(calls[0][0]));
                assert.ok(calls[0].some((a) => a.includes(fileUri(local(body.xml)))), calls[0].join(' '));
            } else {
                assert.equal(calls.length, 1);
            }
        }
    });

    test('a description with clips and no sets, parts to ignore, a second description over the first', async () => {
        const body = multipart('b0und', [
            ['', 'a part without a head'],
            ['Content-Disposition: attachment; name="files"; filename="x.png"', 'not form-data'],
            ['Content-Disposition: form-data; name="other"; filename="y.png"', 'another field'],
            still('../evil.png'),
            metaPart({ ...meta(clipsFor(['evil.png'])), name: 'first' }),
            metaPart({ name: 'Second', timebase: 25 }),
        ]);
        const r = await post('/api/export', body, { 'Content-Type': 'multipart/mixed; boundary=b0und' });
        const { folder } = accepted({ ...r, headers: { 'content-type': r.headers['content-type'] } });
        assert.match(path.basename(folder), new RegExp(`^Second ${stampPattern}$`));
        assert.deepEqual(readdirSync(folder).sort(), ['HOW TO USE IN PREMIERE.txt', 'Second.xml', 'evil.png']);
        assert.ok(readFileSync(path.join(folder, 'Second.xml'), 'utf8').includes('<timebase>25</timebase>'));
    });

    test('markers go on the timeline and chapters into a file beside it, with Windows line ends', async () => {
        const m = meta(clipsFor(['a.png', 'b.png']), {
            name: 'Marked',
            markers: [{ name: 'SIX! Jo & Bo 6 (1)', comment: '', in: 40 }, { name: 'OUT! Jo 6 (2)', comment: 'gone', in: 55 }],
            chapters: '0:00 Start\n0:12 OUT! Jo 6 (2)\n',
        });
        const r = await postForm(form([['a.png', png(10)], ['b.png', png(10, 2)]], m));
        assert.equal(r.status, 200, r.text);
        const body = JSON.parse(r.text);
        const folder = local(body.folder);
        made.add(folder);
        assert.equal(local(body.chapters), path.join(folder, 'YouTube chapters.txt'));
        assert.equal(readFileSync(path.join(folder, 'YouTube chapters.txt'), 'utf8'), '0:00 Start\r\n0:12 OUT! Jo 6 (2)\r\n');
        const xml = readFileSync(path.join(folder, 'Marked.xml'), 'utf8');
        assert.ok(xml.endsWith('</video></media>\n<marker><comment></comment><name>SIX! Jo &amp; Bo 6 (1)</name><in>40</in><out>-1</out></marker>\n'
            + '<marker><comment>gone</comment><name>OUT! Jo 6 (2)</name><in>55</in><out>-1</out></marker>\n</sequence>\n</xmeml>\n'), xml.slice(-400));
        await xmllintOk(path.join(folder, 'Marked.xml'));
    });

    test('an empty name becomes Nets scorecard; the same name twice in one second gets (2)', async () => {
        const r = await postForm(form([['a.png', png(10)]], meta(clipsFor(['a.png']), { name: ' .. ' })));
        const { folder } = accepted(r);
        assert.match(path.basename(folder), new RegExp(`^Nets scorecard ${stampPattern}$`));
        assert.ok(existsSync(path.join(folder, 'Nets scorecard.xml')));

        let pair;
        for (let attempt = 0; attempt < 5 && !pair; attempt++) {
            const name = `Twice ${attempt}`;
            const a = accepted(await postForm(form([['a.png', png(10)]], meta(clipsFor(['a.png']), { name }))));
            const b = accepted(await postForm(form([['a.png', png(10)]], meta(clipsFor(['a.png']), { name }))));
            const stamp = (f) => path.basename(f).slice(name.length + 1, name.length + 20);
            if (stamp(a.folder) === stamp(b.folder)) pair = [a.folder, b.folder];
        }
        assert.ok(pair, 'no two exports landed in the same second');
        assert.equal(path.basename(pair[1]), `${path.basename(pair[0])} (2)`);
        assert.ok(existsSync(path.join(pair[1], `${path.basename(pair[0]).slice(0, 7)}.xml`)));
    });

    test('5000 stills are taken, a 5001st is refused', async () => {
        const names = Array.from({ length: 5001 }, (_, i) => `s${String(i).padStart(5, '0')}.png`);
        const files = names.map((n, i) => [n, png(16, i)]);
        const r = await postForm(form(files.slice(0, 5000), meta(clipsFor(names.slice(0, 5000)))));
        const { folder, body } = accepted(r);
        assert.equal(body.count, 5000);
        assert.equal(readdirSync(folder).length, 5002);
        await refused(() => postForm(form(files, meta(clipsFor(names.slice(0, 5000))))), 400, 'The export had an unexpected file in it');
    });

    test('a still of exactly 64 MiB is taken, one byte more is refused', async () => {
        const bytes = png(64 * MiB, 4);
        const { folder } = accepted(await postForm(form([['big.png', bytes]], meta(clipsFor(['big.png'])))));
        assert.equal(statSync(path.join(folder, 'big.png')).size, 64 * MiB);
        await refused(() => postForm(form([['big.png', Buffer.concat([bytes, Buffer.from('x')])]], meta(clipsFor(['big.png'])))), 400, "A graphic didn't save properly");
    });
});

describe('export refusals leave nothing behind', () => {
    const ok = () => [still('a.png'), metaPart(meta(clipsFor(['a.png'])))];
    const send = (parts, { type = 'multipart/form-data; boundary=XyZ', headers = {}, close = true } = {}) => () =>
        post('/api/export', multipart('XyZ', parts, { close }), { 'Content-Type': type, ...headers });
    const rows = [
        { name: 'Origin of another host', req: send(ok(), { headers: { Origin: 'http://evil.example' } }), status: 403, msg: 'forbidden' },
        { name: 'Origin null', req: send(ok(), { headers: { Origin: 'null' } }), status: 403, msg: 'forbidden' },
        { name: 'Origin of another loopback address', req: send(ok(), { headers: { Origin: 'http://127.0.0.2:3000' } }), status: 403, msg: 'forbidden' },
        { name: 'not multipart', req: send(ok(), { type: 'application/json' }), status: 400, msg: "The export didn't arrive. Try again" },
        {
            name: 'a marker before the first frame',
            req: send([still('a.png'), metaPart(meta(clipsFor(['a.png']), { markers: [{ name: 'x', in: -1 }] }))]),
            status: 400,
            msg: 'The export settings look wrong',
        },
        {
            name: 'a marker after the end',
            req: send([still('a.png'), metaPart(meta(clipsFor(['a.png']), { markers: [{ name: 'x', in: 31 }] }))]),
            status: 400,
            msg: 'The export settings look wrong',
        },
        { name: 'no boundary', req: send(ok(), { type: 'multipart/form-data' }), status: 400, msg: "The export didn't arrive. Try again" },
        { name: 'no closing boundary', req: send(ok(), { close: false }), status: 400, msg: "The export didn't finish uploading. Try again" },
        {
            name: 'broken framing after a part',
            req: () => post('/api/export', Buffer.concat([multipart('XyZ', [still('a.png')], { close: false }), Buffer.from('--XyZ junk\r\n')]), { 'Content-Type': 'multipart/form-data; boundary=XyZ' }),
            status: 400,
            msg: "The export didn't finish uploading. Try again",
        },
        { name: 'unreadable description', req: send([still('a.png'), metaPart('{"name":')]), status: 400, msg: 'The export details were unreadable' },
        { name: 'description of the wrong shape', req: send([still('a.png'), metaPart('{"timebase":"30"}')]), status: 400, msg: 'The export details were unreadable' },
        { name: 'description over 4 MiB', req: send([still('a.png'), metaPart(`{"name":"x"${' '.repeat(4 * MiB)}}`)]), status: 400, msg: 'The export details were unreadable' },
        { name: 'upper-case still name', req: send([still('SHOT.PNG'), metaPart(meta(clipsFor(['SHOT.PNG'])))]), status: 400, msg: 'The export had an unexpected file in it' },
        { name: 'still name with a space', req: send([still('shot 1.png'), metaPart(meta(clipsFor(['shot 1.png'])))]), status: 400, msg: 'The export had an unexpected file in it' },
        { name: 'the same still twice', req: send([still('a.png'), still('a.png'), metaPart(meta(clipsFor(['a.png'])))]), status: 400, msg: 'The export had an unexpected file in it' },
        { name: 'an empty still', req: send([still('a.png', ''), metaPart(meta(clipsFor(['a.png'])))]), status: 400, msg: "A graphic didn't save properly" },
        { name: 'no description', req: send([still('a.png')]), status: 400, msg: 'There was nothing to export' },
        { name: 'no clips', req: send([still('a.png'), metaPart(meta([]))]), status: 400, msg: 'There was nothing to export' },
        {
            name: 'nine sets',
            req: send([still('a.png'), metaPart(meta([], { sequences: Array.from({ length: 9 }, (_, i) => ({ name: `s${i}`, clips: clipsFor(['a.png']) })) }))]),
            status: 400,
            msg: 'There was nothing to export',
        },
        { name: 'timebase 0', req: send([still('a.png'), metaPart(meta(clipsFor(['a.png']), { timebase: 0 }))]), status: 400, msg: 'The export settings look wrong' },
        { name: 'timebase 121', req: send([still('a.png'), metaPart(meta(clipsFor(['a.png']), { timebase: 121 }))]), status: 400, msg: 'The export settings look wrong' },
        { name: 'width 15', req: send([still('a.png'), metaPart(meta(clipsFor(['a.png']), { width: 15 }))]), status: 400, msg: 'The export settings look wrong' },
        { name: 'height 8193', req: send([still('a.png'), metaPart(meta(clipsFor(['a.png']), { height: 8193 }))]), status: 400, msg: 'The export settings look wrong' },
        { name: 'a clip of a still not sent', req: send([still('a.png'), metaPart(meta(clipsFor(['a.png', 'b.png'])))]), status: 400, msg: 'The export was incomplete. Try again' },
        { name: 'a clip before frame 0', req: send([still('a.png'), metaPart(meta([{ file: 'a.png', start: -1, end: 5 }]))]), status: 400, msg: 'The export was incomplete. Try again' },
        { name: 'a clip that ends where it starts', req: send([still('a.png'), metaPart(meta([{ file: 'a.png', start: 5, end: 5 }]))]), status: 400, msg: 'The export was incomplete. Try again' },
        {
            name: 'a body over 2 GiB',
            req: async () => {
                const raw = await cutOff(`POST /api/export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 2147483649\r\n\r\n`, multipart('XyZ', ok()));
                return { status: Number(raw.slice(9, 12)), text: raw.slice(raw.indexOf('\r\n\r\n') + 4) };
            },
            status: 400,
            msg: "The export didn't finish uploading. Try again",
        },
        {
            name: 'a connection cut mid-part',
            req: async () => {
                const body = multipart('XyZ', [still('a.png', png(100000)), metaPart(meta(clipsFor(['a.png'])))]);
                const raw = await cutOff(`POST /api/export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: ${body.length}\r\n\r\n`, body.subarray(0, 50000));
                return { status: Number(raw.slice(9, 12)), text: raw.slice(raw.indexOf('\r\n\r\n') + 4) };
            },
            status: 400,
            msg: "The export didn't finish uploading. Try again",
        },
        {
            name: 'a FormData body cut mid-part',
            req: async () => {
                const whole = Buffer.from(await new Response(form([['a.png', png(50000)]], meta(clipsFor(['a.png'])))).arrayBuffer());
                const boundary = /^--([^\r]+)/.exec(whole.toString('latin1'))[1];
                return postForm(whole.subarray(0, 20000), { 'Content-Type': `multipart/form-data; boundary=${boundary}` });
            },
            status: 400,
            msg: "The export didn't finish uploading. Try again",
        },
    ];
    for (const row of rows) test(row.name, () => refused(row.req, row.status, row.msg));
});

describe('open-folder', () => {
    async function openFolder(body) {
        const r = await app.fetch('/api/open-folder', { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) });
        return { status: r.status, text: await r.text() };
    }

    test('library, overlays and the data folder open without checks', async () => {
        const dirs = underWine ? null : { library: path.join(app.data, 'library'), overlays: path.join(app.data, 'overlays'), other: app.data };
        for (const [body, key] of [[{ which: 'library' }, 'library'], [{ Which: 'overlays' }, 'overlays'], [{ which: 'LIBRARY' }, 'other'], ['', 'other'], ['not json', 'other'], [{ which: 7 }, 'other']]) {
            opener.reset();
            const r = await openFolder(body);
            assert.equal(r.status, 204, JSON.stringify(body));
            const calls = await waitForCalls();
            assert.equal(calls.length, 1);
            if (dirs) assert.deepEqual(calls[0], ['xdg-open', dirs[key]], JSON.stringify(body));
            else assert.ok(local(calls[0][0]).endsWith(key === 'other' ? path.basename(app.data) : key), calls[0][0]);
        }
    });

    test('export folders: outside the roots, gone, inside a root, and a selection that is not there', async () => {
        opener.reset();
        assert.deepEqual(await openFolder({ which: 'export', path: '' }), { status: 400, text: "That isn't an export folder\n" });
        assert.deepEqual(await openFolder({ which: 'export', path: underWine ? 'C:\\windows' : os.tmpdir() }), { status: 400, text: "That isn't an export folder\n" });
        assert.deepEqual(await openFolder({ which: 'export', path: underWine ? 'C:\\windows' : `${root}/../../..` }), { status: 400, text: "That isn't an export folder\n" });

        const r = accepted(await postForm(form([['a.png', png(10)]], meta(clipsFor(['a.png']), { name: 'Gone soon' }))));
        rmSync(r.folder, { recursive: true });
        assert.deepEqual(await openFolder({ which: 'export', path: r.body.folder }), { status: 404, text: 'That export folder has been moved or deleted\n' });
        assert.deepEqual(opener.calls(), []);

        // A folder of an earlier run: inside a root, not exported by this one.
        const earlier = path.join(root, 'Earlier 2024-05-01 18-07-09');
        mkdirSync(earlier);
        made.add(earlier);
        const wanted = underWine ? `${path.win32.dirname(r.body.folder)}\\Earlier 2024-05-01 18-07-09` : earlier;
        assert.deepEqual(await openFolder({ which: 'export', path: wanted, select: '../../etc/passwd' }), { status: 204, text: '' });
        const calls = await waitForCalls();
        assert.deepEqual(calls, [underWine ? [wanted] : ['xdg-open', earlier]]);
    });
});

/** Waits until the stand-in opener has been called and its calls have settled. */
async function waitForCalls() {
    let last = -1;
    for (let i = 0; i < 100; i++) {
        const n = opener.calls().length;
        if (n > 0 && n === last) break;
        last = n;
        await sleep(underWine ? 300 : 100);
    }
    return opener.calls();
}

describe('export roots', { skip: underWine && 'the Documents folder of wine is not the test\'s to block' }, () => {
    test('the data folder\'s exports when Documents can\'t hold one, a 500 when neither can', async () => {
        const blockedHome = tempDir('export-blocked-');
        writeFileSync(path.join(blockedHome, 'Documents'), 'a file where the folder would go');
        const data = path.join(blockedHome, 'data');
        const p = await startProgram({ data, env: { HOME: blockedHome, XDG_CONFIG_HOME: path.join(blockedHome, '.config'), TOLVANE_FOLDER_OPENER: opener.script } });
        try {
            const send = () => p.fetch('/api/export', { method: 'POST', body: form([['a.png', png(10)]], meta(clipsFor(['a.png']))) });
            const r = await send();
            assert.equal(r.status, 200);
            const folder = JSON.parse(await r.text()).folder;
            assert.equal(path.dirname(folder), path.join(data, 'exports'));
            const o = await p.fetch('/api/open-folder', { method: 'POST', body: JSON.stringify({ which: 'export', path: folder }) });
            assert.equal(o.status, 204);

            rmSync(path.join(data, 'exports'), { recursive: true });
            writeFileSync(path.join(data, 'exports'), 'a file where the folder would go');
            const refusedReply = await send();
            assert.equal(refusedReply.status, 500);
            assert.match(await refusedReply.text(), /^Couldn't create the Exports folder: [^\n]+\.\n$/);
        } finally {
            await p.stop();
            rmSync(blockedHome, { recursive: true, force: true });
        }
    });
});
