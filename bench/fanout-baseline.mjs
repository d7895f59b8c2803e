// A minimal event-stream broadcaster on Node's http module: the yardstick for the program's
// fan-out in bench/fanout.mjs. GET /events opens a stream (same first block and framing as the
// program's), POST /save sends its body as the data of one "settings" event to every open stream
// and then answers 204. Prints its port on the first line of stdout.
import http from 'node:http';

const streams = new Set();
const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/events') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', 'X-Accel-Buffering': 'no' });
        res.write('retry: 2000\nevent: settings\ndata: {}\n\n');
        streams.add(res);
        req.on('close', () => streams.delete(res));
        return;
    }
    if (req.method === 'POST' && req.url === '/save') {
        const parts = [];
        req.on('data', (c) => parts.push(c));
        req.on('end', () => {
            const block = `event: settings\ndata: ${Buffer.concat(parts).toString('utf8')}\n\n`;
            for (const s of streams) s.write(block);
            res.writeHead(204).end();
        });
        return;
    }
    res.writeHead(404).end();
});
server.keepAliveTimeout = 75000;
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
