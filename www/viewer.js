// The live picture of the viewer pages.  An element with data-hls plays that
// playlist (H.264 through hls.js, or the browser's own HLS where it has it);
// an image with data-mjpeg shows that MJPEG stream.  When the stream is off
// or its format has no live view here, the element is hidden and the
// server's reason is shown in the element named by data-message.
'use strict';

(function () {
  function say(el, text) {
    const box = document.getElementById(el.dataset.message);
    el.hidden = true;
    if (box) {
      box.textContent = text;
      box.hidden = false;
    }
  }

  // The text of an answer that refused the stream, without its markup.
  async function refusal(url) {
    try {
      const r = await fetch(url, { cache: 'no-store' });
      if (r.ok) {
        if (r.body) r.body.cancel();
        return null;
      }
      const doc = new DOMParser().parseFromString(await r.text(), 'text/html');
      const text = (doc.body ? doc.body.textContent : '').trim();
      return text || `The stream is not available (${r.status}).`;
    } catch (e) {
      return 'The appliance does not answer.';
    }
  }

  async function playHls(video) {
    const url = video.dataset.hls;
    const why = await refusal(url);
    if (why) return say(video, why);
    if (window.Hls && window.Hls.isSupported()) {
      const hls = new window.Hls({ liveSyncDurationCount: 2, manifestLoadingTimeOut: 20000 });
      let fatal = 0;
      hls.on(window.Hls.Events.ERROR, async (event, data) => {
        if (!data.fatal) return;
        if (++fatal > 3) {
          hls.destroy();
          return say(video, (await refusal(url)) || 'The stream stopped.');
        }
        if (data.type === window.Hls.ErrorTypes.MEDIA_ERROR) hls.recoverMediaError();
        else hls.startLoad();
      });
      hls.loadSource(url);
      hls.attachMedia(video);
    } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
      video.src = url;
    } else {
      return say(video, 'This browser cannot play HLS.');
    }
    video.muted = true;
    video.play().catch(() => {});
  }

  async function showMjpeg(img) {
    const url = img.dataset.mjpeg;
    const why = await refusal(url.replace(/\.mjpg.*$/, '.jpg'));
    if (why) return say(img, why);
    img.addEventListener('error', async () => {
      say(img, (await refusal(url.replace(/\.mjpg.*$/, '.jpg'))) || 'The stream stopped.');
    });
    img.src = url;
  }

  document.querySelectorAll('video[data-hls]').forEach(playHls);
  document.querySelectorAll('img[data-mjpeg]').forEach(showMjpeg);
})();
