// A photo kept by the interface is the page's alone: a page of another site
// that embeds its address (ids are easy to guess) gets nothing, whether it
// sits at another host name or at another port of this very host. The same
// picture shows in the interface's own page, and the other site's own
// picture shows in its page, which proves that what is looked at would show
// a picture that loads.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { args, freePort, launchBrowser, runCommand, startGui, startRelay, Suite, tempDir, waitFor } from './lib.mjs';

const { bin, artefacts } = args();
const suite = new Suite('media-origin', artefacts);
const POW = '4';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');

const root = tempDir('media-origin');
const dirs = Object.fromEntries(['relay', 'alice', 'bob'].map((n) => {
  const d = path.join(root, n);
  fs.mkdirSync(d, { recursive: true });
  return [n, d];
}));
const relay = await startRelay(bin, dirs.relay, POW);
const env = (profile) => {
  const e = { ...process.env, VELMORA_PROFILE: profile, VELMORA_RELAY: relay.addr, VELMORA_RELAY_POW: POW };
  delete e.VELMORA_RELAY_KEY;
  return e;
};

// bob adds alice by her invite: a contact with a shared key, to send to.
const created = await runCommand(bin, ['invite-create'], { dir: dirs.alice, env: env('alice') });
const invite = (created.out.match(/^[0-9a-f]{100,}$/m) || [''])[0];
if (!invite) throw new Error('no invite: ' + created.out + created.err);
const requested = await runCommand(bin, ['invite-request', relay.addr, invite, 'alice'], { dir: dirs.bob, env: env('bob') });
if (requested.code !== 0) throw new Error('invite-request failed: ' + requested.out + requested.err);

const server = await startGui(bin, { dir: dirs.bob, profile: 'bob', relay: relay.addr, pow: POW });

// The photo sent as the page sends it: the upload frame, without a prekey.
const name = Buffer.from('alice'), mime = Buffer.from('image/png');
const frame = Buffer.concat([Buffer.from([0, name.length]), name, Buffer.from([1, mime.length]), mime, PNG]);
const sent = await fetch(server.url + '/api/media/send', { method: 'POST', body: frame });
const answer = await sent.json();
if (!answer.id) throw new Error('the photo was not sent: ' + JSON.stringify(answer));
const mediaUrl = `${server.url}/api/media/${encodeURIComponent(answer.id)}`;

// The other site: a page with the photo's address and a picture of its own.
const otherPort = await freePort();
const other = http.createServer((req, res) => {
  if (req.url === '/own.png') {
    res.setHeader('Content-Type', 'image/png');
    res.end(PNG);
    return;
  }
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.end(`<!doctype html><title>other site</title><img id="stolen" src="${mediaUrl}"><img id="own" src="/own.png">`);
});
await new Promise((resolve) => other.listen(otherPort, '127.0.0.1', resolve));

const browser = await launchBrowser();

// Whether an <img> of the page loaded (naturalWidth) once it has settled.
async function loaded(page, id) {
  await waitFor(`#${id} to settle`, () => page.evaluate((i) => document.getElementById(i).complete, id));
  return page.evaluate((i) => document.getElementById(i).naturalWidth, id);
}

for (const [what, origin] of [['another host name', `http://localhost:${otherPort}`], ['another port of this host', `http://127.0.0.1:${otherPort}`]]) {
  await suite.test(`a page at ${what} shows nothing of the photo it embeds`, async () => {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.goto(origin + '/');
    suite.eq(`${what}: the other site's own picture shows`, 2, await loaded(page, 'own'));
    suite.eq(`${what}: the photo does not`, 0, await loaded(page, 'stolen'));
    await ctx.close();
  });
}

await suite.test('the interface\'s own page shows the photo', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(server.url + '/');
  await waitFor('the contacts view', () => page.isVisible('#v-contacts'));
  await page.evaluate((src) => {
    const img = document.createElement('img');
    img.id = 'mine';
    img.src = src;
    document.body.appendChild(img);
  }, `/api/media/${encodeURIComponent(answer.id)}`);
  suite.eq('the photo shows', 2, await loaded(page, 'mine'));
  await ctx.close();
});

other.close();
await browser.close();
suite.finish();
