// Keeps the status fields of a page current: every input with a
// data-refresh attribute is read again from the setting it names, and every
// element with data-refresh-part gets the status rows of the generated row
// it names, every two seconds.  Pages work without it; they then show the
// values of the moment they were loaded.  A field marked
// data-refresh-paused is left alone until the mark goes.
'use strict';
(function () {
  const fields = document.querySelectorAll('input[data-refresh]');
  const parts = document.querySelectorAll('[data-refresh-part]');
  if (!fields.length && !parts.length) return;
  async function refresh() {
    for (const f of fields) {
      if (f.dataset.refreshPaused) continue;
      try {
        const r = await fetch('/' + f.dataset.refresh, { cache: 'no-store' });
        if (r.ok) f.value = (await r.text()).trim();
      } catch (e) { /* the next round tries again */ }
    }
    for (const p of parts) {
      try {
        const r = await fetch('/' + p.dataset.refreshPart, { cache: 'no-store' });
        // The rows are the server's own markup, its texts escaped there.
        if (r.ok) p.innerHTML = await r.text();
      } catch (e) { /* the next round tries again */ }
    }
  }
  setInterval(refresh, 2000);
})();
