// Field card: the field diagram with an optional header (title tab, bowler, field name, batter's hand), as the
// Field Positions overlay and the nets scorecards draw it. Designed 600 units wide; needs /sdk/field.js first.
// Also loads in node, for tests, with FieldPos given as a global.
var FieldCard = (() => {
    'use strict';

    const FP = FieldPos;

    const WIDTH = 600;
    const HEADER_H = 104;
    const COLORS = {
        accent: '#7cff1f',
        grass: '#0f3d14',
        panel: '#070c07',
        panelOpacity: 92,
        text: '#ffffff',
        dot: '#ffffff',
        labels: '#ffffff',
        titleText: '#0b1406',
    };
    const HAND_COLORS = { RH: '#1f6bff', LH: '#a22bff' };

    const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    const on = (v) => v !== false;
    const text = (v) => (v === undefined || v === null || typeof v === 'object' ? '' : String(v));

    /** Copies of a field set's fielders with numeric x, y (their position's when unreadable) and any label. */
    function copyFielders(list) {
        const outList = [];
        for (const f of Array.isArray(list) ? list : []) {
            if (!isObject(f)) continue;
            const id = typeof f.id === 'string' ? f.id : '';
            const pos = Object.prototype.hasOwnProperty.call(FP.BY, id) ? FP.BY[id] : null;
            let x = Number(f.x);
            let y = Number(f.y);
            if (!Number.isFinite(x)) x = pos ? pos.x : 0;
            if (!Number.isFinite(y)) y = pos ? pos.y : 0;
            const c = { id, x, y };
            if (typeof f.label === 'string' && f.label !== '') c.label = f.label;
            outList.push(c);
        }
        return outList;
    }

    /** The index of the current bowler: `current` clamped into the list (0 for an empty list). */
    function currentIndex(settings) {
        const list = isObject(settings) && Array.isArray(settings.bowlers) ? settings.bowlers : [];
        const n = Math.floor(Number(settings && settings.current));
        if (!list.length) return 0;
        return Math.max(0, Math.min(list.length - 1, Number.isFinite(n) ? n : 0));
    }

    /**
     * The field on show in Field Positions settings: {hand, bowler, name, fielders}. A bowler without a
     * field for the hand shows "Pace · standard".
     */
    function fieldOf(settings) {
        const S = isObject(settings) ? settings : {};
        const hand = S.hand === 'LH' ? 'LH' : 'RH';
        const list = Array.isArray(S.bowlers) ? S.bowlers : [];
        const b = isObject(list[currentIndex(S)]) ? list[currentIndex(S)] : {};
        const set = isObject(b[hand]) && Array.isArray(b[hand].fielders) ? b[hand] : FP.presetSet(FP.DEFAULT_PRESET);
        return { hand, bowler: text(b.name), name: text(set.name), fielders: copyFielders(set.fielders) };
    }

    const simple = (look) => !(isObject(look) && look.style === 'detailed');
    const headerH = (look) => (simple(look) || look.showHeader === false ? 0 : HEADER_H);
    const size = (look) => [WIDTH, WIDTH + headerH(look)];

    function colorsOf(look) {
        const c = isObject(look) && isObject(look.colors) ? look.colors : {};
        const pick = (k) => (typeof c[k] === 'string' && c[k] !== '' ? c[k] : COLORS[k]);
        const op = Number(c.panelOpacity);
        return {
            accent: pick('accent'), grass: pick('grass'), panel: pick('panel'), text: pick('text'), dot: pick('dot'),
            labels: pick('labels'), titleText: pick('titleText'),
            panelOpacity: Number.isFinite(op) && c.panelOpacity !== '' ? Math.max(0, Math.min(100, op)) : COLORS.panelOpacity,
        };
    }

    /** Sets the largest font from `max` down to `min` (1 px at a time) at which the text fits `room`; gives its width. */
    function fitFont(ctx, t, style, max, min, room, family) {
        let px = max;
        for (;;) {
            ctx.font = `${style} ${px}px ${family}`;
            const w = ctx.measureText(t).width;
            if (w <= room || px <= min) return w;
            px -= 1;
        }
    }

    function drawHeader(ctx, x, y, look, field, c, family) {
        const R = FP.roundRect;
        ctx.save();
        ctx.translate(x, y);
        // The panel with its glowing accent border.
        R(ctx, 4, 4, 592, 90, 18);
        ctx.fillStyle = FP.alpha(c.panel, c.panelOpacity / 100);
        ctx.fill();
        ctx.save();
        ctx.shadowColor = FP.alpha(c.accent, 0.7);
        ctx.shadowBlur = 14;
        ctx.strokeStyle = c.accent;
        ctx.lineWidth = 3;
        ctx.stroke();
        ctx.restore();
        ctx.textBaseline = 'alphabetic';
        ctx.textAlign = 'left';

        // Hand badge at the right.
        const badge = `V ${field.hand}`;
        ctx.font = `italic 900 30px ${family}`;
        const bw = ctx.measureText(badge).width + 30;
        const bx = 578 - bw;
        R(ctx, bx, 18, bw, 54, 12);
        ctx.fillStyle = HAND_COLORS[field.hand] || HAND_COLORS.RH;
        ctx.fill();
        ctx.fillStyle = '#ffffff';
        ctx.textAlign = 'center';
        ctx.fillText(badge, bx + bw / 2, 18 + 27 + 11);
        ctx.textAlign = 'left';

        // Title tab.
        const title = look.title === undefined || look.title === null ? 'Field' : text(look.title);
        let left = 22;
        let tabW = 0;
        if (title !== '') {
            ctx.font = `italic 800 20px ${family}`;
            const t = title.toUpperCase();
            tabW = ctx.measureText(t).width + 30;
            R(ctx, 22, 20, tabW, 32, 8);
            ctx.fillStyle = c.accent;
            ctx.fill();
            ctx.fillStyle = c.titleText;
            ctx.fillText(t, 22 + 15, 20 + 23);
            left = 22 + tabW + 14;
        }
        const room = bx - 14 - left;
        const bowler = on(look.showBowlerName) ? field.bowler.trim() : '';
        const name = on(look.showFieldName) ? field.name.trim() : '';
        ctx.fillStyle = c.text;
        if (bowler) {
            fitFont(ctx, bowler.toUpperCase(), 'italic 900', 38, 16, room, family);
            ctx.fillText(bowler.toUpperCase(), left, name ? 50 : 60);
            if (name) {
                ctx.fillStyle = FP.alpha(c.text, 0.7);
                const wide = room + (tabW ? tabW + 14 : 0);
                fitFont(ctx, field.name, 'italic 700', 20, 11, wide, family);
                ctx.fillText(field.name, 22, 80);
            }
        } else if (name) {
            fitFont(ctx, name.toUpperCase(), 'italic 800', 30, 14, room, family);
            ctx.fillText(name.toUpperCase(), left, 58);
        }
        ctx.restore();
    }

    /**
     * Draws the card at (x, y) in design units. look: Field Positions settings (style, colours, what to show);
     * field: the field to draw (default fieldOf(look)). layer: "ground" for everything but the fielders,
     * "fielders" for those alone (see FieldPos.draw); both when missing.
     */
    function draw(ctx, x, y, look, field, layer) {
        const L = isObject(look) ? look : {};
        const f = field || fieldOf(L);
        const c = colorsOf(L);
        const family = FP.fontStack(L.font);
        const base = { font: L.font, accent: c.accent, grass: c.grass, dot: c.dot, labelColor: c.labels, layer };
        if (simple(L)) {
            FP.draw(ctx, x, y, WIDTH, f, {
                ...base, labels: true, ring: false, offLeg: false, showBowler: false, batter: false, keeperColor: false,
            });
            return;
        }
        const hh = headerH(L);
        if (hh && layer !== 'fielders') drawHeader(ctx, x, y, L, f, c, family);
        FP.draw(ctx, x, y + hh, WIDTH, f, {
            ...base,
            labels: on(L.showLabels),
            ring: on(L.showRing),
            offLeg: on(L.showOffLeg),
            showBowler: on(L.showBowlerDot),
            batter: true,
            keeperColor: true,
        });
    }

    return { WIDTH, HEADER_H, COLORS, fieldOf, currentIndex, simple, headerH, size, draw };
})();

if (typeof module === 'object') module.exports = FieldCard;
