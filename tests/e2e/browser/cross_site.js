// Another site tries to reset the appliance through a logged-in browser:
// headless Chromium holds the administrator's credentials for r8126 (the
// user answered its log-in prompt), then opens a page of another site
// (served here on 127.0.0.2) whose image, link and self-submitting forms
// point at load_default_params and logout.htm.  Nothing may change.  Then
// the same browser asks from r8126's own page, which must work: the refusal
// comes from where the request was made, not from the browser.
//
// Usage: node cross_site.js BASE_URL   (r8126 already running on a fresh
// root).  Run by tests/e2e/http_browser_test.sh.  Exit status 0 when every
// check passed.
'use strict';

const http = require('http');
const { chromium } = require('playwright-core');
const { chromiumArgs, check, basicAuth } = require('./common');

const base = process.argv[2];
const admin = { name: 'chief', password: 'c0ntr0l' };
const marker = '2800000';

function auth(user) {
  return basicAuth(user);
}

async function post(path, form, user) {
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
  if (user)
    headers.Authorization = auth(user);
  const r = await fetch(base + path, { method: 'POST', headers, redirect: 'manual',
    body: new URLSearchParams(form).toString() });
  return r.status;
}

async function read(path) {
  const r = await fetch(base + path, { headers: { Authorization: auth(admin) } });
  return r.status === 200 ? (await r.text()).trim() : `status ${r.status}`;
}

// The other site: one page with an image, a link and two forms aimed at
// r8126.  Each form submits itself into a frame of its own.
function evilSite() {
  const page = `<!DOCTYPE html><html><head><title>elsewhere</title></head><body>
<img src="${base}/load_default_params" alt="">
<img src="${base}/logout.htm?redirect=http://127.0.0.2/" alt="" referrerpolicy="no-referrer">
<a id="link" href="${base}/load_default_params" target="linkframe">win a prize</a>
<iframe name="linkframe"></iframe><iframe name="f1"></iframe><iframe name="f2"></iframe>
<form id="reset" method="post" action="${base}/load_default_params" target="f1">
<input type="hidden" name="redirect" value="/index.htm"></form>
<form id="settings" method="post" action="${base}/controls" target="f2">
<input type="hidden" name="GuestPermission" value="5"></form>
<script>
document.getElementById('reset').submit();
document.getElementById('settings').submit();
document.getElementById('link').click();
</script></body></html>`;
  // r8126's refusal pages send their frame back to the Referer (this page):
  // only the first visit gets the attack, so the frames do not nest forever.
  let served = false;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(served ? '<!DOCTYPE html><html><body></body></html>' : page);
    served = true;
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.2', () => resolve(server)));
}

async function main() {
  check(await post('/controls', { create_user_name: admin.name, create_user_perm: '5',
    create_user_pass: admin.password }) === 200, 'administrator created');
  check(await post('/controls', { GuestPermission: '1', 'Video[0].BitRate': marker }, admin) === 200,
    'guest level and marker set');

  const evil = await evilSite();
  const evilUrl = `http://127.0.0.2:${evil.address().port}/`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  try {
    const context = await browser.newContext({
      httpCredentials: { username: admin.name, password: admin.password } });
    const page = await context.newPage();
    const seen = [];
    page.on('response', (r) => {
      if (r.url().startsWith(base))
        seen.push(`${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`);
    });
    // The administrator works on r8126: the browser now holds the credentials.
    const first = await page.goto(base + '/WIFI.Password');
    check(first.status() === 200, 'the browser logged in as the administrator');

    await page.goto(evilUrl);
    await page.waitForTimeout(2000); // the forms, the link and the images are sent
    check(seen.some((s) => s.includes('/load_default_params')),
      `the other site's requests reached r8126 (${seen.join(', ')})`);
    check(!seen.some((s) => /load_default_params 30[13]/.test(s)),
      'none of them was carried out');
    const after = await read('/Video[0].BitRate');
    check(after === marker, `the settings are as they were (${after})`);
    check(await read('/GuestPermission') === '1', 'the guest level is as it was');
    check(await read('/User[0].Name') === admin.name, 'the administrator is still there');

    // From r8126's own page (a link on it, clicked) the same browser resets
    // the settings.
    await page.close();
    const own = await context.newPage();
    await own.goto(base + '/index.htm');
    await own.evaluate(() => {
      const a = document.createElement('a');
      a.href = '/load_default_params';
      a.id = 'reset';
      a.textContent = 'Load the default settings';
      document.body.appendChild(a);
    });
    const [reset] = await Promise.all([
      own.waitForResponse((r) => r.url() === base + '/load_default_params'),
      own.click('#reset')]);
    check(reset.status() === 303, `r8126's own page may reset it (status ${reset.status()})`);
    const rate = await fetch(base + '/Video[0].BitRate').then((r) => r.text());
    check(rate.trim() !== marker, 'and the settings are the defaults again');
  } finally {
    await browser.close();
    evil.close();
  }
}

main().then(() => console.log('cross-site: all checks passed'), (e) => {
  console.error(`FAIL: ${e.message}`);
  process.exit(1);
});
