// Cricket scoring: the one-tap scoring rule behind the dashboard's scoring pad, overs arithmetic, and the
// banner's worked-out status line. Plain functions over a Cricket Score Banner settings object; loaded by the
// dashboard and the banner page, and in node for tests.
var Cricket = (() => {
    'use strict';

    const KEYS = new Set(['0', '1', '2', '3', '4', '6', 'wd', 'nb', 'W', 'swap']);
    const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    const numberOf = (v) => {
        const n = typeof v === 'number' ? v : parseFloat(v);
        return Number.isFinite(n) ? n : 0;
    };
    const isExtra = (t) => /^(wd|nb)/i.test(t);

    /** Balls bowled in an overs text: "12.3" is 75; the ball part is capped at 5 ("12.7" counts 77). */
    function toBalls(overs) {
        const text = overs === undefined || overs === null || overs === '' ? '0' : String(overs);
        const [whole, part] = text.split('.');
        const w = parseInt(whole, 10);
        const b = parseInt(part, 10);
        return (Number.isFinite(w) && w > 0 ? w : 0) * 6 + (Number.isFinite(b) && b > 0 ? Math.min(5, b) : 0);
    }

    /** The overs text of a ball count: 75 gives "12.3". */
    function fromBalls(balls) {
        const n = Math.max(0, Math.floor(numberOf(balls)));
        return `${Math.floor(n / 6)}.${n % 6}`;
    }

    /** Runs per over to two decimals; "0.00" without balls. */
    function rate(runs, balls) {
        return balls > 0 ? (runs * 6 / balls).toFixed(2) : '0.00';
    }

    /**
     * Applies one scoring key ("0"–"4", "6", "wd", "nb", "W", "swap") to banner settings S in place: team
     * score and overs, the striker's figures, strike, the bowler's figures, this over and `_lastBall`.
     */
    function cricketBall(S, key) {
        const k = String(key);
        if (!isObject(S) || !KEYS.has(k)) return S;
        if (!isObject(S.score)) S.score = {};
        if (!isObject(S.bowler)) S.bowler = {};
        if (!Array.isArray(S.batters)) S.batters = [{}, {}];
        while (S.batters.length < 2) S.batters.push({});
        for (const i of [0, 1]) if (!isObject(S.batters[i])) S.batters[i] = {};
        const [b1, b2] = S.batters;

        let on = b2.striker === true && b1.striker !== true ? 1 : 0;
        if (b1.striker !== true && b2.striker !== true) b1.striker = true;
        const setStrike = (i) => {
            on = i;
            S.batters[i].striker = true;
            S.batters[1 - i].striker = false;
        };

        if (k === 'swap') {
            b1.striker = !b1.striker;
            b2.striker = !b1.striker;
            return S;
        }

        // A finished over stays on screen until the next ball.
        let tokens = String(S.thisOver === undefined || S.thisOver === null ? '' : S.thisOver).split(/\s+/).filter(Boolean);
        if (tokens.filter((t) => !isExtra(t)).length >= 6) tokens = [];

        const score = S.score;
        const bowler = S.bowler;
        const striker = S.batters[on];
        for (const [obj, name] of [[score, 'runs'], [score, 'wickets'], [bowler, 'runs'], [bowler, 'wickets'], [striker, 'runs'], [striker, 'balls']]) {
            obj[name] = numberOf(obj[name]);
        }

        let legal = true;
        if (k === 'wd' || k === 'nb') {
            score.runs += 1;
            bowler.runs += 1;
            legal = false;
        } else if (k === 'W') {
            score.wickets = Math.min(10, score.wickets + 1);
            bowler.wickets += 1;
            striker.balls += 1;
        } else {
            const n = Number(k);
            score.runs += n;
            bowler.runs += n;
            striker.runs += n;
            striker.balls += 1;
            if (n % 2 === 1) setStrike(1 - on);
        }
        if (legal) {
            const balls = toBalls(score.overs) + 1;
            score.overs = fromBalls(balls);
            bowler.overs = fromBalls(toBalls(bowler.overs) + 1);
            if (balls % 6 === 0) setStrike(1 - on);
        }
        tokens.push(k);
        S.thisOver = tokens.join(' ');
        S._lastBall = { token: k, at: Date.now() };
        return S;
    }

    /**
     * The worked-out status line as pieces [text, emphasised]: the chase ("Need 35 off 22 · RRR 9.55", or the
     * batting side's win) with a target, else the current run rate; rates left out when showRates is false.
     */
    function status(S) {
        const s = isObject(S) ? S : {};
        const score = isObject(s.score) ? s.score : {};
        const runs = numberOf(score.runs);
        const balls = toBalls(score.overs);
        const target = numberOf(score.target);
        const rates = s.showRates !== false;
        if (target > 0) {
            const total = numberOf(score.totalOvers) > 0 ? numberOf(score.totalOvers) : 20;
            const need = target - runs;
            const left = Math.max(0, Math.round(total * 6) - balls);
            if (need <= 0) {
                const team = isObject(s[s.batting === 'team2' ? 'team2' : 'team1']) ? s[s.batting === 'team2' ? 'team2' : 'team1'] : {};
                const name = String(team.short || '').trim() || String(team.name || '').trim();
                return [[name, true], [' win', false]];
            }
            const out = [['Need ', false], [String(need), true], [' off ', false], [String(left), true]];
            if (rates && left > 0) out.push([` · RRR ${rate(need, left)}`, false]);
            return out;
        }
        return rates ? [[`CRR ${rate(runs, balls)}`, false]] : [];
    }

    return { cricketBall, toBalls, fromBalls, rate, status };
})();

if (typeof module === 'object') module.exports = Cricket;
