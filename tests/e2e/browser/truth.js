// What a person sees of uploads, refusals, levels and status, in headless Chromium.
// Run by tests/e2e/http_truth_test.sh on an appliance without users (the
// guest administers it) whose flash already holds good.fw.
//
// Usage: node truth.js BASE_URL ROOT TMP_DIR OUT_DIR UDP_PORT PORT_OFFSET; TMP_DIR holds
// good.fw, bad.fw, a.zip, b.zip and big.zip.  Exit status 0 when every check
// passed.
'use strict';

const fs = require('fs');
const path = require('path');
const dgram = require('dgram');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');
const { chromiumArgs, check, basicAuth, openWindow } = require('./common');

const [base, root, tmp, outDir, udpPort, portOffset] = process.argv.slice(2);
const chief = { name: 'chief', password: 'Ch1ef-of-8126' };
const viewer = { name: 'viewer', password: 'v1ew-only' };
const desktop = { width: 1280, height: 900 };
const phone = { width: 390, height: 844 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function read(p, user) {
  const r = await fetch(base + p, { headers: user ? { Authorization: basicAuth(user) } : {} });
  return (await r.text()).trim();
}

// A form post as a script makes it (no browser headers): the settings of
// the test's set-up.
async function post(p, body, user) {
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
  if (user) headers.Authorization = basicAuth(user);
  const r = await fetch(base + p, { method: 'POST', body, headers, redirect: 'manual' });
  check(r.status === 200 || r.status === 303, `set-up post ${body} (${r.status})`);
}

async function waitFor(what, test, seconds) {
  for (let i = 0; i < seconds * 10; i++) {
    if (await test()) return;
    await sleep(100);
  }
  throw new Error(`${what}: not within ${seconds} s`);
}

async function upload(page, which, file) {
  await page.goto(`${base}/admin_update.htm`);
  const form = page.locator(`form[data-upload=${which}]`);
  await form.locator('input[type=file]').setInputFiles(path.join(tmp, file));
  await form.getByRole('button', { name: 'Upload' }).click();
  const result = form.locator('.result');
  await result.filter({ hasText: /Refused|installed|No update|broke off/ }).waitFor({ timeout: 60000 });
  return { text: (await result.textContent()).trim(), url: page.url() };
}

// The status rows of a page by their key (data-status): label and text.
async function statusRows(page) {
  return page.$$eval('[data-status]', (rows) => Object.fromEntries(rows.map((r) => [r.dataset.status,
    { label: r.querySelector('span').textContent, text: r.querySelector('output').textContent }])));
}

// Every status value of the page is shown whole: nothing runs past its box
// or the window.
async function statusWhole(page) {
  return page.$$eval('.status output, .status input.out', (list) => list.filter((e) => {
    const box = e.getBoundingClientRect();
    return e.scrollWidth > e.clientWidth + 1 || box.right > window.innerWidth + 1;
  }).map((e) => e.name || e.closest('[data-status]').dataset.status));
}

// The date the System page gives an image: its header's time, as
// "YYYY MMDD hhmm" in UTC.
function imageDate(file) {
  const t = new Date(fs.readFileSync(file).readUInt32BE(8) * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${t.getUTCFullYear()} ${two(t.getUTCMonth() + 1)}${two(t.getUTCDate())} ` +
    `${two(t.getUTCHours())}${two(t.getUTCMinutes())}`;
}

function recordingBytes() {
  const dir = path.join(root, 'dev/sda1/DCIM');
  let total = 0;
  for (const f of fs.existsSync(dir) ? fs.readdirSync(dir) : [])
    total += fs.statSync(path.join(dir, f)).size;
  return total;
}

async function screenshots(page, who) {
  for (const [size, viewport] of [['desktop', desktop], ['phone', phone]]) {
    await page.setViewportSize(viewport);
    for (const p of ['index.htm', 'admin_update.htm', 'setup_streama.htm', 'rtsp_streams.htm']) {
      await page.goto(`${base}/${p}`);
      await page.screenshot({ path: path.join(outDir, `${who}-${p.replace('.htm', '')}-${size}.png`),
        fullPage: true });
      const cut = await statusWhole(page);
      check(cut.length === 0, `${p} at ${size} width shows every status value whole (${cut.join(', ') || 'all'})`);
      const escaped = (await page.locator('main').innerText()).match(/.{0,20}\\['"].{0,20}/);
      check(!escaped, `${p} shows no escaping backslash (${escaped ? escaped[0] : 'none'})`);
    }
  }
  // On a phone the menu is folded: the page starts near the top.
  await page.setViewportSize(phone);
  await page.goto(`${base}/index.htm`);
  const open = await page.evaluate(() => document.querySelector('nav.side details').open);
  const navHeight = await page.evaluate(() => document.querySelector('nav.side').offsetHeight);
  check(!open && navHeight < 120, `the menu is folded on a phone (${navHeight} px high)`);
  await page.locator('nav.side summary').click();
  check(await page.getByRole('link', { name: 'Recording' }).isVisible(), 'the menu unfolds on a tap');
  await page.setViewportSize(desktop);
}

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  const receiver = dgram.createSocket('udp4');
  let received = 0;
  receiver.on('message', (m) => { received += m.length; });
  await new Promise((r) => receiver.bind(Number(udpPort), '127.0.0.1', r));
  try {
    await waitFor('the web server answers', () => fetch(`${base}/index.htm`).then(() => true, () => false), 30);
    const { page } = await openWindow(browser);

    // The System page dates the image in flash, the one written before.
    await page.goto(`${base}/admin_update.htm`);
    const firmware = await page.locator('input[name=FirmwareVersion]').inputValue();
    check(firmware === imageDate(path.join(tmp, 'good.fw')),
      `the System page gives the date of the image in flash ("${firmware}")`);

    // The image already in flash: nothing to do, said so.
    let r = await upload(page, 'firmware', 'good.fw');
    check(/No update needed/.test(r.text) && r.url.endsWith('/admin_update.htm'),
      `the image in flash: "${r.text}" on ${r.url}`);

    // A recording and a UDP sender run; a damaged image leaves both running.
    await post('/controls', 'Recording.State=start');
    // The appliance adds its port offset to the sender's port.
    await post('/udpA_controls', `Addr=127.0.0.1&Port=${Number(udpPort) - Number(portOffset)}&StreamMode=0&State=start`);
    await waitFor('the recording and the sender run', async () =>
      recordingBytes() > 0 && received > 0, 20);
    // The home page says where the recording goes and which drives it writes.
    await page.goto(`${base}/index.htm`);
    let rows = await statusRows(page);
    check(rows.target.label === 'Recordings go to' && rows.target.text === 'Both USB drives',
      `the home page says where recordings go ("${rows.target.text}")`);
    for (const [key, writing] of [['sd', false], ['int', true], ['ext', true]])
      check(/\(\d+%\) used, \S+ available/.test(rows[key].text) && rows[key].text.endsWith(' (writing)') === writing,
        `${rows[key].label}: "${rows[key].text}"`);
    check(rows.display.text === 'Live picture (NTSC)', `the video output shows the live picture ("${rows.display.text}")`);

    r = await upload(page, 'firmware', 'bad.fw');
    check(/^Refused: not a valid firmware file; nothing was changed\.$/.test(r.text),
      `a damaged image is refused with its reason ("${r.text}")`);
    const [bytes, got] = [recordingBytes(), received];
    await sleep(3000);
    // Seconds of pictures, not the few bytes a stopped recording writes as
    // it closes its files.
    check(recordingBytes() > bytes + 200000, `the recording keeps growing (${bytes} -> ${recordingBytes()})`);
    check((await read('/Recording.Status')).startsWith('Recording'), 'the recording still runs');
    check(received > got, `the UDP receiver keeps receiving (${got} -> ${received})`);
    await post('/controls', 'Recording.State=stop');
    await post('/udpA_controls', 'State=stop');
    // The recording plays.
    const dir = path.join(root, 'dev/sda1/DCIM');
    await sleep(2000);
    const file = fs.readdirSync(dir).filter((f) => /\.(mp4|ts)$/.test(f)).map((f) => path.join(dir, f))[0];
    const frames = execFileSync('ffprobe', ['-v', 'error', '-count_packets', '-select_streams', 'v:0',
      '-show_entries', 'stream=nb_read_packets', '-of', 'csv=p=0', file]).toString().trim();
    check(Number(frames) > 30, `the recording plays (${frames} pictures in ${path.basename(file)})`);

    // Zips: installed, over 128 KiB refused, replaced, cleared.
    r = await upload(page, 'customzip', 'a.zip');
    check(/installed/.test(r.text) && r.url.endsWith('/admin_update.htm'),
      `zip A is installed, said on the System page ("${r.text}" on ${r.url})`);
    check((await read('/index.htm')).includes('index of zip A'), 'zip A replaced the home page');
    r = await upload(page, 'customzip', 'big.zip');
    check(/^Refused: The zip is larger than 128 KiB; nothing was changed\.$/.test(r.text),
      `a 200 KiB zip is refused with its reason ("${r.text}")`);
    r = await upload(page, 'customzip', 'b.zip');
    check(/installed/.test(r.text), `zip B is installed ("${r.text}")`);
    await page.goto(`${base}/admin_update.htm`);
    await Promise.all([page.waitForURL(/admin_update\.htm\?result=/),
      page.locator('form:has(button[name=CustomClear])').getByRole('button', { name: 'Remove' }).click()]);
    check(/Done|Saved/.test(await page.locator('#result').textContent()), 'the page says the content was removed');
    const home = await read('/index.htm');
    check(!home.includes('index of zip A') && home.includes('data-refresh-part="drive_status"'),
      'after zips A and B and clearing the home page is the stock one');
    check((await fetch(`${base}/a_page.htm`)).status === 404, "zip A's own page is gone");

    // A drive pulled shows in the kernel messages, and on the home page left
    // open, which keeps its status rows current.
    await page.goto(`${base}/index.htm`);
    execFileSync('bash', [path.join(__dirname, '../../../scripts/drive.sh'), root, 'remove', 'ext']);
    await waitFor('dmesg.txt lists the drive pulled', async () =>
      /usb 1-1\.2: USB disconnect/.test(await read('/dmesg.txt')), 20);
    console.log('ok: dmesg.txt lists the drive pulled');
    await waitFor('the open home page shows the drive pulled', async () => {
      rows = await statusRows(page);
      return rows.ext?.text === 'Not present' && rows.target?.text === 'Internal USB drive';
    }, 10);
    console.log('ok: the open home page shows the external drive gone and recordings going to the internal one');

    // A form with one bad field changes nothing, and says why on its page.
    const portBefore = await read('/UDP[0].Port');
    await page.goto(`${base}/control_streama.htm`);
    const settings = page.locator('form:has(input[name=Addr])');
    await settings.locator('input[name=Port]').fill('4321');
    await settings.locator('input[name=Addr]').fill('no.address');
    await Promise.all([page.waitForURL(/control_streama\.htm\?result=/),
      settings.getByRole('button', { name: 'Save' }).click()]);
    const said = await page.locator('#result.error').textContent();
    check(/Nothing was saved: UDP\[0\]\.Addr: /.test(said), `the form's page says why ("${said.trim()}")`);
    check(await read('/UDP[0].Port') === portBefore, `the port kept its value (${portBefore})`);

    // An administrator and a Stream View user; guests only view from now on.
    await page.goto(`${base}/index.htm`);
    check(await page.locator('#rtsp-login').count() === 0, 'without users the home page asks RTSP players for nothing');
    await post('/controls', `create_user_name=${chief.name}&create_user_pass=${chief.password}&create_user_perm=5`);
    await page.goto(`${base}/index.htm`);
    check(await page.locator('#guest-level').isVisible(), 'the home page warns that guests administer');
    const rtspNote = await page.locator('#rtsp-login').textContent().catch(() => '');
    check(/RTSP players need the name and password of a user/.test(rtspNote),
      `the home page says RTSP players need a user's name and password ("${rtspNote.trim()}")`);
    await Promise.all([page.waitForURL(/index\.htm\?result=/),
      page.getByRole('button', { name: /Let guests only view/ }).click()]);
    check(await read('/GuestPermission', chief) === '1', 'the guest level was lowered from the home page');
    await post('/controls', `create_user_name=${viewer.name}&create_user_pass=${viewer.password}&create_user_perm=1`, chief);

    await screenshots(page, 'guest');
    // And as the administrator, who is shown every page.
    const boss = await openWindow(browser);
    await boss.page.goto(`${base}/index.htm`);
    boss.answer.credentials = chief;
    await Promise.all([boss.page.waitForURL(/index\.htm$/),
      boss.page.getByRole('link', { name: 'Log in' }).click()]);
    boss.answer.credentials = null;
    check(/User: chief/.test(await boss.page.locator('header .who').textContent()), 'the administrator logs in');
    await screenshots(boss.page, 'admin');
    await boss.context.close();

    // The RTSP page's note names pages that exist.
    await page.goto(`${base}/rtsp_streams.htm`);
    const note = page.locator('td', { hasText: 'Multicast streams' });
    const targets = await note.locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    check(targets.join() === 'control_streama.htm,control_streamb.htm', `the multicast note links ${targets.join()}`);
    for (const t of targets)
      check((await fetch(`${base}/${t}`)).status === 200, `${t} answers`);

    const seen = await openWindow(browser);
    await seen.page.goto(`${base}/index.htm`);
    seen.answer.credentials = viewer;
    await Promise.all([seen.page.waitForURL(/index\.htm$/),
      seen.page.getByRole('link', { name: 'Log in' }).click()]);
    seen.answer.credentials = null;
    check(/User: viewer/.test(await seen.page.locator('header .who').textContent()), 'the viewer logs in');
    // Every page of the viewer's menus offers only what Stream View may
    // write: starting and stopping the senders (UDP[n].State) and the file
    // playback (Display.State).  The recordings listed are not offered for
    // deletion.
    const viewerMay = {
      'control_streama.htm': 'udpA_controls:State,udpA_controls:State',
      'control_streamb.htm': 'udpB_controls:State,udpB_controls:State',
      'control_output.htm': 'display_controls:State,display_controls:State',
    };
    const viewerPages = await seen.page.$$eval('nav.side li a', (as) => as.map((a) => a.getAttribute('href')));
    check(viewerPages.includes('download.htm') && viewerPages.includes('control_recording.htm'),
      `the viewer's menus (${viewerPages.length} pages)`);
    for (const p of viewerPages) {
      await seen.page.goto(`${base}/${p}`);
      const usable = await seen.page.locator('main form :is(input:not([type=hidden]), select, button):enabled')
        .evaluateAll((list) => list.map((e) => `${e.form.getAttribute('action')}:${e.name}`).join(','));
      check(usable === (viewerMay[p] || ''), `Stream View finds no control it cannot use on ${p} (${usable || 'none'})`);
    }
    await seen.page.goto(`${base}/download.htm`);
    check(await seen.page.getByRole('link', { name: /\.mp4$/ }).count() > 0, 'the viewer sees the recordings listed');
    // A page left open from before: the write is refused, and said so there.
    await seen.page.goto(`${base}/index.htm`);
    await seen.page.evaluate(() => {
      for (const e of document.querySelectorAll('fieldset[disabled], [disabled]')) e.disabled = false;
      document.querySelector('input[name=BitRate]').value = '1000000';
    });
    await Promise.all([seen.page.waitForURL(/index\.htm\?result=/),
      seen.page.locator('form:has(input[name=BitRate])').getByRole('button', { name: 'Set' }).click()]);
    const refused = await seen.page.locator('#result.error').textContent();
    check(/may not make this change/.test(refused), `the refused write is reported on the page ("${refused.trim()}")`);
    check(/User: viewer/.test(await seen.page.locator('header .who').textContent()), 'the user stays logged in');
    await seen.page.screenshot({ path: path.join(outDir, 'viewer-index-desktop.png'), fullPage: true });
  } finally {
    receiver.close();
    await browser.close();
  }
}

main().catch((e) => { console.error(`FAIL: ${e.message}`); process.exit(1); });
