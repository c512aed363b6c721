// Uploads of the System page: the chosen file goes to its row
// (data-upload: "firmware" or "customzip") as the raw request body, with a
// progress bar.  The server answers with a page whose #result box says what
// happened; that message is shown under the form.  Only an update that is
// being written moves the browser on, to the update page that follows it.
'use strict';
(function () {
  function show(result, ok, text) {
    result.textContent = text;
    result.classList.toggle('ok', ok);
    result.classList.toggle('error', !ok);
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
      xhr.upload.onprogress = (e) => { if (e.lengthComputable) bar.value = 100 * e.loaded / e.total; };
      xhr.onload = () => {
        bar.hidden = true;
        const where = xhr.responseURL ? new URL(xhr.responseURL).pathname : '';
        if (xhr.status < 400 && where === '/admin_update_status.htm') {
          location.href = xhr.responseURL;
          return;
        }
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
        show(result, false, 'The upload broke off before the appliance answered.');
      };
      xhr.send(file);
    });
  }
})();
