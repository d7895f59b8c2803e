// Black-box tests of the goal webhook: every parameter in one table, dedupe by platform and across
// restarts, the dashboard's saves keeping the live count, and a bounded stress run of webhook calls
// against dashboard saves while an event stream watches the count.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { startProgram, underWine } from './lib/program.mjs';

const id = 'follower-goal';

/** Calls the webhook; `query` is a query string without "?"; `form` a form body for POST. */
async function hook(prog, { query = '', form, body, type } = {}) {
    const init = {};
    if (form !== undefined || body !== undefined) {
        init.method = 'POST';
        init.body = form ?? body;
        init.headers = { 'Content-Type': type ?? 'application/x-www-form-urlencoded' };
    }
    const res = await prog.fetch(`/api/goal/follow${query ? `?${query}` : ''}`, init);
    const text = await res.text();
    return { status: res.status, text, cors: res.headers.get('access-control-allow-origin'), type: res.headers.get('content-type') };
}

async function goalSettings(prog) {
    const res = await prog.fetch(`/api/overlays/${id}/settings`);
    assert.equal(res.status, 200);
    return res.json();
}

async function connections(prog) {
    const res = await prog.fetch('/api/connections');
    assert.equal(res.status, 200);
    return res.json();
}

async function connectionAction(prog, platform, body) {
    const res = await prog.fetch(`/api/connections/${platform}`, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(res.status, 200, await res.clone().text());
    return res.json();
}

/** Follows the overlay's event stream; `currents` collects "current" of every settings event. */
function watchEvents(prog) {
    const currents = [];
    let ready;
    const opened = new Promise((r) => (ready = r));
    const req = http.get({ host: '127.0.0.1', port: prog.port, path: `/api/overlays/${id}/events` }, (res) => {
        let buf = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
            buf += chunk;
            let end;
            while ((end = buf.indexOf('\n\n')) >= 0) {
                const block = buf.slice(0, end);
                buf = buf.slice(end + 2);
                const data = /^data: (.*)$/m.exec(block);
                if (/^event: settings$/m.test(block) && data) currents.push(JSON.parse(data[1]).current);
                ready();
            }
        });
    });
    req.on('error', () => {});
    return { currents, opened, close: () => req.destroy() };
}

describe('goal webhook', () => {
    let prog;
    before(async () => {
        prog = await startProgram();
    });
    after(async () => {
        await prog?.stop();
    });

    test('parameters', async () => {
        const sixty = 'x'.repeat(60);
        // Each row runs on the state the rows before it left.
        const rows = [
            { name: 'no parameters counts one anonymous follow', want: { current: 1, goal: 100, lastFollower: '' } },
            { name: 'user, trimmed', query: 'user=%20Ann%20', want: { current: 2, goal: 100, lastFollower: 'Ann' } },
            { name: 'name when user is empty', query: 'user=&name=Ben', want: { current: 3, goal: 100, lastFollower: 'Ben' } },
            { name: '%user% placeholder counts without a name', query: 'user=%25user%25', want: { current: 4, goal: 100, lastFollower: 'Ben' } },
            { name: 'brace placeholder', query: 'user={username}', want: { current: 5, goal: 100, lastFollower: 'Ben' } },
            { name: 'dollar placeholder', query: 'name=$userName', want: { current: 6, goal: 100, lastFollower: 'Ben' } },
            { name: '70 characters cut to 60', query: `user=${'x'.repeat(70)}`, want: { current: 7, goal: 100, lastFollower: sixty } },
            {
                name: '60 code points, not bytes',
                query: `user=${encodeURIComponent('é'.repeat(61))}`,
                want: { current: 8, goal: 100, lastFollower: 'é'.repeat(60) },
            },
            { name: 'count sets the count', query: 'count=1234', want: { current: 1234, goal: 100, lastFollower: 'é'.repeat(60) } },
            { name: 'count with a name', query: 'count=1e3&user=Eve', want: { current: 1000, goal: 100, lastFollower: 'Eve' } },
            { name: 'count a word', query: 'count=lots', error: 'count must be a number' },
            { name: 'count Inf', query: 'count=Inf', error: 'count must be a number' },
            { name: 'count NaN', query: 'count=NaN', error: 'count must be a number' },
            { name: 'goal 0', query: 'goal=0', error: 'goal must be a number' },
            { name: 'goal a word', query: 'goal=big', error: 'goal must be a number' },
            { name: 'goal NaN', query: 'goal=NaN', error: 'goal must be a number' },
            { name: 'goal 250', query: 'goal=250', want: { current: 1000, goal: 250, lastFollower: 'Eve' } },
            { name: 'n 0 only reads', query: 'n=0&user=Nobody', want: { current: 1000, goal: 250, lastFollower: 'Eve' } },
            { name: 'n a word only reads', query: 'n=two', want: { current: 1000, goal: 250, lastFollower: 'Eve' } },
            { name: 'n 1.5 is not an integer', query: 'n=1.5', want: { current: 1000, goal: 250, lastFollower: 'Eve' } },
            { name: 'count 3', query: 'count=3', want: { current: 3, goal: 250, lastFollower: 'Eve' } },
            { name: 'n -10 stops at 0', query: 'n=-10&user=Gus', want: { current: 0, goal: 250, lastFollower: 'Eve' } },
            { name: 'count before n', query: 'count=5&n=7', want: { current: 5, goal: 250, lastFollower: 'Eve' } },
            { name: 'goal before n', query: 'goal=300&n=7', want: { current: 5, goal: 300, lastFollower: 'Eve' } },
            { name: 'n 3 with a name', query: 'n=3&user=Cy', want: { current: 8, goal: 300, lastFollower: 'Cy' } },
            { name: 'count negative ends at 0', query: 'count=-5', want: { current: 0, goal: 300, lastFollower: 'Cy' } },
            { name: 'POST form body', form: 'user=Dee&n=2', want: { current: 2, goal: 300, lastFollower: 'Dee' } },
            { name: 'form body before query', form: 'user=Body', query: 'user=Query', want: { current: 3, goal: 300, lastFollower: 'Body' } },
            { name: 'plus is a space in a form', form: 'user=Al+Bo', want: { current: 4, goal: 300, lastFollower: 'Al Bo' } },
            {
                name: 'other bodies are not read',
                body: 'user=Json',
                type: 'application/json',
                query: 'name=Q',
                want: { current: 5, goal: 300, lastFollower: 'Q' },
            },
            { name: 'POST error', form: 'count=x', error: 'count must be a number' },
        ];
        for (const row of rows) {
            const before = await goalSettings(prog);
            const r = await hook(prog, row);
            if (row.error) {
                assert.deepEqual({ status: r.status, text: r.text, cors: r.cors }, { status: 400, text: `${row.error}\n`, cors: null }, row.name);
                assert.deepEqual(await goalSettings(prog), before, `${row.name}: nothing changes`);
                continue;
            }
            assert.equal(r.status, 200, `${row.name}: ${r.text}`);
            assert.equal(r.cors, '*', row.name);
            assert.equal(r.type, 'application/json', row.name);
            assert.equal(r.text, `${JSON.stringify(row.want)}\n`, row.name);
            const s = await goalSettings(prog);
            assert.deepEqual({ current: s.current, goal: s.goal, lastFollower: s.lastFollower }, row.want, `${row.name}: stored`);
        }
    });

    test('platforms, dedupe and restarts of a platform', async () => {
        await hook(prog, { query: 'count=0' });
        const before = (await connections(prog)).status;
        const rows = [
            { name: 'TikTok in mixed case', query: 'platform=TikTok&user=Zed', current: 1 },
            { name: 'same follower again', query: 'platform=tiktok&user=%20zED%20', current: 1 },
            { name: 'same name on Kick', query: 'platform=kick&user=Zed', current: 2 },
            { name: 'an unknown platform is the webhook', query: 'platform=youtube&user=Zed', current: 3 },
            { name: 'the webhook is never deduplicated', query: 'user=Zed', current: 4 },
            { name: 'no name is never deduplicated', query: 'platform=tiktok', current: 5 },
        ];
        for (const row of rows) {
            const r = await hook(prog, { query: row.query });
            assert.equal(JSON.parse(r.text).current, row.current, row.name);
        }
        const after = (await connections(prog)).status;
        assert.equal(after.tiktok.follows - before.tiktok.follows, 2);
        assert.equal(after.tiktok.last, undefined, 'a follow without a name clears last');
        assert.equal(after.kick.follows - before.kick.follows, 1);
        assert.equal(after.kick.last, 'Zed');
        assert.ok(after.kick.lastAt > Date.now() - 60000);
        assert.equal(after.twitch.follows, before.twitch.follows);

        // Connect again: the names seen so far are forgotten.
        await connectionAction(prog, 'tiktok', { action: 'connect' });
        assert.equal(JSON.parse((await hook(prog, { query: 'platform=tiktok&user=Zed' })).text).current, 6);
        assert.equal(JSON.parse((await hook(prog, { query: 'platform=tiktok&user=Zed' })).text).current, 6);
        // Dedupe off counts every follow.
        await connectionAction(prog, 'options', { dedupe: false });
        assert.equal(JSON.parse((await hook(prog, { query: 'platform=tiktok&user=Zed' })).text).current, 7);
        await connectionAction(prog, 'options', { dedupe: true });
        await connectionAction(prog, 'tiktok', { action: 'disconnect' });
    });

    test('a dashboard save keeps the live count', async () => {
        await hook(prog, { query: 'count=57&user=Kim' });
        const form = { ...(await goalSettings(prog)), current: 0, lastFollower: '', goal: 80 };
        const res = await prog.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify(form) });
        assert.equal(res.status, 204);
        const s = await goalSettings(prog);
        assert.deepEqual({ current: s.current, goal: s.goal, lastFollower: s.lastFollower }, { current: 57, goal: 80, lastFollower: 'Kim' });
    });

    test('webhook calls against dashboard saves: no follow lost, the count never goes back', async () => {
        const callers = underWine ? 4 : 8;
        const calls = underWine ? 10 : 25;
        const saves = underWine ? 10 : 40;
        await hook(prog, { query: 'count=0' });
        const events = watchEvents(prog);
        await events.opened;
        const started = Date.now();
        const followers = Array.from({ length: callers }, async (_, c) => {
            for (let i = 0; i < calls; i++) {
                const r = await hook(prog, { query: `n=1&user=caller${c}-${i}` });
                assert.equal(r.status, 200, r.text);
            }
        });
        const saver = (async () => {
            const base = await goalSettings(prog);
            for (let i = 0; i < saves; i++) {
                const res = await prog.fetch(`/api/overlays/${id}/settings`, {
                    method: 'POST',
                    body: JSON.stringify({ ...base, current: 0, lastFollower: 'stale', title: `save ${i}` }),
                });
                assert.equal(res.status, 204);
            }
        })();
        await Promise.all([...followers, saver]);
        assert.ok(Date.now() - started < 60000, 'the stress run is bounded in time');
        const s = await goalSettings(prog);
        assert.equal(s.current, callers * calls, 'every follow counted');
        assert.notEqual(s.lastFollower, 'stale');
        // Events come in the order of the changes: each carries a count at least the one before.
        const deadline = Date.now() + 5000;
        while (events.currents.at(-1) !== callers * calls && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
        events.close();
        for (let i = 1; i < events.currents.length; i++) {
            assert.ok(events.currents[i] >= events.currents[i - 1], `event ${i}: ${events.currents[i - 1]} then ${events.currents[i]}`);
        }
        assert.equal(events.currents.at(-1), callers * calls);
    });
});

describe('goal webhook across a process restart', () => {
    test('the names seen are not kept', async () => {
        let prog = await startProgram();
        const data = prog.data;
        try {
            assert.equal(JSON.parse((await hook(prog, { query: 'platform=kick&user=Ola' })).text).current, 1);
            assert.equal(JSON.parse((await hook(prog, { query: 'platform=kick&user=Ola' })).text).current, 1);
            await prog.stop();
            prog = await startProgram({ data });
            assert.equal(JSON.parse((await hook(prog, { query: 'platform=kick&user=Ola' })).text).current, 2);
        } finally {
            await prog.stop();
        }
    });
});
