// The overlay image form: builds the upload the "overlay" row takes, a
// 10-byte header (payload length, u32 little-endian; channel << 4 | layer;
// z; X and Y as i16 little-endian) followed by the PNG or BMP file, and
// posts it.  "Hide layer" sends the header alone with length 0.
'use strict';
(function () {
  const form = document.getElementById('overlay');
  if (!form) return;
  let action = 'show';
  for (const b of form.querySelectorAll('button[name=do]'))
    b.addEventListener('click', () => { action = b.value; });
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const result = form.querySelector('.result');
    result.textContent = 'Sending...';
    const file = form.elements.image.files[0];
    if (action === 'show' && !file) { result.textContent = 'Choose an image first.'; return; }
    const payload = action === 'show' ? new Uint8Array(await file.arrayBuffer()) : new Uint8Array(0);
    const body = new Uint8Array(10 + payload.length);
    const view = new DataView(body.buffer);
    view.setUint32(0, payload.length, true);
    body[4] = (Number(form.elements.channel.value) & 3) << 4 | (Number(form.elements.layer.value) & 15);
    body[5] = 8;
    view.setInt16(6, Number(form.elements.x.value), true);
    view.setInt16(8, Number(form.elements.y.value), true);
    body.set(payload, 10);
    try {
      const r = await fetch('/overlay', { method: 'POST', body,
        headers: { 'Content-Type': 'application/octet-stream' } });
      result.textContent = r.status < 400 ? 'Done.' : 'Refused (' + r.status + ').';
    } catch (e) {
      result.textContent = 'The upload broke off.';
    }
  });
})();
