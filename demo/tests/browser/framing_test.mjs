// Another site must not frame the interface: a page the user visits could
// otherwise show the interface inside itself and lure a click onto one of
// its buttons ("They match — mark verified"). A page of another origin
// frames the page, a JSON answer and the icon; the browser shows nothing of
// any of them. The same framing page shows a frame of its own origin, which
// proves that what is looked at would show a framed page.
import http from 'node:http';
import { args, freePort, launchBrowser, startGui, Suite, tempDir, waitFor } from './lib.mjs';

const { bin, artefacts } = args();
const suite = new Suite('framing', artefacts);
const server = await startGui(bin, { dir: tempDir('framing'), profile: 'framing', relay: undefined, pow: undefined });
const browser = await launchBrowser();

// The other site, on a port of its own: another origin.
const otherPort = await freePort();
const TARGETS = ['/', '/api/whoami', '/favicon.svg'];
const other = http.createServer((req, res) => {
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  if (req.url === '/own') {
    res.end('<p id="own">a page of the framing site</p>');
    return;
  }
  const frames = TARGETS.map((t, i) => `<iframe id="f${i}" src="${server.url}${t}" width="600" height="400"></iframe>`);
  res.end(`<!doctype html><title>other site</title>${frames.join('')}<iframe id="own" src="/own"></iframe>`);
});
await new Promise((resolve) => other.listen(otherPort, '127.0.0.1', resolve));
const OTHER = `http://127.0.0.1:${otherPort}`;

await suite.test('a page of another origin shows nothing of the interface it frames', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const refusals = [];
  page.on('console', (m) => { if (/frame/i.test(m.text())) refusals.push(m.text()); });
  await page.goto(OTHER + '/');
  // The control: the framing site's own frame does show.
  const own = await waitFor('the own frame', async () => {
    const f = await (await page.$('#own')).contentFrame();
    return f && (await f.evaluate(() => document.getElementById('own') !== null).catch(() => false)) ? f : null;
  });
  suite.check('the framing site\'s own frame shows', own !== null);
  for (let i = 0; i < TARGETS.length; i++) {
    const frame = await waitFor(`frame ${TARGETS[i]}`, async () => (await page.$(`#f${i}`)).contentFrame());
    // Let the browser finish with the frame, whatever it does with it.
    await waitFor(`frame ${TARGETS[i]} to settle`, async () => {
      const state = await frame.evaluate(() => document.readyState).catch(() => 'complete');
      return state === 'complete';
    });
    const shown = await frame.evaluate(() => ({
      origin: location.origin,
      text: document.body ? document.body.innerText : '',
      buttons: document.querySelectorAll('button').length,
      svg: document.querySelectorAll('svg').length,
    })).catch(() => null);
    const leaked = shown !== null && shown.origin === server.url;
    suite.check(`${TARGETS[i]}: nothing of the interface in the frame`, !leaked, JSON.stringify(shown));
    suite.check(`${TARGETS[i]}: the frame holds no button, text or picture of it`,
      shown === null || (shown.buttons === 0 && shown.svg === 0 && !shown.text.includes('identity')), JSON.stringify(shown));
  }
  suite.check('the browser says why it refused', refusals.length >= TARGETS.length, JSON.stringify(refusals));
  await suite.screenshot(page, 'framing-other-site');
  await ctx.close();
});

await suite.test('the interface itself still opens at its own address', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(server.url + '/');
  await waitFor('the contacts view', () => page.isVisible('#v-contacts'));
  await ctx.close();
});

other.close();
await browser.close();
suite.finish();
