// The page's own behaviour in a real browser: the page and its icon come
// from a real server, while the JSON API and the live-chat socket are played
// by the test, so every answer, failure and timing can be chosen: list order,
// the Add dialog, the QR scanner, the invite view, the refresh cycle, the chat
// view's states and sending, media, verification, contact details, layout.
import { args, launchBrowser, startGui, Suite, tempDir, waitFor, watchPage, WATCH_SCRIPT, sleep } from './lib.mjs';

const { bin, artefacts } = args();
const suite = new Suite('page', artefacts);
const browser = await launchBrowser();
const server = await startGui(bin, { dir: tempDir('page'), profile: 'pagetest', relay: undefined, pow: undefined });
const ORIGIN = server.url;

const NARROW = { width: 390, height: 844 };
const WIDE = { width: 1280, height: 800 };
const T0 = Date.parse('2030-01-01T12:00:00Z');
const INVITE = 'ab'.repeat(1344);
const ME = '1a2b 3c4d 5e6f 7a8b';
const SAS = '🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🐔';

// ---- a stand-in for the server's socket, driven from the test
const FAKE_SOCKET = () => {
  window.__sockets = [];
  class FakeSocket extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      window.__sockets.push(this);
      // Microtasks, not timers: they run under the test's fake clock too.
      Promise.resolve().then(() => {
        if (this.readyState !== 0) return;
        this.readyState = 1;
        this.dispatchEvent(new Event('open'));
      });
    }
    send(text) { if (this.readyState !== 1) throw new Error('not open'); this.sent.push(text); }
    close() {
      if (this.readyState >= 2) return;
      this.readyState = 3;
      this.dispatchEvent(new CloseEvent('close'));
    }
    serverSays(text) { this.dispatchEvent(new MessageEvent('message', { data: text })); }
    serverEnds() { this.readyState = 3; this.dispatchEvent(new CloseEvent('close')); }
  }
  FakeSocket.CONNECTING = 0;
  FakeSocket.OPEN = 1;
  FakeSocket.CLOSING = 2;
  FakeSocket.CLOSED = 3;
  window.WebSocket = FakeSocket;
};

// ---- counts the page's fetches whose answer has fully arrived (or failed),
// so the test can wait for answers on their way instead of guessing a time.
const FETCH_COUNTER = () => {
  window.__fetchesDone = 0;
  const real = window.fetch.bind(window);
  window.fetch = async (...a) => {
    try {
      const res = await real(...a);
      try { await res.clone().arrayBuffer(); } catch { /* the page meets the same failure */ }
      return res;
    } finally {
      window.__fetchesDone++;
    }
  };
};

// ---- the JSON API as the test plays it
class FakeApi {
  constructor() {
    this.calls = [];
    this.answered = 0; // fetches of the page answered (or failed) so far
    this.handlers = new Map(Object.entries({
      '/api/whoami': () => ({ profile: 'pagetest', identity: ME }),
      '/api/config': () => ({ relay: '' }),
      '/api/contacts': () => ({ contacts: [] }),
      '/api/history': () => ({ messages: [] }),
      '/api/invite/accept': () => ({ accepted: [] }),
      '/api/offline/poll': () => ({ messages: [] }),
      '/api/sas': () => ({ sas: SAS, verified: false }),
      '/api/verify': () => ({ verified: true }),
      '/api/disappear/get': () => ({ ttl: 0 }),
      '/api/disappear/set': (r) => ({ ttl: Number(r.body.split('\n')[1]) }),
      '/api/contact/remove': () => ({ removed: true }),
      '/api/invite/create': () => ({ invite: INVITE }),
    }));
  }
  on(path, fn) { this.handlers.set(path, fn); return this; }
  contacts(list) {
    return this.on('/api/contacts', () => ({
      contacts: list.map((c) => (typeof c === 'string' ? { name: c, fp: 'ffff 0000 ffff 0000', verified: false, ready: true } : c)),
    }));
  }
  relay(r) { return this.on('/api/config', () => ({ relay: r })); }
  count(path) { return this.calls.filter((c) => c.path === path).length; }
  bodies(path) { return this.calls.filter((c) => c.path === path).map((c) => c.body); }
  async install(page) {
    await page.route((url) => url.pathname.startsWith('/api/'), async (route) => {
      const req = route.request();
      const path = new URL(req.url()).pathname;
      const call = { path, method: req.method(), body: req.postData() ?? '', raw: req.postDataBuffer() };
      this.calls.push(call);
      const handler = this.handlers.get(path) || (path.startsWith('/api/media/') ? this.handlers.get('/api/media/*') : undefined);
      const answer = handler ? await handler(call) : { __status: 404, __raw: '' };
      try {
        if (answer === 'abort') return await route.abort();
        if (answer && answer.__raw !== undefined) {
          return await route.fulfill({ status: answer.__status || 200, contentType: answer.__type || 'text/plain', body: answer.__raw });
        }
        return await route.fulfill({ status: answer && answer.__status ? answer.__status : 200, contentType: 'application/json', body: JSON.stringify(answer) });
      } finally {
        if (req.resourceType() === 'fetch') this.answered++;
      }
    });
  }
}

// Each page's FakeApi, for settle().
const answersOf = new WeakMap();

// A fresh page with its own storage. `storage` presets local storage.
async function open({ api = new FakeApi(), size = NARROW, clock = false, socket = true, init = [], storage = null, permissions = [] } = {}) {
  const ctx = await browser.newContext({ viewport: size });
  if (permissions.length) await ctx.grantPermissions(permissions, { origin: ORIGIN });
  const page = await ctx.newPage();
  const seen = watchPage(page, ORIGIN);
  await page.addInitScript(WATCH_SCRIPT);
  await page.addInitScript(FETCH_COUNTER);
  if (socket) await page.addInitScript(FAKE_SOCKET);
  for (const s of init) await page.addInitScript(s);
  if (storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('__preset')) return;
      sessionStorage.setItem('__preset', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  const dialogs = { log: [], answers: [] };
  page.on('dialog', async (d) => {
    dialogs.log.push({ type: d.type(), message: d.message() });
    const yes = dialogs.answers.length ? dialogs.answers.shift() : false;
    if (yes) await d.accept(); else await d.dismiss();
  });
  // A paused clock: time moves only when the test says so.
  if (clock) {
    await page.clock.install({ time: T0 - 1000 });
    await page.clock.pauseAt(T0);
  }
  await api.install(page);
  answersOf.set(page, api);
  const response = await page.goto(ORIGIN + '/');
  return { ctx, page, api, seen, dialogs, response };
}

const text = (page, sel) => page.locator(sel).first().textContent();
const texts = (page, sel) => page.locator(sel).allTextContents();
const toasts = (page) => page.evaluate(() => window.__toasts.slice());
const lastToast = async (page) => (await toasts(page)).at(-1);
const storageOf = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);
// Not hidden by the page (its views' slide aside): no hidden attribute on it or around it.
const unhidden = (page, sel) => page.evaluate((q) => !document.querySelector(q).closest('[hidden]'), sel);
const viewShown = (page, v) => page.evaluate((id) => !document.getElementById('v-' + id).classList.contains('off'), v);
const socketSent = (page, i = -1) => page.evaluate((n) => window.__sockets.at(n).sent.slice(), i);
const socketSays = (page, t, i = -1) => page.evaluate(([n, s]) => window.__sockets.at(n).serverSays(s), [i, t]);
const threadItems = (page) => page.evaluate(() => [...document.getElementById('thread').children].map((e) => {
  if (e.classList.contains('media')) {
    const m = e.querySelector('img,video');
    return { kind: 'media', side: e.classList.contains('you') ? 'you' : 'them', tag: m.tagName.toLowerCase(), src: m.getAttribute('src') || '' };
  }
  return { kind: e.className, text: e.textContent };
}));
// Lets answers already on their way land (the page's timers may be paused).
// Every answer the test has given has reached the page, and the page has had
// a moment to act on it.
async function settle(page) {
  const api = answersOf.get(page);
  if (api) await waitFor('answers reach the page', async () => (await page.evaluate(() => window.__fetchesDone)) >= api.answered);
  await page.evaluate(() => Promise.resolve());
  await sleep(80);
}

// Opens the chat of `name` from the list and waits until the history answered.
async function openChat(page, api, name) {
  const before = api.count('/api/history');
  await page.locator('.row', { hasText: name }).first().click();
  await waitFor('the history request', () => api.count('/api/history') > before);
  await waitFor('the socket', () => page.evaluate(() => window.__sockets.length > 0));
  await settle(page);
}

// ---------------------------------------------------------------------------

await suite.test('page and icon load under the policy: no errors, nothing from elsewhere', async () => {
  const { ctx, page, seen, response } = await open({ api: new FakeApi() });
  const headers = response.headers();
  suite.eq('content type', 'text/html; charset=utf-8', headers['content-type']);
  suite.eq('policy', "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' blob:; media-src blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'", headers['content-security-policy']);
  suite.eq('title', 'velmora', await page.title());
  suite.eq('icon link', '/favicon.svg', await page.getAttribute('link[rel=icon]', 'href'));
  suite.eq('language', 'en', await page.getAttribute('html', 'lang'));
  await waitFor('start-up', async () => (await text(page, '#me-avatar')) === '🔒');
  suite.eq('subtitle after start-up', 'tap ＋ to add a friend', await text(page, '#me-sub'));
  suite.eq('own identity in settings', ME, await text(page, '#my-id'));
  suite.eq('empty list', ['💬', 'No chats yet', 'Tap the ＋ button to invite a friend. Once they accept, your chat appears here — private & encrypted.'],
    await page.locator('#list .empty > *').allTextContents());
  suite.eq('floating button', ['＋', 'Add friend'], [await text(page, '#open-add'), await page.getAttribute('#open-add', 'title')]);
  suite.eq('settings button', ['⚙️', 'Settings'], [await text(page, '#open-settings'), await page.getAttribute('#open-settings', 'title')]);
  // No markup carries a handler: everything is attached by the script.
  const inline = await page.evaluate(() => [...document.querySelectorAll('*')].flatMap((e) => [...e.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name)));
  suite.eq('no inline event handlers', [], inline);
  // The icon as drawn: corner outside the rounded square, the square, the
  // green ring, the lime disc, a white spoke straight up, the white centre.
  const pixels = await page.evaluate(async () => {
    const img = new Image();
    img.src = '/favicon.svg';
    await img.decode();
    // Twice the size, so that the 1.5-unit spokes cover whole pixels.
    const c = document.createElement('canvas');
    c.width = c.height = 128;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0, 128, 128);
    const at = (x, y) => Array.from(g.getImageData(2 * x, 2 * y, 1, 1).data).join(',');
    return [at(0, 0), at(4, 32), at(32, 10), at(44, 32), at(32, 20), at(32, 32)];
  });
  suite.eq('icon pixels', ['0,0,0,0', '244,247,245,255', '31,175,114,255', '183,243,74,255', '255,255,255,255', '255,255,255,255'], pixels);
  const icon = await page.request.get(ORIGIN + '/favicon.svg');
  suite.eq('icon type', 'image/svg+xml', icon.headers()['content-type']);
  suite.eq('no console errors', [], seen.console);
  suite.eq('no page errors', [], seen.errors);
  suite.eq('no request to another origin', [], seen.foreign);
  suite.eq('no policy violation', [], await page.evaluate(() => window.__csp));
  await ctx.close();
});

await suite.test('contact list: order, rows, ages, avatars, star without opening', async () => {
  const api = new FakeApi().contacts([
    { name: 'zed', fp: 'a', verified: true, ready: true },
    { name: 'carl', fp: 'b', verified: false, ready: false },
    { name: 'bob', fp: 'c', verified: false, ready: true },
    { name: 'amy', fp: 'd', verified: false, ready: true },
    { name: '<b>x</b>', fp: 'e', verified: false, ready: true },
    { name: 'eve', fp: 'f', verified: false, ready: false },
    { name: 'dave', fp: 'g', verified: false, ready: true },
    { name: 'nia', fp: 'h', verified: false, ready: true },
  ]);
  const storage = {
    vl_stars: JSON.stringify(['zed', 'carl']),
    vl_seen: JSON.stringify({ bob: T0 - 5 * 60e3, amy: T0 - 2 * 3600e3, '<b>x</b>': T0 - 3 * 86400e3, nia: T0 - 10e3 }),
    vl_last: JSON.stringify({ bob: 'You: hi there', '<b>x</b>': '<i>hey</i>' }),
  };
  const { ctx, page } = await open({ api, clock: true, storage });
  await waitFor('rows', async () => (await page.locator('.row').count()) === 8);
  const rows = await page.evaluate(() => [...document.querySelectorAll('.row')].map((r) => [
    r.querySelector('.nm').textContent, r.querySelector('.pv').textContent, r.querySelector('.age').textContent,
    r.querySelector('.star').textContent, r.querySelector('.avatar').textContent]));
  suite.eq('rows: starred first, then the newest activity, then names', [
    ['⭐ carl', 'setting up…', '', '⭐', 'C'],
    ['⭐ zedverified', 'tap to chat', '', '⭐', 'Z'],
    ['nia', 'tap to chat', 'now', '☆', 'N'],
    ['bob', 'You: hi there', '5m', '☆', 'B'],
    ['amy', 'tap to chat', '2h', '☆', 'A'],
    ['<b>x</b>', '<i>hey</i>', '3d', '☆', '<'],
    ['dave', 'tap to chat', '', '☆', 'D'],
    ['eve', 'setting up…', '', '☆', 'E'],
  ], rows);
  suite.eq('a markup name stays text', 0, await page.locator('#list b, #list i').count());
  suite.eq('badge', 'verified', await text(page, '.badge'));
  suite.eq('star title', 'Star this chat', await page.getAttribute('.star', 'title'));
  // Avatar colours, by the sum of the name's code units modulo 4.
  const colours = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.row')].map((r) =>
    [r.querySelector('.nm span').textContent.replace('⭐ ', ''), getComputedStyle(r.querySelector('.avatar')).backgroundColor])));
  suite.eq('avatar colours', { amy: 'rgb(45, 108, 223)', carl: 'rgb(194, 104, 43)', dave: 'rgb(31, 175, 114)' },
    { amy: colours.amy, carl: colours.carl, dave: colours.dave });
  // Star amy: she moves among the starred, no chat opens.
  await page.locator('.row', { hasText: 'amy' }).locator('.star').click();
  await waitFor('amy starred', async () => (await texts(page, '.row .nm span:first-child'))[0] === '⭐ amy');
  suite.eq('stars stored', ['zed', 'carl', 'amy'], await storageOf(page, 'vl_stars'));
  suite.check('starring opens no chat', !(await viewShown(page, 'chat')));
  suite.eq('no socket for a star', 0, await page.evaluate(() => window.__sockets.length));
  suite.eq('new order', ['⭐ amy', '⭐ carl', '⭐ zed', 'nia', 'bob', '<b>x</b>', 'dave', 'eve'], await texts(page, '.row .nm span:first-child'));
  // Unstar.
  await page.locator('.row', { hasText: 'zed' }).locator('.star').click();
  await waitFor('zed unstarred', async () => (await storageOf(page, 'vl_stars')).length === 2);
  suite.eq('stars after unstarring', ['carl', 'amy'], await storageOf(page, 'vl_stars'));
  // Pressing a row records the time and opens the chat.
  await page.locator('.row', { hasText: 'dave' }).click();
  await waitFor('the chat', () => viewShown(page, 'chat'));
  suite.eq('row press records the time', T0, (await storageOf(page, 'vl_seen')).dave);
  await ctx.close();
});

await suite.test('avatar initials', async () => {
  const names = ['ada lovelace', '  bob  ', 'x:y', 'ab12 cd34 ef56 7890', 'émile zola', 'one two three', '😀 smile', 'a', 'b', 'c', 'd'];
  const { ctx, page } = await open({ api: new FakeApi().contacts(names) });
  await waitFor('rows', async () => (await page.locator('.row').count()) === names.length);
  const got = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.row')].map((r) => [r.querySelector('.nm span').textContent, r.querySelector('.avatar').textContent])));
  suite.eq('initials', { 'ada lovelace': 'AL', '  bob  ': 'B', 'x:y': 'XY', 'ab12 cd34 ef56 7890': 'AC', 'émile zola': 'ÉZ', 'one two three': 'OT', '😀 smile': '😀S', a: 'A', b: 'B', c: 'C', d: 'D' }, got);
  // The colour by the sum of code units modulo 4: 'd' is 100, 'a' 97, 'b' 98, 'c' 99.
  const colours = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.row')].map((r) => [r.querySelector('.nm span').textContent, getComputedStyle(r.querySelector('.avatar')).backgroundColor])));
  suite.eq('avatar colours', ['rgb(31, 175, 114)', 'rgb(106, 76, 168)', 'rgb(194, 104, 43)', 'rgb(45, 108, 223)'], [colours.d, colours.a, colours.b, colours.c]);
  await ctx.close();
});

await suite.test('a list that does not load stays as it was; bad local storage counts as empty', async () => {
  let fail = false;
  const api = new FakeApi();
  api.on('/api/contacts', () => (fail ? 'abort' : { contacts: [{ name: 'amy', fp: 'x', verified: false, ready: true }] }));
  const { ctx, page } = await open({ api, storage: { vl_stars: '{not json', vl_seen: '[1,2]', vl_last: '"text"' } });
  await waitFor('row', async () => (await page.locator('.row').count()) === 1);
  suite.eq('preview with unusable storage', 'tap to chat', await text(page, '.pv'));
  fail = true;
  await page.locator('.star').click();
  await waitFor('the failed reload', () => api.count('/api/contacts') >= 2);
  await settle(page);
  suite.eq('row kept after a failed reload', 1, await page.locator('.row').count());
  await ctx.close();
});

await suite.test('names that are special words in script are names like any other', async () => {
  const api = new FakeApi().contacts(['__proto__', 'constructor']);
  const { ctx, page } = await open({ api, storage: { vl_last: '{"__proto__":"hey","constructor":"yo"}' } });
  await waitFor('rows', async () => (await page.locator('.row').count()) === 2);
  const previews = await page.evaluate(() => [...document.querySelectorAll('.row')].map((r) => [r.querySelector('.nm span').textContent, r.querySelector('.pv').textContent]));
  suite.eq('previews', [['__proto__', 'hey'], ['constructor', 'yo']], previews);
  await page.locator('.row', { hasText: '__proto__' }).click();
  await waitFor('the chat', () => viewShown(page, 'chat'));
  suite.check('time recorded under the name', await page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem('vl_seen'))).includes('__proto__')));
  await ctx.close();
});

await suite.test('add a friend: invite check, checks in order, answers', async () => {
  const api = new FakeApi();
  const { ctx, page } = await open({ api });
  await page.click('#open-add');
  suite.check('dialog shown', await page.isVisible('#add-back'));
  suite.eq('dialog texts', ['Add a friend', 'Paste an invite someone sent you — it adds automatically.', '📷 Scan a QR code', '— or —', '📤 Share my invite via WhatsApp / email'],
    [await text(page, '#add-title'), await text(page, '.dialog p'), await text(page, '#add-scan'), await text(page, '.or'), await text(page, '#add-share')]);
  suite.eq('placeholders', ['Paste invite here…', 'Name this contact (e.g. Sam)'], [await page.getAttribute('#add-invite', 'placeholder'), await page.getAttribute('#add-name', 'placeholder')]);
  suite.eq('invite field focused', 'add-invite', await page.evaluate(() => document.activeElement.id));
  // 63 digits: not yet.
  await page.fill('#add-invite', 'a'.repeat(63));
  suite.eq('63 digits', "that doesn't look like a full invite yet…", await text(page, '#add-out'));
  suite.check('name row hidden', !(await page.isVisible('#add-name-row')));
  await page.fill('#add-invite', '   ');
  suite.eq('blank', '', await text(page, '#add-out'));
  await page.fill('#add-invite', 'g'.repeat(80));
  suite.eq('not hexadecimal', "that doesn't look like a full invite yet…", await text(page, '#add-out'));
  // Broken over lines, blanks around, mixed case: accepted.
  const pasted = '\n  ' + 'AB'.repeat(20) + '\n' + 'cd'.repeat(20) + ' \t\n ' + 'Ef'.repeat(20) + '  \n';
  await page.fill('#add-invite', pasted);
  suite.check('name row shown', await page.isVisible('#add-name-row'));
  suite.eq('name field focused the first time', 'add-name', await page.evaluate(() => document.activeElement.id));
  suite.eq('output cleared', '', await text(page, '#add-out'));
  // Checks in order: name, then relay (no relay configured here).
  await page.click('#add-go');
  suite.eq('no name', 'give them a name.', await text(page, '#add-out'));
  suite.eq('focus back to the name', 'add-name', await page.evaluate(() => document.activeElement.id));
  await page.fill('#add-name', '  Sam  ');
  await page.press('#add-name', 'Enter');
  suite.eq('no relay', 'no relay configured.', await text(page, '#add-out'));
  suite.eq('nothing requested without a relay', 0, api.count('/api/invite/request'));
  // The button hides with its row; a press that reaches it all the same is checked too.
  await page.fill('#add-invite', 'abc');
  await page.$eval('#add-go', (b) => b.click());
  suite.eq('no valid invite', 'paste a valid invite first.', await text(page, '#add-out'));
  // ✕ and the backdrop close; a press inside the panel does not.
  await page.click('.dialog p');
  suite.check('panel press keeps it', await page.isVisible('#add-back'));
  await page.click('#add-close');
  suite.check('✕ closes', !(await page.isVisible('#add-back')));
  await page.click('#open-add');
  suite.eq('fields cleared on opening', ['', '', ''], [await page.inputValue('#add-invite'), await page.inputValue('#add-name'), await text(page, '#add-out')]);
  await page.mouse.click(5, 5);
  suite.check('backdrop closes', !(await page.isVisible('#add-back')));
  await ctx.close();

  // With a relay: the request and each kind of answer.
  const answers = [{ error: 'invite already used' }, {}, 'abort', { peer: '1111 2222 3333 4444', sas: SAS }];
  const api2 = new FakeApi().relay('127.0.0.1:7777');
  api2.on('/api/invite/request', () => answers.shift());
  const s2 = await open({ api: api2 });
  await waitFor('config', () => api2.count('/api/config') === 1);
  await settle(s2.page);
  await s2.page.click('#open-add');
  await s2.page.fill('#add-invite', pasted);
  await s2.page.fill('#add-name', ' Sam <b>S</b> ');
  const expectOut = async (what, t) => waitFor(what, async () => (await text(s2.page, '#add-out')) === t);
  await s2.page.click('#add-go');
  await expectOut('error answer', 'could not add: invite already used');
  suite.eq('request body: relay, invite without white space, trimmed name', `127.0.0.1:7777\n${'AB'.repeat(20)}${'cd'.repeat(20)}${'Ef'.repeat(20)}\nSam <b>S</b>`, api2.bodies('/api/invite/request')[0]);
  await s2.page.click('#add-go');
  await expectOut('answer without error', 'could not add: ?');
  await s2.page.click('#add-go');
  await expectOut('failed request', 'error adding contact');
  const listsBefore = api2.count('/api/contacts');
  await s2.page.click('#add-go');
  await waitFor('dialog closed', async () => !(await s2.page.isVisible('#add-back')));
  suite.eq('added toast', 'Sam <b>S</b> added ✓', await lastToast(s2.page));
  await waitFor('list reloaded', () => api2.count('/api/contacts') > listsBefore);
  await s2.ctx.close();
});

await suite.test('add a friend: the invite found in a pasted message', async () => {
  const api = new FakeApi().relay('127.0.0.1:7777');
  api.on('/api/invite/request', () => ({ error: 'not this time' }));
  const { ctx, page } = await open({ api });
  await waitFor('config', () => api.count('/api/config') === 1);
  await settle(page);
  const message = "Let's chat privately on velmora (end-to-end & post-quantum encrypted).\n\nMy invite:\n" + INVITE +
    '\n\nOpen the app → Add a friend → I have an invite → paste this.';
  // A mail program that breaks every line at 72 characters, inside words too.
  const hardWrapped = message.split('\n').map((l) => (l.match(/.{1,72}/g) || ['']).join('\r\n')).join('\r\n');
  const cases = [
    ['the page\'s own message', message, INVITE],
    ['wrapped by a mail program', hardWrapped, INVITE],
    ['quoted in a sentence with hexadecimal words around it', 'Here it is: ' + INVITE.toUpperCase() + ' add a\nbye', INVITE.toUpperCase()],
    ['bare, as before', '  ' + INVITE + '\n', INVITE],
  ];
  await page.click('#open-add');
  for (const [what, pasted, invite] of cases) {
    await page.fill('#add-invite', pasted);
    suite.check(`${what}: name row shown`, await page.isVisible('#add-name-row'));
    await page.fill('#add-name', 'Sam');
    suite.eq(`${what}: no complaint`, '', await text(page, '#add-out'));
    const before = api.count('/api/invite/request');
    await page.click('#add-go');
    await waitFor(`${what}: request`, () => api.count('/api/invite/request') > before);
    suite.eq(`${what}: the invite sent`, `127.0.0.1:7777\n${invite}\nSam`, api.bodies('/api/invite/request').at(-1));
    // The answer lands after the request was counted; wait for it so it cannot
    // overwrite the next case's output.
    await waitFor(`${what}: answer shown`, async () => (await text(page, '#add-out')) === 'could not add: not this time');
  }
  // Text that holds no invite gets the answers it always got.
  for (const [what, pasted] of [['words', 'hello, add me as a friend'], ['a short code in a message', 'My invite:\n' + 'ab'.repeat(31) + '\nthanks']]) {
    await page.fill('#add-invite', pasted);
    suite.eq(`${what}: not an invite`, "that doesn't look like a full invite yet…", await text(page, '#add-out'));
    suite.check(`${what}: name row hidden`, !(await page.isVisible('#add-name-row')));
    await page.$eval('#add-go', (b) => b.click());
    suite.eq(`${what}: refused`, 'paste a valid invite first.', await text(page, '#add-out'));
  }
  await ctx.close();
});

await suite.test('QR scanner: unsupported, camera refused, scanning and stopping', async () => {
  const { ctx, page } = await open({});
  await page.click('#open-add');
  await page.click('#add-scan');
  suite.eq('no detector', 'QR scanning isn’t supported in this browser — paste the invite instead.', await lastToast(page));
  suite.check('no overlay without a detector', !(await page.isVisible('#scan')));
  await ctx.close();

  const detector = () => {
    window.__codes = [];
    window.__detects = 0;
    window.BarcodeDetector = class {
      constructor(o) { window.__formats = o && o.formats; }
      async detect() {
        window.__detects++;
        const next = window.__codes.shift();
        if (next === undefined) return [];
        if (next === 'throw') throw new Error('detector failed');
        return [{ rawValue: next }];
      }
    };
  };
  const refused = () => { navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('denied', 'NotAllowedError')); };
  const s1 = await open({ init: [detector, refused] });
  await s1.page.click('#open-add');
  await s1.page.click('#add-scan');
  await waitFor('camera refusal', async () => (await lastToast(s1.page)) === 'Couldn’t open the camera — allow access or paste instead.');
  suite.check('overlay hidden after a refusal', !(await s1.page.isVisible('#scan')));
  await s1.ctx.close();

  const recordCamera = () => {
    const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => { window.__constraints = c; window.__stream = await real(c); return window.__stream; };
  };
  const s2 = await open({ init: [detector, recordCamera] });
  await s2.page.click('#open-add');
  await s2.page.click('#add-scan');
  await waitFor('overlay', () => s2.page.isVisible('#scan'));
  suite.eq('overlay texts', ['‹', 'Scan their invite QR', 'Point the camera at their velmora QR code…'], [await text(s2.page, '#scan-back'), await text(s2.page, '#scan h1'), await text(s2.page, '#scan p')]);
  await waitFor('detecting', () => s2.page.evaluate(() => window.__detects > 3));
  suite.eq('QR format', ['qr_code'], await s2.page.evaluate(() => window.__formats));
  suite.eq('rear camera', 'environment', await s2.page.evaluate(() => window.__constraints.video.facingMode));
  // An error, a code of 199 digits and one that is not hexadecimal: scanning goes on.
  await s2.page.evaluate(() => window.__codes.push('throw', 'a'.repeat(199), 'z'.repeat(300)));
  await waitFor('codes consumed', () => s2.page.evaluate(() => window.__codes.length === 0 && window.__detects > 8));
  suite.check('still scanning', await s2.page.isVisible('#scan'));
  const code = '  ' + 'AB12'.repeat(50) + ' ';
  await s2.page.evaluate((c) => window.__codes.push(c), code);
  await waitFor('scanned', async () => !(await s2.page.isVisible('#scan')));
  suite.check('dialog open', await s2.page.isVisible('#add-back'));
  suite.eq('scanned invite, trimmed and lower-cased', 'ab12'.repeat(50), await s2.page.inputValue('#add-invite'));
  suite.check('name row shown', await s2.page.isVisible('#add-name-row'));
  suite.eq('toast', 'Invite scanned — name your contact', await lastToast(s2.page));
  suite.check('camera stopped', await s2.page.evaluate(() => window.__stream.getTracks().every((t) => t.readyState === 'ended')));
  // The back button stops a scan as well.
  await s2.page.click('#add-close');
  await s2.page.click('#open-add');
  await s2.page.click('#add-scan');
  await waitFor('overlay again', () => s2.page.isVisible('#scan'));
  await waitFor('camera again', () => s2.page.evaluate(() => window.__stream && window.__stream.getTracks()[0].readyState === 'live'));
  await s2.page.click('#scan-back');
  suite.check('overlay hidden by back', !(await s2.page.isVisible('#scan')));
  suite.check('camera stopped by back', await s2.page.evaluate(() => window.__stream.getTracks().every((t) => t.readyState === 'ended')));
  const n = await s2.page.evaluate(() => window.__detects);
  await sleep(200);
  suite.eq('no detection after stopping', n, await s2.page.evaluate(() => window.__detects));
  await s2.ctx.close();
});

await suite.test('invite view: creating, sharing, copying, failures', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const api = new FakeApi();
  api.on('/api/invite/create', async () => { await gate; return { invite: INVITE }; });
  api.on('/api/invite/qr', () => ({ __raw: '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>', __type: 'image/svg+xml' }));
  const { ctx, page } = await open({ api, permissions: ['clipboard-read', 'clipboard-write'] });
  await page.click('#open-add');
  await page.click('#add-share');
  suite.check('dialog closed', !(await page.isVisible('#add-back')));
  suite.check('invite view', await viewShown(page, 'invite'));
  suite.eq('creating', 'creating your invite…', await text(page, '#inv-status'));
  suite.check('QR hidden while creating', !(await unhidden(page, '#inv-qr')));
  await page.click('#inv-share');
  suite.eq('share too early', 'still creating your invite…', await lastToast(page));
  await page.click('#inv-copy');
  suite.eq('copy too early', 'still creating your invite…', await lastToast(page));
  release();
  await waitFor('ready', async () => (await text(page, '#inv-status')) === 'Ready to share. This invite works once.');
  suite.eq('create has no body', '', api.bodies('/api/invite/create')[0]);
  suite.eq('QR source', '/api/invite/qr?d=' + INVITE, await page.getAttribute('#inv-img', 'src'));
  suite.check('QR shown', await unhidden(page, '#inv-qr'));
  suite.eq('QR caption', 'In person? Have them scan this in their velmora app:', await text(page, '#inv-qr p'));
  suite.eq('QR width', 240, await page.evaluate(() => document.getElementById('inv-img').getBoundingClientRect().width));
  const message = "Let's chat privately on velmora (end-to-end & post-quantum encrypted).\n\nMy invite:\n" + INVITE + '\n\nOpen the app → Add a friend → I have an invite → paste this.';
  await page.click('#inv-copy');
  await waitFor('copied toast', async () => (await lastToast(page)) === 'Invite copied');
  suite.eq('clipboard', message, await page.evaluate(() => navigator.clipboard.readText()));
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.click('#inv-share');
  await waitFor('share fallback toast', async () => (await lastToast(page)) === 'Invite copied — paste it to your friend');
  suite.eq('share without a share function copies', message, await page.evaluate(() => navigator.clipboard.readText()));
  suite.eq('texts', ['Send this private invite to one person. When they accept, you\'ll both appear in each other\'s contacts.',
    'Don\'t have the app yet? They can install velmora, then open your invite to connect. (Install link coming with the first release.)'],
  await page.locator('#v-invite p.pad').allTextContents());
  suite.eq('markup of the texts', ['one', '(Install link coming with the first release.)'], [await text(page, '#v-invite p.pad b'), await text(page, '#v-invite p.pad i')]);
  await page.click('#v-invite .back');
  suite.check('back to the contacts', !(await viewShown(page, 'invite')));
  await ctx.close();

  // The share function, when the browser has one; a cancelled share is quiet.
  const share = () => {
    window.__shared = [];
    navigator.share = async (d) => { window.__shared.push(d); if (window.__shared.length > 1) throw new DOMException('cancelled', 'AbortError'); };
  };
  const api2 = new FakeApi();
  api2.on('/api/invite/qr', () => ({ __raw: '<svg xmlns="http://www.w3.org/2000/svg"/>', __type: 'image/svg+xml' }));
  const s2 = await open({ api: api2, init: [share] });
  await s2.page.click('#open-add');
  await s2.page.click('#add-share');
  await waitFor('ready', async () => (await text(s2.page, '#inv-status')) === 'Ready to share. This invite works once.');
  await s2.page.click('#inv-share');
  await s2.page.click('#inv-share');
  await waitFor('two shares', () => s2.page.evaluate(() => window.__shared.length === 2));
  suite.eq('shared', { title: 'velmora invite', text: message }, await s2.page.evaluate(() => window.__shared[0]));
  suite.eq('no toast for sharing', [], await toasts(s2.page));
  suite.eq('no errors', [], s2.seen.errors);
  await s2.ctx.close();

  for (const [answer, status] of [[{ error: 'store locked' }, 'error: store locked'], [{}, 'error: ?'], ['abort', 'could not create invite']]) {
    const a = new FakeApi().on('/api/invite/create', () => answer);
    const s = await open({ api: a });
    await s.page.click('#open-add');
    await s.page.click('#add-share');
    await waitFor(status, async () => (await text(s.page, '#inv-status')) === status);
    suite.check(`QR hidden after "${status}"`, !(await unhidden(s.page, '#inv-qr')));
    await s.ctx.close();
  }
});

await suite.test('refresh cycle: accept announced once, poll de-duplicated, previews and toasts', async () => {
  const api = new FakeApi().relay('127.0.0.1:7777').contacts(['amy', 'bob', 'cy']);
  const accepts = [
    { accepted: [{ name: 'ab12 cd34 ef56 7890', sas: SAS }] },
    { accepted: [{ name: 'ab12 cd34 ef56 7890', sas: SAS }] },
    { accepted: [] },
  ];
  api.on('/api/invite/accept', () => accepts.shift() || { accepted: [] });
  const long = 'x'.repeat(49);
  const polls = [
    { messages: [{ contact: 'amy', id: 'm1', text: 'hello' }, { contact: 'amy', id: '', text: 'no id' }] },
    { messages: [{ contact: 'amy', id: 'm1', text: 'hello' }, { contact: 'amy', id: '', text: 'no id' }, { contact: 'bob', id: 'm2', text: long }] },
    { messages: [{ contact: 'cy', id: 'm3', text: '\u0002m3\u0002image/png' }], warnings: ["'dee' accepted another answer to this invite — ask them for a new one"] },
  ];
  api.on('/api/offline/poll', () => polls.shift() || { messages: [] });
  const seenIds = Array.from({ length: 500 }, (_, i) => `old${i}`);
  const { ctx, page } = await open({ api, clock: true, storage: { vl_seenids: JSON.stringify(seenIds) } });
  await waitFor('config', () => api.count('/api/config') === 1);
  // The first check and poll run once the relay is known, the clock still
  // standing: no refresh period to wait for.
  await waitFor('the opening poll', () => api.count('/api/offline/poll') === 1);
  await settle(page);
  suite.eq('the opening check', 1, api.count('/api/invite/accept'));
  const order = () => api.calls.map((c) => c.path).filter((p) => p === '/api/invite/accept' || p === '/api/offline/poll');
  for (let tick = 1; tick <= 2; tick++) {
    await page.clock.runFor(8000);
    await waitFor(`tick ${tick}`, () => api.count('/api/offline/poll') === tick + 1);
    await settle(page);
  }
  await waitFor('list reloads', () => api.count('/api/contacts') >= 3);
  suite.eq('each tick: accept, then poll', Array(2).fill(['/api/invite/accept', '/api/offline/poll']).flat(), order().slice(2));
  suite.eq('accept body is the relay', '127.0.0.1:7777', api.bodies('/api/invite/accept')[0]);
  suite.eq('poll body is empty', '', api.bodies('/api/offline/poll')[0]);
  const all = await toasts(page);
  suite.eq('the friend announced once', 1, all.filter((t) => t === 'ab12 cd34 ef56 7890 is now a contact 🎉').length);
  suite.eq('the same id shown once, a message without one every time', 1, all.filter((t) => t === 'amy: hello').length);
  suite.eq('no id: every time', 2, all.filter((t) => t === 'amy: no id').length);
  suite.check('49 characters: 48 and an ellipsis', all.includes('bob: ' + 'x'.repeat(48) + '…'), JSON.stringify(all));
  suite.check('media toast', all.includes('cy: 📷 Photo'));
  suite.eq('a notice of the poll, shown once and last', ["'dee' accepted another answer to this invite — ask them for a new one"],
    all.filter((t) => t.startsWith("'dee'")));
  suite.eq('the notice after the messages', "'dee' accepted another answer to this invite — ask them for a new one", all.at(-1));
  suite.eq('previews', { amy: 'no id', bob: long, cy: '📷 Photo' }, await storageOf(page, 'vl_last'));
  const ids = await storageOf(page, 'vl_seenids');
  suite.eq('seen ids kept to the newest 500', [500, 'old3', 'm3'], [ids.length, ids[0], ids.at(-1)]);
  suite.eq('seen times recorded', [T0 + 8000, T0 + 16000], [(await storageOf(page, 'vl_seen')).amy, (await storageOf(page, 'vl_seen')).cy]);
  await ctx.close();

  // A relay address that comes late: nothing runs before it, both run the
  // moment it comes.
  let release;
  const gate = new Promise((r) => { release = r; });
  const late = new FakeApi().on('/api/config', async () => { await gate; return { relay: '127.0.0.1:7777' }; });
  late.on('/api/offline/poll', () => ({ messages: [{ contact: 'amy', id: 'first', text: 'waiting for you' }] }));
  const l = await open({ api: late, clock: true });
  await waitFor('config asked', () => late.count('/api/config') === 1);
  await waitFor('the list', () => late.count('/api/contacts') === 1);
  await sleep(200);
  suite.eq('nothing before the relay is known', [0, 0], [late.count('/api/invite/accept'), late.count('/api/offline/poll')]);
  release();
  await waitFor('the message, without a tick', async () => (await toasts(l.page)).includes('amy: waiting for you'));
  suite.eq('one check and one poll', [1, 1], [late.count('/api/invite/accept'), late.count('/api/offline/poll')]);
  await l.ctx.close();

  // Without a relay, neither the accept nor the poll ever runs.
  const quiet = new FakeApi();
  const s = await open({ api: quiet, clock: true });
  await waitFor('config', () => quiet.count('/api/config') === 1);
  await settle(s.page);
  await s.page.clock.runFor(8000 * 3);
  await waitFor('list reloads', () => quiet.count('/api/contacts') >= 4);
  suite.eq('no accept without a relay', 0, quiet.count('/api/invite/accept'));
  suite.eq('no poll without a relay', 0, quiet.count('/api/offline/poll'));
  await s.ctx.close();
});

await suite.test('a poll that reports an error: shown once while it stays, forgotten when a poll succeeds', async () => {
  const api = new FakeApi().relay('127.0.0.1:7777').contacts(['amy']);
  const down = 'the relay at 127.0.0.1:7777 is not answering: Connection refused';
  const refused = 'the relay at 127.0.0.1:7777 refused the request: BadPow';
  const polls = [
    { messages: [{ contact: 'amy', id: 'e1', text: 'got through' }], error: down }, // the opening poll
    { messages: [], error: down },
    { __status: 400, error: down }, // the same text as an error answer
    'abort', // no answer: nothing learnt either way
    { messages: [], error: down },
    { messages: [] }, // a poll that succeeds
    { messages: [], error: down },
    { messages: [], error: refused },
    { messages: [], error: refused },
  ];
  api.on('/api/offline/poll', () => polls.shift() || { messages: [] });
  const { ctx, page } = await open({ api, clock: true });
  await waitFor('the opening poll', () => api.count('/api/offline/poll') === 1);
  await settle(page);
  for (let tick = 1; tick <= 8; tick++) {
    await page.clock.runFor(8000);
    await waitFor(`tick ${tick}`, () => api.count('/api/offline/poll') === tick + 1);
    await settle(page);
  }
  const all = await toasts(page);
  suite.eq('what came is shown, then the error', ['amy: got through', down], all.slice(0, 2));
  suite.eq('each error once while it stays, again after a success', [down, down, refused], all.filter((t) => t.startsWith('the relay at')));
  await ctx.close();

  // The invite check and the poll failing alike: one toast, not two.
  const both = new FakeApi().relay('127.0.0.1:7777');
  both.on('/api/invite/accept', () => ({ __status: 400, error: down }));
  both.on('/api/offline/poll', () => ({ __status: 400, error: down }));
  const b = await open({ api: both, clock: true });
  await waitFor('the opening poll', () => both.count('/api/offline/poll') === 1);
  await settle(b.page);
  await b.page.clock.runFor(8000);
  await waitFor('a tick', () => both.count('/api/offline/poll') === 2);
  await settle(b.page);
  suite.eq('one toast for one failure', [down], await toasts(b.page));
  await b.ctx.close();
});

await suite.test('every action shows the server\'s error and no success text', async () => {
  const api = new FakeApi().relay('r:1').contacts([{ name: 'amy', fp: '1111 2222 3333 4444', verified: false, ready: true }]);
  api.on('/api/history', () => ({ messages: [{ sent: true, ts: T0 - 1000, text: 'see you' }] }));
  const storage = { vl_last: JSON.stringify({ amy: 'You: see you' }), vl_lastat: JSON.stringify({ amy: T0 - 1000 }) };
  const { ctx, page, dialogs } = await open({ api, clock: true, storage });
  await waitFor('rows', async () => (await page.locator('.row').count()) === 1);
  await openChat(page, api, 'amy');
  const noToast = async (what, t) => suite.check(`${what}: no success text`, !(await toasts(page)).includes(t), JSON.stringify(await toasts(page)));

  // Verification: the contact removed from a terminal meanwhile; then no answer at all.
  for (const [answer, said] of [[{ __status: 400, error: 'unknown contact' }, 'could not mark verified: unknown contact'],
    ['abort', 'could not mark verified: no answer from velmora']]) {
    await page.click('#chat-verify');
    await waitFor('emoji', async () => (await text(page, '#ver-sas')) === SAS);
    api.on('/api/verify', () => answer);
    await page.click('#ver-ok');
    await waitFor(said, async () => (await text(page, '#ver-status')) === said);
    await noToast('verify', 'amy marked verified ✓');
    suite.check('verify: stays on the verify view', await viewShown(page, 'verify'));
    await page.click('#v-verify .back');
    await openChat(page, api, 'amy');
  }
  // The safety number refused for another reason than a missing key.
  api.on('/api/sas', () => ({ __status: 503, error: 'the profile is busy' }));
  await page.click('#chat-verify');
  await waitFor('refusal said', async () => (await text(page, '#ver-status')) === 'the profile is busy');
  api.on('/api/sas', () => ({ sas: SAS, verified: false }));
  await page.click('#v-verify .back');
  await openChat(page, api, 'amy');

  // The auto-delete timer: reading it, and a change the server refuses.
  api.on('/api/disappear/get', () => ({ __status: 400, error: 'timer file damaged' }));
  await page.click('#chat-who');
  await waitFor('read refusal', async () => (await lastToast(page)) === 'could not read the auto-delete setting: timer file damaged');
  api.on('/api/disappear/get', () => ({ ttl: 86400 }));
  await page.click('#v-details .back');
  await page.click('#chat-who');
  await waitFor('ttl', async () => (await page.inputValue('#d-ttl')) === '86400');
  const histories = api.count('/api/history');
  for (const [answer, said] of [[{ __status: 400, error: 'cannot write the timer' }, 'could not change auto-delete: cannot write the timer'],
    ['abort', 'could not change auto-delete: no answer from velmora']]) {
    api.on('/api/disappear/set', () => answer);
    await page.selectOption('#d-ttl', '3600');
    await waitFor(said, async () => (await lastToast(page)) === said);
    await noToast('timer', 'Messages will auto-delete after 1 hour');
    suite.eq('timer: back to what the server has', '86400', await page.inputValue('#d-ttl'));
  }
  await settle(page);
  suite.eq('timer: the chat not redrawn', histories, api.count('/api/history'));

  // Removal refused: the contact, its chat and its preview stay.
  for (const [answer, said] of [[{ __status: 400, error: 'cannot delete velmora-pagetest-history-amy.bin: Permission denied' }, 'could not remove amy: cannot delete velmora-pagetest-history-amy.bin: Permission denied'],
    ['abort', 'could not remove amy: no answer from velmora']]) {
    api.on('/api/contact/remove', () => answer);
    dialogs.answers.push(true);
    await page.click('#d-remove');
    await waitFor(said, async () => (await lastToast(page)) === said);
    await noToast('remove', 'amy removed');
    suite.check('remove: details still shown', await viewShown(page, 'details'));
    suite.eq('remove: the chat still open', 'amy', await text(page, '#chat-name'));
    suite.eq('remove: the preview kept', 'You: see you', (await storageOf(page, 'vl_last')).amy);
  }
  await page.click('#v-details .back');

  // The history refused.
  api.on('/api/history', () => ({ __status: 400, error: 'history file damaged' }));
  await page.click('#chat-back');
  await openChat(page, api, 'amy');
  await waitFor('history refusal', async () => (await threadItems(page)).some((i) => i.text === 'could not load the history: history file damaged'));

  // A refusal in plain text (a body the server would not take) is said too.
  api.on('/api/media/send', () => ({ __status: 413, __raw: 'Failed to buffer the request body: length limit exceeded' }));
  await page.setInputFiles('#file', { name: 'p.png', mimeType: 'image/png', buffer: Buffer.from('png') });
  await waitFor('plain-text refusal', async () => (await lastToast(page)) === 'could not send: Failed to buffer the request body: length limit exceeded');
  await ctx.close();

  // What the page asks by itself: who it is, the list, the invite check.
  const own = new FakeApi().relay('r:1');
  own.on('/api/whoami', () => ({ __status: 503, error: 'the profile is busy' }));
  own.on('/api/contacts', () => ({ __status: 400, error: 'contacts store damaged' }));
  own.on('/api/invite/accept', () => ({ __status: 400, error: 'invites store damaged' }));
  const s = await open({ api: own, clock: true });
  await waitFor('the opening check', () => own.count('/api/invite/accept') === 1);
  await settle(s.page);
  for (let tick = 1; tick <= 2; tick++) {
    await s.page.clock.runFor(8000);
    await waitFor(`tick ${tick}`, () => own.count('/api/invite/accept') === tick + 1);
    await settle(s.page);
  }
  suite.eq('header unchanged when whoami is refused', ['·', 'private messaging', '—'], [await text(s.page, '#me-avatar'), await text(s.page, '#me-sub'), await text(s.page, '#my-id')]);
  const said = await toasts(s.page);
  for (const t of ['the profile is busy', 'contacts store damaged', 'invites store damaged']) suite.eq(`said once: ${t}`, 1, said.filter((x) => x === t).length);
  await s.ctx.close();
});

await suite.test('previews: gone with a removed contact and with messages their timer deleted', async () => {
  let names = ['amy', 'bob', 'cy', 'eve', 'fay'];
  const api = new FakeApi().relay('r:1');
  api.on('/api/contacts', () => ({ contacts: names.map((n) => ({ name: n, fp: 'ffff 0000 ffff 0000', verified: false, ready: true })) }));
  const ttls = { bob: 3600, cy: 60 };
  api.on('/api/disappear/get', (c) => ({ ttl: ttls[c.body] || 0 }));
  api.on('/api/history', (c) => ({ messages: c.body === 'fay' ? [] : [{ sent: true, ts: T0 - 5000, text: 'see you' }] }));
  const storage = {
    vl_last: JSON.stringify({ amy: 'You: see you', bob: 'the plan', cy: 'a secret', dee: 'from a contact removed while the page was closed', eve: 'bye', fay: 'gone by now' }),
    // bob's message came 3590 s ago under a one-hour timer; cy's preview is
    // from before the page kept preview times: its last activity stands in.
    vl_lastat: JSON.stringify({ amy: T0 - 5000, bob: T0 - 3590e3, dee: T0 - 9000, eve: T0 - 9000, fay: T0 - 9000 }),
    vl_seen: JSON.stringify({ cy: T0 - 120e3 }),
  };
  const { ctx, page, dialogs } = await open({ api, clock: true, storage });
  const preview = async (n) => (await page.locator('.row', { hasText: n }).first().locator('.pv').textContent());
  await waitFor('rows', async () => (await page.locator('.row').count()) === 5);
  await waitFor('cy\'s timer read', async () => (await preview('cy')) === 'tap to chat');
  suite.eq('a stale name\'s preview gone, a deleted message\'s too', ['amy', 'bob', 'eve', 'fay'], Object.keys(await storageOf(page, 'vl_last')).sort());
  suite.eq('bob\'s message not yet deleted', 'the plan', await preview('bob'));
  await page.clock.runFor(8000);
  await waitFor('a tick', () => api.count('/api/offline/poll') === 2);
  await settle(page);
  suite.eq('8 s later: still there', 'the plan', await preview('bob'));
  await page.clock.runFor(8000);
  await waitFor('bob\'s preview gone when his timer took the message', async () => (await preview('bob')) === 'tap to chat');
  suite.eq('and from the browser', undefined, (await storageOf(page, 'vl_last')).bob);

  // Removed here: its preview goes with it, and a re-added amy starts afresh.
  await openChat(page, api, 'amy');
  await page.click('#chat-who');
  dialogs.answers.push(true);
  await page.click('#d-remove');
  await waitFor('removed', async () => (await lastToast(page)) === 'amy removed');
  suite.eq('amy\'s preview gone', undefined, (await storageOf(page, 'vl_last')).amy);
  suite.eq('her preview time too', undefined, (await storageOf(page, 'vl_lastat')).amy);
  // Removed from a terminal: eve leaves the list, and her preview with her.
  names = ['bob', 'cy', 'fay'];
  await page.clock.runFor(8000);
  await waitFor('the list without eve', async () => (await page.locator('.row').count()) === 3);
  suite.eq('eve\'s preview gone', undefined, (await storageOf(page, 'vl_last')).eve);
  names = ['amy', 'bob', 'cy', 'eve', 'fay'];
  await page.clock.runFor(8000);
  await waitFor('both back', async () => (await page.locator('.row').count()) === 5);
  suite.eq('re-added: nothing of before', ['tap to chat', 'tap to chat'], [await preview('amy'), await preview('eve')]);

  // A chat whose history the timer emptied: its preview goes when it opens.
  await openChat(page, api, 'fay');
  await waitFor('fay\'s preview gone', async () => (await storageOf(page, 'vl_last')).fay === undefined);
  await page.click('#chat-back');
  // The list is drawn again after the chat closes, not at once.
  await waitFor('fay\'s row without the preview', async () => (await preview('fay')) === 'tap to chat');
  await ctx.close();
});

await suite.test('chat: opening, history, not reachable at once, rewording', async () => {
  const api = new FakeApi().relay('r:1').contacts(['amy']);
  api.on('/api/history', () => ({ messages: [
    { sent: true, ts: 1, text: 'hi amy' },
    { sent: false, ts: 2, text: 'two\nlines' },
    { sent: false, ts: 3, text: '\u0002id/1?\u0002image/png' },
    { sent: true, ts: 4, text: '\u0002v1\u0002video/webm' },
    { sent: false, ts: 5, text: '<img src=x>' },
    // Sent and never delivered: said under the message; a received one has no such mark.
    { sent: true, ts: 6, text: 'never got there', undelivered: true },
    { sent: true, ts: 7, text: '\u0002lost1\u0002image/png', undelivered: true },
    { sent: false, ts: 8, text: 'theirs', undelivered: true },
  ] }));
  api.on('/api/media/*', (c) => (c.path === '/api/media/v1' ? { __raw: Buffer.from('not really a video'), __type: 'video/webm' } : { __raw: Buffer.from([]), __type: 'image/png' }));
  const { ctx, page } = await open({ api, clock: true });
  await waitFor('config', () => api.count('/api/config') === 1);
  await waitFor('rows', async () => (await page.locator('.row').count()) === 1);
  await openChat(page, api, 'amy');
  suite.eq('header', ['amy', 'connecting…', 'A'], [await text(page, '#chat-name'), await text(page, '#chat-status'), await text(page, '#chat-avatar')]);
  suite.eq('composer disabled', [true, true, false], [await page.isDisabled('#msg'), await page.isDisabled('#send'), await page.isDisabled('#chat-attach')]);
  suite.eq('placeholder', 'Message', await page.getAttribute('#msg', 'placeholder'));
  suite.eq('history body', 'amy', api.bodies('/api/history')[0]);
  await waitFor('video fetched', () => api.calls.some((c) => c.path === '/api/media/v1'));
  await settle(page);
  const items = await threadItems(page);
  suite.eq('thread', [
    { kind: 'note', text: 'Connecting privately over Tor — this can take a minute the first time.' },
    { kind: 'msg you', text: 'hi amy' },
    { kind: 'msg them', text: 'two\nlines' },
    { kind: 'media', side: 'them', tag: 'img', src: '/api/media/id%2F1%3F' },
    { kind: 'media', side: 'you', tag: 'video', src: items[4] && items[4].src },
    { kind: 'msg them', text: '<img src=x>' },
    { kind: 'msg you undelivered', text: 'never got there(never delivered)' },
    { kind: 'media', side: 'you', tag: 'img', src: '/api/media/lost1' },
    { kind: 'msg them', text: 'theirs' },
  ], items);
  suite.eq('a photo never delivered says so', ['(never delivered)'], await page.evaluate(() =>
    [...document.querySelectorAll('#thread .media .cap')].filter((c) => !c.hidden).map((c) => c.textContent)));
  suite.check('video from an object URL', items[4] && items[4].src.startsWith('blob:'), items[4] && items[4].src);
  suite.eq('line breaks kept', 'pre-wrap', await page.evaluate(() => getComputedStyle(document.querySelector('.msg.them')).whiteSpace));
  suite.eq('dialled', ['dial amy'], await socketSent(page));
  suite.eq('socket on the page\'s host', ORIGIN.replace('http', 'ws') + '/ws', await page.evaluate(() => window.__sockets[0].url));
  suite.eq('titles', ['Contact details', "Verify it's really them", 'Send a photo or video'],
    [await page.getAttribute('#chat-who', 'title'), await page.getAttribute('#chat-verify', 'title'), await page.getAttribute('#chat-attach', 'title')]);
  suite.eq('file picker', 'image/*,video/*', await page.getAttribute('#file', 'accept'));
  await socketSays(page, "sys\nresolving 'amy' by identity via the relay…");
  await socketSays(page, "sys\ncould not resolve 'amy' (unknown contact, no pairwise root, or no record)");
  const notes = (await threadItems(page)).filter((i) => i.kind === 'note').map((i) => i.text);
  suite.eq('notes', ['Connecting privately over Tor — this can take a minute the first time.', 'Finding amy…', "amy isn't reachable right now. They need to be online and have shared their address."], notes);
  suite.eq('offline at once', 'offline — delivered when they’re online', await text(page, '#chat-status'));
  suite.eq('composer enabled for offline', [false, false, 'Message (sent when they’re online)'], [await page.isDisabled('#msg'), await page.isDisabled('#send'), await page.getAttribute('#msg', 'placeholder')]);
  // The rest of the rewording table.
  const rows = [
    ["resolved 'amy' → connect 127.0.0.1:9", 'Found them — connecting…'],
    ["resolved 'amy', but no usable address for this build", "amy isn't reachable right now. They need to be online and have shared their address."],
    ['connecting to 127.0.0.1:9 …', 'connecting to 127.0.0.1:9 …'],
    ['connect failed: Connection refused', 'connect failed: Connection refused'],
    ['[peer disconnected]', '[peer disconnected]'],
    ['✓ connected; verified peer 1111 2222 3333 4444', 'Connected — end-to-end encrypted ✓'],
    ['✓ peer 1.2.3.4:5 connected; verified 1111 2222 3333 4444', '✓ peer 1.2.3.4:5 connected; verified 1111 2222 3333 4444'],
  ];
  for (const [body] of rows) await socketSays(page, 'sys\n' + body);
  const more = (await threadItems(page)).filter((i) => i.kind === 'note').slice(3).map((i) => i.text);
  suite.eq('rewording', rows.map((r) => r[1]), more);
  suite.eq('live after ✓', 'encrypted', await text(page, '#chat-status'));
  await ctx.close();
});

await suite.test('chat: 6-second fallback, later ✓, live and offline sending', async () => {
  const api = new FakeApi().relay('r:1').contacts(['amy']);
  const sends = [];
  api.on('/api/offline/send', (c) => sends.shift()(c));
  const { ctx, page, dialogs, seen } = await open({ api, clock: true });
  await waitFor('config', () => api.count('/api/config') === 1);
  await waitFor('rows', async () => (await page.locator('.row').count()) === 1);
  await openChat(page, api, 'amy');
  await page.clock.runFor(5990);
  suite.eq('still connecting before 6 s', 'connecting…', await text(page, '#chat-status'));
  await page.clock.runFor(20);
  suite.eq('offline after 6 s', 'offline — delivered when they’re online', await text(page, '#chat-status'));

  // Offline sends: delivered, queued, refused, unreachable.
  sends.push(() => ({ id: 'a', delivered: 1 }), () => ({ id: 'b', delivered: 0 }), () => ({ error: "outbox full for 'amy'" }), () => 'abort', () => ({}));
  await page.fill('#msg', ' two  spaces ');
  await page.press('#msg', 'Enter');
  await waitFor('sent note', async () => (await threadItems(page)).some((i) => i.text === '✓ sent — amy will get it when they’re online'));
  suite.eq('offline body: name, flag, text unchanged', 'amy\n0\n two  spaces ', api.bodies('/api/offline/send')[0]);
  suite.eq('field cleared', '', await page.inputValue('#msg'));
  suite.eq('preview', 'You:  two  spaces ', (await storageOf(page, 'vl_last')).amy);
  await page.fill('#msg', 'queued one');
  await page.click('#send');
  await waitFor('queued note', async () => (await threadItems(page)).some((i) => i.text === 'queued — will retry sending'));
  await page.fill('#msg', 'refused');
  await page.click('#send');
  await waitFor('refusal toast', async () => (await lastToast(page)) === "could not send: outbox full for 'amy'");
  suite.eq('refused text stays', 'refused', await page.inputValue('#msg'));
  await page.click('#send');
  await waitFor('unreachable toast', async () => (await lastToast(page)) === 'could not reach the relay');
  await page.click('#send');
  await waitFor('unknown answer toast', async () => (await lastToast(page)) === 'could not send: ?');
  await page.fill('#msg', '');
  await page.click('#send');
  await settle(page);
  suite.eq('an empty field sends nothing', 5, api.count('/api/offline/send'));

  // need_pcs: declined keeps the text; accepted sends again with the flag.
  sends.push(() => ({ need_pcs: true, contact: 'amy' }), () => ({ need_pcs: true, contact: 'amy' }), () => ({ id: 'c', delivered: 1 }));
  await page.fill('#msg', 'secret');
  dialogs.answers.push(false);
  await page.click('#send');
  await waitFor('question', () => dialogs.log.length === 1);
  await settle(page);
  suite.eq('question', { type: 'confirm', message: 'amy is offline and hasn’t shared encryption keys yet, so post-compromise security can’t be guaranteed yet.\n\nSend anyway with reduced (still end-to-end) security?' }, dialogs.log[0]);
  suite.eq('declined: text stays, no resend', ['secret', 6], [await page.inputValue('#msg'), api.count('/api/offline/send')]);
  dialogs.answers.push(true);
  await page.click('#send');
  await waitFor('resent', () => api.count('/api/offline/send') === 8);
  suite.eq('resent with the flag', 'amy\n1\nsecret', api.bodies('/api/offline/send')[7]);
  await waitFor('field cleared', async () => (await page.inputValue('#msg')) === '');

  // A ✓ that comes late on the same socket still makes the chat live.
  await socketSays(page, 'sys\n✓ connected; verified peer 1111 2222 3333 4444');
  suite.eq('live', ['encrypted', 'Message', false], [await text(page, '#chat-status'), await page.getAttribute('#msg', 'placeholder'), await page.isDisabled('#msg')]);
  suite.eq('focus on the field', 'msg', await page.evaluate(() => document.activeElement.id));
  await page.fill('#msg', 'live one');
  await page.press('#msg', 'Enter');
  suite.eq('sent on the socket', ['dial amy', 'live one'], await socketSent(page));
  suite.eq('live send recorded', 'You: live one', (await storageOf(page, 'vl_last')).amy);
  await socketSays(page, 'peer\nback at you\nline 2');
  suite.eq('received', { kind: 'msg them', text: 'back at you\nline 2' }, (await threadItems(page)).at(-1));
  suite.eq('received recorded', 'back at you\nline 2', (await storageOf(page, 'vl_last')).amy);
  // The socket ends while live: status stays, the next text goes offline.
  await page.evaluate(() => window.__sockets[0].serverEnds());
  suite.eq('still reads encrypted', 'encrypted', await text(page, '#chat-status'));
  sends.push(() => ({ id: 'd', delivered: 1 }));
  await page.fill('#msg', 'after the end');
  await page.click('#send');
  await waitFor('went offline', () => api.count('/api/offline/send') === 9);
  suite.eq('socket unchanged', ['dial amy', 'live one'], await socketSent(page));
  suite.eq('no page errors', [], seen.errors);
  await ctx.close();

  // No relay: a text is refused by the page itself.
  const a2 = new FakeApi().contacts(['amy']);
  const s2 = await open({ api: a2, clock: true });
  await waitFor('rows', async () => (await s2.page.locator('.row').count()) === 1);
  await openChat(s2.page, a2, 'amy');
  await s2.page.evaluate(() => window.__sockets[0].serverEnds());
  suite.eq('socket end while connecting: offline', 'offline — delivered when they’re online', await text(s2.page, '#chat-status'));
  await s2.page.fill('#msg', 'x');
  await s2.page.click('#send');
  suite.eq('no relay', 'no relay configured', await lastToast(s2.page));
  suite.eq('nothing sent', 0, a2.count('/api/offline/send'));
  await s2.ctx.close();
});

await suite.test('chat: events of a socket that is no longer the open chat\'s are ignored', async () => {
  const api = new FakeApi().relay('r:1').contacts(['amy', 'bob']);
  const { ctx, page } = await open({ api, size: WIDE, clock: true });
  await waitFor('rows', async () => (await page.locator('.row').count()) === 2);
  await openChat(page, api, 'amy');
  await page.locator('.row', { hasText: 'bob' }).click();
  await waitFor('second socket', () => page.evaluate(() => window.__sockets.length === 2));
  await settle(page);
  suite.eq('earlier socket closed', 3, await page.evaluate(() => window.__sockets[0].readyState));
  await socketSays(page, 'sys\n✓ connected; verified peer 1111 2222 3333 4444', 0);
  await socketSays(page, 'peer\nfrom amy', 0);
  await page.evaluate(() => window.__sockets[0].serverEnds());
  await page.clock.runFor(3000);
  suite.eq('bob\'s chat untouched', ['bob', 'connecting…'], [await text(page, '#chat-name'), await text(page, '#chat-status')]);
  suite.check('nothing of amy\'s in bob\'s thread', !(await threadItems(page)).some((i) => i.text === 'from amy' || i.text === 'Connected — end-to-end encrypted ✓'));
  suite.eq('amy\'s late message not recorded', undefined, (await storageOf(page, 'vl_last') || {}).amy);
  await page.clock.runFor(3100);
  suite.eq('bob\'s own fallback still runs', 'offline — delivered when they’re online', await text(page, '#chat-status'));
  // Offline delivery into the open chat, and toasts for the other.
  api.on('/api/offline/poll', () => ({ messages: [{ contact: 'bob', id: 'p1', text: 'for the open chat' }, { contact: 'amy', id: 'p2', text: 'for the other' }] }));
  await page.clock.runFor(8000);
  await waitFor('poll', () => api.count('/api/offline/poll') >= 1);
  await waitFor('delivered', async () => (await threadItems(page)).some((i) => i.text === 'for the open chat'));
  suite.eq('delivered as received', { kind: 'msg them', text: 'for the open chat' }, (await threadItems(page)).at(-1));
  suite.check('no toast for the open chat', !(await toasts(page)).some((t) => t.startsWith('bob:')));
  suite.check('toast for the other', (await toasts(page)).includes('amy: for the other'));
  // Messages that cannot be read yet: the poll's warning shows as a toast.
  const unreadable = '2 message(s) from \'amy\' cannot be read yet: a message needed to read them has not arrived; if it never does, remove the contact and add them again with a new invite';
  api.on('/api/offline/poll', () => ({ messages: [], warnings: [unreadable] }));
  await page.clock.runFor(8000);
  await waitFor('warning toast', async () => (await lastToast(page)) === unreadable);
  await ctx.close();
});

await suite.test('media: refusals, the upload frame, sending, retry and reduced security', async () => {
  const api = new FakeApi().relay('r:1').contacts(['amé']);
  const uploads = [];
  api.on('/api/media/send', (c) => uploads.shift()(c));
  const { ctx, page, dialogs } = await open({ api, clock: true });
  await waitFor('rows', async () => (await page.locator('.row').count()) === 1);
  await openChat(page, api, 'amé');
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
  await page.setInputFiles('#file', { name: 'x.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<svg/>') });
  suite.eq('type refused', 'Only photos (PNG/JPG/GIF/WebP) or MP4/WebM video.', await lastToast(page));
  await page.setInputFiles('#file', { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(16 * 1024 * 1024 + 1) });
  await waitFor('size refusal', async () => (await lastToast(page)) === 'That file is too big (max 16 MB).');
  suite.eq('no upload for refused files', 0, api.count('/api/media/send'));
  suite.eq('no entry for refused files', 0, await page.locator('.media').count());
  suite.eq('picker cleared', 0, await page.evaluate(() => document.getElementById('file').files.length));

  let release;
  uploads.push(async () => { await new Promise((r) => { release = r; }); return { id: 'm1', delivered: 0 }; });
  await page.setInputFiles('#file', { name: 'p.png', mimeType: 'image/png', buffer: png });
  await waitFor('upload', () => api.count('/api/media/send') === 1);
  const entry = page.locator('.media').last();
  suite.eq('sending state', ['Sending…', true], [await entry.locator('.veil').textContent(), await entry.evaluate((e) => e.classList.contains('sending'))]);
  suite.check('local preview', (await entry.locator('img').getAttribute('src')).startsWith('blob:'));
  const raw = api.calls.find((c) => c.path === '/api/media/send').raw;
  const name = Buffer.from('amé');
  const expected = Buffer.concat([Buffer.from([0, name.length]), name, Buffer.from([0, 9]), Buffer.from('image/png'), png]);
  suite.check('upload frame', raw.equals(expected), raw.subarray(0, 20).toString('hex'));
  release();
  await waitFor('sent', async () => !(await entry.evaluate((e) => e.classList.contains('sending'))));
  suite.eq('queued caption', 'queued — will retry', await entry.locator('.cap').textContent());
  suite.eq('preview of a sent photo', 'You: 📷 Photo', (await storageOf(page, 'vl_last'))['amé']);

  // need_pcs: declined leaves a failed entry; its retry sends without the flag.
  uploads.push(() => ({ need_pcs: true, contact: 'amé' }), () => ({ need_pcs: true, contact: 'amé' }), () => ({ id: 'm2', delivered: 1 }));
  dialogs.answers.push(false);
  await page.setInputFiles('#file', { name: 'p.png', mimeType: 'image/png', buffer: png });
  await waitFor('question', () => dialogs.log.length === 1);
  suite.eq('question', 'amé is offline and hasn’t shared encryption keys yet. Send the photo with reduced (still end-to-end) security?', dialogs.log[0].message);
  const second = page.locator('.media').last();
  await waitFor('failed', () => second.evaluate((e) => e.classList.contains('failed')));
  suite.eq('failed entry', ['⟳', 'Try again', 'Not sent — tap to retry'], [await second.locator('.retry').textContent(), await second.locator('.retry').getAttribute('title'), await second.locator('.veil div').textContent()]);
  dialogs.answers.push(true);
  await second.locator('.retry').click();
  await waitFor('resent', () => api.count('/api/media/send') === 4);
  const flags = api.calls.filter((c) => c.path === '/api/media/send').map((c) => c.raw[2 + name.length]);
  suite.eq('flags: plain, plain, retry plain, then reduced', [0, 0, 0, 1], flags);
  await waitFor('done', async () => !(await second.evaluate((e) => e.classList.contains('failed') || e.classList.contains('sending'))));
  suite.eq('no caption when delivered', true, await second.locator('.cap').isHidden());

  // Other answers and a failed request.
  uploads.push(() => ({ error: 'media upload failed: relay down' }), () => 'abort');
  await page.setInputFiles('#file', { name: 'p.png', mimeType: 'image/png', buffer: png });
  await waitFor('refusal toast', async () => (await lastToast(page)) === 'could not send: media upload failed: relay down');
  suite.check('failed after an error', await page.locator('.media').last().evaluate((e) => e.classList.contains('failed')));
  await page.setInputFiles('#file', { name: 'p.png', mimeType: 'image/png', buffer: png });
  await waitFor('failed after abort', () => page.locator('.media').last().evaluate((e) => e.classList.contains('failed')));
  await ctx.close();
});

await suite.test('verify, details, auto-delete, remove, settings', async () => {
  const api = new FakeApi().relay('r:1').contacts([{ name: 'amy', fp: '1111 2222 3333 4444', verified: false, ready: true }]);
  let sas = () => ({ sas: SAS, verified: false });
  api.on('/api/sas', () => sas());
  api.on('/api/disappear/get', () => ({ ttl: 86400 }));
  const { ctx, page, dialogs } = await open({ api, clock: true });
  await waitFor('rows', async () => (await page.locator('.row').count()) === 1);
  await openChat(page, api, 'amy');
  await page.click('#chat-verify');
  await waitFor('emoji', async () => (await text(page, '#ver-sas')) === SAS);
  suite.eq('verify view', ['Verify amy', '', true], [await text(page, '#ver-title'), await text(page, '#ver-status'), await unhidden(page, '#ver-ok')]);
  suite.eq('explanation', "To be 100% sure no one is impersonating them, compare these emojis with your friend over a call or in person. If they match, you're talking to the real them.", await text(page, '#v-verify p'));
  suite.eq('button', 'They match — mark verified ✓', await text(page, '#ver-ok'));
  await page.click('#ver-ok');
  await waitFor('details', () => viewShown(page, 'details'));
  suite.eq('verify body', 'amy', api.bodies('/api/verify')[0]);
  suite.eq('toast', 'amy marked verified ✓', await lastToast(page));
  await waitFor('ttl', async () => (await page.inputValue('#d-ttl')) === '86400');
  suite.eq('details', ['Contact', 'amy', 'A', '1111 2222 3333 4444', 'Not verified — compare your safety number'],
    [await text(page, '#v-details h1'), await text(page, '#d-name'), await text(page, '#d-avatar'), await text(page, '#d-fp'), await text(page, '#d-verified')]);
  suite.eq('options', ['Off', '1 hour', '1 day', '1 week', '4 weeks'], await page.locator('#d-ttl option').allTextContents());
  suite.eq('caption', 'Delete this chat from this device after (doesn’t delete on their side):', await page.locator('#d-ttl').evaluate((e) => e.previousElementSibling.textContent));
  // The server's verified flag replaces the map's.
  sas = () => ({ sas: SAS, verified: true });
  await page.click('#v-details .back');
  suite.check('details back: the chat', await viewShown(page, 'chat'));
  await page.click('#chat-who');
  await waitFor('verified line', async () => (await text(page, '#d-verified')) === '✓ Verified');
  suite.eq('verified colour', 'rgb(31, 175, 114)', await page.evaluate(() => getComputedStyle(document.getElementById('d-verified')).color));
  // Changing the timer posts it, toasts, and redraws the open chat.
  const histories = api.count('/api/history');
  await page.selectOption('#d-ttl', '604800');
  await waitFor('set', async () => (await lastToast(page)) === 'Messages will auto-delete after 1 week');
  suite.eq('set body', 'amy\n604800', api.bodies('/api/disappear/set')[0]);
  await waitFor('redrawn', () => api.count('/api/history') === histories + 1);
  await page.selectOption('#d-ttl', '0');
  await waitFor('off', async () => (await lastToast(page)) === 'Auto-delete off');
  suite.eq('off body', 'amy\n0', api.bodies('/api/disappear/set')[1]);
  suite.eq('note under remove', 'Removing forgets this contact, your chat history with them, and any undelivered messages. This can’t be undone.', await text(page, '#v-details p.pad'));
  // Verify from the details: already verified.
  await page.click('#d-verify');
  await waitFor('already', async () => (await text(page, '#ver-status')) === '✓ Already verified');
  suite.check('button hidden when verified', !(await unhidden(page, '#ver-ok')));
  await page.click('#v-verify .back');
  suite.check('verify back: the contacts', !(await viewShown(page, 'verify')) && !(await viewShown(page, 'chat')));
  // No shared key, and a failed request.
  sas = () => ({ __status: 400, error: 'no shared key with this contact yet' });
  await openChat(page, api, 'amy');
  await page.click('#chat-verify');
  await waitFor('no key', async () => (await text(page, '#ver-status')) === 'No shared key yet — connect once first.');
  suite.eq('no key', ['—', false], [await text(page, '#ver-sas'), await unhidden(page, '#ver-ok')]);
  sas = () => 'abort';
  await page.click('#v-verify .back');
  await openChat(page, api, 'amy');
  await page.click('#chat-verify');
  await waitFor('failed', async () => (await text(page, '#ver-status')) === 'Couldn’t load the safety number.');
  suite.eq('failed', ['—', false], [await text(page, '#ver-sas'), await unhidden(page, '#ver-ok')]);
  await page.click('#v-verify .back');
  // Remove: declined, then confirmed.
  await openChat(page, api, 'amy');
  await page.click('#chat-who');
  dialogs.answers.push(false, true);
  await page.click('#d-remove');
  await settle(page);
  suite.eq('question', 'Remove amy? This forgets the contact, your chat history, and any undelivered messages. It can’t be undone.', dialogs.log.at(-1).message);
  suite.eq('declined: nothing removed', 0, api.count('/api/contact/remove'));
  await page.click('#d-remove');
  await waitFor('removed', async () => (await lastToast(page)) === 'amy removed');
  suite.eq('remove body', 'amy', api.bodies('/api/contact/remove')[0]);
  suite.check('contacts view after removing', !(await viewShown(page, 'details')) && !(await viewShown(page, 'chat')));
  suite.eq('the chat\'s socket closed', 3, await page.evaluate(() => window.__sockets.at(-1).readyState));
  // Settings.
  await page.click('#open-settings');
  suite.eq('settings', ['Settings', 'Your account', 'Your security ID', ME, 'About'],
    [await text(page, '#v-settings h1'), await text(page, '#v-settings h2'), await text(page, '#v-settings .small'), await text(page, '#my-id'), await page.locator('#v-settings h2').nth(1).textContent()]);
  suite.eq('about', 'velmora — private, end-to-end & post-quantum encrypted messaging. No phone number, no servers that can read your messages.', await page.locator('#v-settings .card').nth(1).locator('div').textContent());
  await page.click('#check-updates');
  suite.eq('updates', 'You are on the latest version. Auto-updates arrive with the first release.', await lastToast(page));
  await ctx.close();

  // Without an identity, settings show a dash; a failed whoami leaves the header as it was.
  const a2 = new FakeApi().on('/api/whoami', () => 'abort');
  const s2 = await open({ api: a2 });
  await waitFor('whoami', () => a2.count('/api/whoami') === 1);
  await settle(s2.page);
  suite.eq('failed whoami', ['·', 'private messaging', '—'], [await text(s2.page, '#me-avatar'), await text(s2.page, '#me-sub'), await text(s2.page, '#my-id')]);
  await s2.ctx.close();
});

await suite.test('layout: one view at a time when narrow, two panes from 860 px', async () => {
  const contacts = [
    { name: 'Amy Pond', fp: '1111 2222 3333 4444', verified: true, ready: true },
    { name: 'Rory Williams', fp: '5555 6666 7777 8888', verified: false, ready: true },
    { name: 'ab12 cd34 ef56 7890', fp: 'ab12 cd34 ef56 7890', verified: false, ready: false },
  ];
  const history = { messages: [{ sent: false, ts: 1, text: 'Are you coming tonight?' }, { sent: true, ts: 2, text: 'Yes! Be there at 8.\nBringing snacks.' }] };
  for (const [label, size] of [['narrow', NARROW], ['wide', WIDE]]) {
    const api = new FakeApi().relay('r:1').contacts(contacts).on('/api/history', () => history);
    const storage = { vl_stars: '["Amy Pond"]', vl_last: JSON.stringify({ 'Rory Williams': 'You: see you soon' }), vl_seen: JSON.stringify({ 'Rory Williams': T0 - 120e3 }) };
    const { ctx, page } = await open({ api, size, clock: true, storage });
    await waitFor('rows', async () => (await page.locator('.row').count()) === 3);
    await waitFor('start-up', async () => (await text(page, '#me-avatar')) === '🔒');
    const placeholder = await page.isVisible('#placeholder');
    suite.eq(`${label}: placeholder`, size === WIDE, placeholder);
    if (size === WIDE) suite.eq('placeholder texts', ['💬', 'Your conversations', 'Pick a chat on the left, or tap ＋ to add a friend.'], await page.locator('#placeholder > *').allTextContents());
    await suite.screenshot(page, `page-${label}-contacts`);
    await openChat(page, api, 'Amy Pond');
    await page.clock.runFor(6100);
    await waitFor('the slide to end', () => page.evaluate(() => document.getElementById('v-chat').getAnimations().length === 0));
    const list = await page.evaluate(() => document.getElementById('v-contacts').getBoundingClientRect().toJSON());
    const chatBox = await page.evaluate(() => document.getElementById('v-chat').getBoundingClientRect().toJSON());
    if (size === WIDE) {
      suite.eq('wide: list 360 px on the left', [0, 360], [list.x, list.width]);
      suite.eq('wide: chat to its right', [360, 920], [chatBox.x, chatBox.width]);
      suite.check('wide: no back arrow in the chat', !(await page.isVisible('#chat-back')));
    } else {
      suite.eq('narrow: chat fills the window', [0, 390], [chatBox.x, chatBox.width]);
      suite.check('narrow: back arrow', await page.isVisible('#chat-back'));
    }
    await page.fill('#msg', 'Typing a reply…');
    await suite.screenshot(page, `page-${label}-chat`);
    await page.click('#chat-verify');
    await waitFor('emoji', async () => (await text(page, '#ver-sas')) === SAS);
    await suite.screenshot(page, `page-${label}-verify`);
    await page.click('#v-verify .back');
    await openChat(page, api, 'Amy Pond');
    await page.click('#chat-who');
    await waitFor('ttl', () => api.count('/api/disappear/get') >= 1);
    await suite.screenshot(page, `page-${label}-details`);
    await page.click('#v-details .back');
    if (size === NARROW) {
      await page.click('#chat-back');
      suite.check('narrow: back shows the contacts', !(await viewShown(page, 'chat')));
    }
    await page.click('#open-settings');
    await suite.screenshot(page, `page-${label}-settings`);
    await page.click('#v-settings .back');
    await page.click('#open-add');
    await page.fill('#add-invite', 'ab'.repeat(40));
    await suite.screenshot(page, `page-${label}-add`);
    await page.click('#add-close');
    await ctx.close();
  }
});

await browser.close();
suite.finish();
