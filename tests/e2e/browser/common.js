// Helpers shared by the browser tests: Chromium's options, the check that
// prints what passed, basic credentials for script requests, and a browser
// window whose credentials prompt is seen and answered through the DevTools
// protocol, the way a person types a password or presses Cancel.
'use strict';

const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

function check(ok, what) {
  if (!ok) throw new Error(what);
  console.log(`ok: ${what}`);
}

function basicAuth(user) {
  return 'Basic ' + Buffer.from(`${user.name}:${user.password}`).toString('base64');
}

// A browser window (context and page) whose credentials prompt is answered
// with `answer.credentials` when set, else cancelled.  `prompts` lists the
// challenges the browser showed.  options go to browser.newContext.
async function openWindow(browser, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const window = { context, page, prompts: [], answer: { credentials: null } };
  cdp.on('Fetch.requestPaused', (e) =>
    cdp.send('Fetch.continueRequest', { requestId: e.requestId }).catch(() => {}));
  cdp.on('Fetch.authRequired', (e) => {
    window.prompts.push(e.authChallenge);
    const c = window.answer.credentials;
    const response = c
      ? { response: 'ProvideCredentials', username: c.name, password: c.password }
      : { response: 'CancelAuth' };
    cdp.send('Fetch.continueWithAuth', { requestId: e.requestId, authChallengeResponse: response })
      .catch(() => {});
  });
  await cdp.send('Fetch.enable', { handleAuthRequests: true });
  return window;
}

module.exports = { chromiumArgs, check, basicAuth, openWindow };
