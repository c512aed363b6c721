// Log-in and log-out of the web interface in headless Chromium, as a person
// at a browser would do them: the browser's own credentials prompt is the
// log-in form (answered or dismissed through the DevTools protocol, the way
// a person types a password or presses Cancel), the links and forms of the
// pages are clicked, and what the pages show is checked.
//
// Usage: node login.js BASE_URL   (r8126 already running on a fresh root)
// Run by tests/e2e/http_browser_test.sh.  Exit status 0 when every check
// passed.
'use strict';

const { chromium } = require('playwright-core');
const { chromiumArgs, check, basicAuth, openWindow } = require('./common');

const base = process.argv[2];
const user = { name: 'keeper', password: 'k33p-0ut' };

// A form post made by a script (no browser), with basic credentials.
async function post(path, form, credentials) {
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
  if (credentials)
    headers.Authorization = basicAuth(credentials);
  const r = await fetch(base + path, { method: 'POST', headers, redirect: 'manual',
    body: new URLSearchParams(form).toString() });
  return r.status;
}

async function read(path, credentials) {
  const headers = credentials ? { Authorization: basicAuth(credentials) } : {};
  const r = await fetch(base + path, { headers });
  return r.status === 200 ? (await r.text()).trim() : `status ${r.status}`;
}

// Opens the admin-only debug page; returns its status and whether it names
// the user, after any credentials prompt was answered.
async function debugPage(window) {
  const before = window.prompts.length;
  const response = await window.page.goto(base + '/debug.htm');
  // The refusal page moves on to the index at once; only a page that was
  // served stays to be read.
  const text = response.status() === 200 ? await response.text() : '';
  return { status: response.status(), prompted: window.prompts.length > before,
    showsUser: text.includes(`req-&gt;username: ${user.name}`) };
}

async function refusedAgain(window, what) {
  window.answer.credentials = null;
  const seen = await debugPage(window);
  check(seen.status === 401 && seen.prompted && !seen.showsUser,
    `${what}: the admin page is refused and the log-in form comes back`);
  // The refusal page sends the browser back to the index.
  await window.page.waitForURL(base + '/index.htm');
}

async function main() {
  // The user is created through the settings; the guest then drops to
  // "Stream View", below the debug page's level.
  check(await post('/controls', { create_user_name: user.name, create_user_perm: '5',
    create_user_pass: user.password }) === 200, 'user created through the settings');
  check(await post('/controls', { GuestPermission: '1' }, user) === 200, 'guest level lowered');
  check(await read('/GuestPermission', user) === '1', 'guest level is 1');

  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
    args: chromiumArgs });
  try {
    const a = await openWindow(browser);
    await a.page.goto(base + '/index.htm');
    check(await a.page.title() === 'r8126', 'index page opens');

    // As the guest: the admin page asks for a log-in; dismissing it is a refusal.
    let seen = await debugPage(a);
    check(seen.status === 401 && seen.prompted, 'guest is asked to log in for the admin page');
    check(a.prompts.every((p) => p.scheme.toLowerCase() === 'digest' && p.realm === '8126'),
      'the log-in form asks for digest credentials of realm 8126');
    await a.page.waitForURL(base + '/index.htm');

    // Log in from the index page's link.
    a.answer.credentials = user;
    const prompts = a.prompts.length;
    await Promise.all([a.page.waitForURL(base + '/index.htm'), a.page.click('text=Log in')]);
    check(a.prompts.length === prompts + 1, 'the log-in link shows the log-in form once');
    a.answer.credentials = null; // from here on the browser must not need it
    seen = await debugPage(a);
    check(seen.status === 200 && seen.showsUser && !seen.prompted,
      'logged in: the admin page shows the user without another prompt');

    // A form of the page posts from the browser (its Origin is this host).
    await a.page.goto(base + '/index.htm');
    await a.page.fill('input[name=BitRate]', '1300000');
    await Promise.all([a.page.waitForURL(base + '/index.htm'),
      a.page.click('form[action=streamA_controls] [type=submit]')]);
    check(await read('/Video[0].BitRate', user) === '1300000', 'the browser form set the bit rate');

    // The cookie step of the log-in: the session token is kept from scripts
    // and from other sites.
    await a.page.goto(base + '/login.htm?a=cookie');
    await a.page.waitForURL(base + '/index.htm');
    const cookies = await a.context.cookies(base);
    const token = cookies.find((c) => c.name === 'Token');
    check(token && /^[0-9a-f]{16}$/.test(token.value), 'log-in sets a session cookie');
    check(token.httpOnly && token.sameSite === 'Strict', 'the cookie is HttpOnly and SameSite=Strict');
    check(await a.page.evaluate(() => document.cookie) === '', 'scripts of the page cannot read it');

    // A second window holding only the cookie (no credentials ever given)
    // is logged in by it.
    const b = await openWindow(browser);
    await b.context.addCookies([token]);
    seen = await debugPage(b);
    check(seen.status === 200 && seen.showsUser && !seen.prompted,
      'the cookie alone logs the browser in');

    // Log out in that window: its cookie no longer counts.
    await b.page.goto(base + '/index.htm');
    await Promise.all([b.page.waitForURL(base + '/index.htm'), b.page.click('text=Log out')]);
    await refusedAgain(b, 'after log-out by cookie');
    check(b.prompts.length === 1, 'the cookie window was asked for a log-in only then');

    // Log out in the first window: the credentials the browser keeps are
    // refused from now on.
    await a.page.goto(base + '/index.htm');
    await Promise.all([a.page.waitForURL(base + '/index.htm'), a.page.click('text=Log out')]);
    await refusedAgain(a, 'after log-out');

    // Logging in again works.
    a.answer.credentials = user;
    await a.page.goto(base + '/index.htm');
    await Promise.all([a.page.waitForURL(base + '/index.htm'), a.page.click('text=Log in')]);
    seen = await debugPage(a);
    check(seen.status === 200 && seen.showsUser, 'logged in again after the log-out');
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('browser: all checks passed'), (e) => {
  console.error(`FAIL: ${e.message}`);
  process.exit(1);
});
