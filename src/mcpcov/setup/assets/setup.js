(function () {
  'use strict';

  var KEY_MISSING = 'Open the complete Local setup URL printed in the node\u2019s startup log, including the part after #.';
  var KEY_INVALID = 'The setup key is invalid or has already been used. Check the node\u2019s startup log for its Local setup URL.';
  var SESSION_FAILED = 'The setup session could not be opened.';
  var NOT_CONNECTED = 'The node is not connected yet. Try again to resume provisioning.';

  // The anti-forgery token of the last status read; every POST carries it.
  var csrf = '';

  function $(id) { return document.getElementById(id); }
  function show(element, visible) { element.hidden = !visible; }
  function fail(message) { throw new Error(message); }

  function send(method, path, body) {
    var options = { method: method, credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (method === 'POST') {
      var members = body || {};
      members.csrf = csrf;
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(members);
    }
    return fetch(path, options).then(function (response) {
      return response.json().catch(function () { return null; }).then(function (data) {
        return { ok: response.ok, status: response.status, data: data || {} };
      });
    });
  }

  function post(path, body) {
    return send('POST', path, body).then(function (answer) {
      if (!answer.ok) fail(typeof answer.data.error === 'string' ? answer.data.error : String(answer.status));
      return answer.data;
    });
  }

  function readStatus() {
    return send('GET', '/setup/api/status').then(function (answer) {
      if (answer.ok) csrf = typeof answer.data.csrf === 'string' ? answer.data.csrf : '';
      return answer;
    });
  }

  function text(value) { return typeof value === 'string' ? value : ''; }

  // Remote services name the verification address: it is shown as text, and becomes a link only
  // when it is an https address.
  function renderApproval(covrel) {
    var line = $('covApproval');
    line.textContent = '';
    var uri = text(covrel.verificationUri);
    if (uri !== '' && covrel.ready !== true) {
      line.appendChild(document.createTextNode('Approve this device: '));
      var secure = false;
      try { secure = new URL(uri).protocol === 'https:'; } catch (e) { secure = false; }
      if (secure) {
        var link = document.createElement('a');
        link.href = uri;
        link.target = '_blank';
        link.rel = 'noopener noreferrer';
        link.textContent = uri;
        line.appendChild(link);
      } else {
        line.appendChild(document.createTextNode(uri));
      }
      line.appendChild(document.createTextNode('  Code: ' + text(covrel.userCode)));
    }
    show($('poll'), line.textContent !== '');
  }

  function setError(message) { $('error').textContent = text(message); }

  function render(status) {
    if (status.completed === true) {
      window.location.replace('/setup/connection');
      return;
    }
    var capabilities = status.capabilities || {};
    var proxy = status.proxy || {};
    var signedIn = proxy.authenticated === true;
    show($('setupError'), false);
    show($('wizard'), true);
    show($('proxyPanel'), signedIn);
    show($('choices'), !signedIn);
    $('cov').checked = capabilities.covrel === true;
    $('proxy').checked = capabilities.pellix === true;
    show($('covFields'), $('cov').checked && !signedIn);
    renderApproval(status.covrel || {});
    setError(status.error);
  }

  function refresh() {
    return readStatus().then(function (answer) {
      if (!answer.ok) fail(SESSION_FAILED);
      render(answer.data);
      return answer.data;
    });
  }

  function showSetupError(message) {
    $('setupErrorDetails').textContent = message === 'setup_key_invalid' ? KEY_INVALID : message;
    show($('wizard'), false);
    show($('setupError'), true);
  }

  function claim() {
    var hash = window.location.hash;
    var key = hash.length > 1 ? hash.substring(1) : '';
    return Promise.resolve().then(function () {
      if (key === '') fail(KEY_MISSING);
      return post('/setup/api/session', { setupKey: key });
    }).then(function () {
      // The key has done its work: keep it out of the address bar and the history.
      window.history.replaceState(null, '', window.location.pathname + window.location.search);
      return refresh();
    }).catch(function (failure) { showSetupError(failure.message); });
  }

  function startPellix() {
    return post('/setup/api/proxy/start').then(function (answer) {
      var address = text(answer.authorizationUrl);
      var protocol = '';
      try { protocol = new URL(address).protocol; } catch (e) { protocol = ''; }
      if (protocol !== 'https:' && protocol !== 'http:') fail('setup_request_failed');
      window.location.assign(address);
    });
  }

  function onContinue() {
    var covrel = $('cov').checked;
    var pellix = $('proxy').checked;
    setError('');
    return post('/setup/api/capabilities', { covrel: covrel, pellix: pellix }).then(refresh).then(function (status) {
      if (covrel && !(status.covrel && status.covrel.ready === true)) {
        return post('/setup/api/cov/start', { server: $('covServer').value }).then(refresh);
      }
      if (pellix) return startPellix();
      return null;
    }).catch(function (failure) { setError(failure.message); });
  }

  function onPoll() {
    setError('');
    return post('/setup/api/cov/poll').then(function (poll) {
      return refresh().then(function () {
        if (poll.ready === true && $('proxy').checked) return startPellix();
        return null;
      });
    }).catch(function (failure) { setError(failure.message); });
  }

  function onProvision(event) {
    event.preventDefault();
    var button = $('provision');
    var name = $('serviceName').value.trim();
    if (name === '' || button.disabled) return null;
    button.disabled = true;
    setError('');
    return post('/setup/api/proxy/provision', { serviceName: name, description: $('description').value.trim() })
      .then(function (status) {
        if (status.completed === true) {
          window.location.replace('/setup/connection');
          return;
        }
        fail(NOT_CONNECTED);
      })
      .catch(function (failure) {
        setError(failure.message);
        button.disabled = false;
      });
  }

  $('cov').addEventListener('change', function () { show($('covFields'), $('cov').checked); });
  $('save').addEventListener('click', onContinue);
  $('poll').addEventListener('click', onPoll);
  $('serviceForm').addEventListener('submit', onProvision);
  // The logged address pasted into a tab that already shows this page changes only the fragment,
  // which loads nothing: the key it brings is claimed here instead of being ignored.
  window.addEventListener('hashchange', function () {
    if (window.location.hash.length > 1) claim();
  });

  readStatus().then(function (answer) {
    if (answer.ok) {
      render(answer.data);
      return null;
    }
    return claim();
  }).catch(function () { return claim(); });
})();
