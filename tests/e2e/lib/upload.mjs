// Uploads that fetch cannot make: bodies streamed from a generator (never held whole), chunked
// bodies, and bodies broken off part way.
import http from 'node:http';
import net from 'node:net';

/**
 * POSTs `total` bytes to 127.0.0.1:port, written in pieces of `piece` bytes (the first piece may be
 * given as `head`), with Content-Length unless `chunked`. Resolves {status, text} as soon as the reply
 * is complete, even when the program answers early and stops reading.
 */
export function postStream(port, path, { total, head = Buffer.alloc(0), piece = 1 << 20, chunked = false, headers = {} }) {
    return new Promise((resolve, reject) => {
        const h = { ...headers };
        if (!chunked) h['Content-Length'] = String(total);
        const req = http.request({ host: '127.0.0.1', port, method: 'POST', path, headers: h, agent: false });
        let answered = false;
        req.on('response', (res) => {
            answered = true;
            const parts = [];
            res.on('data', (d) => parts.push(d));
            res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(parts).toString('utf8') }));
            res.on('error', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(parts).toString('utf8') }));
        });
        req.on('error', (e) => {
            if (!answered) reject(e);
        });
        const filler = Buffer.alloc(piece, 0x41);
        let sent = 0;
        const pump = () => {
            while (sent < total && !answered && !req.destroyed) {
                let chunk = sent < head.length ? head.subarray(sent, Math.min(head.length, sent + piece)) : filler;
                chunk = chunk.subarray(0, Math.min(chunk.length, total - sent));
                sent += chunk.length;
                if (!req.write(chunk)) {
                    req.once('drain', pump);
                    return;
                }
            }
            if (sent >= total && !answered) req.end();
        };
        pump();
    });
}

/**
 * Sends a POST head announcing `declared` body bytes, then `sent` bytes, then half-closes the
 * connection: the body is broken off. Resolves the raw reply text.
 */
export function postBroken(port, path, { declared, sent, headers = {} }) {
    return new Promise((resolve) => {
        const sock = net.connect({ host: '127.0.0.1', port });
        const chunks = [];
        const lines = [`POST ${path} HTTP/1.1`, `Host: 127.0.0.1:${port}`, `Content-Length: ${declared}`];
        for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
        sock.on('connect', () => {
            sock.write(`${lines.join('\r\n')}\r\n\r\n`);
            sock.end(Buffer.alloc(sent, 0x41));
        });
        sock.on('data', (d) => chunks.push(d));
        sock.on('error', () => {});
        sock.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
        setTimeout(() => sock.destroy(), 10000);
    });
}
