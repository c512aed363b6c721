// Uploads of the System page: the chosen file goes to its row
// (data-upload: "firmware" or "customzip") as the raw request body, with a
// progress bar, and the server's answer is shown under the form.
'use strict';
(function () {
  for (const form of document.querySelectorAll('form[data-upload]')) {
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const file = form.querySelector('input[type=file]').files[0];
      const result = form.querySelector('.result');
      const bar = form.querySelector('progress');
      if (!file) { result.textContent = 'Choose a file first.'; return; }
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/' + form.dataset.upload);
      xhr.setRequestHeader('Content-Type', 'application/octet-stream');
      bar.hidden = false;
      bar.value = 0;
      xhr.upload.onprogress = (e) => { if (e.lengthComputable) bar.value = 100 * e.loaded / e.total; };
      xhr.onload = () => {
        const text = new DOMParser().parseFromString(xhr.responseText, 'text/html').body.textContent.trim();
        result.textContent = xhr.status < 400 ? 'Uploaded.' : 'Refused (' + xhr.status + '): ' + text;
        if (xhr.status < 400 && xhr.responseURL && !xhr.responseURL.endsWith(location.pathname))
          location.href = xhr.responseURL;
      };
      xhr.onerror = () => { result.textContent = 'The upload broke off.'; };
      xhr.send(file);
    });
  }
})();
