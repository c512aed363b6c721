// The viewer pages in headless Chromium: stream A (H.264) plays through HLS
// with hls.js (the video's current time advances and a drawn frame is not
// black), stream B (JPEG) shows MJPEG pictures that change, and a stream in
// a format without a live view shows the server's reason in place of the
// player.
//
// Usage: node viewer.js BASE_URL   (r8126 running on a fresh root, stream A
// H.264, stream B JPEG).  Run by tests/e2e/http_viewer_test.sh.  Exit status
// 0 when every check passed.
'use strict';

const { chromium } = require('playwright-core');
const { chromiumArgs, check } = require('./common');

const [base] = process.argv.slice(2);

async function waitFor(what, test, seconds) {
  for (let i = 0; i < seconds * 5; i++) {
    const v = await test();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`${what}: not within ${seconds} s`);
}

// Mean brightness of what the element shows now, drawn into a canvas.
function brightness(selector) {
  const el = document.querySelector(selector);
  const w = el.videoWidth || el.naturalWidth;
  const h = el.videoHeight || el.naturalHeight;
  if (!w || !h) return -1;
  const c = document.createElement('canvas');
  c.width = 64;
  c.height = 48;
  const g = c.getContext('2d');
  g.drawImage(el, 0, 0, 64, 48);
  const d = g.getImageData(0, 0, 64, 48).data;
  let sum = 0;
  for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
  return sum / (d.length / 4) / 3;
}

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  const problems = [];
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));

    // Stream A through HLS.
    await page.goto(base + '/view_streama.htm');
    check(page.url().endsWith('/rtmp_streama.htm'), 'stream A viewer is the HLS page');
    const t0 = await waitFor('video plays', () =>
      page.evaluate(() => {
        const v = document.querySelector('video[data-hls]');
        return v && v.currentTime > 0.5 ? v.currentTime : 0;
      }), 60);
    const t1 = await waitFor('video time advances', () =>
      page.evaluate((t) => {
        const v = document.querySelector('video[data-hls]');
        return v.currentTime > t + 2 ? v.currentTime : 0;
      }, t0), 30);
    check(t1 > t0 + 2, `video time advances (${t0.toFixed(1)} s -> ${t1.toFixed(1)} s)`);
    const light = await page.evaluate(brightness, 'video[data-hls]');
    check(light > 10, `a decoded frame is not black (mean ${light.toFixed(1)})`);
    check(await page.evaluate(() => document.getElementById('live-message').hidden),
      'no message beside a playing stream');

    // Stream B as MJPEG: the picture changes.
    await page.goto(base + '/view_streamb.htm');
    check(page.url().endsWith('/jpeg_streamb.htm'), 'stream B viewer is the MJPEG page');
    await waitFor('MJPEG picture', () =>
      page.evaluate(() => document.querySelector('img[data-mjpeg]').naturalWidth > 0), 30);
    const shot = async () => (await page.locator('img[data-mjpeg]').screenshot()).toString('base64');
    const first = await shot();
    await waitFor('MJPEG picture changes', async () => (await shot()) !== first, 30);
    check(true, 'MJPEG pictures change');
    const mjpegLight = await page.evaluate(brightness, 'img[data-mjpeg]');
    check(mjpegLight > 10, `MJPEG picture is not black (mean ${mjpegLight.toFixed(1)})`);

    // A stream in the wrong format for its page: the reason, no player.
    await page.goto(base + '/rtmp_streamb.htm');
    const said = await waitFor('refusal shown', () =>
      page.evaluate(() => {
        const m = document.getElementById('live-message');
        return m && !m.hidden ? m.textContent : '';
      }), 30);
    check(/Stream B is not set to/.test(said), `refusal shown: "${said}"`);
    check(await page.evaluate(() => document.querySelector('video').hidden), 'player hidden');

    check(problems.length === 0, `no script errors ${problems.join('; ')}`);
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('viewer: all checks passed'), (e) => {
  console.error(`FAIL: ${e.message}`);
  process.exit(1);
});
