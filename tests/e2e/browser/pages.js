// The whole web interface in headless Chromium, as people would use it:
//   - the first administrator is created on the users page by the guest
//     (who administers an appliance without one), the guest is lowered to
//     "Stream View" and the administrator logs in;
//   - every page of the menus is opened as the administrator and as a guest:
//     no error answer, no template tag left, no script error; the guest gets
//     the refusal where a form needs more;
//   - screenshots of the main pages at desktop and phone width;
//   - a setting changed on a page is shown after a reload and in config.txt;
//   - a second user is created and logs in;
//   - an image goes up through the overlay form's script;
//   - a recording is started and stopped from the recording page, listed,
//     downloaded (saved for the shell's cmp) and deleted from the browser; a
//     path outside the drive is refused;
//   - axe-core finds no critical accessibility violation on the main pages.
//
// Usage: node pages.js BASE_URL ROOT LOG OUT_DIR   (r8126 running on a
// fresh ROOT with its output in LOG).  Run by tests/e2e/http_pages_test.sh.
// Writes the screenshots, the downloaded recording and a copy of the
// recorded file into OUT_DIR.  Exit status 0 when every check passed.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { chromiumArgs, check, basicAuth, openWindow } = require('./common');

const [base, root, logFile, outDir] = process.argv.slice(2);
const chief = { name: 'chief', password: 'Ch1ef-of-8126' };
const watcher = { name: 'watcher', password: 'w4tch-it' };
const desktop = { width: 1280, height: 900 };
const phone = { width: 390, height: 844 };
const mainPages = ['index.htm', 'rtsp_streams.htm', 'control_recording.htm', 'download.htm',
  'setup_streama.htm', 'admin_users.htm', 'admin_update.htm'];
const driveDir = path.join(root, 'dev/sda1/DCIM');

async function read(p, user) {
  const r = await fetch(base + p, { headers: user ? { Authorization: basicAuth(user) } : {} });
  return { status: r.status, text: (await r.text()).trim() };
}

async function waitFor(what, test, seconds) {
  for (let i = 0; i < seconds * 10; i++) {
    if (await test()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: not within ${seconds} s`);
}

// Records what a window's pages do wrong: error answers of this server
// (other than the log-in challenge) and script errors.
function watch(window) {
  window.problems = [];
  window.page.on('response', (r) => {
    if (r.url().startsWith(base) && r.status() >= 400 && r.status() !== 401)
      window.problems.push(`${r.status()} ${r.url()}`);
  });
  window.page.on('pageerror', (e) => window.problems.push(`script error: ${e.message}`));
  return window;
}

async function heading(page) {
  return (await page.locator('main h1').first().textContent()).trim();
}

async function submit(page, formSelector, button) {
  const form = page.locator(formSelector);
  await Promise.all([page.waitForNavigation(),
    (button ? form.getByRole('button', { name: button }) : form.locator('[type=submit]')).click()]);
}

// Opens every page the navigation bar of the first page names.
async function walk(window, hrefs, who, expectRefused) {
  const { page } = window;
  for (const href of hrefs) {
    const r = await page.goto(`${base}/${href}`);
    check(r.status() === 200, `${who}: ${href} answers (${r.status()})`);
    const html = await page.content();
    check(!/<include\b|\srequire\s|permission=/.test(html), `${who}: ${href} has no template tag left`);
    const refused = (await heading(page)) === 'Unauthorized';
    check(refused === expectRefused(href), `${who}: ${href} ${refused ? 'is refused' : 'is shown'}`);
  }
  check(window.problems.length === 0, `${who}: no error answers or script errors (${window.problems})`);
}

async function screenshots(page, who) {
  fs.mkdirSync(outDir, { recursive: true });
  for (const [size, viewport] of [['desktop', desktop], ['phone', phone]]) {
    await page.setViewportSize(viewport);
    for (const p of mainPages) {
      await page.goto(`${base}/${p}`);
      await page.screenshot({ path: path.join(outDir, `${who}-${p.replace('.htm', '')}-${size}.png`),
        fullPage: true });
    }
  }
  await page.setViewportSize(desktop);
  // On a phone the page fits the screen: nothing wider than the viewport.
  await page.setViewportSize(phone);
  for (const p of mainPages) {
    await page.goto(`${base}/${p}`);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    check(width <= phone.width, `${p} fits a phone (${width} px)`);
  }
  await page.setViewportSize(desktop);
  console.log(`screenshots in ${outDir}`);
}

async function logIn(window, user) {
  window.answer.credentials = user;
  await Promise.all([window.page.waitForURL(/index\.htm$/),
    window.page.getByRole('link', { name: 'Log in' }).click()]);
  window.answer.credentials = null;
  const shown = await window.page.locator('nav .user h6').textContent();
  check(shown.includes(user.name), `${user.name} is logged in (${shown.trim()})`);
}

async function accessibility(page, pages) {
  const axe = require.resolve('axe-core/axe.min.js');
  for (const p of pages) {
    await page.goto(`${base}/${p}`);
    await page.addScriptTag({ path: axe });
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    const critical = result.violations.filter((v) => v.impact === 'critical');
    const other = result.violations.filter((v) => v.impact !== 'critical')
      .map((v) => `${v.id} (${v.impact})`);
    if (other.length)
      console.log(`note: ${p}: ${other.join(', ')}`);
    check(critical.length === 0, `${p}: no critical accessibility violation` +
      (critical.length ? ` (${critical.map((v) => `${v.id}: ${v.nodes[0].html}`).join('; ')})` : ''));
  }
}

async function recording(page) {
  const before = fs.existsSync(driveDir) ? fs.readdirSync(driveDir).length : 0;
  await page.goto(`${base}/control_recording.htm`);
  await submit(page, 'form:has(button[name="Recording.State"])', 'Start');
  await waitFor('the recording starts', async () =>
    (await read('/Recording.Status', chief)).text.startsWith('Recording'), 20);
  await page.waitForTimeout(4000);
  const logBefore = fs.readFileSync(logFile, 'utf8').split('safe to remove').length;
  await page.goto(`${base}/control_recording.htm`);
  await submit(page, 'form:has(button[name="Recording.State"])', 'Stop');
  await waitFor('the recording is finished', () =>
    fs.readFileSync(logFile, 'utf8').split('safe to remove').length > logBefore, 20);
  const files = fs.readdirSync(driveDir).filter((f) => f.endsWith('.mp4'));
  check(files.length === 1 && fs.readdirSync(driveDir).length > before,
    `one recording on the internal drive (${files})`);
  const name = files[0];
  const original = fs.readFileSync(path.join(driveDir, name));
  fs.writeFileSync(path.join(outDir, `recorded-${name}`), original);

  // Listed, with its size, under the internal drive.
  await page.goto(`${base}/download.htm`);
  const section = page.locator('section.files', { hasText: 'Internal USB drive' });
  const link = section.getByRole('link', { name });
  check(await link.count() === 1, `${name} is listed`);
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const saved = path.join(outDir, `downloaded-${name}`);
  await download.saveAs(saved);
  check(download.suggestedFilename() === name, `the download is named ${name}`);
  check(Buffer.compare(fs.readFileSync(saved), original) === 0,
    `the download is byte-identical (${original.length} bytes)`);

  // Deleted from the browser, after the confirmation.
  page.once('dialog', (d) => d.accept());
  await section.getByRole('checkbox', { name: `Select ${name}` }).check();
  await submit(page, 'form[action=delete_files_int]', 'Delete selected files');
  check(await page.locator('section.files', { hasText: 'Internal USB drive' })
    .getByRole('link', { name }).count() === 0, 'the deleted recording is no longer listed');
  check(!fs.existsSync(path.join(driveDir, name)), 'and it is gone from the drive');
  check(fs.existsSync(path.join(root, 'dev/sdb1/DCIM', name)), 'its mirror on the other drive stays');

  // Nothing outside the drive is handed out.
  fs.symlinkSync('/etc/passwd', path.join(driveDir, 'escape.mp4'));
  for (const f of ['../../../etc/passwd', '/etc/passwd', 'escape.mp4', '..']) {
    const r = await read(`/download?s=0&f=${encodeURIComponent(f)}`, chief);
    check(r.status >= 400 && !r.text.includes('root:'), `download of ${f} is refused (${r.status})`);
  }
  await page.goto(`${base}/download.htm`);
  check(await page.getByRole('link', { name: 'escape.mp4' }).count() === 0,
    'a link on the drive is not listed');
}

// A 2 x 2 24-bit BMP: what the overlay image form uploads.
function tinyBmp() {
  const b = Buffer.alloc(70);
  b.write('BM', 0);
  b.writeUInt32LE(70, 2);
  b.writeUInt32LE(54, 10);
  b.writeUInt32LE(40, 14);
  b.writeInt32LE(2, 18);
  b.writeInt32LE(2, 22);
  b.writeUInt16LE(1, 26);
  b.writeUInt16LE(24, 28);
  b.writeUInt32LE(16, 34);
  b.fill(0xff, 54);
  return b;
}

async function overlayImage(page) {
  await page.goto(`${base}/setup_overlay.htm`);
  await page.setInputFiles('input[name=image]', { name: 'dot.bmp', mimeType: 'image/bmp',
    buffer: tinyBmp() });
  await page.fill('input[name=x]', '16');
  await page.getByRole('button', { name: 'Upload' }).click();
  await page.locator('#overlay .result', { hasText: /Done|Refused/ }).waitFor();
  const result = await page.locator('#overlay .result').textContent();
  check(result === 'Done.', `the overlay image form uploads an image (${result})`);
  await page.getByRole('button', { name: 'Hide layer' }).click();
  await page.locator('#overlay .result', { hasText: /Done|Refused/ }).waitFor();
  check(await page.locator('#overlay .result').textContent() === 'Done.', 'and hides its layer');
}

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  try {
    const a = watch(await openWindow(browser, { viewport: desktop }));
    // The appliance has no administrator yet: the guest administers it.
    await a.page.goto(`${base}/admin_users.htm`);
    await a.page.fill('input[name=create_user_name]', chief.name);
    await a.page.fill('input[name=create_user_pass]', chief.password);
    await a.page.selectOption('select[name=create_user_perm]', '5');
    await submit(a.page, 'form:has(input[name=create_user_name])', 'Create');
    check(await a.page.locator(`input[name="User[0].Name"]`).inputValue() === chief.name,
      'the administrator is in the users table');
    await a.page.selectOption('select[name=GuestPermission]', '1');
    await submit(a.page, 'form:has(select[name=GuestPermission])', 'Save');
    check((await read('/GuestPermission', chief)).text === '1', 'the guest is lowered to Stream View');
    await a.page.goto(`${base}/index.htm`);
    await logIn(a, chief);

    // Every page of the menus as the administrator.
    const hrefs = await a.page.$$eval('nav.side li a', (as) => as.map((x) => x.getAttribute('href')));
    check(hrefs.length === 20, `the administrator's menus name 20 pages (${hrefs.length})`);
    await walk(a, hrefs, 'admin', () => false);
    await screenshots(a.page, 'admin');

    // A setting changed on its page.
    await a.page.goto(`${base}/setup_streama.htm`);
    await a.page.fill('form:has(select[name=StreamMode]) input[name=BitRate]', '4200000');
    await submit(a.page, 'form:has(select[name=StreamMode])', 'Save');
    await a.page.reload();
    check(await a.page.inputValue('form:has(select[name=StreamMode]) input[name=BitRate]') === '4200000',
      'the new bit rate is shown after a reload');
    check((await read('/config.txt', chief)).text.includes('Video[0].BitRate = 4200000'),
      'and config.txt has it');

    // A second user, created on the users page, logs in.
    await a.page.goto(`${base}/admin_users.htm`);
    await a.page.fill('input[name=create_user_name]', watcher.name);
    await a.page.fill('input[name=create_user_pass]', watcher.password);
    await a.page.selectOption('select[name=create_user_perm]', '1');
    await submit(a.page, 'form:has(input[name=create_user_name])', 'Create');
    check(await a.page.locator(`input[value="${watcher.name}"]`).count() === 1,
      'the second user is in the table');
    const w = watch(await openWindow(browser, { viewport: desktop }));
    await w.page.goto(`${base}/index.htm`);
    await logIn(w, watcher);
    await w.page.goto(`${base}/admin_users.htm`);
    check(await heading(w.page) === 'Unauthorized', 'the Stream View user is refused the users page');

    // Every page as a guest: the forms that need more give the refusal.
    const g = watch(await openWindow(browser, { viewport: desktop }));
    const needsMore = (href) => /^(setup_|admin_|keypad)/.test(href);
    await walk(g, hrefs, 'guest', needsMore);
    await screenshots(g.page, 'guest');

    await overlayImage(a.page);
    await recording(a.page);
    await accessibility(a.page, mainPages);
    await accessibility(g.page, ['index.htm', 'admin_users.htm']);
    check(a.problems.length === 0, `admin: no error answers or script errors (${a.problems})`);
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('pages: all checks passed'), (e) => {
  console.error(`FAIL: ${e.message}`);
  process.exit(1);
});
