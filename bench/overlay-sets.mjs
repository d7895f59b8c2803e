// Settings that make each built-in overlay move, shared by the page-cost bench and the soak.

const socials = [
    { platform: 'tiktok', username: 'cover.drive' },
    { platform: 'youtube', username: 'nets.and.nicks' },
    { platform: 'instagram', username: 'silly.point' },
    { platform: 'x', username: 'third.man' },
];
const lines = 'Rain delay over\nToss at 2.30\nPowerplay next\nNew ball taken\nDrinks break';
const lowerThirdBusy = {
    headlines: 'Big *chase* on\nLast *over*\nFree *hit*',
    headlineInterval: 3,
    labelMode: 'socials',
    socialInterval: 2,
    effectInterval: 4,
    left: { type: 'text', messages: lines, motion: 'scroll', speed: 120 },
    right: { type: 'text', messages: lines, motion: 'rotate', interval: 2 },
    socials,
};

// What makes each overlay move: settings merged over its defaults, and a test press every
// `testEvery` seconds for overlays whose motion is a moment (celebrations, spins, highlights).
export const busy = {
    'cricket-bar': {
        settings: { headlines: 'Big *chase* on\nLast *over*\nFree *hit*', headlineInterval: 3, socialInterval: 2, tickerSpeed: 200, emblemInterval: 4, socials },
        testEvery: 4,
    },
    'cricket-score': { settings: { thisOver: '1 4 . W 6 2', status: 'Need 12 from 6', celebrate: true }, testEvery: 3 },
    'field-positions': { settings: {}, testEvery: 2 },
    'follower-goal': { settings: { current: 57, goal: 100, celebrate: true }, testEvery: 3 },
    'lower-third-1': { settings: lowerThirdBusy, testEvery: 4 },
    'lower-third-2': { settings: lowerThirdBusy, testEvery: 4 },
    'lower-third-3': { settings: lowerThirdBusy, testEvery: 4 },
    'nets-video': { settings: { celebrate: true }, testEvery: 3 },
    'nets-video-portrait': { settings: { celebrate: true }, testEvery: 3 },
    'news-ticker': { settings: { messages: lines, speed: 220 }, testEvery: 4 },
    'phone-spin': { settings: { everyMin: 0, everySec: 5, socials }, testEvery: 3 },
    'social-rotator': { settings: { interval: 2, socials }, testEvery: 3 },
    'sponsor-ticker': {
        settings: {
            // Sponsors without a logo are not drawn: the program's own pictures stand in for logos.
            sponsors: ['Kookaburra', 'Gray-Nicolls', 'Gunn & Moore', 'Duke'].map((name, i) => ({
                name,
                image: `/overlay/cricket-bar/assets/emb-${i % 2 ? 'right' : 'left'}.png`,
            })),
            showNames: true,
            mode: 'scroll',
            speed: 160,
        },
        testEvery: 4,
    },
};
