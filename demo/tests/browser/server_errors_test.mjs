// The page against its real server when things go wrong, with a relay and
// other profiles driven from terminals: a message written to an invite's
// creator before another answer won shows as never delivered, and the poll's
// line says so; a contact removed from a terminal makes verification and
// removal fail with the server's error and no success text, as does a timer
// that cannot be written; a relay that stops answering is said once while it
// stays down.
import fs from 'node:fs';
import path from 'node:path';
import { args, launchBrowser, runCommand, startGui, startRelay, Suite, tempDir, waitFor, watchPage, WATCH_SCRIPT } from './lib.mjs';

const { bin, artefacts } = args();
const suite = new Suite('server_errors', artefacts);
const POW = '4';
const REFRESH_MS = 8000;
const root = tempDir('server-errors');
const dirs = Object.fromEntries(['relay', 'pat', 'ann', 'bea', 'dora', 'eve'].map((n) => {
  const d = path.join(root, n);
  fs.mkdirSync(d);
  return [n, d];
}));
const relay = await startRelay(bin, dirs.relay, POW);
const server = await startGui(bin, { dir: dirs.pat, profile: 'pat', relay: relay.addr, pow: POW });
const browser = await launchBrowser();

// A command of `who`'s profile in their directory; pat's shares the page's profile.
function cli(who, ...argv) {
  const env = { ...server.env, VELMORA_PROFILE: who };
  delete env.VELMORA_RELAY;
  return runCommand(bin, argv, { dir: dirs[who], env });
}
async function ok(who, ...argv) {
  const r = await cli(who, ...argv);
  if (r.code !== 0) throw new Error(`${who} ${argv[0]}: status ${r.code}: ${r.err}`);
  return r.out;
}
const inviteOf = async (who) => (await ok(who, 'invite-create')).split('\n')[2];

// Before the page opens: ann's invite is answered by bea first, then by pat,
// who writes to ann before ann decides. dora becomes pat's contact by pat's
// invite, eve by another (a contact whose mailbox the poll reads).
const annInvite = await inviteOf('ann');
await ok('bea', 'invite-request', relay.addr, annInvite, 'ann');
await ok('pat', 'invite-request', relay.addr, annInvite, 'ann');
const EARLY = 'written before ann chose';
await ok('pat', 'offline-send', relay.addr, 'ann', EARLY, '--force-no-pcs');
await ok('dora', 'invite-request', relay.addr, await inviteOf('pat'), 'pat');
await ok('eve', 'invite-request', relay.addr, await inviteOf('pat'), 'pat');
await ok('pat', 'invite-accept', relay.addr);
const DORA = (await ok('dora', 'whoami')).match(/^your identity: +(.+)$/m)[1];

const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await ctx.clock.install();
const page = await ctx.newPage();
const seen = watchPage(page, server.url);
await page.addInitScript(WATCH_SCRIPT);
const confirms = [];
page.on('dialog', async (d) => { confirms.push(d.message()); await d.accept(); });
await page.goto(server.url + '/');
await waitFor('start-up', async () => (await page.locator('#me-avatar').textContent()) === '🔒');

const toasts = () => page.evaluate(() => window.__toasts.slice());
const text = (sel) => page.locator(sel).first().textContent();
const viewShown = (v) => page.evaluate((id) => !document.getElementById('v-' + id).classList.contains('off'), v);
const thread = () => page.evaluate(() => [...document.getElementById('thread').children].map((e) => ({
  kind: e.className,
  text: e.firstChild && e.firstChild.nodeType === Node.TEXT_NODE ? e.firstChild.textContent : e.textContent,
  caption: e.querySelector('.cap') ? e.querySelector('.cap').textContent : null,
})));
// Runs n refresh cycles without waiting out the period (as the journeys do).
async function refreshCycles(n) {
  for (let started = 0, tries = 0; started < n; tries++) {
    if (tries === n * 20) throw new Error(`only ${started} of ${n} refresh cycles ran`);
    const polled = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/offline/poll', { timeout: 1000 })
      .then(() => true, () => false);
    await page.clock.fastForward(REFRESH_MS);
    if (await polled) started++;
  }
}
// The poll of the last refresh cycle has answered and been acted on.
async function pollAnswered() {
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/offline/poll', { timeout: 60000 });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}
async function openChat(name) {
  await waitFor(`the row of ${name}`, async () => (await page.locator('.row .nm span:first-child').allTextContents()).includes(name), 45000);
  await page.locator('.row').filter({ has: page.locator('.nm span:first-child', { hasText: name }) }).first().click();
  await waitFor(`the chat of ${name}`, async () => (await text('#chat-name')) === name);
}

await suite.test('a message to a creator who chose another answer: never delivered, and the line says so', async () => {
  await openChat('ann');
  await waitFor('the early message', async () => (await thread()).some((e) => e.text === EARLY));
  suite.eq('sent, not yet known lost', { kind: 'msg you', text: EARLY, caption: null }, (await thread()).find((e) => e.text === EARLY));

  // ann completes bea's answer, which came first.
  const accepted = await ok('ann', 'invite-accept', relay.addr);
  suite.check('ann accepts bea', /^--- 1 new contact\(s\) added ---$/m.test(accepted), accepted);
  const answered = pollAnswered();
  await refreshCycles(1);
  await answered;
  const LINE = "'ann' accepted another answer to this invite — ask them for a new one; 1 message(s) you sent them were never delivered";
  await waitFor('the line', async () => (await toasts()).includes(LINE), 30000);
  await waitFor('the open chat drawn again', async () => (await thread()).some((e) => e.text === EARLY && e.caption !== null));
  suite.eq('marked in the open chat', { kind: 'msg you undelivered', text: EARLY, caption: '(never delivered)' },
    (await thread()).find((e) => e.text === EARLY));
  await suite.screenshot(page, 'server-errors-never-delivered');

  // The history keeps the mark: a page loaded afresh shows it too.
  await page.reload();
  await waitFor('start-up again', async () => (await text('#me-avatar')) === '🔒');
  await openChat('ann');
  await waitFor('the history again', async () => (await thread()).some((e) => e.text === EARLY));
  suite.eq('marked when opened again', '(never delivered)', (await thread()).find((e) => e.text === EARLY).caption);

  // Writing to ann now: the server's refusal, and nothing said sent.
  await waitFor('the composer', async () => !(await page.isDisabled('#msg')), 30000);
  await page.fill('#msg', 'hello?');
  await page.press('#msg', 'Enter');
  const refused = "could not send: 'ann' accepted another answer to this invite — ask them for a new one";
  await waitFor('the refusal', async () => (await toasts()).includes(refused), 30000);
  suite.check('nothing said sent', !(await thread()).some((e) => e.kind === 'note' && /sent|queued/.test(e.text)), JSON.stringify(await thread()));
  suite.eq('the text stays in the field', 'hello?', await page.inputValue('#msg'));
});

await suite.test('a contact removed from a terminal: verify and remove show the server\'s error; so does a timer not written', async () => {
  await openChat(DORA);
  await page.click('#chat-verify');
  await waitFor('the safety emoji', async () => Array.from(await text('#ver-sas')).length > 16);
  await ok('pat', 'remove', DORA);

  await page.click('#ver-ok');
  await waitFor('the verify error', async () => (await text('#ver-status')) === 'could not mark verified: unknown contact');
  suite.check('verify: no success text', !(await toasts()).includes(DORA + ' marked verified ✓'), JSON.stringify(await toasts()));
  suite.check('verify: stays on the verify view', await viewShown('verify'));

  await page.click('#v-verify .back');
  await openChat(DORA);
  await page.click('#chat-who');
  await waitFor('the details', () => viewShown('details'));
  await waitFor('the timer read', async () => (await page.inputValue('#d-ttl')) === '0');

  // The timer file's place is taken by a directory: the server cannot write it.
  const timerFile = `velmora-pat-disappear-${DORA.replace(/[^A-Za-z0-9]/g, '_')}.bin`;
  fs.mkdirSync(path.join(dirs.pat, timerFile));
  await page.selectOption('#d-ttl', '3600');
  const timerSaid = `could not change auto-delete: cannot write disappearing-message timer ${timerFile}: Is a directory (os error 21)`;
  await waitFor('the timer error', async () => (await toasts()).includes(timerSaid), 30000);
  suite.check('timer: no success text', !(await toasts()).includes('Messages will auto-delete after 1 hour'), JSON.stringify(await toasts()));
  suite.eq('timer: the setting the server has', '0', await page.inputValue('#d-ttl'));
  fs.rmdirSync(path.join(dirs.pat, timerFile));

  await page.click('#d-remove');
  const removeSaid = `could not remove ${DORA}: unknown contact`;
  await waitFor('the removal error', async () => (await toasts()).includes(removeSaid), 30000);
  suite.check('remove: asked first', confirms.some((c) => c.startsWith('Remove ' + DORA + '?')), JSON.stringify(confirms));
  suite.check('remove: no success text', !(await toasts()).includes(DORA + ' removed'), JSON.stringify(await toasts()));
  suite.check('remove: the details still shown', await viewShown('details'));
  await suite.screenshot(page, 'server-errors-remove-refused');
});

await suite.test('a relay that stops answering: said once while it stays down', async () => {
  relay.child.kill('SIGKILL');
  await new Promise((r) => relay.child.once('exit', r));
  const before = (await toasts()).length;
  for (let i = 0; i < 3; i++) {
    const answered = pollAnswered();
    await refreshCycles(1);
    await answered;
  }
  const said = (await toasts()).slice(before).filter((t) => t.includes(`the relay at ${relay.addr} is not answering`));
  suite.eq('once', 1, said.length);
  suite.check('naming the refusal', said.length === 1 && said[0] === `the relay at ${relay.addr} is not answering: Connection refused (os error 111)`, JSON.stringify(said));
});

await suite.test('no console error, nothing from another origin', async () => {
  suite.eq('no page errors', [], seen.errors);
  suite.eq('nothing from elsewhere', [], seen.foreign);
});

await ctx.close();
await browser.close();
suite.finish();
