// Nets export worker: draws export stills with the nets renderer on an OffscreenCanvas and encodes them as PNG,
// so that several stills are made at once, off the dashboard's own thread. It also encodes stills that the
// dashboard drew itself and hands over as a bitmap of their band. Either way only the band that holds the card
// goes through the encoder (see /ui/nets-band.js); a still whose band can't be told apart is encoded whole.
//
// Messages in: {type: "init", S, W, H, look, fonts: [{family, style, weight, url}], images: [[url, bitmap]]},
// then {type: "still", id, only, state, celebrate}; or, with no init, {type: "band", id, bitmap, W, H, y0}
// (the still's rows y0 … H - 1). Out: {id, blob} or {id, error}.
/* global NetsCanvas, NetsBand */
'use strict';

importScripts('/sdk/field.js', '/sdk/field-card.js', '/sdk/nets-canvas.js', '/ui/nets-band.js');

let setup = null;
let queue = Promise.resolve();

self.onmessage = (e) => {
    const m = e.data;
    if (m.type === 'init') {
        setup = init(m);
        return;
    }
    queue = queue.then(async () => {
        try {
            const blob = m.type === 'band' ? await band(m) : await still(await setup, m);
            self.postMessage({ id: m.id, blob });
        } catch (err) {
            self.postMessage({ id: m.id, error: String((err && err.message) || err) });
        } finally {
            if (m.bitmap) m.bitmap.close();
        }
    });
};

async function init(m) {
    // The dashboard's faces of the card's typeface, so that text is drawn exactly as on the page.
    await Promise.all(m.fonts.map(async (f) => {
        try {
            const face = new FontFace(f.family, `url(${JSON.stringify(f.url)})`, { style: f.style, weight: f.weight });
            self.fonts.add(face);
            await face.load();
        } catch {
            // a face that fails is missing on the page too
        }
    }));
    const canvas = new OffscreenCanvas(m.W, m.H);
    return { S: m.S, W: m.W, H: m.H, look: m.look, images: new Map(m.images), canvas, g: canvas.getContext('2d') };
}

async function still(env, job) {
    const { S, W, H, canvas, g } = env;
    const rect = NetsCanvas.draw(g, W, H, S, job.state, env.images, job.celebrate, { only: job.only, fieldLook: env.look || undefined });
    const y0 = NetsBand.top(g, W, H, rect, job.only);
    const png = y0 > 0 ? await NetsBand.encode(canvas, y0, W, H, y0) : null;
    return png || canvas.convertToBlob({ type: 'image/png' });
}

let frame = null; // a whole still, for the rare band whose PNG can't be extended

/** A still the dashboard drew: its band's rows copied as they are, encoded. */
async function band(m) {
    const { bitmap, W, H, y0 } = m;
    const png = await NetsBand.encode(bitmap, 0, W, H, y0);
    if (png) return png;
    if (!frame || frame.width !== W || frame.height !== H) frame = new OffscreenCanvas(W, H);
    const fg = frame.getContext('2d');
    fg.clearRect(0, 0, W, H);
    fg.globalCompositeOperation = 'copy';
    fg.imageSmoothingEnabled = false;
    fg.drawImage(bitmap, 0, 0, W, H - y0, 0, y0, W, H - y0);
    return frame.convertToBlob({ type: 'image/png' });
}
