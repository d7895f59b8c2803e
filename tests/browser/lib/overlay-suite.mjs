// The common set-up of an overlay's browser tests: one real program and one browser for the whole file, the
// overlay's stored settings as the program started with them, and reading, saving and awaiting its settings.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';

import { sleep, startProgram } from '../../e2e/lib/program.mjs';
import { launchBrowser, watchProblems as watchAll } from './browser.mjs';

/** Problems of a page, less the console's echo of a failed load (the failed request itself still counts). */
export function watchProblems(page) {
    const all = watchAll(page);
    return {
        get list() {
            return all.filter((p) => !p.startsWith('console: Failed to load resource'));
        },
    };
}

/**
 * Starts the program and a browser (launch: launchBrowser, or launchOverlayBrowser for a context per page)
 * before the file's tests and stops them after. Gives an object whose `browser`, `program` and `defaults`
 * (overlay id's settings at start; none without an id) are set once the tests run, with getSettings,
 * putSettings and settled, which take another overlay's id as their last argument.
 */
export function overlaySuite(id, { launch = launchBrowser } = {}) {
    const suite = {
        browser: null,
        program: null,
        defaults: null,

        async getSettings(other = id) {
            const r = await suite.program.fetch(`/api/overlays/${other}/settings`);
            assert.equal(r.status, 200);
            return r.json();
        },

        async putSettings(S, other = id) {
            const r = await suite.program.fetch(`/api/overlays/${other}/settings`, { method: 'POST', body: JSON.stringify(S) });
            assert.equal(r.status, 204, await r.text());
        },

        /** Waits until the stored settings pass `check`; gives them. */
        async settled(check, other = id) {
            const deadline = Date.now() + 5000;
            for (;;) {
                const S = await suite.getSettings(other);
                if (check(S)) return S;
                if (Date.now() > deadline) assert.fail(`settings never matched: ${JSON.stringify(S).slice(0, 600)}`);
                await sleep(60);
            }
        },
    };

    before(async () => {
        [suite.browser, suite.program] = await Promise.all([launch(), startProgram()]);
        if (id) suite.defaults = await suite.getSettings();
    });

    after(async () => {
        await suite.browser?.close();
        await suite.program?.stop();
        if (suite.program) rmSync(path.dirname(suite.program.data), { recursive: true, force: true });
    });

    return suite;
}
