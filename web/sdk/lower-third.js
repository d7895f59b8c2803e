// Lower-third renderer: draws a full-width bar over its artwork from the page's LOWER_THIRD layout and the
// overlay's settings: label tab, rotating headline, two side boxes, shine and glow, slide-in and slide-away.
//
// The page defines LOWER_THIRD (artwork size and where the tab, headline plate and side frames sit), then loads
// /sdk/icons.js, /sdk/overlay.js and this file. Everything else, styles included, is built here.
// Motion runs on transform and opacity (Web Animations), so the compositor does the work; timers run only for
// parts that are shown and stop while the bar is away.
var LowerThird = (() => {
    'use strict';

    const kFontStack = '"Barlow Condensed", "Bahnschrift Condensed", "Arial Narrow", sans-serif';
    const kSwapMs = 550;
    const kSwapEase = 'cubic-bezier(.2,.8,.2,1)';
    const kRemoveMs = 700;
    const kMissing = { socials: 'Add accounts in Customize', sponsors: 'Add sponsors in Customize', ticker: 'Add messages in Customize' };
    const kBoxTypes = ['socials', 'text', 'image', 'sponsors', 'ticker', 'none'];
    const kSwaps = {
        slide: [['translateY(100%)', 'translateY(-100%)']],
        slideX: [['translateX(60%)', 'translateX(-60%)']],
        flip: [['rotateX(-90deg)', 'rotateX(90deg)']],
        fade: [['none', 'none']],
    };

    // ---- Pure helpers ------------------------------------------------------------------------------------

    const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)) ? Number(v) : d));
    const str = (v, d) => (typeof v === 'string' ? v : d);
    const shown = (v) => v !== false;
    const colour = (v, d) => (typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v) ? v : d);

    /** Hue (degrees), saturation and lightness (0..1) of a "#rrggbb" colour. */
    function hsl(hex) {
        const n = parseInt(hex.slice(1), 16);
        const r = ((n >> 16) & 255) / 255;
        const g = ((n >> 8) & 255) / 255;
        const b = (n & 255) / 255;
        const max = Math.max(r, g, b);
        const min = Math.min(r, g, b);
        const l = (max + min) / 2;
        const d = max - min;
        if (d === 0) return { h: 0, s: 0, l };
        const s = d / (1 - Math.abs(2 * l - 1));
        let h;
        if (max === r) h = ((g - b) / d) % 6;
        else if (max === g) h = (b - r) / d + 2;
        else h = (r - g) / d + 4;
        h *= 60;
        if (h < 0) h += 360;
        return { h, s, l };
    }

    /** The CSS filter that turns artwork of the given hue into the theme colour; "none" when nothing changes. */
    function artFilter(theme, saturation, brightness, designHue) {
        const c = hsl(theme);
        const b = brightness / 100;
        if (c.s < 0.08) return `grayscale(1) brightness(${+(b * (0.6 + c.l * 0.9)).toFixed(4)})`;
        const turn = Math.round(c.h - designHue);
        if (turn === 0 && saturation === 100 && brightness === 100) return 'none';
        return `hue-rotate(${turn}deg) saturate(${saturation / 100}) brightness(${b})`;
    }

    /** A username as shown: "@" in front unless switched off, already there, or the account is a website. */
    function handle(account, at) {
        const name = String(account.username || '').trim();
        if (at === false || name.startsWith('@') || account.platform === 'website') return name;
        return `@${name}`;
    }

    /** The accounts that have a username. */
    function accounts(list) {
        return (Array.isArray(list) ? list : []).filter((a) => a && typeof a === 'object' && String(a.username || '').trim() !== '');
    }

    /** Seconds between box items: the box's own, else the overlay-wide one for its type, else 4. */
    function boxInterval(box, s) {
        const own = num(box.interval, 0);
        if (own > 0) return own;
        const wide = box.type === 'sponsors' ? num(s.sponsorInterval, 0) : box.type === 'socials' ? num(s.socialInterval, 0) : 0;
        return wide > 0 ? wide : 4;
    }

    /** Scroll speed of a box: its own, else the overlay-wide box ticker speed, else 60. */
    function boxSpeed(box, s) {
        const own = num(box.speed, 0);
        if (own > 0) return own;
        const wide = num(s.boxTickerSpeed, 0);
        return wide > 0 ? wide : 60;
    }

    // ---- Page ---------------------------------------------------------------------------------------------

    if (typeof window !== 'object' || typeof document !== 'object' || typeof Overlay !== 'object') {
        return { hsl, artFilter, handle, accounts, boxInterval, boxSpeed };
    }

    const L = typeof LOWER_THIRD === 'object' && LOWER_THIRD ? LOWER_THIRD : {};
    const W = num(L.width, 1672);
    const H = num(L.height, 206);
    const rect = (r, d) => (r && typeof r === 'object' ? { x: num(r.x, d.x), y: num(r.y, d.y), w: num(r.w, d.w), h: num(r.h, d.h) } : d);
    const labelRect = rect(L.label, { x: W / 2 - 180, y: 20, w: 360, h: 34 });
    const headRect = rect(L.headline, { x: W / 2 - 300, y: 70, w: 600, h: 90 });
    const safe = (side) => {
        const b = L.boxes && L.boxes[side];
        const a = b && Array.isArray(b.safe) ? b.safe : null;
        return a ? { x: num(a[0], 0), y: num(a[1], 0), w: num(a[2], 0), h: num(a[3], 0) } : null;
    };
    const boxRects = { left: safe('left'), right: safe('right') };
    const designHue = num(L.designHue, 92);
    const art = typeof L.art === 'string' ? L.art : 'assets/bar.png';

    const css = `
html, body { margin: 0; padding: 0; overflow: hidden; background: transparent; }
.lt-stage { position: absolute; left: 0; top: 0; width: ${W}px; height: ${H}px; font-family: var(--font); }
.lt-bar { position: absolute; inset: 0; transition: transform .7s ${kSwapEase}, opacity .6s ${kSwapEase}; }
.lt-bar.away { transform: translateY(60%); opacity: 0; }
.lt-art, .lt-glowart { position: absolute; inset: 0; width: 100%; height: 100%; display: block; filter: var(--art-filter); }
.lt-glowart { opacity: 0; filter: var(--art-filter) brightness(1.45) drop-shadow(0 0 16px var(--glow)); }
.lt-shine { position: absolute; inset: 0; overflow: hidden; pointer-events: none; }
.lt-shine.masked { -webkit-mask-image: url("${art}"); -webkit-mask-size: 100% 100%; mask-image: url("${art}"); mask-size: 100% 100%; }
.lt-band { position: absolute; top: 0; bottom: 0; left: 0; width: 22%; opacity: 0;
  background: linear-gradient(105deg, transparent 20%, rgba(255,255,255,.75) 50%, transparent 80%); }
.lt-area { position: absolute; overflow: hidden; }
.lt-slot { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; white-space: nowrap; backface-visibility: hidden; }
.lt-label .lt-text { font-weight: 900; font-style: italic; text-transform: uppercase; letter-spacing: .42em; color: var(--label); line-height: 1; padding-left: .42em; }
.lt-row { display: inline-flex; align-items: center; gap: .3em; }
.lt-row .lt-name { font-weight: 900; font-style: italic; line-height: 1; }
.lt-label .lt-name { color: var(--label); }
.lt-label .lt-ico { color: var(--labelIcon); }
.lt-ico { display: inline-flex; align-items: center; justify-content: center; flex: none; }
.lt-ico svg { width: 100%; height: 100%; display: block; }
.lt-badge { background: #111; border-radius: 22%; }
.lt-headline { display: flex; align-items: center; justify-content: center; }
.lt-head { font-weight: 900; font-style: italic; text-transform: uppercase; white-space: nowrap; color: var(--headline); line-height: 1;
  text-shadow: 0 3px 8px rgba(0,0,0,.55); }
.lt-head em, .lt-title em { font-style: italic; }
.lt-head em { color: var(--highlight); }
.lt-box { color: var(--boxTitle); }
.lt-box .lt-ico { color: var(--boxAccent); }
.lt-box .lt-name, .lt-box .lt-msg { color: var(--boxTitle); }
.lt-msg { font-weight: 900; font-style: italic; text-transform: uppercase; line-height: 1; }
.lt-textbox { position: absolute; inset: 0; display: flex; flex-direction: column; align-items: center; justify-content: center; text-align: center; }
.lt-title { font-weight: 900; font-style: italic; text-transform: uppercase; white-space: nowrap; line-height: 1; }
.lt-title em { color: var(--boxAccent); }
.lt-sub, .lt-empty { font-weight: 700; font-style: italic; white-space: nowrap; color: var(--boxText); line-height: 1.05; }
.lt-sub { margin-top: 4px; }
.lt-empty { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; }
.lt-image { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: contain; filter: drop-shadow(0 3px 8px rgba(0,0,0,.55)); }
.lt-logo { display: block; flex: none; }
.lt-scroll { position: absolute; inset: 0; -webkit-mask-image: linear-gradient(90deg, transparent, #000 14px, #000 calc(100% - 14px), transparent); }
.lt-strip { position: absolute; left: 0; top: 0; bottom: 0; display: flex; align-items: center; white-space: nowrap; will-change: transform; }
.lt-group { display: flex; align-items: center; flex: none; }
.lt-sep { flex: none; width: 3px; margin: 0 16px; background: var(--boxAccent); transform: skewX(-14deg); box-shadow: 0 0 8px var(--boxAccent); }
`;

    const style = document.createElement('style');
    style.textContent = css;
    document.head.appendChild(style);
    if (!document.querySelector('link[href="/fonts/barlow.css"]')) {
        const link = document.createElement('link');
        link.rel = 'stylesheet';
        link.href = '/fonts/barlow.css';
        document.head.appendChild(link);
    }

    const make = (tag, cls, parent) => {
        const e = document.createElement(tag);
        if (cls) e.className = cls;
        if (parent) parent.appendChild(e);
        return e;
    };
    const place = (e, r) => Object.assign(e.style, { left: `${r.x}px`, top: `${r.y}px`, width: `${r.w}px`, height: `${r.h}px` });

    const stage = make('div', 'lt-stage', document.body);
    const bar = make('div', 'lt-bar', stage);
    const artImg = make('img', 'lt-art', bar);
    artImg.src = art;
    artImg.alt = '';
    const glowImg = make('img', 'lt-glowart', bar);
    glowImg.src = art;
    glowImg.alt = '';
    const shine = make('div', L.mask === false ? 'lt-shine' : 'lt-shine masked', bar);
    const band = make('div', 'lt-band', shine);
    const labelEl = make('div', 'lt-area lt-label', bar);
    place(labelEl, labelRect);
    const headEl = make('div', 'lt-area lt-headline', bar);
    place(headEl, headRect);
    const boxEls = {};
    for (const side of ['left', 'right']) {
        boxEls[side] = make('div', `lt-area lt-box lt-${side}`, bar);
        if (boxRects[side]) place(boxEls[side], boxRects[side]);
        else boxEls[side].style.display = 'none';
    }
    Overlay.fit(stage, W, H);
    Overlay.setBoundsElement(stage);

    // ---- Text fitting -------------------------------------------------------------------------------------

    /** Sets el's font size to start, then shrinks it 1 px at a time, down to min, while it is wider than max. */
    function shrink(el, start, min, max, measure) {
        let size = Math.max(min, Math.round(start));
        el.style.fontSize = `${size}px`;
        const width = () => (measure || el).offsetWidth;
        while (size > min && width() > max) {
            size -= 1;
            el.style.fontSize = `${size}px`;
        }
        return size;
    }

    // Measures in design pixels although the stage is scaled to the window.
    function scaleOf() {
        const r = stage.getBoundingClientRect();
        return r.width > 0 ? r.width / W : 1;
    }

    // ---- Pausable parts -----------------------------------------------------------------------------------

    // Every running part (rotator, headline, scroller, effect timer) registers here so the whole bar can stop
    // when it slides away and carry on when it comes back.
    let away = false;

    /** A repeating timer that stands still while the bar is away. */
    function ticker(seconds, fn) {
        let id = 0;
        const run = () => {
            if (!id) id = setInterval(fn, seconds * 1000);
        };
        const halt = () => {
            clearInterval(id);
            id = 0;
        };
        const part = { stop: halt, pause: halt, resume: run };
        if (!away) run();
        return part;
    }

    /** A list of parts handled as one. */
    function group(parts) {
        return {
            stop: () => parts.forEach((p) => p && p.stop()),
            pause: () => parts.forEach((p) => p && p.pause()),
            resume: () => parts.forEach((p) => p && p.resume()),
        };
    }

    const idle = { stop() {}, pause() {}, resume() {} };

    /**
     * Shows one slot at a time in area: slots[i]() builds slot i (an element to put inside .lt-slot and a fit
     * function to call once it is in place). With more than one slot, the next comes every max(2, seconds).
     */
    function rotator(area, slots, seconds, animation) {
        const swap = kSwaps[animation] ? animation : 'slide';
        area.style.perspective = swap === 'flip' ? '300px' : '';
        let index = 0;
        let current = show(0);

        function show(i) {
            const slot = make('div', 'lt-slot', area);
            const fit = slots[i](slot);
            if (typeof fit === 'function') fit();
            return slot;
        }
        if (slots.length < 2) return idle;
        const next = () => {
            index = (index + 1) % slots.length;
            const old = current;
            current = show(index);
            const [before, after] = kSwaps[swap][0];
            current.animate([{ transform: before, opacity: 0 }, { transform: 'none', opacity: 1 }], { duration: kSwapMs, easing: kSwapEase });
            old.animate([{ transform: 'none', opacity: 1 }, { transform: after, opacity: 0 }], { duration: kSwapMs, easing: kSwapEase, fill: 'forwards' });
            setTimeout(() => old.remove(), kRemoveMs);
        };
        const part = ticker(Math.max(2, seconds), next);
        part.next = next;
        return part;
    }

    /**
     * Lays items in a row, each followed by a separator, once every logo in it has loaded or failed; then
     * repeats the row to fill the area and moves it left by one row width per cycle, forever.
     */
    function scroller(area, build, speed, sepHeight) {
        const wrap = make('div', 'lt-scroll', area);
        const strip = make('div', 'lt-strip', wrap);
        const row = make('div', 'lt-group', strip);
        build(row, () => {
            const sep = make('span', 'lt-sep', row);
            sep.style.height = `${sepHeight}px`;
        });
        let anim = null;
        let stopped = false;
        let paused = away;
        const imgs = Array.from(row.querySelectorAll('img'));
        const loaded = imgs.map((img) => (img.complete ? Promise.resolve() : new Promise((done) => {
            img.addEventListener('load', done, { once: true });
            img.addEventListener('error', done, { once: true });
        })));
        Promise.all(loaded).then(() => {
            if (stopped) return;
            // Fractional width, so that copies of the row meet without a seam.
            const scale = scaleOf();
            const gw = row.getBoundingClientRect().width / scale || row.offsetWidth;
            if (!(gw > 0)) return;
            const areaW = area.offsetWidth;
            const copies = Math.max(2, Math.ceil(areaW / gw) + 1);
            for (let i = 1; i < copies; i++) strip.appendChild(row.cloneNode(true));
            anim = strip.animate([{ transform: 'translateX(0)' }, { transform: `translateX(${-gw}px)` }],
                { duration: (gw / Math.max(10, speed)) * 1000, iterations: Infinity, easing: 'linear' });
            if (paused) anim.pause();
        });
        return {
            stop() {
                stopped = true;
                if (anim) anim.cancel();
            },
            pause() {
                paused = true;
                if (anim) anim.pause();
            },
            resume() {
                paused = false;
                if (anim) anim.play();
            },
        };
    }

    // ---- Pieces ---------------------------------------------------------------------------------------------

    /** A platform logo: one colour (the element's text colour) or, with "brand", a dark badge 6 px larger. */
    function logo(parent, platform, size, style) {
        if (style === 'brand') {
            const badge = make('span', 'lt-ico lt-badge', parent);
            badge.style.width = badge.style.height = `${size + 6}px`;
            const inner = make('span', 'lt-ico', badge);
            inner.style.width = inner.style.height = `${Math.max(1, size - 4)}px`;
            inner.innerHTML = Overlay.icon(platform, 'brand');
            return badge;
        }
        const ico = make('span', 'lt-ico', parent);
        ico.style.width = ico.style.height = `${size}px`;
        ico.innerHTML = Overlay.icon(platform, '');
        return ico;
    }

    /** An account row: logo then handle; the handle is made to fit by its caller. */
    function accountRow(parent, account, s, logoSize) {
        const row = make('span', 'lt-row', parent);
        logo(row, account.platform, logoSize, s.socialIconStyle === 'brand' ? 'brand' : 'match');
        const name = make('span', 'lt-name', row);
        name.textContent = handle(account, s.socialAt);
        return { row, name };
    }

    // ---- Label ---------------------------------------------------------------------------------------------

    let labelPart = idle;

    function buildLabel(s) {
        labelPart.stop();
        labelPart = idle;
        labelEl.textContent = '';
        labelEl.style.display = shown(s.showLabel) ? '' : 'none';
        if (!shown(s.showLabel)) return;
        const { w, h } = labelRect;
        const list = s.labelMode === 'socials' ? accounts(s.socials) : [];
        if (list.length === 0) {
            const slot = make('div', 'lt-slot', labelEl);
            const text = make('span', 'lt-text', slot);
            text.textContent = str(s.label, 'Cricket Talk');
            shrink(text, Math.round(h * 0.66), 9, w - 12);
            return;
        }
        const slots = list.map((a) => (slot) => {
            const { row, name } = accountRow(slot, a, s, Math.round(h * 0.62));
            return () => shrink(name, Math.round(h * 0.66), 9, w - 16, row);
        });
        labelPart = rotator(labelEl, slots, num(s.socialInterval, 6), s.socialAnimation);
    }

    // ---- Headline ------------------------------------------------------------------------------------------

    let headPart = idle;

    function buildHeadline(s) {
        headPart.stop();
        headPart = idle;
        headEl.textContent = '';
        const list = [str(s.headline, 'Your *Text* Here')].concat(Overlay.lines(s.headlines)).filter((t) => t.trim() !== '');
        if (list.length === 0) list.push('');
        const start = num(s.headlineSize, 0) > 0 ? num(s.headlineSize, 0) : num(L.headlineSize, 70);
        const span = make('span', 'lt-head', headEl);
        let index = 0;
        const draw = () => {
            span.innerHTML = Overlay.markup(list[index]);
            shrink(span, start, 18, headRect.w - 14);
        };
        draw();
        if (list.length < 2) return;
        headPart = ticker(Math.max(3, num(s.headlineInterval, 20)), () => {
            index = (index + 1) % list.length;
            draw();
            span.animate([{ transform: 'translateX(30px) skewX(-12deg)', opacity: 0 }, { transform: 'none', opacity: 1 }],
                { duration: 600, easing: 'cubic-bezier(.2,.9,.25,1.2)' });
        });
    }

    // ---- Side boxes ----------------------------------------------------------------------------------------

    const boxParts = { left: idle, right: idle };

    function buildBox(side, s) {
        boxParts[side].stop();
        boxParts[side] = idle;
        const area = boxEls[side];
        const r = boxRects[side];
        area.textContent = '';
        if (!r) return;
        const raw = s[side] && typeof s[side] === 'object' ? s[side] : {};
        const box = { ...raw, type: kBoxTypes.includes(raw.type) ? raw.type : 'none' };
        area.style.display = box.type === 'none' ? 'none' : '';
        const { w, h } = r;
        if (box.type === 'text') {
            const holder = make('div', 'lt-textbox', area);
            const title = make('div', 'lt-title', holder);
            title.innerHTML = Overlay.markup(str(box.title, ''));
            const subText = str(box.subtitle, '').trim();
            const big = shrink(title, Math.round(h * (subText ? 0.46 : 0.6)), 10, w - 8);
            if (subText) {
                const sub = make('div', 'lt-sub', holder);
                sub.textContent = subText;
                shrink(sub, Math.min(Math.round(h * 0.26), big), 9, w - 8);
            }
            return;
        }
        if (box.type === 'image') {
            const src = str(box.image, '').trim();
            if (src) {
                const img = make('img', 'lt-image', area);
                img.alt = '';
                img.src = src;
            }
            return;
        }
        if (box.type === 'none') return;

        let items;
        let textSize = Math.round(h * 0.38);
        if (box.type === 'socials') {
            items = accounts(s.socials).map((a) => (parent) => {
                const { row, name } = accountRow(parent, a, s, Math.round(h * 0.42));
                name.style.fontSize = `${textSize}px`;
                return { row, name };
            });
        } else if (box.type === 'sponsors') {
            const list = (Array.isArray(s.sponsors) ? s.sponsors : []).filter((x) => x && typeof x.image === 'string' && x.image.trim() !== '');
            items = list.map((x) => (parent) => {
                const img = make('img', 'lt-logo', parent);
                img.alt = str(x.name, '');
                img.style.height = `${Math.round(h * 0.72)}px`;
                img.src = x.image;
                return { row: img, name: null };
            });
            textSize = Math.round(h * 0.72);
        } else {
            items = Overlay.lines(box.messages).map((m) => (parent) => {
                const msg = make('span', 'lt-msg', parent);
                msg.textContent = m;
                msg.style.fontSize = `${textSize}px`;
                return { row: msg, name: msg };
            });
        }
        if (items.length === 0) {
            const note = make('span', '', make('div', 'lt-empty', area));
            note.textContent = kMissing[box.type];
            shrink(note, Math.round(h * 0.26), 9, w - 8);
            return;
        }
        if (box.motion === 'scroll') {
            boxParts[side] = scroller(area, (row, sep) => {
                for (const item of items) {
                    item(row);
                    sep();
                }
            }, boxSpeed(box, s), Math.round(textSize * 0.8));
            return;
        }
        const slots = items.map((item) => (slot) => {
            const { row, name } = item(slot);
            if (box.type === 'sponsors') {
                row.style.maxWidth = `${w - 8}px`;
                row.style.objectFit = 'contain';
                return null;
            }
            return () => shrink(name, textSize, 9, w - 8, row);
        });
        boxParts[side] = rotator(area, slots, boxInterval(box, s), s.socialAnimation);
    }

    // ---- Effects -------------------------------------------------------------------------------------------

    let effectPart = idle;

    function playEffect(kind) {
        if (kind === 'shine' || kind === 'both') {
            band.animate([{ transform: 'translateX(-110%)', opacity: 1 }, { transform: `translateX(${W * 1.05}px)`, opacity: 1 }],
                { duration: 1600, easing: 'ease-in-out' });
        }
        if (kind === 'glow' || kind === 'both') {
            glowImg.animate([{ opacity: 0 }, { opacity: 1, offset: 0.45 }, { opacity: 0 }], { duration: 1400, easing: 'ease-in-out' });
        }
    }

    function buildEffect(s) {
        effectPart.stop();
        effectPart = idle;
        const kind = ['shine', 'glow', 'both', 'off'].includes(s.effect) ? s.effect : 'shine';
        if (kind === 'off') return;
        effectPart = ticker(Math.max(5, num(s.effectInterval, 60)), () => playEffect(kind));
    }

    // ---- Colours and visibility ----------------------------------------------------------------------------

    function applyLook(s) {
        const c = s.colors && typeof s.colors === 'object' ? s.colors : {};
        const theme = colour(c.theme, '#7cff1f');
        const label = colour(c.label, '#0d1a05');
        const font = str(s.font, '').trim();
        const vars = {
            '--art-filter': artFilter(theme, num(c.themeSaturation, 100), num(c.themeBrightness, 100), designHue),
            '--glow': theme,
            '--headline': colour(c.headline, '#ffffff'),
            '--highlight': colour(c.highlight, '#6fff1a'),
            '--label': label,
            '--labelIcon': colour(c.labelIcon, label),
            '--boxTitle': colour(c.boxTitle, '#ffffff'),
            '--boxText': colour(c.boxText, '#c9d4c4'),
            '--boxAccent': colour(c.boxAccent, theme),
            '--font': font ? `${font}, ${kFontStack}` : kFontStack,
        };
        for (const [k, v] of Object.entries(vars)) stage.style.setProperty(k, v);
        headEl.style.display = shown(s.showHeadline) ? '' : 'none';
    }

    const allParts = () => [labelPart, headPart, boxParts.left, boxParts.right, effectPart];

    function applyVisible(s) {
        const hide = !shown(s.visible);
        if (hide === away) return;
        away = hide;
        bar.classList.toggle('away', hide);
        for (const p of allParts()) (hide ? p.pause : p.resume).call(p);
    }

    // ---- Updates --------------------------------------------------------------------------------------------

    const boxKeys = ['socials', 'socialInterval', 'socialAnimation', 'socialIconStyle', 'socialAt', 'sponsors', 'sponsorInterval', 'boxTickerSpeed', 'font'];
    const keys = {
        headline: ['headline', 'headlines', 'headlineInterval', 'headlineSize', 'font'],
        label: ['label', 'labelMode', 'showLabel', 'socials', 'socialInterval', 'socialAnimation', 'socialIconStyle', 'socialAt', 'font'],
        left: ['left', ...boxKeys],
        right: ['right', ...boxKeys],
        effect: ['effect', 'effectInterval'],
    };
    const pick = (s, list) => JSON.stringify(list.map((k) => (s[k] === undefined ? null : s[k])));

    let last = null;
    let started = false;

    function update(raw, info) {
        const s = raw && typeof raw === 'object' ? raw : {};
        const all = !last || (info && info.fontsLoaded);
        const changed = (part) => all || pick(s, keys[part]) !== pick(last, keys[part]);
        applyLook(s);
        // Parts built while the bar is away start paused: decide visibility before building.
        const wasAway = away;
        away = !shown(s.visible);
        if (changed('headline')) buildHeadline(s);
        if (changed('label')) buildLabel(s);
        if (changed('left')) buildBox('left', s);
        if (changed('right')) buildBox('right', s);
        if (changed('effect')) buildEffect(s);
        away = wasAway;
        if (!started && !shown(s.visible)) {
            // A page opened while the bar is switched off starts away rather than sliding out.
            bar.style.transition = 'none';
            applyVisible(s);
            void bar.offsetWidth;
            bar.style.transition = '';
        } else {
            applyVisible(s);
        }
        if (!started) {
            started = true;
            if (shown(s.entrance) && shown(s.visible) && !Overlay.preview) {
                bar.animate([{ transform: 'translateY(70%)', opacity: 0 }, { transform: 'none', opacity: 1 }], { duration: 900, easing: kSwapEase });
            }
        }
        last = s;
    }

    Overlay.onSettings((s, info) => {
        try {
            update(s, info);
        } catch (err) {
            console.warn('lower third: drawing failed', err);
        }
    });
    Overlay.onTest(() => {
        const s = last || {};
        playEffect(s.effect === 'off' ? 'shine' : (['shine', 'glow', 'both'].includes(s.effect) ? s.effect : 'shine'));
    });

    return { hsl, artFilter, handle, accounts, boxInterval, boxSpeed };
})();
