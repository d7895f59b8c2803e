// The dashboard page in a real browser against the real program.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startProgram } from '../e2e/lib/program.mjs';
import { launchBrowser, watchProblems } from './lib/browser.mjs';

let program;
let browser;

before(async () => {
    program = await startProgram();
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await program?.stop();
});

test('the dashboard loads with its version and the local typeface, from nothing but the program', async () => {
    const page = await browser.newPage();
    const problems = watchProblems(page);
    const outside = [];
    page.on('request', (r) => !r.url().startsWith(program.url) && !r.url().startsWith('data:') && outside.push(r.url()));

    await page.goto(`${program.url}/`);
    assert.equal(await page.title(), 'Tolvane Studio');
    await page.locator('#version').filter({ hasText: 'Version 4.8' }).waitFor({ timeout: 5000 });
    const fontLoaded = await page.evaluate(async () => {
        await document.fonts.ready;
        return document.fonts.check('600 16px "Barlow Condensed"');
    });
    assert.ok(fontLoaded, 'Barlow Condensed is available');
    assert.deepEqual(problems, []);
    assert.deepEqual(outside, []);
    await page.close();
});

test('Close ends the program', async () => {
    const page = await browser.newPage();
    await page.goto(`${program.url}/`);
    await page.click('#close');
    await page.getByText('Tolvane Studio is closed.').waitFor({ timeout: 5000 });
    assert.equal(await program.exited, 0);
});
