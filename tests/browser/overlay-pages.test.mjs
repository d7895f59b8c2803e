// Every built-in overlay page as OBS loads it: nothing it or the browser asks the program for goes unanswered.
// The browser's own favicon request shows only as a console error ("Failed to load resource"), not as a request
// of the page; a 404 there is noise in OBS's log.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { watchProblems } from './lib/browser.mjs';
import { overlaySuite } from './lib/overlay-suite.mjs';

const overlaysDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web/overlays');
const suite = overlaySuite('news-ticker');

/** Opens an overlay page and gives the problems seen up to four state polls (over a second) after its load. */
async function load(id) {
    const page = await suite.browser.newPage();
    const problems = watchProblems(page);
    await page.goto(`${suite.program.url}/overlay/${id}/`, { waitUntil: 'load' });
    // The favicon is asked for after the load, within half a second here.
    let polls = 0;
    await page.waitForResponse((r) => r.url().includes(`/api/overlays/${id}/state`) && ++polls === 4);
    await page.close();
    return [id, problems];
}

test('each built-in overlay page loads without a failed request, its favicon included', async () => {
    const ids = readdirSync(overlaysDir).sort();
    const got = await Promise.all(ids.map(load));
    assert.deepEqual(got, ids.map((id) => [id, []]));
});
