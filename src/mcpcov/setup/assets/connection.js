(function () {
  'use strict';

  function ok(response) {
    if (!response.ok) throw new Error(String(response.status));
    return response.json();
  }

  function text(value) { return typeof value === 'string' ? value : ''; }

  // One line per capability, as the setup page's choices show them.
  function showStates(status) {
    var capabilities = status.capabilities || {};
    var covrel = status.covrel || {};
    var proxy = status.proxy || {};
    var workspace = text(proxy.workspaceName) !== '' ? ' in workspace ' + text(proxy.workspaceName) : '';
    var lines = ['Internal deployment: on.'];
    if (capabilities.covrel !== true) lines.push('Covrel: off.');
    else if (covrel.ready === true) lines.push('Covrel: enrolled with ' + text(covrel.server) + '.');
    else lines.push('Covrel: not enrolled.');
    if (capabilities.pellix !== true) lines.push('Pellix: off.');
    else if (proxy.ready === true) lines.push('Pellix: connected' + workspace + '.');
    else lines.push('Pellix: provisioned' + workspace + '; the link is not connected.');
    var list = document.getElementById('capabilityStates');
    list.textContent = '';
    lines.forEach(function (line) {
      var item = document.createElement('li');
      item.textContent = line;
      list.appendChild(item);
    });
    list.hidden = false;
  }

  // Only a browser with a claimed setup session gets the capabilities' state and the local
  // address and token; any failure leaves the page with its status line and the help line.
  fetch('/setup/api/status', { credentials: 'same-origin', cache: 'no-store' })
    .then(ok)
    .then(function (status) {
      showStates(status);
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
