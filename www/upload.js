// Uploads of the System page: the chosen file goes to its row
// (data-upload: "firmware" or "customzip") as the raw request body, with a
// progress bar.  The server answers with a page whose #result box says what
// happened; that message is shown under the form.  Only an update that is
// being written moves the browser on, to the update page that follows it.
//
// The update's last status ("Restarting") is shown to its first reader, and
// the appliance restarts once it was read.  While a firmware upload is under
// way, this page's own status field stops reading it, so that the message
// is left to the update page the browser goes on to.
'use strict';
(function () {
  function show(result, ok, text) {
    result.textContent = text;
    result.classList.toggle('ok', ok);
    result.classList.toggle('error', !ok);
  }

  function pauseStatus(paused) {
    for (const f of document.querySelectorAll('input[data-refresh=FirmwareStatus]')) {
      if (paused) f.dataset.refreshPaused = '1';
      else delete f.dataset.refreshPaused;
    }
  }

  for (const form of document.querySelectorAll('form[data-upload]')) {
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const file = form.querySelector('input[type=file]').files[0];
      const result = form.querySelector('.result');
      const bar = form.querySelector('progress');
      if (!file) { show(result, false, 'Choose a file first.'); return; }
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/' + form.dataset.upload);
      xhr.setRequestHeader('Content-Type', 'application/octet-stream');
      bar.hidden = false;
      bar.value = 0;
      show(result, true, 'Uploading ' + file.name + '…');
      const firmware = form.dataset.upload === 'firmware';
      if (firmware) pauseStatus(true);
      xhr.upload.onprogress = (e) => { if (e.lengthComputable) bar.value = 100 * e.loaded / e.total; };
      xhr.onload = () => {
        bar.hidden = true;
        const where = xhr.responseURL ? new URL(xhr.responseURL).pathname : '';
        if (xhr.status < 400 && where === '/admin_update_status.htm') {
          location.href = xhr.responseURL;
          return;
        }
        if (firmware) pauseStatus(false);
        const page = new DOMParser().parseFromString(xhr.responseText, 'text/html');
        const box = page.getElementById('result') || page.body;
        const text = box ? box.textContent.trim() : '';
        if (xhr.status < 400)
          show(result, true, text || 'Uploaded.');
        else
          show(result, false, 'Refused: ' + (text || 'the appliance answered ' + xhr.status + '.'));
      };
      xhr.onerror = () => {
        bar.hidden = true;
        if (firmware) pauseStatus(false);
        show(result, false, 'The upload broke off before the appliance answered.');
      };
      xhr.send(file);
    });
  }
})();
