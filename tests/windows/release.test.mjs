// The Windows release under wine: the program file's resources, the installer's silent install, start,
// update over a running copy and uninstall in a fresh prefix, the portable zip and the notices.
//
// Environment (scripts/test.sh sets them after scripts/make-release.sh):
//   TOLVANE_BIN       the built tolvane-studio.exe
//   TOLVANE_SETUP     the installer          TOLVANE_PORTABLE  the portable zip
// Each test is skipped when what it needs is not given.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { freePort, repoRoot, sleep, tempDir } from '../e2e/lib/program.mjs';

const run = promisify(execFile);
const exe = process.env.TOLVANE_BIN || '';
const setup = process.env.TOLVANE_SETUP || '';
const portable = process.env.TOLVANE_PORTABLE || '';
const notices = readFileSync(path.join(repoRoot, 'web/ui/THIRD-PARTY-NOTICES.txt'), 'utf8');

// ---- the program file's resources ----------------------------------------------------------------

const RT_ICON = 3;
const RT_GROUP_ICON = 14;
const RT_VERSION = 16;
const RT_MANIFEST = 24;

/** The resources of a PE file as a map: type id -> [{ id, lang, data }]. */
function readResources(file) {
    const b = readFileSync(file);
    const pe = b.readUInt32LE(0x3c);
    assert.equal(b.toString('latin1', pe, pe + 4), 'PE\0\0', 'not a PE file');
    const sections = b.readUInt16LE(pe + 6);
    const optSize = b.readUInt16LE(pe + 20);
    const opt = pe + 24;
    assert.equal(b.readUInt16LE(opt), 0x20b, 'not a 64-bit program');
    const rsrcRva = b.readUInt32LE(opt + 112 + 2 * 8);
    assert.ok(rsrcRva, 'no resource section');
    const table = [];
    for (let i = 0; i < sections; i++) {
        const s = opt + optSize + i * 40;
        table.push({ va: b.readUInt32LE(s + 12), size: b.readUInt32LE(s + 8), raw: b.readUInt32LE(s + 20) });
    }
    const fileOffset = (rva) => {
        const s = table.find((t) => rva >= t.va && rva < t.va + t.size);
        assert.ok(s, `address ${rva} is in no section`);
        return rva - s.va + s.raw;
    };
    const base = fileOffset(rsrcRva);
    const entries = (dir) => {
        const n = b.readUInt16LE(base + dir + 12) + b.readUInt16LE(base + dir + 14);
        return Array.from({ length: n }, (_, i) => {
            const e = base + dir + 16 + i * 8;
            return { id: b.readUInt32LE(e), off: b.readUInt32LE(e + 4) };
        });
    };
    const out = new Map();
    for (const type of entries(0)) {
        for (const name of entries(type.off & 0x7fffffff)) {
            for (const lang of entries(name.off & 0x7fffffff)) {
                const leaf = base + lang.off;
                const at = fileOffset(b.readUInt32LE(leaf));
                const data = b.subarray(at, at + b.readUInt32LE(leaf + 4));
                if (!out.has(type.id)) out.set(type.id, []);
                out.get(type.id).push({ id: name.id, lang: lang.id, data });
            }
        }
    }
    return out;
}

/** A string value of a version resource, e.g. versionString(data, 'ProductVersion'). */
function versionString(data, key) {
    const text = data.toString('utf16le');
    const m = new RegExp(`${key}\\0+([^\\0]*)`).exec(text);
    return m ? m[1] : null;
}

/** The fixed part of a version resource: file and product version as "a.b.c.d". */
function fixedVersions(data) {
    const at = data.indexOf(Buffer.from([0xbd, 0x04, 0xef, 0xfe]));
    assert.ok(at >= 0, 'no VS_FIXEDFILEINFO');
    const quad = (ms, ls) => [ms >>> 16, ms & 0xffff, ls >>> 16, ls & 0xffff].join('.');
    return {
        file: quad(data.readUInt32LE(at + 8), data.readUInt32LE(at + 12)),
        product: quad(data.readUInt32LE(at + 16), data.readUInt32LE(at + 20)),
    };
}

// ---- wine ----------------------------------------------------------------------------------------

/** A fresh wine prefix with its own home folder, so nothing lands in the real one. */
function winePrefix() {
    const root = tempDir('tolvane-wine-');
    const home = path.join(root, 'home');
    mkdirSync(home);
    const env = {
        ...process.env,
        WINEPREFIX: path.join(root, 'prefix'),
        HOME: home,
        WINEDEBUG: '-all',
        // No menu entries or file associations on the machine running the tests.
        WINEDLLOVERRIDES: 'winemenubuilder.exe=d;mscoree,mshtml=',
        // Nothing the program starts reaches the internet.
        QRV_NEWS_FEED: 'http://127.0.0.1:9/news.json',
    };
    return { root, env };
}

// One prefix for the whole file: making one takes wine half a minute.
const prefix = winePrefix();
let prefixReady = null;
function readyPrefix() {
    prefixReady ??= run('wineboot', ['--init'], { env: prefix.env, timeout: 180000 }).then(() => prefix);
    return prefixReady;
}
after(async () => {
    await run('wineserver', ['-k'], { env: prefix.env }).catch(() => {});
    rmSync(prefix.root, { recursive: true, force: true });
});

function wine(env, args, timeout = 180000) {
    return run('wine', args, { env, timeout, maxBuffer: 1 << 20 });
}

async function regQuery(env, key) {
    try {
        const { stdout } = await wine(env, ['reg', 'query', key], 60000);
        return stdout;
    } catch {
        return null;
    }
}

async function waitFor(what, check, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        if (await check()) return;
        if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
        await sleep(250);
    }
}

async function answers(port) {
    try {
        const r = await fetch(`http://127.0.0.1:${port}/api/ping`, { signal: AbortSignal.timeout(1000) });
        return r.ok && (await r.text()).startsWith('marlowcast ');
    } catch {
        return false;
    }
}

/** Starts a program under wine; resolves once it answers on `port`. */
async function startUnderWine(env, program, port) {
    const child = spawn('wine', [program, '--port', String(port), '--no-browser'], { env, stdio: 'ignore' });
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    await waitFor(`the program on port ${port}`, async () => {
        assert.equal(child.exitCode, null, 'the program ended early');
        return answers(port);
    }, 60000);
    return { child, exited };
}

// ---- tests ---------------------------------------------------------------------------------------

describe('the program file', { skip: !exe && 'TOLVANE_BIN not set' }, () => {
    let version;
    before(async () => {
        const { env, root } = await readyPrefix();
        const port = await freePort();
        const program = spawn('wine', [exe, '--port', String(port), '--no-browser', '--data', path.join(root, 'data')], { env, stdio: 'ignore' });
        const exited = new Promise((resolve) => program.on('exit', resolve));
        try {
            await waitFor('the program', () => answers(port), 60000);
            version = (await (await fetch(`http://127.0.0.1:${port}/api/version`)).text()).trim();
        } finally {
            await fetch(`http://127.0.0.1:${port}/api/quit`, { method: 'POST' }).catch(() => program.kill('SIGKILL'));
            await exited;
        }
    });

    test('carries the icon from 16 to 256 px, the version the program reports, and the manifest', () => {
        const res = readResources(exe);

        const group = res.get(RT_GROUP_ICON)?.[0]?.data;
        assert.ok(group, 'no icon group');
        const count = group.readUInt16LE(4);
        const sizes = Array.from({ length: count }, (_, i) => group[6 + i * 14] || 256);
        assert.ok(sizes.includes(16) && sizes.includes(32) && sizes.includes(48) && sizes.includes(256), `icon sizes ${sizes}`);
        assert.equal(res.get(RT_ICON)?.length, count, 'an icon image is missing');

        const ver = res.get(RT_VERSION)?.[0]?.data;
        assert.ok(ver, 'no version resource');
        assert.match(version, /^\d+\.\d+$/);
        assert.equal(versionString(ver, 'ProductVersion'), version);
        assert.equal(versionString(ver, 'FileVersion'), version);
        assert.deepEqual(fixedVersions(ver), { file: `${version}.0.0`, product: `${version}.0.0` });
        assert.equal(versionString(ver, 'ProductName'), 'Tolvane Studio');
        assert.equal(versionString(ver, 'FileDescription'), 'Tolvane Studio');
        assert.ok(versionString(ver, 'CompanyName'));
        assert.match(versionString(ver, 'LegalCopyright') || '', /Copyright/);

        const manifest = res.get(RT_MANIFEST)?.find((r) => r.id === 1)?.data.toString('utf8');
        assert.ok(manifest, 'no application manifest');
        for (const want of [
            /<requestedExecutionLevel level="asInvoker"/,
            /<dpiAwareness[^>]*>PerMonitorV2/,
            /<dpiAware[^>]*>true\/pm</,
            /<activeCodePage[^>]*>UTF-8</,
            /<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"/,
        ]) {
            assert.match(manifest, want);
        }
    });
});

describe('the installer under wine', { skip: !setup && 'TOLVANE_SETUP not set' }, () => {
    const { env } = prefix;
    let user;
    const driveC = path.join(env.WINEPREFIX, 'drive_c');
    const installDir = () => path.join(driveC, 'users', user, 'AppData/Local/Programs/Tolvane Studio');
    const dataDir = () => path.join(driveC, 'users', user, 'AppData/Roaming/TolvaneStudio');
    const startMenuLink = () => path.join(driveC, 'users', user, 'AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tolvane Studio.lnk');
    const uninstallKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvaneStudio';
    let version;

    before(async () => {
        await readyPrefix();
        user = readdirSync(path.join(driveC, 'users')).find((u) => u !== 'Public');
        version = /TolvaneStudio-(\d+\.\d+)-Setup\.exe$/.exec(setup)?.[1];
        assert.ok(version, `no version in the installer's name ${setup}`);
    });

    test('a silent install puts the program, its shortcuts and the uninstall entry in place', async () => {
        await wine(env, [setup, '/S']);
        for (const f of ['tolvane-studio.exe', 'uninstall.exe', 'THIRD-PARTY-NOTICES.txt']) {
            assert.ok(existsSync(path.join(installDir(), f)), `${f} was not installed`);
        }
        assert.ok(existsSync(startMenuLink()), 'no Start menu shortcut');
        assert.ok(existsSync(path.join(driveC, 'users', user, 'Desktop/Tolvane Studio.lnk')), 'no desktop shortcut');
        assert.equal(readFileSync(path.join(installDir(), 'THIRD-PARTY-NOTICES.txt'), 'utf8'), notices);

        const entry = await regQuery(env, uninstallKey);
        assert.ok(entry, 'no uninstall entry');
        assert.match(entry, /DisplayName\s+REG_SZ\s+Tolvane Studio\r?\n/);
        assert.match(entry, new RegExp(`DisplayVersion\\s+REG_SZ\\s+${version.replace('.', '\\.')}\\r?\\n`));
        assert.match(entry, /UninstallString\s+REG_SZ\s+"C:\\users\\[^\\]+\\AppData\\Local\\Programs\\Tolvane Studio\\uninstall\.exe"/);
        assert.match(entry, /QuietUninstallString\s+REG_SZ\s+".*uninstall\.exe" \/S/);
    });

    test('the installed program starts, answers and serves the notices; installing again closes it and keeps its data', async () => {
        const port = await freePort();
        const first = await startUnderWine(env, path.join(installDir(), 'tolvane-studio.exe'), port);
        assert.equal(await (await fetch(`http://127.0.0.1:${port}/api/version`)).text(), version);
        const served = await fetch(`http://127.0.0.1:${port}/ui/THIRD-PARTY-NOTICES.txt`);
        assert.equal(served.status, 200);
        assert.equal(await served.text(), notices);
        // Something of the user's that an update must keep.
        writeFileSync(path.join(dataDir(), 'news-feed.txt'), 'http://127.0.0.1:9/mine.json\n');

        // An update over the running copy: the installer asks it to quit, then replaces the files.
        await wine(env, [setup, '/S']);
        const code = await Promise.race([first.exited, sleep(15000).then(() => 'still running')]);
        assert.equal(code, 0, 'the running copy was not closed');
        assert.equal(readFileSync(path.join(dataDir(), 'news-feed.txt'), 'utf8'), 'http://127.0.0.1:9/mine.json\n');

        const second = await startUnderWine(env, path.join(installDir(), 'tolvane-studio.exe'), port);
        await fetch(`http://127.0.0.1:${port}/api/quit`, { method: 'POST' });
        assert.equal(await second.exited, 0);
    });

    test('a silent uninstall removes the program files and the entry and keeps the data folder', async () => {
        await wine(env, [path.join(installDir(), 'uninstall.exe'), '/S']);
        // The uninstaller runs on from a copy of itself in the temporary folder.
        await waitFor('the program folder to go', () => !existsSync(installDir()), 150000);
        assert.ok(!existsSync(startMenuLink()), 'the Start menu shortcut stayed');
        assert.ok(!existsSync(path.join(driveC, 'users', user, 'Desktop/Tolvane Studio.lnk')), 'the desktop shortcut stayed');
        assert.equal(await regQuery(env, uninstallKey), null, 'the uninstall entry stayed');
        assert.ok(existsSync(path.join(dataDir(), 'news-feed.txt')), 'the data folder was removed');
    });
});

describe('the portable zip', { skip: !portable && 'TOLVANE_PORTABLE not set' }, () => {
    test('holds the program, a README and the notices', async () => {
        const { stdout } = await run('unzip', ['-Z1', portable]);
        assert.deepEqual(stdout.trim().split('\n').filter((n) => !n.endsWith('/')).sort(), [
            'Tolvane Studio/README.txt',
            'Tolvane Studio/THIRD-PARTY-NOTICES.txt',
            'Tolvane Studio/tolvane-studio.exe',
        ]);
        const { stdout: readme } = await run('unzip', ['-p', portable, 'Tolvane Studio/README.txt']);
        for (const topic of [/double-click tolvane-studio\.exe/, /%APPDATA%\\TolvaneStudio/, /Quit/]) assert.match(readme, topic);
        if (exe) {
            const { stdout: bytes } = await run('unzip', ['-p', portable, 'Tolvane Studio/tolvane-studio.exe'], { encoding: 'buffer', maxBuffer: 1 << 28 });
            assert.ok(bytes.equals(readFileSync(exe)), 'the zip holds another build');
        }
    });
});

test('the notices name every bundled component with its licence text', () => {
    // name, a phrase from its licence text
    const components = [
        ['OpenSSL', /Apache License\s+Version 2\.0/],
        ['curl', /COPYRIGHT AND PERMISSION NOTICE/],
        ['libzip', /Dieter Baron and Thomas Klausner/],
        ['zlib', /Jean-loup Gailly and Mark Adler/],
        ['Boost', /Boost Software License - Version 1\.0/],
        ['mingw-w64', /mingw-w64 project/],
        ['GCC runtime', /GCC RUNTIME LIBRARY EXCEPTION/],
        ['Barlow', /SIL OPEN FONT LICENSE Version 1\.1/],
        ['qrcode-generator', /Kazuhiko Arase/],
        ['Lucide', /ISC License/],
        ['Feather', /Cole Bemis/],
        ['Simple Icons', /CC0 1\.0 Universal/],
    ];
    const sections = notices.split(/^={80}$/m);
    for (const [name, phrase] of components) {
        const at = sections.findIndex((s) => s.trimStart().startsWith(name));
        assert.ok(at > 0, `${name} is not named`);
        assert.match(sections[at + 1] || '', phrase, `${name}'s licence text is missing`);
    }
});
