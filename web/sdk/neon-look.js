// Shared pieces of the neon strip and plate pages (news ticker, sponsor ticker, social rotator): reading colours
// and numbers from settings, the look's CSS variables, the key that decides a rebuild, the endless scroll of a
// measured row, and the label's flash on Test.
//
// Loaded after /sdk/overlay.js by the pages that use it; it draws nothing by itself.
var NeonLook = (() => {
    'use strict';

    const kFontStack = '"Barlow Condensed", "Bahnschrift Condensed", "Arial Narrow", sans-serif';

    /** v when it is a finite number, else d. */
    const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

    /** v when it is a "#rrggbb" colour, else d. */
    const colour = (v, d) => (typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v) ? v : d);

    /** A "#rrggbb" colour as rgba() with alpha a. */
    function rgba(hex, a) {
        const n = parseInt(hex.slice(1), 16);
        return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${a})`;
    }

    /** A backing colour at an opacity given in percent (clamped to 0..100), as rgba(). */
    const backing = (hex, percent) => rgba(hex, Math.min(100, Math.max(0, percent)) / 100);

    /** The font-family for the settings' font name, in front of the condensed fallbacks. */
    function fontFamily(s) {
        const font = typeof s.font === 'string' ? s.font.trim() : '';
        return font ? `${font}, ${kFontStack}` : kFontStack;
    }

    /** Sets each custom property of vars ({ '--name': value }) on el. */
    function setVars(el, vars) {
        for (const [k, v] of Object.entries(vars)) el.style.setProperty(k, v);
    }

    /** The text that changes when any of the named settings does (a missing one counts as null). */
    const keyOf = (settings, keys) => JSON.stringify(keys.map((k) => (settings[k] === undefined ? null : settings[k])));

    /**
     * Repeats row (already in run) until run covers area, and moves run one row width per cycle at speed design
     * pixels a second, forever, so that the copies meet without a seam. The row is measured in design pixels of
     * stage, a design designWidth wide. Gives the animation, or null for a row of no width.
     */
    function loop(stage, designWidth, area, run, row, speed) {
        const scale = stage.getBoundingClientRect().width / designWidth;
        const gw = (scale > 0 ? row.getBoundingClientRect().width / scale : 0) || row.offsetWidth;
        if (!(gw > 0)) return null;
        const copies = Math.max(2, Math.ceil(area.offsetWidth / gw) + 1);
        for (let i = 1; i < copies; i++) run.appendChild(row.cloneNode(true));
        return run.animate([{ transform: 'translateX(0)' }, { transform: `translateX(${-gw}px)` }],
            { duration: (gw / speed) * 1000, iterations: Infinity, easing: 'linear' });
    }

    /** Two quick brightenings of el: a Test press on a page with nothing to move. */
    function flash(el) {
        el.animate([{ filter: 'brightness(1)' }, { filter: 'brightness(1.8)' }, { filter: 'brightness(1)' }],
            { duration: 700, iterations: 2 });
    }

    return { num, colour, rgba, backing, fontFamily, setVars, keyOf, loop, flash };
})();
