(function () {
  'use strict';

  function ok(response) {
    if (!response.ok) throw new Error(String(response.status));
    return response.json();
  }

  // Only a browser with a claimed setup session gets the local address and token; any failure
  // leaves the page with its status line and the help line.
  fetch('/setup/api/status', { credentials: 'same-origin', cache: 'no-store' })
    .then(ok)
    .then(function (status) {
      return fetch('/setup/api/local-connection', {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ csrf: typeof status.csrf === 'string' ? status.csrf : '' })
      });
    })
    .then(ok)
    .then(function (connection) {
      var details = document.getElementById('connectionDetails');
      details.textContent = '';
      details.appendChild(document.createTextNode('MCP URL: ' + String(connection.url)));
      details.appendChild(document.createElement('br'));
      details.appendChild(document.createTextNode('Bearer token: ' + String(connection.bearerToken)));
      details.hidden = false;
      document.getElementById('tokenHelp').hidden = true;
    })
    .catch(function () {});
})();
