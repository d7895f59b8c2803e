// Local stand-ins for the remote services of the follower connections: WebSocket servers on the
// npm `ws` package (plain or over TLS with a certificate made here) and plain HTTP servers.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

import { WebSocketServer } from 'ws';

import { tempDir } from './program.mjs';

/** A self-signed certificate for "localhost"; the program trusts it through SSL_CERT_FILE. */
export function makeCert() {
    const dir = tempDir('tolvane-cert-');
    const cert = path.join(dir, 'cert.pem');
    const key = path.join(dir, 'key.pem');
    execFileSync('openssl', [
        'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
        '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost', '-keyout', key, '-out', cert,
    ], { stdio: 'ignore' });
    return { cert, key };
}

/** Waits until `fn` returns a truthy value; fails with `what` after `ms`. */
export async function until(fn, what, ms = 5000) {
    const deadline = Date.now() + ms;
    for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
        await new Promise((r) => setTimeout(r, 15));
    }
}

/**
 * A WebSocket service. Every connection is recorded as
 * { url, headers, ws, at, messages: [text…], closed: Promise } in `conns`, in order.
 * `refuse` set to a status code answers the next upgrades with that status instead.
 * `onConnection(conn)` runs for each accepted connection.
 */
export async function wsService({ tls = null, onConnection = () => {} } = {}) {
    const server = tls
        ? https.createServer({ cert: readFileSync(tls.cert), key: readFileSync(tls.key) })
        : http.createServer();
    const wss = new WebSocketServer({ noServer: true });
    const svc = {
        conns: [],
        attempts: [], // { at, url } of every upgrade request, refused ones included
        refuse: 0,
        onConnection,
        port: 0,
        /** The connection number `i` (0-based), once it exists. */
        conn(i, ms) {
            return until(() => svc.conns[i], `connection #${i}`, ms);
        },
        close() {
            for (const c of svc.conns) c.ws.terminate();
            wss.close();
            return new Promise((r) => server.close(r));
        },
    };
    server.on('upgrade', (req, socket, head) => {
        svc.attempts.push({ at: Date.now(), url: req.url });
        if (svc.refuse) {
            socket.end(`HTTP/1.1 ${svc.refuse} ${http.STATUS_CODES[svc.refuse]}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
            return;
        }
        wss.handleUpgrade(req, socket, head, (ws) => {
            const conn = { url: req.url, headers: req.headers, ws, at: Date.now(), messages: [] };
            conn.closed = new Promise((r) => ws.on('close', (code) => r({ code, at: Date.now() })));
            ws.on('message', (data) => conn.messages.push(data.toString()));
            svc.conns.push(conn);
            svc.onConnection(conn);
        });
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    svc.port = server.address().port;
    svc.url = `${tls ? 'wss' : 'ws'}://${tls ? 'localhost' : '127.0.0.1'}:${svc.port}`;
    return svc;
}

/**
 * An HTTP service: `handle(req, body)` returns { status, json } (or nothing for 404); every
 * request is recorded as { method, url, headers, body } in `requests`.
 */
export async function httpService(handle) {
    const svc = { requests: [], handle, port: 0 };
    const server = http.createServer((req, res) => {
        let body = '';
        req.setEncoding('utf8');
        req.on('data', (d) => (body += d));
        req.on('end', () => {
            const rec = { method: req.method, url: req.url, headers: req.headers, body };
            svc.requests.push(rec);
            const out = svc.handle(rec) ?? { status: 404, json: { message: 'not found' } };
            res.writeHead(out.status, { 'Content-Type': 'application/json' });
            res.end(JSON.stringify(out.json ?? {}));
        });
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    svc.port = server.address().port;
    svc.url = `http://127.0.0.1:${svc.port}`;
    svc.close = () => {
        server.closeAllConnections();
        return new Promise((r) => server.close(r));
    };
    return svc;
}
