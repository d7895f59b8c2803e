// Nets scorecard renderer: the score of a scored nets video at any moment, and the card drawn on a 2-D canvas
// (the full card as a wide strip or a stacked card, the simple two-box card, and the field layer). The nets
// overlay pages, the dashboard's scoring screen and the export all draw through it, so what the user sees
// while scoring is what lands in Premiere.
//
// Loaded by the nets overlay pages and the dashboard after /sdk/field.js and /sdk/field-card.js (for the
// field layer). The score functions and the export plan are plain and also run in node.
var NetsCanvas = (() => {
    'use strict';

    const kFontStack = "'Barlow Condensed', 'Bahnschrift Condensed', 'Bahnschrift', 'Arial Narrow', Impact, sans-serif";
    const kBatterColor = '#1f6bff';
    const kColors = {
        accent: '#7cff1f', panel: '#070c07', panelOpacity: 92, text: '#ffffff', numbers: '#ffffff',
        labels: '#a9b8a2', titleText: '#0b1406', sticker: '#ffffff',
    };
    const kLabels = {
        runs: 'Runs', balls: 'Balls', overs: 'Overs', sr: 'Strike rate', fours: '4s', sixes: '6s', dots: 'Dots',
        outs: 'Outs', left: 'Balls left', thisOver: 'This over',
    };
    const kOut = '#ff2a2a';
    const kFour = '#1f6bff';
    const kExtra = '#ffd21f';
    const kDark = '#0b1406';
    const kSlant = Math.tan((10 * Math.PI) / 180);
    const kStickerCacheMax = 40;
    const kNonBall = new Set(['next', 'hide', 'show', 'field', 'fieldhide']);

    /** Export frame rates: timebase, NTSC flag and the real rate used for timing. */
    const RATES = {
        '23.976': { timebase: 24, ntsc: true, rate: 24000 / 1001 },
        '24': { timebase: 24, ntsc: false, rate: 24 },
        '25': { timebase: 25, ntsc: false, rate: 25 },
        '29.97': { timebase: 30, ntsc: true, rate: 30000 / 1001 },
        '30': { timebase: 30, ntsc: false, rate: 30 },
        '50': { timebase: 50, ntsc: false, rate: 50 },
        '59.94': { timebase: 60, ntsc: true, rate: 60000 / 1001 },
        '60': { timebase: 60, ntsc: false, rate: 60 },
    };

    const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    const fin = (v) => typeof v === 'number' && Number.isFinite(v);
    const numOr = (v, d) => (fin(v) ? v : d);
    const posOr = (v, d) => (fin(v) && v !== 0 ? v : d);
    const text = (v) => (v === undefined || v === null ? '' : String(v));

    function warn(what, err) {
        try {
            console.warn(`nets card: ${what}`, err);
        } catch {
            // nothing else to tell
        }
    }

    // ---- Score ------------------------------------------------------------------------------------------

    function players(S) {
        return Array.isArray(S && S.players) ? S.players : [];
    }

    /** A time stamp as a number: numbers as they are, numeric texts read; anything else NaN. */
    function timeOf(v) {
        if (typeof v === 'number') return v;
        if (typeof v === 'string' && v.trim() !== '') return Number(v);
        return NaN;
    }

    /** The events with a finite time, as {t, k, i, f}, by time and, at equal times, in list order. */
    function sortedEvents(S) {
        const list = Array.isArray(S && S.events) ? S.events : [];
        const out = [];
        list.forEach((e, i) => {
            if (!isObj(e)) return;
            const t = timeOf(e.t);
            if (!Number.isFinite(t)) return;
            out.push({ t, k: text(e.k), i, f: isObj(e.f) ? e.f : null });
        });
        out.sort((a, b) => a.t - b.t || a.i - b.i);
        return out;
    }

    const runsOf = (k) => {
        const n = Number(k);
        return Number.isFinite(n) ? n : 0;
    };
    const legalCount = (over) => over.filter((x) => x !== 'wd' && x !== 'nb').length;

    /** The score at t seconds: who is in, whether the card shows, every batter's counts and over, last ball, field. */
    function state(S, t, sorted) {
        const n = Math.max(1, players(S).length);
        const start = Math.floor(numOr(S && S.startBatter, 0));
        const st = {
            current: Math.min(n - 1, Math.max(0, start)),
            visible: !(S && S.startVisible === false),
            stats: [],
            overs: [],
            lastBall: null,
            field: null,
        };
        for (let i = 0; i < n; i++) {
            st.stats.push({ runs: 0, balls: 0, fours: 0, sixes: 0, dots: 0, outs: 0 });
            st.overs.push([]);
        }
        const events = sorted || sortedEvents(S);
        for (const e of events) {
            if (e.t > t + 0.000001) break;
            const k = e.k;
            const c = st.current;
            if (k === 'next') {
                st.current = (c + 1) % n;
                st.lastBall = null;
            } else if (k.startsWith('bat:')) {
                const j = Number(k.slice(4));
                if (Number.isInteger(j) && j >= 0 && j < n) {
                    st.current = j;
                    st.lastBall = null;
                }
            } else if (k === 'field') {
                st.field = e.f || null;
            } else if (k === 'fieldhide') {
                st.field = null;
            } else if (k === 'hide') {
                st.visible = false;
            } else if (k === 'show') {
                st.visible = true;
            } else {
                if (legalCount(st.overs[c]) >= 6) st.overs[c] = [];
                const s = st.stats[c];
                if (k === 'wd' || k === 'nb') {
                    st.overs[c].push(k);
                } else if (k === 'W') {
                    s.outs += 1;
                    s.balls += 1;
                    st.overs[c].push('W');
                } else {
                    const r = runsOf(k);
                    s.runs += r;
                    s.balls += 1;
                    if (r === 0) s.dots += 1;
                    if (r === 4) s.fours += 1;
                    if (r === 6) s.sixes += 1;
                    st.overs[c].push(String(r));
                }
                st.lastBall = { t: e.t, k };
            }
        }
        return st;
    }

    const celebrateSecs = (S) => (fin(S && S.celebrateSecs) && S.celebrateSecs > 0 ? S.celebrateSecs : 1.5);

    /** "4", "6", "W" or null: the celebration showing at t. */
    function celebrating(S, st, t) {
        if (!S || S.celebrate === false || !st || !st.lastBall) return null;
        const k = st.lastBall.k;
        if (k !== '4' && k !== '6' && k !== 'W') return null;
        return t - st.lastBall.t < celebrateSecs(S) ? k : null;
    }

    /** Text that identifies a moment's picture: card shown, batter in, their counts and over, celebration, field. */
    function keyOf(st, cel) {
        const c = st.current;
        return JSON.stringify([st.visible, c, st.stats[c], st.overs[c], cel, st.field]);
    }

    /** The stretches from 0 to endT over which the picture stays the same: {start, end, state, celebrate, key}. */
    function segments(S, endT) {
        const sorted = sortedEvents(S);
        const secs = celebrateSecs(S);
        const cuts = [0, endT];
        for (const e of sorted) {
            cuts.push(e.t);
            if (e.k === '4' || e.k === '6' || e.k === 'W') cuts.push(e.t + secs);
        }
        const times = cuts.filter((x) => x >= 0 && x <= endT).sort((a, b) => a - b);
        const out = [];
        for (let i = 0; i + 1 < times.length; i++) {
            const a = times[i];
            const b = times[i + 1];
            if (b - a < 0.001) continue;
            const at = a + 0.0001;
            const st = state(S, at, sorted);
            const cel = celebrating(S, st, at);
            const key = keyOf(st, cel);
            const prev = out[out.length - 1];
            if (prev && prev.key === key) prev.end = b;
            else out.push({ start: a, end: b, state: st, celebrate: cel, key });
        }
        return out;
    }

    // ---- Export plan ------------------------------------------------------------------------------------

    /** The frame rate entry of an `fps` setting; anything unknown counts as 30. */
    function rateOf(fps) {
        const key = text(fps);
        return Object.prototype.hasOwnProperty.call(RATES, key) ? RATES[key] : RATES['30'];
    }

    const two = (n) => String(n).padStart(2, '0');

    /** Minutes, seconds and frames of a frame number at the nominal timebase: frame 1950 at 30 is 1m05s00f. */
    function timecode(frame, timebase) {
        const secs = Math.floor(frame / timebase);
        return `${Math.floor(secs / 60)}m${two(secs % 60)}s${two(frame % timebase)}f`;
    }

    /** A still's file name: prefix_, the clip's number in three digits, _, the time code of its first frame. */
    function clipFile(prefix, n, startFrame, timebase) {
        return `${prefix ? `${prefix}_` : ''}${String(n).padStart(3, '0')}_${timecode(startFrame, timebase)}.png`;
    }

    /** First and end frame of a stretch in seconds; a stretch shorter than a frame still gets one. */
    function clipFrames(start, end, rate) {
        const a = Math.round(start * rate);
        return { start: a, end: Math.max(a + 1, Math.round(end * rate)) };
    }

    /** "1920x1080" (spaces allowed) as [w, h], else null. */
    function parseSize(v) {
        const m = /^\s*(\d+(?:\.\d+)?)\s*[xX\u00d7]\s*(\d+(?:\.\d+)?)\s*$/.exec(text(v));
        if (!m) return null;
        const w = Math.round(Number(m[1]));
        const h = Math.round(Number(m[2]));
        return w > 0 && h > 0 ? [w, h] : null;
    }

    /**
     * The export frame: `frame` unless it is "video"; for "video" the loaded video's size ([w, h] or null), else
     * `videoFrame`, else 1920 x 1080.
     */
    function frameSize(S, videoSize) {
        const f = text(S && S.frame);
        let size = null;
        if (f !== '' && f !== 'video') size = parseSize(f);
        else if (videoSize && videoSize[0] > 0 && videoSize[1] > 0) size = videoSize;
        else size = parseSize(S && S.videoFrame) || parseSize('1920x1080');
        return size || [1920, 1080];
    }

    /** End of the export: the video's length, else `videoDuration`, else 5 s after the last event, else 10 s. */
    function exportEnd(S, videoLength) {
        if (fin(videoLength) && videoLength > 0) return videoLength;
        if (fin(S && S.videoDuration) && S.videoDuration > 0) return S.videoDuration;
        const ev = sortedEvents(S);
        if (ev.length) return ev[ev.length - 1].t + 5;
        return 10;
    }

    function isOn(show, key) {
        return !(isObj(show) && show[key] === false);
    }

    /** Whether the simple card has a score box: runs on, or anything for its right part. */
    function hasScoreBox(S) {
        return isOn(S.show, 'runs') || hasRightPart(S);
    }

    function hasRightPart(S) {
        const show = isObj(S.show) ? S.show : {};
        const limit = numOr(S.ballLimit, 0) > 0;
        return isOn(show, 'fours') || isOn(show, 'sixes') || isOn(show, 'outs') || show.dots === true
            || (limit && isOn(show, 'left')) || isOn(show, 'thisOver');
    }

    function mergeBy(segs, keyFn) {
        const out = [];
        for (const s of segs) {
            const prev = out[out.length - 1];
            const key = keyFn(s);
            if (prev && Math.abs(prev.end - s.start) <= 0.000001 && prev.mkey === key) prev.end = s.end;
            else out.push({ start: s.start, end: s.end, state: s.state, celebrate: s.celebrate, mkey: key });
        }
        return out;
    }

    /**
     * What an export draws: its layers in order ({name, prefix, only, clips}), each clip {file, start, end} in
     * frames with the state and celebration to draw. Layers without clips are left out.
     */
    function exportPlan(S, endT) {
        const r = rateOf(S && S.fps);
        const segs = segments(S, endT);
        const card = segs.filter((s) => s.state.visible);
        const cardPic = (s) => JSON.stringify([s.state.current, s.state.stats[s.state.current], s.state.overs[s.state.current], s.celebrate]);
        const fieldSegs = S.fieldShow === false ? [] : mergeBy(segs.filter((s) => s.state.field), (s) => JSON.stringify(s.state.field));
        const layers = [];
        if (S.design === 'simple' && S.exportSplit !== false) {
            layers.push({ name: 'Batter box', prefix: 'bat', only: 'bat', segs: mergeBy(card, (s) => String(s.state.current)) });
            if (hasScoreBox(S)) layers.push({ name: 'Score box', prefix: 'score', only: 'score', segs: mergeBy(card, cardPic) });
        } else if (fieldSegs.length) {
            layers.push({ name: 'Scorecard', prefix: 'card', only: 'card', segs: mergeBy(card, cardPic) });
        } else {
            layers.push({ name: '', prefix: '', only: undefined, segs: mergeBy(card, (s) => s.key) });
        }
        if (fieldSegs.length) layers.push({ name: 'Field', prefix: 'field', only: 'field', segs: fieldSegs });
        const out = [];
        for (const l of layers) {
            if (!l.segs.length) continue;
            const clips = l.segs.map((s, i) => {
                const f = clipFrames(s.start, s.end, r.rate);
                // The key names the picture: clips with the same key (in any layer) look the same.
                const key = JSON.stringify([l.prefix, s.mkey]);
                return { file: clipFile(l.prefix, i + 1, f.start, r.timebase), start: f.start, end: f.end, state: s.state, celebrate: s.celebrate, key };
            });
            out.push({ name: l.name, prefix: l.prefix, only: l.only, clips });
        }
        return { timebase: r.timebase, ntsc: r.ntsc, rate: r.rate, layers: out };
    }

    /** The export description sent with the stills (frames throughout). */
    function exportMeta(S, plan, W, H, endT) {
        const meta = {
            name: text(S.exportName) || 'Nets scorecard',
            timebase: plan.timebase,
            ntsc: plan.ntsc,
            width: W,
            height: H,
            duration: Math.round(endT * plan.rate),
            video: text(S.videoName),
        };
        const clips = (l) => l.clips.map((c) => ({ file: c.file, start: c.start, end: c.end }));
        if (plan.layers.length >= 2) meta.sequences = plan.layers.map((l) => ({ name: l.name, clips: clips(l) }));
        else meta.clips = plan.layers.length ? clips(plan.layers[0]) : [];
        // Both are asked for by name: without them the description (and so the timeline) is as it always was.
        if (S.exportMarkers === true) meta.markers = exportMarkers(S, endT, plan.rate);
        if (S.exportChapters === true) meta.chapters = youtubeChapters(S, endT);
        return meta;
    }

    // ---- Markers and chapters ---------------------------------------------------------------------------

    const kChapterGap = 10; // YouTube ignores chapters shorter than this, in seconds

    function plainName(S, i) {
        const p = players(S)[i];
        return (isObj(p) && text(p.name).trim()) || 'Batter';
    }

    /** The batter's name and score just after a ball: "Batter One 42 (27)". */
    const scoreLine = (S, st) => `${plainName(S, st.current)} ${st.stats[st.current].runs} (${st.stats[st.current].balls})`;

    /**
     * Every four, six and wicket from 0 to endT, each with the state just after it: {t, k, st}. Balls at
     * the same time count in list order.
     */
    function bigMoments(S, endT) {
        const sorted = sortedEvents(S);
        const out = [];
        sorted.forEach((e, i) => {
            if (e.t < 0 || e.t > endT || (e.k !== '4' && e.k !== '6' && e.k !== 'W')) return;
            out.push({ t: e.t, k: e.k, st: state(S, e.t, sorted.slice(0, i + 1)) });
        });
        return out;
    }

    /** Sequence markers for Premiere, one per four, six and wicket: "SIX! Batter One 42 (27)" at its frame. */
    function exportMarkers(S, endT, rate) {
        return bigMoments(S, endT).map((m) => ({
            name: `${celebrationWord(S, m.k)} ${scoreLine(S, m.st)}`,
            comment: '',
            in: Math.round(m.t * rate),
        }));
    }

    /** Whole seconds as YouTube writes them: 0:00, 1:05, 1:02:03. */
    function chapterTime(secs) {
        const h = Math.floor(secs / 3600);
        const m = Math.floor((secs % 3600) / 60);
        const s = two(secs % 60);
        return h ? `${h}:${two(m)}:${s}` : `${m}:${s}`;
    }

    const milestoneWord = (n) => (n === 50 ? 'FIFTY!' : n === 100 ? 'HUNDRED!' : `${n}!`);

    /**
     * Chapter lines for a YouTube description: "0:00 Start", then one per wicket and per batter's fifty
     * (every 50 runs), each at least 10 s after the one before and 10 s before the end, as YouTube requires.
     */
    function youtubeChapters(S, endT) {
        const sorted = sortedEvents(S);
        const marks = [];
        let before = state(S, -1, []);
        sorted.forEach((e, i) => {
            if (e.t < 0 || e.t > endT) return;
            const st = state(S, e.t, sorted.slice(0, i + 1));
            const c = st.current;
            if (e.k === 'W') marks.push({ t: e.t, title: `${celebrationWord(S, 'W')} ${scoreLine(S, st)}` });
            const was = before.stats[c].runs;
            const fifty = Math.floor(st.stats[c].runs / 50) * 50;
            if (fifty > 0 && was < fifty) marks.push({ t: e.t, title: `${milestoneWord(fifty)} ${scoreLine(S, st)}` });
            before = st;
        });
        const lines = ['0:00 Start'];
        let last = 0;
        for (const m of marks) {
            const at = Math.floor(m.t);
            if (at - last < kChapterGap || endT - at < kChapterGap) continue;
            lines.push(`${chapterTime(at)} ${m.title}`);
            last = at;
        }
        return `${lines.join('\n')}\n`;
    }

    // ---- Drawing helpers --------------------------------------------------------------------------------

    function colorsOf(S) {
        const c = isObj(S.colors) ? S.colors : {};
        const out = {};
        for (const k of Object.keys(kColors)) out[k] = c[k] !== undefined && c[k] !== null && c[k] !== '' ? c[k] : kColors[k];
        out.panelOpacity = fin(Number(out.panelOpacity)) ? Number(out.panelOpacity) : 92;
        return out;
    }

    function labelOf(S, key, fallback) {
        const l = isObj(S.labels) ? S.labels[key] : undefined;
        if (typeof l === 'string') return l;
        return fallback !== undefined ? fallback : kLabels[key];
    }

    function fontFamily(S) {
        const f = typeof S.font === 'string' ? S.font.trim() : '';
        return f ? `${f}, ${kFontStack}` : kFontStack;
    }

    function hexRGB(c) {
        const m = /^#([0-9a-f]{6})$/i.exec(text(c));
        if (!m) return null;
        const n = parseInt(m[1], 16);
        return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
    }

    /** A colour with an alpha; colours that aren't #rrggbb are used as they are. */
    function rgba(c, a) {
        const rgb = hexRGB(c);
        return rgb ? `rgba(${rgb[0]},${rgb[1]},${rgb[2]},${a})` : c;
    }

    /** share of the colour, the rest black. */
    function darken(c, share) {
        const rgb = hexRGB(c) || hexRGB(kBatterColor);
        return `rgb(${rgb.map((x) => Math.round(x * share)).join(',')})`;
    }

    const batterColor = (p) => (isObj(p) && hexRGB(p.color) ? p.color : kBatterColor);

    /** The current drawing scale, so that blur and pixel sizes follow the card's size. */
    function curScale(ctx) {
        if (typeof ctx.getTransform !== 'function') return 1;
        const m = ctx.getTransform();
        return Math.hypot(m.a, m.b) || 1;
    }

    function shadow(ctx, color, blur, dy) {
        const k = curScale(ctx);
        ctx.shadowColor = color;
        ctx.shadowBlur = blur * k;
        ctx.shadowOffsetX = 0;
        ctx.shadowOffsetY = (dy || 0) * k;
    }

    function noShadow(ctx) {
        ctx.shadowColor = 'transparent';
        ctx.shadowBlur = 0;
        ctx.shadowOffsetX = 0;
        ctx.shadowOffsetY = 0;
    }

    function setFont(ctx, S, weight, size, upright) {
        ctx.font = `${upright ? '' : 'italic '}${weight} ${size}px ${fontFamily(S)}`;
    }

    function measure(ctx, str, spacing) {
        const s = String(str);
        return ctx.measureText(s).width + (spacing && s.length > 1 ? spacing * (s.length - 1) : 0);
    }

    /** The largest size from `size` down (1 px at a time, not below `min`) at which the text fits `room`. */
    function fit(ctx, S, str, weight, size, min, room, upright, spacingFactor) {
        let s = Math.max(min, Math.floor(size));
        for (; s > min; s--) {
            setFont(ctx, S, weight, s, upright);
            if (measure(ctx, str, (spacingFactor || 0) * s) <= room) return s;
        }
        setFont(ctx, S, weight, s, upright);
        return s;
    }

    /** Draws text (with letter spacing when given) aligned "left", "center" or "right" at x. */
    function drawText(ctx, str, x, y, align, spacing, stroke) {
        const s = String(str);
        if (!spacing) {
            ctx.textAlign = align || 'left';
            if (stroke) ctx.strokeText(s, x, y);
            ctx.fillText(s, x, y);
            return;
        }
        const w = measure(ctx, s, spacing);
        let cx = align === 'center' ? x - w / 2 : align === 'right' ? x - w : x;
        ctx.textAlign = 'left';
        for (const ch of s) {
            if (stroke) ctx.strokeText(ch, cx, y);
            ctx.fillText(ch, cx, y);
            cx += ctx.measureText(ch).width + spacing;
        }
    }

    function slantPath(ctx, x, y, w, h) {
        const off = (h / 2) * kSlant;
        ctx.beginPath();
        ctx.moveTo(x + off, y);
        ctx.lineTo(x + w + off, y);
        ctx.lineTo(x + w - off, y + h);
        ctx.lineTo(x - off, y + h);
        ctx.closePath();
    }

    function roundPath(ctx, x, y, w, h, r) {
        const rr = Math.max(0, Math.min(r, w / 2, h / 2));
        ctx.beginPath();
        ctx.moveTo(x + rr, y);
        ctx.arcTo(x + w, y, x + w, y + h, rr);
        ctx.arcTo(x + w, y + h, x, y + h, rr);
        ctx.arcTo(x, y + h, x, y, rr);
        ctx.arcTo(x, y, x + w, y, rr);
        ctx.closePath();
    }

    function diagonal(ctx, x, y, w, h, from, to) {
        const g = ctx.createLinearGradient(x, y, x + w, y + h);
        g.addColorStop(0, from);
        g.addColorStop(1, to);
        return g;
    }

    function outline(ctx, C, width, blur) {
        ctx.save();
        shadow(ctx, rgba(C.accent, 0.7), blur);
        ctx.lineWidth = width;
        ctx.strokeStyle = C.accent;
        ctx.stroke();
        ctx.restore();
    }

    /** A slanted panel in the panel colour, outlined and glowing in the accent colour. */
    function panel(ctx, C, x, y, w, h) {
        slantPath(ctx, x, y, w, h);
        ctx.fillStyle = rgba(C.panel, C.panelOpacity / 100);
        ctx.fill();
        outline(ctx, C, 2, 14);
    }

    function imgOf(images, url) {
        if (!url || !images) return null;
        const img = typeof images.get === 'function' ? images.get(url) : images[url];
        if (!img) return null;
        const w = img.naturalWidth || img.width || 0;
        const h = img.naturalHeight || img.height || 0;
        return w > 0 && h > 0 ? img : null;
    }

    const imgW = (img) => img.naturalWidth || img.width;
    const imgH = (img) => img.naturalHeight || img.height;

    /** Draws an image covering (cropped) or contained in a box. */
    function drawFitted(ctx, img, x, y, w, h, contain) {
        const iw = imgW(img);
        const ih = imgH(img);
        const s = contain ? Math.min(w / iw, h / ih) : Math.max(w / iw, h / ih);
        const dw = iw * s;
        const dh = ih * s;
        ctx.drawImage(img, x + (w - dw) / 2, y + (h - dh) / 2, dw, dh);
    }

    /** First letters of the first two words in capitals ("?" for no name); a leading "@" is dropped. */
    function initials(name) {
        const words = text(name).trim().replace(/^@+/, '').split(/\s+/).filter(Boolean);
        const s = words.slice(0, 2).map((w) => Array.from(w)[0]).join('').toUpperCase();
        return s || '?';
    }

    /** A photo shape path centred at (cx, cy) with radius r. */
    function shapePath(ctx, shape, cx, cy, r, roundK, squareR) {
        if (shape === 'rounded') roundPath(ctx, cx - r, cy - r, 2 * r, 2 * r, roundK * r);
        else if (shape === 'square') roundPath(ctx, cx - r, cy - r, 2 * r, 2 * r, squareR);
        else {
            ctx.beginPath();
            ctx.arc(cx, cy, r, 0, Math.PI * 2);
        }
    }

    /** A batter's photo (or initials) in the photo shape with an accent outline. */
    function photo(ctx, S, C, p, images, cx, cy, r, o) {
        const shape = S.photoShape;
        const img = imgOf(images, isObj(p) ? p.image : '');
        ctx.save();
        shapePath(ctx, shape, cx, cy, r, o.roundK, o.squareR);
        ctx.save();
        ctx.clip();
        ctx.fillStyle = `rgba(0,0,0,${o.fill})`;
        ctx.fillRect(cx - r, cy - r, 2 * r, 2 * r);
        if (img) {
            drawFitted(ctx, img, cx - r, cy - r, 2 * r, 2 * r, S.photoFit === 'contain');
        } else {
            ctx.fillStyle = '#ffffff';
            setFont(ctx, S, 900, 0.8 * r);
            ctx.textAlign = 'center';
            ctx.fillText(initials(isObj(p) ? p.name : ''), cx, cy + 0.28 * r);
        }
        ctx.restore();
        outline(ctx, C, 3, o.blur);
        ctx.restore();
    }

    function tokenColors(tok, C) {
        if (tok === 'W') return { fill: kOut, line: kOut, text: '#ffffff' };
        if (tok === '4') return { fill: kFour, line: kFour, text: '#ffffff' };
        if (tok === '6') return { fill: C.accent, line: C.accent, text: kDark };
        if (tok === 'wd' || tok === 'nb') return { fill: rgba(kExtra, 0.18), line: kExtra, text: kExtra, small: true };
        return { fill: 'rgba(255,255,255,0.08)', line: 'rgba(255,255,255,0.18)', text: C.text, plain: true };
    }

    /** The places of this over in a row: [{tok}|{empty: true}]. */
    function overPlaces(S, over) {
        const places = over.map((tok) => ({ tok }));
        if (S.showEmptyBalls !== false) {
            for (let i = legalCount(over); i < 6; i++) places.push({ empty: true });
        }
        return places;
    }

    /** One ball of this over: a circle of diameter d centred at (cx, cy). */
    function ball(ctx, S, C, place, cx, cy, d, size, lineW, plainLine) {
        ctx.save();
        ctx.beginPath();
        ctx.arc(cx, cy, d / 2, 0, Math.PI * 2);
        if (place.empty) {
            ctx.globalAlpha = 0.45;
            ctx.setLineDash([4, 4]);
            ctx.lineWidth = lineW;
            ctx.strokeStyle = 'rgba(255,255,255,0.6)';
            ctx.stroke();
            ctx.restore();
            return;
        }
        const tc = tokenColors(place.tok, C);
        ctx.fillStyle = tc.fill;
        ctx.fill();
        ctx.lineWidth = lineW;
        ctx.strokeStyle = tc.plain && plainLine ? plainLine : tc.line;
        ctx.stroke();
        const label = place.tok === '0' ? '\u2022' : place.tok.toUpperCase();
        const s = tc.small ? 0.7 * size : size;
        setFont(ctx, S, 800, s);
        ctx.fillStyle = tc.text;
        ctx.textAlign = 'center';
        ctx.fillText(label, cx, cy + 0.35 * s);
        ctx.restore();
    }

    /** Balls of this over from x, centred at cy; gives the x after the last place. */
    function overRow(ctx, S, C, over, x, cy, size) {
        const d = 1.55 * size;
        let cx = x;
        for (const p of overPlaces(S, over)) {
            ball(ctx, S, C, p, cx + d / 2, cy, d, size, 2);
            cx += d + 7;
        }
        return cx - 7;
    }

    function progressBar(ctx, C, x, y, w, share) {
        const h = 8;
        roundPath(ctx, x, y, w, h, 4);
        ctx.fillStyle = 'rgba(255,255,255,0.12)';
        ctx.fill();
        const fw = Math.max(8, Math.min(1, share) * w);
        ctx.save();
        shadow(ctx, C.accent, 10);
        roundPath(ctx, x, y, fw, h, 4);
        ctx.fillStyle = C.accent;
        ctx.fill();
        ctx.restore();
    }

    /** The club logo `h` high and at most 2h wide, right edge at `right`, centred at cy; gives its width. */
    function clubLogo(ctx, img, right, cy, h, maxK) {
        const aspect = imgW(img) / imgH(img);
        const w = Math.min(aspect * h, (maxK || 2) * h);
        const dh = Math.min(h, w / aspect);
        ctx.drawImage(img, right - w, cy - dh / 2, w, dh);
        return w;
    }

    function celebrationColor(cel, C) {
        return cel === 'W' ? kOut : cel === '4' ? kFour : C.accent;
    }

    function celebrationWord(S, cel) {
        const word = cel === 'W' ? text(S.outText) || 'Out!' : cel === '4' ? text(S.fourText) || 'Four!' : text(S.sixText) || 'Six!';
        return word.toUpperCase();
    }

    function outlinedWord(ctx, word, x, y, color, lineAlpha) {
        ctx.save();
        ctx.lineJoin = 'round';
        ctx.lineWidth = 6;
        ctx.strokeStyle = `rgba(0,0,0,${lineAlpha})`;
        ctx.textAlign = 'center';
        ctx.strokeText(word, x, y);
        ctx.fillStyle = color;
        ctx.fillText(word, x, y);
        ctx.restore();
    }

    const strikeRate = (s) => (s.balls ? ((s.runs * 100) / s.balls).toFixed(1) : '0.0');
    const oversText = (balls) => `${Math.floor(balls / 6)}.${balls % 6}`;

    // ---- Full card --------------------------------------------------------------------------------------

    function fullGeometry(W, H, S) {
        const strip = S.layout === 'landscape' ? true : S.layout === 'portrait' ? false : W >= H;
        const dw = strip ? 1920 : 1080;
        const dh = strip ? 172 : 430;
        const scale = (W * posOr(S.width, 92)) / 100 / dw;
        const w = dw * scale;
        const h = dh * scale;
        const x = (W - w) / 2 + (numOr(S.offsetX, 0) / 100) * W;
        const m = (posOr(S.margin, 5) / 100) * H;
        const y = S.position === 'top' ? m : H - m - h;
        return { strip, scale, x, y, w, h };
    }

    function drawFull(ctx, W, H, S, st, images, cel) {
        const g = fullGeometry(W, H, S);
        const rect = { x: g.x, y: g.y, w: g.w, h: g.h, parts: {} };
        if (!st.visible) return rect;
        const C = colorsOf(S);
        const strip = g.strip;
        const list = players(S);
        const p = list[st.current] || {};
        const stats = st.stats[st.current] || { runs: 0, balls: 0, fours: 0, sixes: 0, dots: 0, outs: 0 };
        const over = st.overs[st.current] || [];
        const show = isObj(S.show) ? S.show : {};
        const limit = Math.max(0, numOr(S.ballLimit, 0));
        const logo = imgOf(images, text(S.clubLogo));
        const meter = limit > 0 && show.meter !== false;

        ctx.save();
        ctx.translate(g.x, g.y);
        ctx.scale(g.scale, g.scale);
        ctx.textBaseline = 'alphabetic';

        // Title tab.
        const title = text(S.title);
        if (title.trim() !== '') {
            const [tx, ty, tw, th] = strip ? [56, 4, 380, 32] : [40, 0, 360, 38];
            ctx.save();
            slantPath(ctx, tx, ty, tw, th);
            shadow(ctx, rgba(C.accent, 0.7), 16);
            ctx.fillStyle = C.accent;
            ctx.fill();
            ctx.restore();
            const caps = title.toUpperCase();
            const size = fit(ctx, S, caps, 800, strip ? 20 : 22, 10, tw - 30, false, 0.24);
            ctx.fillStyle = C.titleText;
            drawText(ctx, caps, tx + tw / 2, ty + th / 2 + 0.36 * size, 'center', 0.24 * size);
        }

        // Batter block.
        const [bx, by, bw, bh] = strip ? [24, 40, 560, 128] : [20, 44, 1040, 150];
        const color = batterColor(p);
        ctx.save();
        slantPath(ctx, bx, by, bw, bh);
        ctx.fillStyle = diagonal(ctx, bx, by, bw, bh, color, darken(color, 0.5));
        ctx.fill();
        outline(ctx, C, 2, 14);
        ctx.restore();
        const pr = (strip ? 100 : 116) / 2;
        const pcx = bx + 24 + pr;
        const mid = by + bh / 2;
        photo(ctx, S, C, p, images, pcx, mid, pr, { roundK: 0.36, squareR: 4, fill: 0.3, blur: 16 });
        let logoRoom = 0;
        if (!strip && logo) {
            ctx.save();
            logoRoom = clubLogo(ctx, logo, 1030, 119, 70) + 24;
            ctx.restore();
        }
        const nx = pcx + pr + 22;
        const room = bx + bw - nx - 24 - logoRoom;
        const name = (text(p.name).trim() || 'Batter').toUpperCase();
        const sub = (text(p.subtitle).trim() || text(S.subtitle).trim()).toUpperCase();
        ctx.save();
        const ns = fit(ctx, S, name, 900, strip ? 46 : 52, 18, room);
        shadow(ctx, 'rgba(0,0,0,0.4)', 0, 2);
        ctx.fillStyle = '#ffffff';
        drawText(ctx, name, nx, sub ? mid - 4 : mid + 0.36 * ns, 'left');
        ctx.restore();
        if (sub) {
            ctx.save();
            const ss = fit(ctx, S, sub, 700, strip ? 20 : 22, 10, room, false, 0.06);
            ctx.fillStyle = 'rgba(255,255,255,0.8)';
            drawText(ctx, sub, nx, mid + (strip ? 26 : 28), 'left', 0.06 * ss);
            ctx.restore();
        }

        // Stats tiles.
        const right = strip && (show.thisOver !== false || !!logo);
        const [sx, sy, sw, sh] = strip ? [602, 40, 1896 - 602 - (right ? 498 : 0), 128] : [20, 208, 1040, 124];
        ctx.save();
        panel(ctx, C, sx, sy, sw, sh);
        ctx.restore();
        const tiles = [];
        if (isOn(show, 'runs')) tiles.push({ big: true, value: String(stats.runs), label: labelOf(S, 'runs'), suffix: isOn(show, 'runsBalls') ? `(${stats.balls})` : '' });
        if (isOn(show, 'balls')) tiles.push({ value: String(stats.balls), label: labelOf(S, 'balls') });
        if (isOn(show, 'overs')) tiles.push({ value: oversText(stats.balls), label: labelOf(S, 'overs') });
        if (isOn(show, 'sr')) tiles.push({ value: strikeRate(stats), label: labelOf(S, 'sr') });
        if (isOn(show, 'fours')) tiles.push({ value: String(stats.fours), label: labelOf(S, 'fours') });
        if (isOn(show, 'sixes')) tiles.push({ value: String(stats.sixes), label: labelOf(S, 'sixes') });
        if (show.dots === true) tiles.push({ value: String(stats.dots), label: labelOf(S, 'dots') });
        if (isOn(show, 'outs')) tiles.push({ value: String(stats.outs), label: labelOf(S, 'outs') });
        if (limit > 0 && isOn(show, 'left')) tiles.push({ value: String(Math.max(0, limit - stats.balls)), label: labelOf(S, 'left') });
        if (tiles.length) {
            const tw = (sw - 30) / tiles.length;
            const tmid = sy + sh / 2;
            tiles.forEach((t, i) => {
                const tx = sx + 15 + i * tw;
                if (i > 0) {
                    ctx.save();
                    const off = ((sh - 24) / 2) * kSlant;
                    ctx.beginPath();
                    ctx.moveTo(tx + off, sy + 12);
                    ctx.lineTo(tx - off, sy + sh - 12);
                    ctx.strokeStyle = rgba(C.accent, 0.35);
                    ctx.lineWidth = 2;
                    ctx.stroke();
                    ctx.restore();
                }
                const cx = tx + tw / 2;
                const max = t.big ? (strip ? 74 : 70) : 40;
                const roomV = (tw - 16) * (t.suffix ? 0.7 : 1);
                ctx.save();
                const vs = fit(ctx, S, t.value, 900, max, 14, roomV);
                const vy = tmid + 0.2 * vs;
                if (t.big) {
                    const vw = measure(ctx, t.value);
                    setFont(ctx, S, 900, 0.42 * vs);
                    const gap = t.suffix ? 0.12 * vs : 0;
                    const sw2 = t.suffix ? measure(ctx, t.suffix) : 0;
                    const x0 = cx - (vw + gap + sw2) / 2;
                    setFont(ctx, S, 900, vs);
                    ctx.save();
                    shadow(ctx, rgba(C.accent, 0.7), 18);
                    ctx.fillStyle = C.accent;
                    drawText(ctx, t.value, x0, vy, 'left');
                    ctx.restore();
                    if (t.suffix) {
                        setFont(ctx, S, 900, 0.42 * vs);
                        ctx.fillStyle = C.labels;
                        drawText(ctx, t.suffix, x0 + vw + gap, vy, 'left');
                    }
                } else {
                    ctx.fillStyle = C.numbers;
                    drawText(ctx, t.value, cx, vy, 'center');
                }
                const caps = t.label.toUpperCase();
                const ls = fit(ctx, S, caps, 700, Math.round(0.5 * vs), 9, tw - 14, false, 0.1);
                ctx.fillStyle = C.labels;
                drawText(ctx, caps, cx, vy + 10 + ls, 'center', 0.1 * ls);
                ctx.restore();
            });
        }
        if (cel) {
            ctx.save();
            const cc = celebrationColor(cel, C);
            slantPath(ctx, sx, sy, sw, sh);
            ctx.fillStyle = diagonal(ctx, sx, sy, sw, sh, cc, darken(cc, 0.55));
            ctx.fill();
            outline(ctx, C, 2, 14);
            const word = celebrationWord(S, cel);
            const ws = fit(ctx, S, word, 900, 0.72 * sh, 20, sw - 60);
            outlinedWord(ctx, word, sx + sw / 2, sy + sh / 2 + 0.36 * ws, cel === '6' ? kDark : '#ffffff', 0.55);
            ctx.restore();
        }

        const thisOverText = labelOf(S, 'thisOver').toUpperCase();
        const share = limit > 0 ? stats.balls / limit : 0;
        if (strip && right) {
            const px = 1896 - 480;
            ctx.save();
            panel(ctx, C, px, 40, 480, 128);
            ctx.restore();
            let logoW = 0;
            if (logo) {
                ctx.save();
                logoW = clubLogo(ctx, logo, px + 480 - 26, 132, 44);
                ctx.restore();
            }
            if (show.thisOver !== false) {
                ctx.save();
                setFont(ctx, S, 700, 15, true);
                ctx.fillStyle = C.accent;
                drawText(ctx, thisOverText, px + 26, 88, 'left', 2.7);
                const tw = measure(ctx, thisOverText, 2.7);
                overRow(ctx, S, C, over, px + 26 + tw + 14, 82, 22);
                ctx.restore();
            }
            if (meter) progressBar(ctx, C, px + 26, 126, 480 - 52 - (logo ? logoW + 14 : 0), share);
        }
        if (!strip && (show.thisOver !== false || meter)) {
            ctx.save();
            panel(ctx, C, 20, 346, 1040, 72);
            ctx.restore();
            let x = 46;
            if (show.thisOver !== false) {
                ctx.save();
                setFont(ctx, S, 700, 15, true);
                ctx.fillStyle = C.accent;
                drawText(ctx, thisOverText, 46, 388, 'left', 2.7);
                const tw = measure(ctx, thisOverText, 2.7);
                x = overRow(ctx, S, C, over, 46 + tw + 16, 382, 24) + 10;
                ctx.restore();
            }
            if (meter) progressBar(ctx, C, x, 378, Math.max(8, 1060 - 30 - x), share);
        }
        ctx.restore();
        return rect;
    }

    // ---- Simple card ------------------------------------------------------------------------------------

    function batterTexts(S, p) {
        const q = isObj(p) ? p : {};
        let second = '';
        const user = text(q.username).trim();
        if (user) second = user.startsWith('@') || S.atSign === false ? user : `@${user}`;
        else if (text(q.subtitle).trim()) second = text(q.subtitle).trim();
        else if (text(S.subtitle).trim()) second = text(S.subtitle).trim();
        let name = text(q.name).trim() || 'Batter';
        if (S.nameCaps !== false) name = name.toUpperCase();
        return { name, second };
    }

    /** Sizes and places of the simple card's boxes for the batter in, in frame pixels. */
    function simpleLayout(ctx, W, H, S, st, opts) {
        const o = opts || {};
        const p = players(S)[st.current] || {};
        const identity = S.identity === 'photo' || S.identity === 'name' ? S.identity : 'both';
        const sticker = S.batStyle !== 'box';
        const tx = batterTexts(S, p);
        let bw;
        let bh;
        const stk = { label: identity !== 'photo', image: identity !== 'name', below: S.namePos === 'below', lw: 0, lh: 0 };
        if (sticker) {
            if (stk.label) {
                ctx.save();
                setFont(ctx, S, 900, 42);
                let w = measure(ctx, tx.name);
                if (tx.second) {
                    setFont(ctx, S, 700, 26);
                    w = Math.max(w, measure(ctx, tx.second));
                }
                ctx.restore();
                stk.lw = Math.min(360, Math.max(120, w + 44));
                stk.lh = tx.second ? 82 : 58;
            }
            if (!stk.label) {
                bw = 116;
                bh = 116;
            } else if (!stk.image) {
                bw = stk.lw;
                bh = stk.lh;
            } else if (stk.below) {
                bw = Math.max(116, stk.lw);
                bh = 116 + stk.lh - 14;
            } else {
                bw = 116 + 10 + stk.lw;
                bh = Math.max(116, stk.lh);
            }
        } else {
            bw = identity === 'photo' ? 130 : identity === 'name' ? 460 : 520;
            bh = 130;
        }
        const right = hasRightPart(S);
        const runs = isOn(S.show, 'runs');
        const sw = runs ? (right ? 520 : 230) : right ? 330 : 0;
        const sh = sw ? 130 : 0;
        const side = S.arrange !== 'stacked';
        let gw;
        let gh;
        if (!sw) {
            gw = bw;
            gh = bh;
        } else if (side) {
            gw = bw + 14 + sw;
            gh = Math.max(bh, sh);
        } else {
            gw = Math.max(bw, sw);
            gh = bh + 14 + sh;
        }
        const scale = (W * posOr(S.width, 90)) / 100 / (side ? 1054 : 540);
        const gx = (W - gw * scale) / 2 + (numOr(S.offsetX, 0) / 100) * W;
        const m = (numOr(S.margin, 0) / 100) * H;
        const gy = S.position === 'top' ? m : S.position === 'middle' ? (H - gh * scale) / 2 : H - m - gh * scale;
        const place = isObj(o.place) ? o.place : {};
        const box = (name, dx, dy, w, h) => {
            let x = gx + dx * scale;
            let y = gy + dy * scale;
            let s = scale;
            const pl = place[name];
            if (isObj(pl) && fin(pl.x) && fin(pl.y)) {
                x = pl.x * W;
                y = pl.y * H;
                if (fin(pl.s) && pl.s > 0) s = scale * pl.s;
            }
            return { x, y, w: w * s, h: h * s, scale: s, dw: w, dh: h };
        };
        let bat;
        let score = null;
        if (!sw) bat = box('bat', 0, 0, bw, bh);
        else if (side) {
            bat = box('bat', 0, (gh - bh) / 2, bw, bh);
            score = box('score', bw + 14, (gh - sh) / 2, sw, sh);
        } else {
            bat = box('bat', (gw - bw) / 2, 0, bw, bh);
            score = box('score', (gw - sw) / 2, bh + 14, sw, sh);
        }
        const x0 = Math.min(bat.x, score ? score.x : Infinity);
        const y0 = Math.min(bat.y, score ? score.y : Infinity);
        const x1 = Math.max(bat.x + bat.w, score ? score.x + score.w : -Infinity);
        const y1 = Math.max(bat.y + bat.h, score ? score.y + score.h : -Infinity);
        return { scale, bat, score, identity, sticker, stk, texts: tx, right, runs, rect: { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } };
    }

    const stickerCache = new Map();

    function makeCanvas(w, h) {
        const cw = Math.max(1, Math.round(w));
        const ch = Math.max(1, Math.round(h));
        if (typeof document !== 'object' || !document) return new OffscreenCanvas(cw, ch); // in the export's workers
        const c = document.createElement('canvas');
        c.width = cw;
        c.height = ch;
        return c;
    }

    /** Whether more than 4 % of the sampled pixels (every fifth) inside the drawn area are see-through. */
    function looksCutOut(g, x, y, w, h) {
        try {
            const data = g.getImageData(Math.floor(x), Math.floor(y), Math.max(1, Math.floor(w)), Math.max(1, Math.floor(h)));
            const d = data.data;
            let seen = 0;
            let clear = 0;
            for (let i = 0; i < d.length / 4; i += 5) {
                seen += 1;
                if (d[i * 4 + 3] < 200) clear += 1;
            }
            return seen > 0 && clear / seen > 0.04;
        } catch {
            return false; // pixels that can't be read: not a cut-out
        }
    }

    /** The die-cut sticker of an image at px × px device pixels, from the cache when it was made before. */
    function stickerImage(img, url, px, S, border) {
        const cut = S.cutout === 'outline' || S.cutout === 'shape' ? S.cutout : 'auto';
        const key = JSON.stringify([url, px, text(S.photoShape), text(S.photoFit), border, cut]);
        const hit = stickerCache.get(key);
        if (hit) return hit;
        const t = Math.max(2, Math.round(0.06 * px));
        const pad = t + Math.round(0.06 * px);
        const inner = px - 2 * pad;
        const pic = makeCanvas(px, px);
        const g = pic.getContext('2d');
        const iw = imgW(img);
        const ih = imgH(img);
        const s = Math.min(inner / iw, inner / ih);
        const dw = iw * s;
        const dh = ih * s;
        const dx = pad + (inner - dw) / 2;
        const dy = pad + (inner - dh) / 2;
        g.drawImage(img, dx, dy, dw, dh);
        const follow = cut === 'outline' ? true : cut === 'shape' ? false : looksCutOut(g, dx, dy, dw, dh);
        if (!follow) {
            g.clearRect(0, 0, px, px);
            g.save();
            const r = inner / 2;
            shapePath(g, S.photoShape, px / 2, px / 2, r, 0.3, 6);
            g.clip();
            if (S.photoFit === 'contain') {
                g.fillStyle = 'rgba(0,0,0,0.35)';
                g.fillRect(pad, pad, inner, inner);
                drawFitted(g, img, pad, pad, inner, inner, true);
            } else {
                drawFitted(g, img, pad, pad, inner, inner, false);
            }
            g.restore();
        }
        const tint = makeCanvas(px, px);
        const tg = tint.getContext('2d');
        tg.drawImage(pic, 0, 0);
        tg.globalCompositeOperation = 'source-in';
        tg.fillStyle = border;
        tg.fillRect(0, 0, px, px);
        const rim = makeCanvas(px, px);
        const rg = rim.getContext('2d');
        for (const rad of [t, t / 2]) {
            for (let i = 0; i < 24; i++) {
                const a = (i / 24) * Math.PI * 2;
                rg.drawImage(tint, Math.cos(a) * rad, Math.sin(a) * rad);
            }
        }
        const out = makeCanvas(px, px);
        const og = out.getContext('2d');
        og.save();
        og.shadowColor = 'rgba(0,0,0,0.45)';
        og.shadowBlur = Math.round(0.05 * px);
        og.shadowOffsetY = Math.round(0.025 * px);
        og.drawImage(rim, 0, 0);
        og.restore();
        og.drawImage(pic, 0, 0);
        while (stickerCache.size >= kStickerCacheMax) stickerCache.delete(stickerCache.keys().next().value);
        stickerCache.set(key, out);
        return out;
    }

    function drawSticker(ctx, S, C, L, p, images) {
        const b = L.bat;
        const stk = L.stk;
        const border = text(C.sticker) || '#ffffff';
        const color = batterColor(p);
        ctx.save();
        ctx.translate(b.x, b.y);
        ctx.scale(b.scale, b.scale);
        const w = b.dw;
        const h = b.dh;
        ctx.translate(w / 2, h / 2);
        ctx.rotate((numOr(S.stickerTilt, -3) * Math.PI) / 180);
        ctx.translate(-w / 2, -h / 2);
        let ix = 0;
        let iy = 0;
        if (stk.image) {
            if (stk.label && stk.below) ix = (w - 116) / 2;
            else iy = (h - 116) / 2;
            const url = isObj(p) ? text(p.image) : '';
            const img = imgOf(images, url);
            if (img) {
                const px = Math.min(1024, Math.max(32, Math.round(116 * curScale(ctx))));
                try {
                    ctx.drawImage(stickerImage(img, url, px, S, border), ix, iy, 116, 116);
                } catch (err) {
                    warn('sticker', err);
                }
            } else {
                const r = 116 / 2 - 8;
                const cx = ix + 58;
                const cy = iy + 58;
                ctx.save();
                shadow(ctx, 'rgba(0,0,0,0.45)', 8, 3);
                ctx.beginPath();
                ctx.arc(cx, cy, r + 6, 0, Math.PI * 2);
                ctx.fillStyle = border;
                ctx.fill();
                ctx.restore();
                ctx.beginPath();
                ctx.arc(cx, cy, r, 0, Math.PI * 2);
                ctx.fillStyle = color;
                ctx.fill();
                setFont(ctx, S, 900, 0.8 * r);
                ctx.fillStyle = '#ffffff';
                ctx.textAlign = 'center';
                ctx.fillText(initials(isObj(p) ? p.name : ''), cx, cy + 0.28 * r);
            }
        }
        if (stk.label) {
            let lx;
            let ly;
            if (!stk.image) {
                lx = 0;
                ly = 0;
            } else if (stk.below) {
                lx = (w - stk.lw) / 2;
                ly = 116 - 14;
            } else {
                lx = 116 + 10;
                ly = (h - stk.lh) / 2;
            }
            ctx.save();
            shadow(ctx, 'rgba(0,0,0,0.45)', 10, 4);
            roundPath(ctx, lx - 5, ly - 5, stk.lw + 10, stk.lh + 10, 20);
            ctx.fillStyle = border;
            ctx.fill();
            ctx.restore();
            roundPath(ctx, lx, ly, stk.lw, stk.lh, 15);
            ctx.fillStyle = diagonal(ctx, lx, ly, stk.lw, stk.lh, color, darken(color, 0.5));
            ctx.fill();
            const tx = L.texts;
            const ns = fit(ctx, S, tx.name, 900, 42, 16, stk.lw - 30);
            ctx.fillStyle = '#ffffff';
            drawText(ctx, tx.name, lx + stk.lw / 2, tx.second ? ly + 44 : ly + stk.lh / 2 + 0.36 * ns, 'center');
            if (tx.second) {
                fit(ctx, S, tx.second, 700, 26, 11, stk.lw - 30);
                ctx.fillStyle = 'rgba(255,255,255,0.88)';
                drawText(ctx, tx.second, lx + stk.lw / 2, ly + 72, 'center');
            }
        }
        ctx.restore();
    }

    function drawBatBox(ctx, S, C, L, p, images) {
        const b = L.bat;
        const w = b.dw;
        const h = b.dh;
        const color = batterColor(p);
        ctx.save();
        ctx.translate(b.x, b.y);
        ctx.scale(b.scale, b.scale);
        roundPath(ctx, 0, 0, w, h, 20);
        ctx.fillStyle = diagonal(ctx, 0, 0, w, h, color, darken(color, 0.45));
        ctx.fill();
        outline(ctx, C, 3, 14);
        const logo = L.identity !== 'photo' ? imgOf(images, text(S.clubLogo)) : null;
        let logoSpace = 0;
        if (logo) {
            ctx.save();
            logoSpace = clubLogo(ctx, logo, w - 20, h / 2, 56, 1.8) + 20;
            ctx.restore();
        }
        const phOpts = { roundK: 0.3, squareR: 6, fill: 0.35, blur: 14 };
        const tx = L.texts;
        const mid = h / 2;
        const nameAt = (str, x, y, align) => {
            ctx.save();
            shadow(ctx, 'rgba(0,0,0,0.4)', 0, 2);
            ctx.fillStyle = '#ffffff';
            drawText(ctx, str, x, y, align);
            ctx.restore();
        };
        if (L.identity === 'photo') {
            photo(ctx, S, C, p, images, w / 2, mid, 48, phOpts);
        } else if (L.identity === 'name') {
            const room = w - 48 - 2 * logoSpace;
            const ns = fit(ctx, S, tx.name, 900, 64, 20, room);
            nameAt(tx.name, w / 2, tx.second ? mid + 0.12 * ns : mid + 0.36 * ns, 'center');
            if (tx.second) {
                fit(ctx, S, tx.second, 700, 31, 12, room);
                ctx.fillStyle = 'rgba(255,255,255,0.85)';
                drawText(ctx, tx.second, w / 2, mid + 0.12 * ns + 38, 'center');
            }
        } else {
            photo(ctx, S, C, p, images, 64, mid, 44, phOpts);
            const room = w - 128 - 20 - logoSpace;
            const ns = fit(ctx, S, tx.name, 900, 58, 18, room);
            nameAt(tx.name, 128, tx.second ? mid + 4 : mid + 0.36 * ns, 'left');
            if (tx.second) {
                fit(ctx, S, tx.second, 700, 30, 12, room);
                ctx.fillStyle = 'rgba(255,255,255,0.85)';
                drawText(ctx, tx.second, 128, mid + 40, 'left');
            }
        }
        ctx.restore();
    }

    function drawScoreBox(ctx, S, C, L, st, cel) {
        const b = L.score;
        const w = b.dw;
        const h = b.dh;
        const stats = st.stats[st.current] || { runs: 0, balls: 0, fours: 0, sixes: 0, dots: 0, outs: 0 };
        const over = st.overs[st.current] || [];
        const show = isObj(S.show) ? S.show : {};
        const limit = Math.max(0, numOr(S.ballLimit, 0));
        ctx.save();
        ctx.translate(b.x, b.y);
        ctx.scale(b.scale, b.scale);
        roundPath(ctx, 0, 0, w, h, 20);
        ctx.fillStyle = rgba(C.panel, C.panelOpacity / 100);
        ctx.fill();
        outline(ctx, C, 3, 14);
        if (L.runs) {
            const value = String(stats.runs);
            const suffix = isOn(show, 'runsBalls') ? `(${stats.balls})` : '';
            ctx.save();
            const vs = fit(ctx, S, value, 900, 92, 30, suffix ? 125 : 175);
            const vw = measure(ctx, value);
            setFont(ctx, S, 800, 38);
            const sw = suffix ? measure(ctx, suffix) + 8 : 0;
            const x0 = 105 - (vw + sw) / 2;
            setFont(ctx, S, 900, vs);
            ctx.save();
            shadow(ctx, rgba(C.accent, 0.5), 18);
            ctx.fillStyle = C.accent;
            drawText(ctx, value, x0, 88, 'left');
            ctx.restore();
            if (suffix) {
                setFont(ctx, S, 800, 38);
                ctx.fillStyle = C.labels;
                drawText(ctx, suffix, x0 + vw + 8, 88, 'left');
            }
            setFont(ctx, S, 700, 18, true);
            ctx.fillStyle = C.labels;
            drawText(ctx, labelOf(S, 'runs').toUpperCase(), 105, 116, 'center', 3);
            ctx.restore();
            if (L.right) {
                ctx.beginPath();
                ctx.moveTo(210, 18);
                ctx.lineTo(210, 112);
                ctx.strokeStyle = rgba(C.accent, 0.35);
                ctx.lineWidth = 2;
                ctx.stroke();
            }
        }
        if (L.right) {
            const rx = L.runs ? 228 : 18;
            const rw = w - 18 - rx;
            const cols = [];
            if (isOn(show, 'fours')) cols.push([stats.fours, labelOf(S, 'fours', '4s')]);
            if (isOn(show, 'sixes')) cols.push([stats.sixes, labelOf(S, 'sixes', '6s')]);
            if (show.dots === true) cols.push([stats.dots, labelOf(S, 'dots', 'Dots')]);
            if (isOn(show, 'outs')) cols.push([stats.outs, labelOf(S, 'outs', 'Outs')]);
            if (limit > 0 && isOn(show, 'left')) cols.push([Math.max(0, limit - stats.balls), labelOf(S, 'left', 'Left')]);
            const thisOver = isOn(show, 'thisOver');
            if (cols.length) {
                const cw = rw / cols.length;
                cols.forEach(([v, label], i) => {
                    const cx = rx + cw * i + cw / 2;
                    ctx.save();
                    const vy = thisOver ? 52 : 76;
                    fit(ctx, S, String(v), 900, thisOver ? 42 : 54, 12, cw - 8);
                    ctx.fillStyle = C.numbers;
                    drawText(ctx, String(v), cx, vy, 'center');
                    const caps = String(label).toUpperCase();
                    const ls = fit(ctx, S, caps, 700, 17, 9, cw - 6, false, 0.1);
                    ctx.fillStyle = C.labels;
                    drawText(ctx, caps, cx, vy + 21, 'center', 0.1 * ls);
                    ctx.restore();
                });
            }
            if (thisOver) {
                const places = overPlaces(S, over);
                if (places.length) {
                    const n = places.length;
                    const d = Math.min(cols.length ? 34 : 44, (rw - 6 * (n - 1)) / n);
                    const size = 0.62 * d;
                    const cy = cols.length ? 101 : h / 2;
                    let x = rx + (rw - (n * d + 6 * (n - 1))) / 2;
                    for (const pl of places) {
                        ctx.save();
                        ctx.textBaseline = 'alphabetic';
                        ballSimple(ctx, S, C, pl, x + d / 2, cy, d, size);
                        ctx.restore();
                        x += d + 6;
                    }
                }
            }
        }
        if (limit > 0 && show.meter !== false) {
            ctx.save();
            roundPath(ctx, 0, 0, w, h, 20);
            ctx.clip();
            ctx.fillStyle = 'rgba(255,255,255,0.12)';
            ctx.fillRect(0, h - 7, w, 7);
            ctx.fillStyle = C.accent;
            ctx.fillRect(0, h - 7, w * Math.min(1, stats.balls / limit), 7);
            ctx.restore();
        }
        if (cel) {
            const cc = celebrationColor(cel, C);
            roundPath(ctx, 0, 0, w, h, 20);
            ctx.fillStyle = diagonal(ctx, 0, 0, w, h, cc, darken(cc, 0.55));
            ctx.fill();
            ctx.lineWidth = 3;
            ctx.strokeStyle = C.accent;
            ctx.stroke();
            const word = celebrationWord(S, cel);
            const ws = fit(ctx, S, word, 900, 92, 24, w - 50);
            outlinedWord(ctx, word, w / 2, h / 2 + 0.36 * ws, cel === '6' ? kDark : '#ffffff', 0.5);
        }
        ctx.restore();
    }

    function ballSimple(ctx, S, C, place, cx, cy, d, size) {
        if (place.empty) {
            ball(ctx, S, C, place, cx, cy, d, size, 2);
            return;
        }
        ctx.save();
        ctx.beginPath();
        ctx.arc(cx, cy, d / 2, 0, Math.PI * 2);
        const tc = tokenColors(place.tok, C);
        ctx.fillStyle = tc.fill;
        ctx.fill();
        ctx.lineWidth = 2;
        ctx.strokeStyle = tc.plain ? 'rgba(255,255,255,0.2)' : tc.line;
        ctx.stroke();
        const s = tc.small ? 0.7 * size : size;
        setFont(ctx, S, 800, s);
        ctx.fillStyle = tc.text;
        ctx.textAlign = 'center';
        ctx.fillText(place.tok === '0' ? '\u2022' : place.tok.toUpperCase(), cx, cy + 0.36 * s);
        ctx.restore();
    }

    function drawSimple(ctx, W, H, S, st, images, cel, o) {
        const L = simpleLayout(ctx, W, H, S, st, o);
        const rect = { x: L.rect.x, y: L.rect.y, w: L.rect.w, h: L.rect.h, parts: { bat: pick(L.bat) } };
        if (L.score) rect.parts.score = pick(L.score);
        if (!st.visible) return rect;
        const C = colorsOf(S);
        const p = players(S)[st.current] || {};
        if (o.only !== 'score') {
            if (L.sticker) drawSticker(ctx, S, C, L, p, images);
            else drawBatBox(ctx, S, C, L, p, images);
        }
        if (L.score && o.only !== 'bat') drawScoreBox(ctx, S, C, L, st, cel);
        return rect;
    }

    const pick = (b) => ({ x: b.x, y: b.y, w: b.w, h: b.h });

    // ---- Field layer ------------------------------------------------------------------------------------

    function fieldPlace(W, H, S, look, o) {
        const FC = typeof FieldCard === 'object' && FieldCard ? FieldCard : null;
        const [dw, dh] = FC && typeof FC.size === 'function' ? FC.size(look) : [600, 600];
        const pct = fin(S.fieldSize) && S.fieldSize > 0 ? S.fieldSize : W >= H ? 26 : 40;
        let s = (W * pct) / 100 / dw;
        const m = 0.03 * Math.min(W, H);
        const corner = text(S.fieldCorner || 'top-right');
        const w0 = dw * s;
        const h0 = dh * s;
        let x = corner.includes('right') ? W - m - w0 : corner.includes('centre') || corner.includes('center') ? (W - w0) / 2 : m;
        let y = corner.includes('top') ? m : corner.includes('middle') ? (H - h0) / 2 : H - m - h0;
        const pl = isObj(o.place) ? o.place.field : null;
        if (isObj(pl) && fin(pl.x) && fin(pl.y)) {
            x = pl.x * W;
            y = pl.y * H;
            if (fin(pl.s) && pl.s > 0) s *= pl.s;
        }
        return { x, y, s, w: dw * s, h: dh * s };
    }

    function drawField(ctx, W, H, S, st, o) {
        const FC = typeof FieldCard === 'object' && FieldCard ? FieldCard : null;
        if (!FC || typeof FC.draw !== 'function') return null;
        const look = isObj(o.fieldLook) ? o.fieldLook : {};
        const f = fieldPlace(W, H, S, look, o);
        ctx.save();
        try {
            ctx.translate(f.x, f.y);
            ctx.scale(f.s, f.s);
            FC.draw(ctx, 0, 0, look, st.field);
        } catch (err) {
            warn('field', err);
        }
        ctx.restore();
        return { x: f.x, y: f.y, w: f.w, h: f.h };
    }

    // ---- Public drawing ---------------------------------------------------------------------------------

    /**
     * Draws the card for a state into a W x H frame (the context may carry a scale of its own) and gives the
     * card's rectangle in frame pixels, with `parts` (bat, score, field) where those were laid out.
     */
    function draw(ctx, W, H, settings, st, images, celebrate, opts) {
        const S = isObj(settings) ? settings : {};
        const o = isObj(opts) ? opts : {};
        ctx.save();
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
        ctx.restore();
        let rect = { x: 0, y: 0, w: 0, h: 0, parts: {} };
        if (!st) return rect;
        ctx.save();
        try {
            if (o.only !== 'field') {
                rect = S.design === 'simple' ? drawSimple(ctx, W, H, S, st, images, celebrate, o) : drawFull(ctx, W, H, S, st, images, celebrate);
            }
        } catch (err) {
            warn('draw', err);
        }
        ctx.restore();
        const fieldWanted = !o.only || o.only === 'field';
        if (fieldWanted && st.field && S.fieldShow !== false && !o.hideField) {
            const fr = drawField(ctx, W, H, S, st, o);
            if (fr) rect.parts.field = fr;
        }
        return rect;
    }

    /** A map from image address to loaded image, for the batters' photos and the club logo. */
    function loadImages(S) {
        const urls = new Set();
        for (const p of players(S)) if (isObj(p) && typeof p.image === 'string' && p.image) urls.add(p.image);
        if (S && typeof S.clubLogo === 'string' && S.clubLogo) urls.add(S.clubLogo);
        const map = new Map();
        return Promise.all([...urls].map((url) => new Promise((resolve) => {
            const img = new Image();
            img.onload = () => {
                map.set(url, img);
                resolve();
            };
            img.onerror = () => resolve();
            img.src = url;
        }))).then(() => map);
    }

    let fontsPromise = null;

    /** Resolves once the card's faces of Barlow Condensed are loaded (or failed). */
    function fontsReady() {
        if (fontsPromise) return fontsPromise;
        const fonts = typeof document === 'object' && document && document.fonts;
        if (!fonts || typeof fonts.load !== 'function') return Promise.resolve();
        const faces = ['italic 900', 'italic 800', 'italic 700', '700'].map((f) => fonts.load(`${f} 40px 'Barlow Condensed'`).catch(() => {}));
        fontsPromise = Promise.all(faces).then(() => {});
        return fontsPromise;
    }

    return {
        sortedEvents, state, celebrating, segments, draw, simpleLayout, loadImages, fontsReady,
        RATES, rateOf, timecode, clipFile, clipFrames, parseSize, frameSize, exportEnd, exportPlan, exportMeta,
        exportMarkers, youtubeChapters, hasScoreBox, stickerImage,
    };
})();

if (typeof module === 'object' && module) module.exports = NetsCanvas;
