// Nets scorecard page: draws the scorecard of the overlay's settings onto the page's canvas with the shared
// renderer, at the frame size the settings ask for, and reports the card's bounds.
//
// The page holds #stage with the canvas #card and the empty #bounds inside it, then loads /sdk/icons.js,
// /sdk/overlay.js, /sdk/field.js, /sdk/field-card.js, /sdk/nets-canvas.js and this file.
// The card is drawn once per settings change (and once more when the fonts or images arrive); idle otherwise.
(function () {
    'use strict';
    var stage = document.getElementById('stage');
    var canvas = document.getElementById('card');
    var bounds = document.getElementById('bounds');
    var ctx = canvas.getContext('2d');
    var size = null;
    var imageKey = null;
    var images = new Map();
    var fonts = false;
    var current = null;
    var seq = 0;

    Overlay.setBoundsElement(bounds);

    function frameOf(S) {
        var f = typeof S.frame === 'string' && S.frame !== '' ? S.frame : 'video';
        if (f === 'video') f = S.videoFrame;
        return NetsCanvas.parseSize(f) || [1920, 1080];
    }

    /** The moment shown: previewTime when set, else a minute after the last event (the final score), else 0. */
    function timeOf(S) {
        if (typeof S.previewTime === 'number' && isFinite(S.previewTime) && S.previewTime >= 0) return S.previewTime;
        var ev = NetsCanvas.sortedEvents(S);
        return ev.length ? ev[ev.length - 1].t + 60 : 0;
    }

    function paint() {
        var S = current;
        if (!S || !fonts) return;
        try {
            var t = timeOf(S);
            var rect = NetsCanvas.draw(ctx, size[0], size[1], S, NetsCanvas.state(S, t), images, null);
            bounds.style.left = rect.x + 'px';
            bounds.style.top = rect.y + 'px';
            bounds.style.width = rect.w + 'px';
            bounds.style.height = rect.h + 'px';
        } catch (err) {
            console.warn('nets card: drawing failed', err);
        }
    }

    function show(S) {
        current = S && typeof S === 'object' ? S : {};
        var f = frameOf(current);
        if (!size || size[0] !== f[0] || size[1] !== f[1]) {
            size = f;
            canvas.width = f[0];
            canvas.height = f[1];
            Overlay.fit(stage, f[0], f[1]);
        }
        var players = Array.isArray(current.players) ? current.players : [];
        var key = JSON.stringify([players.map(function (p) { return p && typeof p === 'object' ? p.image : null; }), current.clubLogo]);
        if (key !== imageKey) {
            imageKey = key;
            var mine = ++seq;
            NetsCanvas.loadImages(current).then(function (map) {
                if (mine !== seq) return;
                images = map;
                paint();
            });
        }
        paint();
    }

    NetsCanvas.fontsReady().then(function () {
        fonts = true;
        paint();
    });
    Overlay.onSettings(show);
    Overlay.onTest(function () {
        imageKey = null;
        if (current) show(current);
    });
})();
