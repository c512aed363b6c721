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

async function upload(page, file) {
  await page.goto(`${base}/admin_update.htm`);
  const form = page.locator('form[data-upload=firmware]');
  await form.locator('input[type=file]').setInputFiles({ name: 'r8126.fw',
    mimeType: 'application/octet-stream', buffer: fs.readFileSync(file) });
  await form.getByRole('button', { name: 'Upload' }).click();
}

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  try {
    // The listener may be rebuilt just after the start: wait until it answers.
    for (let i = 0; i < 300; i++) {
      if (await fetch(`${base}/index.htm`).then(() => true, () => false)) break;
      await new Promise((r) => setTimeout(r, 100));
    }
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
      if (!gone) await new Promise((r) => setTimeout(r, 100));
    }
    check(!refused, `the good image is not refused (${refused})`);
    check(gone, 'the appliance goes away to restart after the update');
    check(/admin_update_status\.htm/.test(page.url()) || page.url().startsWith('chrome-error'),
      `the browser went on to the update page (${page.url()})`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(`FAIL: ${e.message}`); process.exit(1); });
