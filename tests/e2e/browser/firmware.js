// A firmware image goes up from the System page in headless Chromium, the
// way an administrator updates the appliance: a damaged image first, which
// the page shows refused with its reason, then the good one, after which the
// browser follows the update page until the appliance goes away to restart.
//
// Usage: node firmware.js BASE_URL GOOD_IMAGE BAD_IMAGE.  The appliance has
// no administrator yet, so the guest administers it.  Exit status 0 when
// every check passed.
'use strict';

const fs = require('fs');
const { chromium } = require('playwright-core');
const { chromiumArgs, check, openWindow } = require('./common');

const [base, goodImage, badImage] = process.argv.slice(2);

// Sends the file from the System page; the time of the click.
async function upload(page, file) {
  await page.goto(`${base}/admin_update.htm`);
  const form = page.locator('form[data-upload=firmware]');
  await form.locator('input[type=file]').setInputFiles({ name: 'r8126.fw',
    mimeType: 'application/octet-stream', buffer: fs.readFileSync(file) });
  const clicked = Date.now();
  await form.getByRole('button', { name: 'Upload' }).click();
  return clicked;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The update's last status is shown to its first reader, after which the
// appliance restarts.  While an upload is under way the System page's own
// status field must not read it, or the update page the browser goes on to
// finds the appliance gone.  The upload is held in the browser for three
// seconds, longer than the field's two-second round; the damaged image
// makes no restart.
async function statusLeftToTheUpdatePage(browser) {
  const page = await browser.newPage();
  try {
    const asked = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/FirmwareStatus') asked.push(Date.now());
    });
    await page.route('**/firmware', async (route) => {
      await sleep(3000);
      await route.continue();
    });
    const clicked = await upload(page, badImage);
    const result = page.locator('form[data-upload=firmware] .result');
    await result.filter({ hasText: /Refused|Uploaded|broke off/ }).waitFor({ timeout: 60000 });
    // Half a second after the click leaves out a round already under way.
    const during = asked.filter((t) => t > clicked + 500 && t < clicked + 3000).length;
    check(during === 0, `the System page leaves the status alone during an upload (${during} reads)`);
    const again = await page.waitForRequest((r) => new URL(r.url()).pathname === '/FirmwareStatus',
      { timeout: 10000 }).then(() => true, () => false);
    check(again, 'and reads it again once the upload was answered');
  } finally {
    await page.close();
  }
}

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  try {
    // The listener may be rebuilt just after the start: wait until it answers.
    for (let i = 0; i < 300; i++) {
      if (await fetch(`${base}/index.htm`).then(() => true, () => false)) break;
      await sleep(100);
    }
    await statusLeftToTheUpdatePage(browser);
    const { page } = await openWindow(browser);
    await upload(page, badImage);
    const result = page.locator('form[data-upload=firmware] .result');
    await result.filter({ hasText: /Refused|Uploaded/ }).waitFor({ timeout: 60000 });
    const text = await result.textContent();
    check(/Refused: not a valid firmware file; nothing was changed\./.test(text),
      `a damaged image is refused with its reason (${text})`);

    await upload(page, goodImage);
    // The page follows the update: the upload's answer leads to the update
    // page, which shows the status until the appliance goes away to restart.
    let gone = false, refused = '';
    for (let i = 0; i < 600 && !gone && !refused; i++) {
      const t = await result.textContent().catch(() => '');
      if (/Refused/.test(t || '')) refused = t;
      gone = await fetch(`${base}/index.htm`).then(() => false, () => true);
      if (!gone) await sleep(100);
    }
    check(!refused, `the good image is not refused (${refused})`);
    check(gone, 'the appliance goes away to restart after the update');
    // The browser may still be on its way to the update page when the
    // appliance stops answering; its load then ends on an error page.
    const onUpdatePage = () => /admin_update_status\.htm/.test(page.url()) || page.url().startsWith('chrome-error');
    for (let i = 0; i < 100 && !onUpdatePage(); i++) await sleep(100);
    const said = await result.textContent({ timeout: 1000 }).catch(() => '');
    check(onUpdatePage(), `the browser went on to the update page (${page.url()}; ${said})`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(`FAIL: ${e.message}`); process.exit(1); });
