// Two people in two browsers, each with the program's interface on their own
// profile and working directory, and a relay between them, all on 127.0.0.1:
// they become friends by invite, chat through the relay when no live chat can
// be had, compare safety emoji, set a timer, star, send a photo and a video,
// and see hostile names and texts as plain text. When a live chat can be had
// it is used. One's own invite is refused. Screenshots of the main views go to
// the artefact folder.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { args, launchBrowser, runCommand, startGui, startRelay, Suite, tempDir, waitFor, watchPage, WATCH_SCRIPT, freePort } from './lib.mjs';

const { bin, artefacts } = args();
const suite = new Suite('journeys', artefacts);
const POW = '4';
const root = tempDir('journeys');
const dirs = Object.fromEntries(['relay', 'alice', 'bob'].map((n) => {
  const d = path.join(root, n);
  fs.mkdirSync(d);
  return [n, d];
}));
const relay = await startRelay(bin, dirs.relay, POW);
const servers = {
  alice: await startGui(bin, { dir: dirs.alice, profile: 'alice', relay: relay.addr, pow: POW }),
  bob: await startGui(bin, { dir: dirs.bob, profile: 'bob', relay: relay.addr, pow: POW }),
};
const browser = await launchBrowser();

// Hostile texts: the name Bob gives Alice, and a message; both must show as
// the very characters typed.
const ALICE_NAME = 'Alice <img src=x onerror="window.__xss=1"><b>bold</b>';
const HOSTILE = 'hello <b>there</b> & <script>window.__xss=2</script><img src=x onerror="window.__xss=3">';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');
const EMOJI_COUNT = 16;
// The page's refresh period (checks for accepted invites, polls the relay).
const REFRESH_MS = 8000;

// One person: a browser context of their own on their server.
class Person {
  constructor(name, server, size) {
    this.name = name;
    this.server = server;
    this.size = size;
    this.dialogs = [];
  }
  // With `clock`, the page's timers run on a clock the test can move forward
  // (it runs at the real pace otherwise): see refreshCycles.
  async open({ clock = false } = {}) {
    this.ctx = await browser.newContext({ viewport: this.size });
    if (clock) await this.ctx.clock.install();
    await this.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.server.url });
    this.page = await this.ctx.newPage();
    this.seen = watchPage(this.page, this.server.url);
    await this.page.addInitScript(WATCH_SCRIPT);
    // Whatever the page asks (the reduced-security question), the answer is yes.
    this.page.on('dialog', async (d) => { this.dialogs.push(d.message()); await d.accept(); });
    await this.page.goto(this.server.url + '/');
    await waitFor(`${this.name}'s start-up`, async () => (await this.text('#me-avatar')) === '🔒');
    return this;
  }
  async close() { await this.ctx.close(); }
  // Runs n of the page's refresh cycles without waiting out its period: the
  // clock jumps a period ahead until a poll starts, again while the one before
  // is still running (the page then skips it). A poll starts only once the
  // one before it has finished, so every cycle before the last is complete
  // when this returns.
  async refreshCycles(n) {
    for (let started = 0, tries = 0; started < n; tries++) {
      if (tries === n * 20) throw new Error(`${this.name}: only ${started} of ${n} refresh cycles ran`);
      const polled = this.page.waitForRequest((r) => new URL(r.url()).pathname === '/api/offline/poll', { timeout: 1000 })
        .then(() => true, () => false);
      await this.page.clock.fastForward(REFRESH_MS);
      if (await polled) started++;
    }
  }
  text(sel) { return this.page.locator(sel).first().textContent(); }
  toasts() { return this.page.evaluate(() => window.__toasts.slice()); }
  async waitToast(what, t, ms = 45000) {
    return waitFor(`${this.name}: ${what}`, async () => (await this.toasts()).includes(t), ms);
  }
  rows() { return this.page.locator('.row .nm span:first-child').allTextContents(); }
  async row(name) {
    await waitFor(`${this.name}'s row for ${name}`, async () => (await this.rows()).some((r) => r.replace(/^⭐ /, '') === name), 45000);
    return this.page.locator('.row').filter({ has: this.page.locator('.nm span:first-child', { hasText: name }) }).first();
  }
  async openChat(name) {
    await (await this.row(name)).click();
    await waitFor(`${this.name}'s chat`, async () => (await this.text('#chat-name')) === name);
  }
  thread() {
    return this.page.evaluate(() => [...document.getElementById('thread').children].map((e) => (e.classList.contains('media')
      ? { kind: 'media', side: e.classList.contains('you') ? 'you' : 'them', tag: e.querySelector('img,video').tagName.toLowerCase() }
      : { kind: e.className, text: e.textContent })));
  }
  identity() { return this.text('#my-id'); }
  async screenshot(name) {
    return suite.screenshot(this.page, name);
  }
  xss() { return this.page.evaluate(() => window.__xss); }
}

const alice = new Person('alice', servers.alice, { width: 390, height: 844 });
const bob = new Person('bob', servers.bob, { width: 1280, height: 800 });
let invite = '';
let copiedMessage = '';
let bobId = '';

await suite.test('both pages load: no console error, nothing from another origin', async () => {
  await alice.open();
  await bob.open();
  for (const p of [alice, bob]) {
    await p.page.waitForTimeout(500);
    suite.eq(`${p.name}: title`, 'velmora', await p.page.title());
    suite.eq(`${p.name}: empty list`, 'No chats yet', await p.text('#list .empty b'));
    suite.check(`${p.name}: identity`, /^[0-9a-f]{4}( [0-9a-f]{4}){3}$/.test(await p.identity()), await p.identity());
    suite.eq(`${p.name}: no console errors`, [], p.seen.console);
    suite.eq(`${p.name}: no page errors`, [], p.seen.errors);
  }
  bobId = await bob.identity();
  suite.check('two identities', bobId !== (await alice.identity()));
});

await suite.test('alice shares her invite: QR code and copy', async () => {
  await alice.page.click('#open-add');
  await alice.page.click('#add-share');
  await waitFor('the invite', async () => (await alice.text('#inv-status')) === 'Ready to share. This invite works once.', 30000);
  await waitFor('the QR image', () => alice.page.evaluate(() => {
    const img = document.getElementById('inv-img');
    return img.complete && img.naturalWidth > 0;
  }));
  await alice.page.click('#inv-copy');
  await alice.waitToast('copied', 'Invite copied');
  const message = await alice.page.evaluate(() => navigator.clipboard.readText());
  copiedMessage = message;
  const lines = message.split('\n');
  invite = lines[3] || '';
  suite.eq('message around the invite', ["Let's chat privately on velmora (end-to-end & post-quantum encrypted).", '', 'My invite:', '', 'Open the app → Add a friend → I have an invite → paste this.'],
    [lines[0], lines[1], lines[2], lines[4], lines[5]]);
  suite.check('invite: 2688 lowercase hexadecimal digits', /^[0-9a-f]{2688}$/.test(invite), invite.slice(0, 80));
  const src = await alice.page.getAttribute('#inv-img', 'src');
  suite.eq('QR of the invite', '/api/invite/qr?d=' + invite, src);
  // The QR code the page shows holds the invite: rendered and decoded.
  const svg = await (await alice.page.request.get(alice.server.url + src)).body();
  const svgFile = path.join(root, 'invite.svg'), pngFile = path.join(root, 'invite.png');
  fs.writeFileSync(svgFile, svg);
  execFileSync('rsvg-convert', ['-w', '1400', '-o', pngFile, svgFile]);
  const decoded = execFileSync('zbarimg', ['--raw', '-q', pngFile]).toString().trim();
  suite.check('QR decodes to the invite', decoded === invite, decoded.slice(0, 80));
  await alice.screenshot('invite');
  // Her own invite, pasted into her own page, is refused: she is not her own
  // contact, and the invite stays hers to share.
  await alice.page.click('#v-invite .back');
  await alice.page.click('#open-add');
  await alice.page.fill('#add-invite', message);
  await alice.page.fill('#add-name', 'me');
  await alice.page.click('#add-go');
  await waitFor('her own invite refused', async () => (await alice.text('#add-out')) === 'could not add: this is your own invite', 30000);
  suite.check('no "added" toast', !(await alice.toasts()).some((t) => t.endsWith(' added ✓')));
  const own = await (await alice.page.request.get(alice.server.url + '/api/contacts')).json();
  suite.eq('no contact from her own invite', [], own.contacts);
  // Alice steps away: no page of hers accepts or polls until she is back.
  await alice.close();
});

await suite.test('bob adds alice by pasting her copied message whole; a hostile name stays text', async () => {
  await bob.page.click('#open-add');
  // What alice's "Copy invite" put on the clipboard, as she would send it.
  suite.check('a whole message was copied', copiedMessage.includes(invite) && copiedMessage.startsWith("Let's chat"));
  await bob.page.evaluate((t) => navigator.clipboard.writeText(t), copiedMessage);
  await bob.page.focus('#add-invite');
  await bob.page.keyboard.press('Control+V');
  await waitFor('the name row', () => bob.page.isVisible('#add-name-row'));
  await bob.page.fill('#add-name', ALICE_NAME);
  await bob.page.press('#add-name', 'Enter');
  await bob.waitToast('added', ALICE_NAME + ' added ✓', 60000);
  const row = await bob.row(ALICE_NAME);
  suite.eq('row name as typed', ALICE_NAME, await row.locator('.nm span').first().textContent());
  suite.eq('no markup from the name', 0, await bob.page.locator('#list img, #list b').count());
  suite.eq('preview of a ready contact', 'tap to chat', await row.locator('.pv').textContent());
});

await suite.test('bob\'s chat falls back to offline; his first text needs alice\'s keys', async () => {
  await bob.openChat(ALICE_NAME);
  // Alice has published no address: the dial fails.
  const unreachable = ALICE_NAME + " isn't reachable right now. They need to be online and have shared their address.";
  await waitFor('the dial\'s answer', async () => (await bob.thread()).some((e) => e.text === unreachable), 30000);
  suite.eq('offline', 'offline — delivered when they’re online', await bob.text('#chat-status'));
  const notes = (await bob.thread()).filter((e) => e.kind === 'note').map((e) => e.text);
  suite.eq('notes', ['Connecting privately over Tor — this can take a minute the first time.', 'Finding ' + ALICE_NAME + '…',
    ALICE_NAME + " isn't reachable right now. They need to be online and have shared their address."], notes);
  suite.eq('placeholder', 'Message (sent when they’re online)', await bob.page.getAttribute('#msg', 'placeholder'));
  await bob.page.fill('#msg', HOSTILE);
  await bob.page.press('#msg', 'Enter');
  await waitFor('sent', async () => (await bob.thread()).some((e) => e.kind === 'note' && (e.text.startsWith('✓ sent — ') || e.text === 'queued — will retry sending')), 60000);
  // Alice has not accepted yet, so she has published no prekeys for bob.
  suite.eq('reduced-security question', [ALICE_NAME + ' is offline and hasn’t shared encryption keys yet, so post-compromise security can’t be guaranteed yet.\n\nSend anyway with reduced (still end-to-end) security?'], bob.dialogs);
  const mine = (await bob.thread()).filter((e) => e.kind === 'msg you');
  suite.eq('own text, literally', [HOSTILE], mine.map((e) => e.text));
  suite.eq('no markup in the thread', 0, await bob.page.locator('#thread b, #thread script, #thread img').count());
});

await suite.test('alice comes back: the friend is announced once, the message arrives', async () => {
  await alice.open({ clock: true });
  await alice.waitToast('announced', bobId + ' is now a contact 🎉', 60000);
  await alice.waitToast('message toast', bobId + ': ' + Array.from(HOSTILE).slice(0, 48).join('') + '…', 60000);
  const row = await alice.row(bobId);
  await waitFor('preview', async () => (await row.locator('.pv').textContent()) === HOSTILE);
  // The next two cycles announce nothing again.
  await alice.refreshCycles(3);
  suite.eq('announced once', 1, (await alice.toasts()).filter((t) => t === bobId + ' is now a contact 🎉').length);
  suite.eq('message shown once', 1, (await alice.toasts()).filter((t) => t.startsWith(bobId + ': ')).length);
  await alice.openChat(bobId);
  await waitFor('history', async () => (await alice.thread()).some((e) => e.kind === 'msg them'));
  suite.eq('received text, literally', [HOSTILE], (await alice.thread()).filter((e) => e.kind === 'msg them').map((e) => e.text));
  suite.eq('no markup in alice\'s thread', 0, await alice.page.locator('#thread b, #thread script, #thread img').count());
});

await suite.test('alice answers through the relay; it reaches bob\'s open chat', async () => {
  await waitFor('alice offline', async () => (await alice.text('#chat-status')) === 'offline — delivered when they’re online', 15000);
  await alice.page.fill('#msg', 'hi bob, got it');
  await alice.page.click('#send');
  await waitFor('sent', async () => (await alice.thread()).some((e) => e.kind === 'note' && e.text.startsWith('✓ sent — ' + bobId)), 60000);
  await waitFor('bob sees it', async () => (await bob.thread()).some((e) => e.kind === 'msg them' && e.text === 'hi bob, got it'), 45000);
  suite.check('no toast for the open chat', !(await bob.toasts()).some((t) => t.startsWith(ALICE_NAME + ': ')));
  await bob.screenshot('chat');
});

await suite.test('safety emoji are the same on both sides; bob marks alice verified', async () => {
  await bob.page.click('#chat-verify');
  await waitFor('bob\'s emoji', async () => !['…', '—'].includes(await bob.text('#ver-sas')));
  await alice.page.click('#chat-verify');
  await waitFor('alice\'s emoji', async () => !['…', '—'].includes(await alice.text('#ver-sas')));
  const a = await alice.text('#ver-sas'), b = await bob.text('#ver-sas');
  suite.eq('same emoji', a, b);
  suite.eq('sixteen of them', EMOJI_COUNT, b.split(' ').length);
  suite.eq('title', 'Verify ' + ALICE_NAME, await bob.text('#ver-title'));
  await bob.screenshot('verify');
  await bob.page.click('#ver-ok');
  await bob.waitToast('verified', ALICE_NAME + ' marked verified ✓');
  await waitFor('details verified', async () => (await bob.text('#d-verified')) === '✓ Verified');
  await waitFor('badge', async () => (await (await bob.row(ALICE_NAME)).locator('.badge').count()) === 1);
  await alice.page.click('#v-verify .back');
});

await suite.test('auto-delete timer: set, kept by the server, turned off', async () => {
  const p = bob.page;
  await p.selectOption('#d-ttl', '3600');
  await bob.waitToast('timer', 'Messages will auto-delete after 1 hour');
  await p.click('#v-details .back');
  await p.click('#chat-who');
  await waitFor('timer read back', async () => (await p.inputValue('#d-ttl')) === '3600');
  suite.check('messages younger than an hour stay', (await bob.thread()).some((e) => e.text === HOSTILE));
  await p.selectOption('#d-ttl', '0');
  await bob.waitToast('off', 'Auto-delete off');
  await p.click('#v-details .back');
  await p.click('#chat-who');
  await waitFor('off read back', async () => (await p.inputValue('#d-ttl')) === '0');
  await p.click('#v-details .back');
});

await suite.test('a star puts a chat first, without opening it, and outlives a reload', async () => {
  const row = await alice.row(bobId);
  await row.locator('.star').click();
  await waitFor('starred', async () => (await alice.rows())[0] === '⭐ ' + bobId);
  suite.check('no chat opened', await alice.page.evaluate(() => document.getElementById('v-chat').classList.contains('off')));
  await alice.page.reload();
  await waitFor('starred after a reload', async () => (await alice.rows())[0] === '⭐ ' + bobId, 20000);
  suite.eq('star button', '⭐', await (await alice.row(bobId)).locator('.star').textContent());
  await alice.screenshot('contacts');
});

await suite.test('a photo from bob shows on alice\'s side', async () => {
  await alice.openChat(bobId);
  await bob.page.setInputFiles('#file', { name: 'dot.png', mimeType: 'image/png', buffer: PNG });
  const sent = bob.page.locator('.media.you').last();
  await waitFor('sent', async () => !(await sent.evaluate((e) => e.classList.contains('sending') || e.classList.contains('failed'))), 60000);
  suite.check('not failed', !(await sent.evaluate((e) => e.classList.contains('failed'))));
  const img = alice.page.locator('.media.them img').last();
  await waitFor('alice receives the photo', async () => (await alice.page.locator('.media.them img').count()) > 0, 60000);
  await waitFor('the photo loads', () => img.evaluate((e) => e.complete && e.naturalWidth === 2));
  const src = await img.getAttribute('src');
  suite.check('from the media route', src.startsWith('/api/media/'), src);
  const body = await (await alice.page.request.get(alice.server.url + src)).body();
  suite.check('the same bytes', body.equals(PNG));
  suite.eq('preview', '📷 Photo', await (await alice.page.evaluate(() => JSON.parse(localStorage.getItem('vl_last')))) [bobId]);
});

await suite.test('a video from bob plays on alice\'s side and in bob\'s history', async () => {
  // A short WebM made by the browser itself.
  const webm = Buffer.from(await bob.page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 48;
    const g = c.getContext('2d');
    const rec = new MediaRecorder(c.captureStream(25), { mimeType: 'video/webm' });
    const parts = [];
    rec.ondataavailable = (e) => parts.push(e.data);
    const done = new Promise((r) => { rec.onstop = r; });
    rec.start();
    for (let i = 0; i < 25; i++) {
      g.fillStyle = `hsl(${i * 14}, 80%, 50%)`;
      g.fillRect(0, 0, 64, 48);
      await new Promise((r) => setTimeout(r, 40));
    }
    rec.stop();
    await done;
    const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  }), 'base64');
  suite.check('a video was made', webm.length > 100, String(webm.length));
  const before = await alice.page.locator('.media.them video').count();
  await bob.page.setInputFiles('#file', { name: 'clip.webm', mimeType: 'video/webm', buffer: webm });
  await waitFor('alice receives the video', async () => (await alice.page.locator('.media.them video').count()) > before, 60000);
  const video = alice.page.locator('.media.them video').last();
  await waitFor('an object URL', async () => ((await video.getAttribute('src')) || '').startsWith('blob:'));
  const played = await video.evaluate(async (v) => {
    v.muted = true;
    await v.play();
    await new Promise((r) => setTimeout(r, 400));
    return { time: v.currentTime, error: v.error && v.error.code };
  });
  suite.check('plays', played.time > 0 && !played.error, JSON.stringify(played));
  suite.eq('no policy violation', [], await alice.page.evaluate(() => window.__csp));
  // Bob's own history shows it too, and it plays there.
  await (await bob.row(ALICE_NAME)).click();
  await waitFor('bob\'s history video', async () => (await bob.page.locator('.media.you video').count()) > 0, 20000);
  const own = bob.page.locator('.media.you video').last();
  await waitFor('bob\'s object URL', async () => ((await own.getAttribute('src')) || '').startsWith('blob:'));
  const ownPlayed = await own.evaluate(async (v) => { v.muted = true; await v.play(); await new Promise((r) => setTimeout(r, 400)); return v.currentTime; });
  suite.check('plays from the history', ownPlayed > 0, String(ownPlayed));
  await alice.screenshot('chat-media');
});

await suite.test('a live chat when alice can be reached', async () => {
  // Alice listens for one peer through her interface's socket and publishes
  // that address to her contacts.
  const port = await freePort();
  const address = `127.0.0.1:${port}`;
  await alice.page.evaluate((addr) => {
    window.__live = [];
    const ws = new WebSocket(`ws://${location.host}/ws`);
    window.__liveSocket = ws;
    ws.onopen = () => ws.send('listen ' + addr);
    ws.onmessage = (e) => window.__live.push(e.data);
  }, address);
  await waitFor('alice listens', () => alice.page.evaluate(() => window.__live.some((m) => m.startsWith('sys\nlistening on '))), 20000);
  const published = await runCommand(bin, ['dir-publish', relay.addr, 'none.onion', address], { dir: dirs.alice, env: servers.alice.env });
  suite.eq('published', 0, published.code);
  await bob.openChat(ALICE_NAME);
  await waitFor('live', async () => (await bob.text('#chat-status')) === 'encrypted', 60000);
  const notes = (await bob.thread()).filter((e) => e.kind === 'note').map((e) => e.text);
  suite.eq('notes of a dial', ['Finding ' + ALICE_NAME + '…', 'Found them — connecting…', 'connecting to ' + address + ' …', 'Connected — end-to-end encrypted ✓'], notes.slice(-4));
  await bob.page.fill('#msg', 'live hello');
  await bob.page.press('#msg', 'Enter');
  await waitFor('alice gets it live', () => alice.page.evaluate(() => window.__live.includes('peer\nlive hello')), 30000);
  await alice.page.evaluate(() => window.__liveSocket.send('live <i>reply</i>'));
  await waitFor('bob gets the reply', async () => (await bob.thread()).some((e) => e.kind === 'msg them' && e.text === 'live <i>reply</i>'), 30000);
  suite.eq('no markup from the peer', 0, await bob.page.locator('#thread i').count());
});

await suite.test('nothing ran from a hostile text; no request left the origin', async () => {
  for (const p of [alice, bob]) {
    suite.eq(`${p.name}: no script ran`, undefined, await p.xss());
    suite.eq(`${p.name}: no page errors`, [], p.seen.errors);
    suite.eq(`${p.name}: nothing from elsewhere`, [], p.seen.foreign);
    suite.eq(`${p.name}: no policy violation`, [], await p.page.evaluate(() => window.__csp));
  }
});

await browser.close();
suite.finish();
