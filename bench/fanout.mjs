// Event-stream fan-out: N subscribers on one overlay, the time from a settings save to the last
// subscriber's "settings" event and to the save's own reply, next to a minimal Node http
// broadcaster (bench/fanout-baseline.mjs) that keeps the same number of streams and sends the
// same event bytes, measured in the same run, round by round in turn. The streams and the saves
// are held by a small C client (bench/fanout-client.c), which times both from its write of the save.
//
// Usage: node bench/fanout.mjs [subscriber counts=100,1000] [saves=20]
//   ROUNDS=5; the program is build/tolvane-studio (or TOLVANE_BIN) with a fresh data folder.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { startProgram } from '../tests/e2e/lib/program.mjs';
import { cpuMark, otherShare } from './cpu.mjs';

const counts = (process.argv[2] || '100,1000').split(',').map(Number);
const saves = Number(process.argv[3] || 20);
const rounds = Number(process.env.ROUNDS || 5);
const warmup = 3;
const id = 'news-ticker';

function rssKiB(pid, field = 'VmRSS') {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`));
    return m ? Number(m[1]) : NaN;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (k) => `${(k / 1024).toFixed(1)} MiB`;

// The client is a small C program: a Node client's cost per socket and per save would be what is measured.
const clientBin = path.join(mkdtempSync(path.join(os.tmpdir(), 'fanout-')), 'fanout-client');
execFileSync('cc', ['-O2', '-o', clientBin, path.join(path.dirname(fileURLToPath(import.meta.url)), 'fanout-client.c')]);

const program = await startProgram();
const here = path.dirname(fileURLToPath(import.meta.url));
const baselineChild = spawn(process.execPath, [path.join(here, 'fanout-baseline.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
const baselinePort = Number(await readline.createInterface({ input: baselineChild.stdout })[Symbol.asyncIterator]().next().then((r) => r.value));

// What each server is sent: MARKER stands for each save's own marker. The program is sent a key
// its overlay has; the baseline the program's event data for that save, which it sends on as is.
const servers = {
    program: { port: program.port, pid: program.child.pid, events: `/api/overlays/${id}/events`, save: `/api/overlays/${id}/settings`, body: JSON.stringify({ label: 'MARKER' }) },
    node: { port: baselinePort, pid: baselineChild.pid, events: '/events', save: '/save', body: null }, // set below
};

async function post(port, p, body) {
    const res = await fetch(`http://127.0.0.1:${port}${p}`, { method: 'POST', body });
    if (!res.ok) throw new Error(`POST ${p}: ${res.status}`);
}

/** Opens n event streams and a connection for the saves in the epoll client (bench/fanout-client.c). */
async function openStreams(server, n) {
    const child = spawn(clientBin, [String(server.port), server.events, String(n)], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const next = async () => {
        const r = await lines.next();
        if (r.done) throw new Error('fanout-client ended');
        return r.value;
    };
    if ((await next()) !== 'ready') throw new Error('fanout-client did not start');
    return {
        /** Makes count saves of the body, MARKER replaced by each save's own marker; gives each save's
         *  times (ms) from its start to its reply and to the last stream's marker. */
        async saves(savePath, count, body) {
            if (/[\t\n]/.test(body) || !body.includes('MARKER')) throw new Error('a save body must be one line with MARKER');
            child.stdin.write(`${savePath}\t${count}\t${body}\n`);
            const times = [];
            for (let line; (line = await next()) !== 'done'; ) {
                const [reply, last] = line.split(' ').map((ns) => Number(ns) / 1e6);
                times.push({ reply, last });
            }
            return times;
        },
        close: () => child.kill(),
    };
}

/** Makes `count` saves with n streams open; returns the times to the last subscriber and to the reply. */
async function measure(name, n, count) {
    const server = servers[name];
    const streams = await openStreams(server, n);
    const withStreams = rssKiB(server.pid);
    const times = (await streams.saves(server.save, warmup + count, server.body)).slice(warmup);
    const last = times.map((t) => t.last);
    const reply = times.map((t) => t.reply);
    streams.close();
    return { last: median(last), reply: median(reply), rss: withStreams };
}

// The event data the program sends for a save with a 48-character marker.
await post(program.port, servers.program.save, servers.program.body.replace('MARKER', 'MARKER'.padEnd(48, '.')));
const eventData = await (await program.fetch(`/api/overlays/${id}/settings`)).text();
servers.node.body = eventData.replace('MARKER'.padEnd(48, '.'), 'MARKER');
const idleRss = rssKiB(program.child.pid);

const results = {}; // `${n} ${name}` -> list of {last, reply}
const others = [];
let peakStreamsRss = 0;
for (let r = 1; r <= rounds; r++) {
    for (const n of [0, ...counts]) {
        for (const name of Object.keys(servers)) {
            const mark = cpuMark();
            const m = await measure(name, n, saves);
            const other = otherShare(mark);
            others.push(other);
            if (name === 'program') peakStreamsRss = Math.max(peakStreamsRss, m.rss);
            (results[`${n} ${name}`] ||= []).push(m);
            console.log(
                `round ${r}/${rounds}  ${String(n).padStart(5)} subscribers  ${name.padEnd(7)}  last ${m.last.toFixed(2).padStart(7)} ms  ` +
                    `reply ${m.reply.toFixed(2).padStart(6)} ms  other load ${(100 * other).toFixed(0)}% of the cpus`,
            );
            // Let the servers see the closed streams go before the next measurement.
            await new Promise((res) => setTimeout(res, 300));
        }
    }
}
const peakRss = rssKiB(program.child.pid, 'VmHWM');
baselineChild.kill();
await program.stop();

console.log();
console.log(`${saves} saves per round after ${warmup} unmeasured, ${rounds} round(s); medians over the rounds' medians`);
console.log('subscribers  server    to last ms  reply ms   program/node (to last)   reply - reply with none');
for (const n of [0, ...counts]) {
    const get = (name, k) => median(results[`${n} ${name}`].map((m) => m[k]));
    const ratio = n ? (get('program', 'last') / get('node', 'last')).toFixed(2) : '';
    for (const name of Object.keys(servers)) {
        const extra = get(name, 'reply') - median(results[`0 ${name}`].map((m) => m.reply));
        console.log(
            `${String(n).padStart(11)}  ${name.padEnd(7)} ${(n ? get(name, 'last').toFixed(2) : '-').padStart(12)} ${get(name, 'reply').toFixed(2).padStart(9)}` +
                `   ${(name === 'program' ? ratio : '').padStart(20)}   ${(n ? `${extra >= 0 ? '+' : ''}${extra.toFixed(2)} ms` : '').padStart(22)}`,
        );
    }
}
console.log(`other processes took ${(100 * Math.min(...others)).toFixed(0)}-${(100 * Math.max(...others)).toFixed(0)}% of the cpus during the measurements`);
console.log(`program RSS: idle ${mib(idleRss)}, with ${Math.max(...counts)} streams ${mib(peakStreamsRss)}, peak ${mib(peakRss)} (VmHWM)`);
process.exit(0);
