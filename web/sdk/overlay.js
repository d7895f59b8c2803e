// Overlay runtime: keeps an overlay page's settings current, relays test presses, fits the design to the window,
// applies the chroma-key background and reports the graphic's bounds to the dashboard preview.
//
// Loaded by every overlay page after /sdk/icons.js. The page registers its callbacks on the global `Overlay`;
// polling starts on the next turn of the event loop so that scripts after this one can do so first.
// Nothing here throws into the page: failures are logged with console.warn and the last drawing stays.
var Overlay = (() => {
    'use strict';

    const kPollMs = 300;
    const kPreviewPollMs = 600;
    const kBoundsMs = 700;
    // A state reply comes back at once; a request hanging this long (a sleeping machine, a dead proxy) is
    // given up so that polling can carry on.
    const kPollTimeoutMs = 10000;
    const kChromaKeys = { green: '#00ff00', blue: '#0000ff', black: '#000000' };
    const kUnknownBrand = '#222222';

    const win = typeof window === 'object' && window ? window : null;
    const doc = win && win.document ? win.document : null;

    const hasOwn = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

    function warn(what, err) {
        try {
            console.warn(`overlay: ${what}`, err);
        } catch {
            // no console: nothing else to tell
        }
    }

    // ---- Pure helpers ------------------------------------------------------------------------------------

    /** The overlay id in a page path: the run of [a-z0-9-] right after "/overlay/", or "" without one. */
    function idFromPath(path) {
        const text = typeof path === 'string' ? path : '';
        const at = text.indexOf('/overlay/');
        if (at < 0) return '';
        const run = /^[a-z0-9-]+/.exec(text.slice(at + '/overlay/'.length));
        return run ? run[0] : '';
    }

    /** True when a query string has a parameter named "preview", whatever its value. */
    function previewFromQuery(search) {
        try {
            return new URLSearchParams(typeof search === 'string' ? search : '').has('preview');
        } catch {
            return false;
        }
    }

    /** The page background a settings object asks for: a chroma-key colour, or "transparent". */
    function backgroundFor(settings, preview) {
        if (preview || !settings || typeof settings !== 'object') return 'transparent';
        const key = settings.background;
        return typeof key === 'string' && hasOwn(kChromaKeys, key) ? kChromaKeys[key] : 'transparent';
    }

    /**
     * Placement of a w x h design in a window of winW x winH: the scale that fits it whole (no upper limit)
     * and the left and top offsets, in whole pixels, that centre it. Null for a design without a size.
     */
    function fitBox(winW, winH, w, h) {
        if (!(w > 0 && h > 0 && Number.isFinite(w) && Number.isFinite(h))) return null;
        const s = Math.min(winW / w, winH / h);
        return { s, left: Math.round((winW - w * s) / 2), top: Math.round((winH - h * s) / 2) };
    }

    /** The text a bounds report is compared by: left, top, width and height rounded and joined by commas. */
    function boundsKey(rect) {
        return [rect.left, rect.top, rect.width, rect.height].map((n) => Math.round(n)).join(',');
    }

    /** A fresh poll state: nothing received yet. */
    function pollState() {
        return { version: '', settingsText: '', testSeen: false, testStamp: '' };
    }

    /**
     * Folds one parsed state reply into the poll state. Returns what the page must be told: `settings` (the
     * object to hand on, or null) and `test` (true when a test press is to be played). A reply that isn't an
     * object changes nothing. Settings are handed on only when their JSON text changes; the first test stamp
     * seen is only remembered; a later change of stamp plays once, unless the stamp became empty, which means
     * the program started afresh and nobody pressed anything.
     */
    function applyReply(state, reply) {
        const out = { settings: null, test: false };
        if (!reply || typeof reply !== 'object' || Array.isArray(reply)) return out;
        const s = reply.settings;
        if (s && typeof s === 'object' && !Array.isArray(s)) {
            state.version = reply.v === undefined || reply.v === null ? '' : String(reply.v);
            const text = JSON.stringify(s);
            if (text !== state.settingsText) {
                state.settingsText = text;
                out.settings = s;
            }
        }
        const t = reply.t === undefined || reply.t === null ? '' : String(reply.t);
        if (!state.testSeen) {
            state.testSeen = true;
            state.testStamp = t;
        } else if (t !== state.testStamp) {
            state.testStamp = t;
            out.test = t !== '';
        }
        return out;
    }

    // ---- Text and icons ----------------------------------------------------------------------------------

    const kEscapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

    /** HTML-escapes the text form of t; null and undefined give "". */
    function esc(t) {
        if (t === null || t === undefined) return '';
        let text;
        try {
            text = String(t);
        } catch {
            return '';
        }
        return text.replace(/[&<>"']/g, (c) => kEscapes[c]);
    }

    /** The lines of a text, trimmed, without the empty ones. */
    function lines(t) {
        if (!t) return [];
        let text;
        try {
            text = String(t);
        } catch {
            return [];
        }
        return text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
    }

    /** Escaped text in which *a run between asterisks* becomes emphasised and loses its asterisks. */
    function markup(t) {
        return esc(t).replace(/\*([^*]+)\*/g, '<em>$1</em>');
    }

    function iconTable() {
        return typeof OVERLAY_ICONS === 'object' && OVERLAY_ICONS ? OVERLAY_ICONS : null;
    }

    function entryFor(table, platform) {
        return typeof platform === 'string' && hasOwn(table, platform) ? table[platform] : null;
    }

    /**
     * SVG markup of a platform logo (the globe for an unknown platform). fill: "brand" for the brand colour
     * (black logos turn white so they show on dark plates), any other colour as given, empty for currentColor.
     */
    function icon(platform, fill) {
        const table = iconTable();
        if (!table) return '';
        const entry = entryFor(table, platform) || table.website;
        if (!entry) return '';
        let paint = 'currentColor';
        if (fill === 'brand') {
            paint = entry.color === '#000000' ? '#ffffff' : entry.color;
        } else if (fill !== undefined && fill !== null && fill !== '') {
            paint = String(fill);
        }
        return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${esc(entry.vb)}" aria-hidden="true">` +
            `<path fill="${esc(paint)}" d="${esc(entry.d)}"/></svg>`;
    }

    /** A platform's brand colour, or a neutral dark grey for a platform not in the table. */
    function brandColor(platform) {
        const table = iconTable();
        const entry = table ? entryFor(table, platform) : null;
        return entry ? entry.color : kUnknownBrand;
    }

    // ---- Page state --------------------------------------------------------------------------------------

    const id = win ? idFromPath(win.location && win.location.pathname) : '';
    const preview = win ? previewFromQuery(win.location && win.location.search) : false;
    const framed = (() => {
        try {
            return !!win && !!win.parent && win.parent !== win;
        } catch {
            return true;
        }
    })();
    const reportsBounds = preview && framed;

    const settingsCallbacks = [];
    const testCallbacks = [];
    const poll = pollState();
    let current = null;
    let busy = false;
    let boundsEl = null;
    let lastBounds = '';
    let boundsPending = false;

    function callEach(list, args, what) {
        for (const fn of list.slice()) {
            try {
                fn(...args());
            } catch (err) {
                warn(`${what} callback failed`, err);
            }
        }
    }

    function applyBackground(settings) {
        if (!doc) return;
        const colour = backgroundFor(settings, preview);
        for (const el of [doc.documentElement, doc.body]) {
            if (el && el.style) el.style.background = colour;
        }
    }

    function emit(settings, info) {
        current = settings;
        try {
            applyBackground(settings);
        } catch (err) {
            warn('background failed', err);
        }
        callEach(settingsCallbacks, () => [settings, { ...info }], 'settings');
        scheduleBounds();
    }

    // ---- Polling -----------------------------------------------------------------------------------------

    async function tick() {
        if (busy || !id) return;
        busy = true;
        const abort = typeof AbortController === 'function' ? new AbortController() : null;
        const timer = abort ? setTimeout(() => abort.abort(), kPollTimeoutMs) : 0;
        try {
            const url = `/api/overlays/${encodeURIComponent(id)}/state?v=${encodeURIComponent(poll.version)}`;
            const res = await fetch(url, { cache: 'no-store', signal: abort ? abort.signal : undefined });
            if (!res.ok) return;
            let reply;
            try {
                reply = await res.json();
            } catch {
                return;
            }
            const news = applyReply(poll, reply);
            if (news.settings) emit(news.settings, {});
            if (news.test) callEach(testCallbacks, () => [{}], 'test');
        } catch {
            // The program is closed or restarting: keep the last drawing and try again next turn.
        } finally {
            clearTimeout(timer);
            busy = false;
        }
    }

    // ---- Fonts -------------------------------------------------------------------------------------------

    // Text measured before a web font arrived is measured in the fallback face, so the page gets its
    // settings once more, marked fontsLoaded, when the font set is ready after a round of loading.
    function watchFonts() {
        const fonts = doc && doc.fonts;
        if (!fonts || !fonts.ready || typeof fonts.ready.then !== 'function') return;
        let waiting = false;
        const whenReady = () => {
            if (waiting) return;
            waiting = true;
            doc.fonts.ready.then(() => {
                waiting = false;
                if (current) emit(current, { fontsLoaded: true });
            }, () => {
                waiting = false;
            });
        };
        if (typeof fonts.addEventListener === 'function') fonts.addEventListener('loadingdone', whenReady);
        // Fonts already loading when the page starts finish without another loadingdone for us to catch.
        if (fonts.status === 'loading') whenReady();
    }

    // ---- Bounds ------------------------------------------------------------------------------------------

    function reportBounds() {
        if (!reportsBounds || !doc) return;
        try {
            const el = boundsEl || doc.querySelector('[data-bounds]');
            if (!el) return;
            const r = el.getBoundingClientRect();
            if (!r.width || !r.height) return;
            const key = boundsKey(r);
            if (key === lastBounds) return;
            lastBounds = key;
            win.parent.postMessage({ type: 'overlay-bounds', id, rect: { x: r.left, y: r.top, w: r.width, h: r.height } }, '*');
        } catch (err) {
            warn('bounds report failed', err);
        }
    }

    // Two animation frames: the first runs before the coming layout, the second after it has been painted
    // with its transforms and fonts.
    function scheduleBounds() {
        if (!reportsBounds || boundsPending) return;
        if (typeof win.requestAnimationFrame !== 'function') {
            reportBounds();
            return;
        }
        boundsPending = true;
        win.requestAnimationFrame(() => win.requestAnimationFrame(() => {
            boundsPending = false;
            reportBounds();
        }));
    }

    // ---- Fitting -----------------------------------------------------------------------------------------

    // What the window's size is fitted to: the element and design size of the latest fit() call.
    let fitted = null;

    function refit() {
        const f = fitted;
        if (!f) return;
        try {
            const box = win && f.el && f.el.style ? fitBox(win.innerWidth, win.innerHeight, Number(f.w), Number(f.h)) : null;
            if (box) {
                Object.assign(f.el.style, {
                    position: 'absolute',
                    width: `${f.w}px`,
                    height: `${f.h}px`,
                    transformOrigin: '0 0',
                    left: `${box.left}px`,
                    top: `${box.top}px`,
                    transform: `scale(${box.s})`,
                });
            }
        } catch (err) {
            warn('fit failed', err);
        }
        scheduleBounds();
    }

    /**
     * Scales el, a design of w x h CSS pixels, to fit the window and centres it, now and on every resize; a later
     * call takes the place of this one (one resize listener however often the design size changes). Returns the
     * refit function.
     */
    function fit(el, w, h) {
        fitted = { el, w, h };
        // The same function each time, so the window keeps a single listener.
        if (win) win.addEventListener('resize', refit);
        refit();
        return refit;
    }

    // ---- Public object -----------------------------------------------------------------------------------

    const api = {
        id,
        preview,
        get settings() {
            return current;
        },
        onSettings(fn) {
            if (typeof fn !== 'function') return;
            settingsCallbacks.push(fn);
            if (current) callEach([fn], () => [current, {}], 'settings');
        },
        onTest(fn) {
            if (typeof fn === 'function') testCallbacks.push(fn);
        },
        setBoundsElement(el) {
            boundsEl = el || null;
            scheduleBounds();
        },
        fit,
        esc,
        lines,
        markup,
        icon,
        brandColor,
        get platforms() {
            return iconTable();
        },
    };
    // The pure pieces, for tests in node; pages have no use for them.
    Object.defineProperty(api, 'internals', {
        value: Object.freeze({ idFromPath, previewFromQuery, backgroundFor, fitBox, boundsKey, pollState, applyReply }),
    });

    function start() {
        try {
            watchFonts();
            if (reportsBounds) {
                win.addEventListener('resize', scheduleBounds);
                setInterval(reportBounds, kBoundsMs);
            }
            if (!id) return;
            tick();
            setInterval(tick, preview ? kPreviewPollMs : kPollMs);
        } catch (err) {
            warn('start failed', err);
        }
    }

    if (win) setTimeout(start, 0);
    return api;
})();

if (typeof module === 'object') module.exports = Overlay;
