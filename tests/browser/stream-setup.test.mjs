// The Stream setup page's web links in a real browser against the real program, whose quick tunnel downloads
// and runs a stand-in helper from a local server: each state the page draws, the QR code of a ready link, and
// the status poll that stops when the page is left.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startProgram, tempDir, underWine } from '../e2e/lib/program.mjs';
import { launchBrowser } from './lib/browser.mjs';

const address = 'https://quiet-amber-fox.localhost';
// Over 1 MiB, as a real helper is; smaller files are not taken for one.
const padding = `# ${'x'.repeat(1100 * 1024)}\n`;

/** A stand-in helper: waits `delay` seconds, then prints the address line and stays, or exits with an error. */
function helper({ delay, fail }) {
    const line = fail ? "echo 'ERR failed to dial to edge' >&2; exit 1" : `echo 'INF |  ${address}  |' >&2; exec sleep 600`;
    return Buffer.from(`#!/bin/sh\nsleep ${delay}\n${line}\n${padding}`);
}

let browser;
let program;
let serve;
const server = http.createServer((req, res) => serve(req, res));

before(async () => {
    if (underWine) return;
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    program = await startProgram({
        env: {
            TOLVANE_TUNNEL_DOWNLOAD: `http://127.0.0.1:${server.address().port}/cloudflared`,
            TOLVANE_TUNNEL_DOMAIN: 'localhost',
            TOLVANE_TUNNEL_PROBE_WAIT_MS: '200',
        },
    });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await program?.stop();
    if (program) rmSync(path.dirname(program.data), { recursive: true, force: true });
    server.close();
});

test('Stream setup shows each state of the web links and a QR code of the ready link', { skip: underWine && 'the stand-in helper is a shell script' }, async () => {
    // The download holds at its middle until the page has shown its progress.
    let release;
    const held = new Promise((r) => (release = r));
    serve = async (req, res) => {
        const body = helper({ delay: 1.5 });
        res.writeHead(200, { 'Content-Length': body.length });
        const half = Math.floor(body.length / 2);
        res.write(body.subarray(0, half));
        await held;
        res.end(body.subarray(half));
    };
    const page = await browser.newPage();
    await page.goto(`${program.url}/#/setup`);
    const status = page.locator('.tn-status');
    const getBtn = page.locator('.tunnel button', { hasText: 'Get web links' });
    const offBtn = page.locator('.tunnel button', { hasText: 'Turn off web links' });
    await getBtn.waitFor();
    assert.equal(await status.textContent(), '');
    assert.equal(await getBtn.isEnabled(), true);
    assert.equal(await offBtn.isHidden(), true);

    await getBtn.click();
    await page.waitForFunction(() => /^Setting up for the first time: downloading Cloudflare's helper \(\d+%\)…$/.test(document.querySelector('.tn-status').textContent));
    assert.equal(await getBtn.isDisabled(), true);
    release();
    await status.filter({ hasText: 'Creating your secure web links… this takes about 10 seconds.' }).waitFor();
    assert.equal(await getBtn.isDisabled(), true);

    await status.filter({ hasText: 'Your web links are ready. They change each time you open the app.' }).waitFor({ timeout: 15000 });
    assert.equal(await getBtn.isHidden(), true);
    assert.equal(await offBtn.isVisible(), true);
    const overlays = await (await program.fetch('/api/overlays')).json();
    const rows = await page.locator('.tn-row').evaluateAll((n) => n.map((r) => [r.dataset.overlay, r.querySelector('b').textContent, r.querySelector('.url').textContent]));
    assert.deepEqual(rows, overlays.map((o) => [o.id, o.name, `${address}/overlay/${o.id}/`]));

    // The QR code reads back as the first link; a row's QR button shows its own.
    const shot = path.join(tempDir('qr-'), 'qr.png');
    const readQr = async () => {
        await page.locator('.qr canvas[data-url]').waitFor();
        await page.locator('.qr canvas').screenshot({ path: shot });
        return execFileSync('zbarimg', ['--raw', '-q', shot], { encoding: 'utf8' }).trim();
    };
    assert.equal(await readQr(), `${address}/overlay/${overlays[0].id}/`);
    await page.locator(`.tn-row[data-overlay="${overlays[2].id}"] button`, { hasText: 'QR' }).click();
    await page.locator(`.qr canvas[data-url="${address}/overlay/${overlays[2].id}/"]`).waitFor();
    assert.equal(await readQr(), `${address}/overlay/${overlays[2].id}/`);
    rmSync(path.dirname(shot), { recursive: true, force: true });

    await page.locator(`.tn-row[data-overlay="${overlays[0].id}"] button`, { hasText: 'Copy' }).click();
    await page.locator('#toast.show', { hasText: 'Web link copied' }).waitFor();

    await offBtn.click();
    await getBtn.waitFor();
    assert.equal(await status.textContent(), '');
    assert.equal(await page.locator('.tn-row').count(), 0);
    assert.equal(await page.locator('.qr').isHidden(), true);

    // A helper that ends without an address: the error in the error colour, and the button offered again.
    serve = (req, res) => res.end(helper({ delay: 0, fail: true }));
    rmSync(path.join(program.data, 'cloudflared'), { force: true });
    await getBtn.click();
    await status.filter({ hasText: "Couldn't make the links: Cloudflare didn't give us a link. Check your internet connection and try again." }).waitFor({ timeout: 15000 });
    assert.equal(await status.evaluate((s) => getComputedStyle(s).color), 'rgb(255, 77, 77)');
    assert.equal(await getBtn.isEnabled(), true);
    await page.close();
});

test('leaving the page stops asking for the status, and a late reply draws nothing', { skip: underWine && 'the stand-in helper is a shell script' }, async () => {
    serve = (req, res) => res.end(helper({ delay: 600 }));
    rmSync(path.join(program.data, 'cloudflared'), { force: true });
    await program.fetch('/api/tunnel', { method: 'DELETE' });
    const page = await browser.newPage();
    await page.goto(`${program.url}/#/setup`);
    await page.locator('.tunnel button', { hasText: 'Get web links' }).click();
    await page.locator('.tn-status', { hasText: 'Creating your secure web links' }).waitFor({ timeout: 15000 });

    // A status reply held back until the user has moved on.
    let releaseReply;
    await page.route('**/api/tunnel', async (route) => {
        await new Promise((r) => (releaseReply = r));
        await route.continue();
    });
    // The next poll (within a second) is the one held.
    await page.waitForTimeout(1200);
    const asked = [];
    page.on('request', (r) => r.url().endsWith('/api/tunnel') && asked.push(r.url()));
    await page.evaluate(() => { location.hash = '#/assets'; });
    await page.locator('.asset-grid').waitFor();
    assert.ok(releaseReply, 'a status request was held while the page was left');
    releaseReply();
    await page.waitForTimeout(2500);
    assert.deepEqual(asked, [], 'no status request after leaving');
    assert.equal(await page.locator('.tn-status').count(), 0);
    assert.equal(await page.locator('#main h1').textContent(), 'Assets');
    await page.close();
    await program.fetch('/api/tunnel', { method: 'DELETE' });
});
