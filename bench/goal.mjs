// Goal webhook benchmark: follows per second with concurrent webhook callers (every call rewrites
// the follower goal and saves the settings store), next to the store's own save rate with as many
// concurrent dashboard saves in the same run; then the time from a webhook call to an open event
// stream receiving the new count.
//
// Usage: node bench/goal.mjs [seconds=5] [callers=16] [samples=200]
// Starts the program from build/tolvane-studio (or TOLVANE_BIN) on a free port with a fresh data folder.
import http from 'node:http';

import { startProgram } from '../tests/e2e/lib/program.mjs';

const seconds = Number(process.argv[2] || 5);
const callers = Number(process.argv[3] || 16);
const samples = Number(process.argv[4] || 200);
const rounds = 2;

const agent = new http.Agent({ keepAlive: true, maxSockets: callers });
const program = await startProgram();

function request(method, path, body) {
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port: program.port, method, path, agent }, (res) => {
            let text = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (text += d));
            res.on('end', () => resolve({ status: res.statusCode, text }));
        });
        req.on('error', reject);
        if (body !== undefined) req.end(body);
        else req.end();
    });
}

/** Runs `call` from `callers` loops for `seconds`; returns completed calls per second. */
async function load(call) {
    const end = Date.now() + seconds * 1000;
    let done = 0;
    const t0 = process.hrtime.bigint();
    await Promise.all(
        Array.from({ length: callers }, async (_, c) => {
            for (let i = 0; Date.now() < end; i++) {
                const r = await call(c, i);
                if (r.status !== 200 && r.status !== 204) throw new Error(`status ${r.status}: ${r.text}`);
                done++;
            }
        }),
    );
    return { rate: done / (Number(process.hrtime.bigint() - t0) / 1e9), done };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

await request('GET', '/api/goal/follow?count=0');
const storeRates = [];
const followRates = [];
let follows = 0;
for (let r = 0; r < rounds; r++) {
    // The baseline: dashboard saves of another overlay, each one a store, an event and a save to disk.
    const store = await load((c, i) => request('POST', '/api/overlays/news-ticker/settings', JSON.stringify({ headline: `caller ${c} save ${i}` })));
    storeRates.push(store.rate);
    const hook = await load(() => request('GET', '/api/goal/follow?n=1'));
    followRates.push(hook.rate);
    follows += hook.done;
    console.log(`round ${r + 1}: store saves ${store.rate.toFixed(0)}/s, webhook follows ${hook.rate.toFixed(0)}/s`);
}
const counted = JSON.parse((await request('GET', '/api/goal/follow?n=0')).text).current;
if (counted !== follows) throw new Error(`${follows} follows sent, ${counted} counted`);

// Latency: one webhook call at a time while an event stream is open on the follower goal.
let waiting = null;
const stream = http.get({ host: '127.0.0.1', port: program.port, path: '/api/overlays/follower-goal/events' }, (res) => {
    let buf = '';
    res.setEncoding('utf8');
    res.on('data', (chunk) => {
        buf += chunk;
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
            const block = buf.slice(0, end);
            buf = buf.slice(end + 2);
            const data = /^data: (.*)$/m.exec(block);
            if (data && waiting && JSON.parse(data[1]).current === waiting.want) waiting.resolve(process.hrtime.bigint());
        }
    });
});
await new Promise((r) => setTimeout(r, 200));
const toEvent = [];
const toReply = [];
for (let i = 0; i < samples; i++) {
    const want = counted + i + 1;
    const seen = new Promise((resolve) => (waiting = { want, resolve }));
    const t0 = process.hrtime.bigint();
    const reply = request('GET', '/api/goal/follow').then(() => process.hrtime.bigint());
    const [tEvent, tReply] = await Promise.all([seen, reply]);
    toEvent.push(Number(tEvent - t0) / 1e6);
    toReply.push(Number(tReply - t0) / 1e6);
}
stream.destroy();
await program.stop();

const store = median(storeRates);
const hook = median(followRates);
console.log('');
console.log(`callers: ${callers}, ${seconds} s per run, ${rounds} rounds (medians)`);
console.log(`store saves alone (dashboard saves):  ${store.toFixed(0)}/s`);
console.log(`webhook follows (read, change, save): ${hook.toFixed(0)}/s   ratio follows/saves ${(hook / store).toFixed(2)}`);
console.log(`every follow counted: ${follows} sent, ${counted} counted`);
console.log(
    `webhook call -> event stream sees the count (${samples} calls): p50 ${pct(toEvent, 0.5).toFixed(2)} ms, ` +
        `p95 ${pct(toEvent, 0.95).toFixed(2)} ms, max ${Math.max(...toEvent).toFixed(2)} ms`,
);
console.log(`webhook call -> its reply: p50 ${pct(toReply, 0.5).toFixed(2)} ms, p95 ${pct(toReply, 0.95).toFixed(2)} ms`);
