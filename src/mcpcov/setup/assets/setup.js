(function () {
  'use strict';

  var KEY_MISSING = 'Open the complete Local setup URL printed in the node\u2019s startup log, including the part after #.';
  var SESSION_FAILED = 'The setup session could not be opened.';
  var NOT_CONNECTED = 'The node is not connected yet. Try again to resume provisioning.';
  var NO_ANSWER = 'The node did not answer. Check that it is still running, then reload the page.';
  var LINK_WAITING = 'The service is provisioned, but the Pellix link has not connected yet. The node keeps trying; ' +
    'this page moves on once it connects.';
  // This tab is changing a completed node: the choices stay on screen until the change is done,
  // also across the Pellix sign-in, which comes back to /setup.
  var CHANGING = 'tolvane.setup.changing';

  // What each error code of the setup API means for the operator, and what to do next.
  var MESSAGES = {
    host_not_allowed: 'This page was opened under another address than the node\u2019s setup address. ' +
      'Open the Local setup URL from the node\u2019s startup log.',
    origin_not_allowed: 'The request did not come from the setup page\u2019s own address. ' +
      'Open the Local setup URL from the node\u2019s startup log and try again.',
    local_setup_required: 'Over plain http the setup session opens only from the node\u2019s own machine. ' +
      'Open the Local setup URL in a browser there.',
    setup_key_invalid: 'The setup key is not this node\u2019s. Open the Local setup URL from the node\u2019s ' +
      'startup log, including the part after #.',
    setup_session_required: 'The setup session has ended (the node restarted, or the session expired). ' +
      'Open the Local setup URL from the node\u2019s startup log again.',
    csrf_invalid: 'This page\u2019s setup session was replaced by one opened later in this browser. ' +
      'Reload the page and try again.',
    not_found: 'The node does not know this request. Reload the page and try again.',
    proxy_login_not_ready: 'The Pellix sign-in is not ready. Sign in to Pellix again.',
    setup_request_failed: 'The node could not complete the request. Try again.'
  };
  // What the node records of a failed step, for the texts that name no remedy the page offers.
  var RECORDED = {
    'authorization code expired. re-run covrel_register.':
      'The approval code expired. Press \u201cStart a new approval\u201d for a new code.',
    'authorization was denied by the user.':
      'The approval was denied at Covrel. Press \u201cStart a new approval\u201d to try again.',
    'pellix reauthorisation is required': 'The Pellix sign-in has expired. Sign in to Pellix again.',
    'pellix callback did not authenticate before onboarding timeout': LINK_WAITING
  };

  // The Covrel card's state once the node recorded that the pending code's approval ended.
  var APPROVAL_ENDED = {
    'authorization was denied by the user.': 'Approval denied at Covrel.',
    'authorization code expired. re-run covrel_register.': 'The approval code expired at Covrel.'
  };

  // The anti-forgery token of the last status read; every POST carries it.
  var csrf = '';
  var lastStatus = {};
  var waitTimer = null;
  // Set once this page asked to provision: the link may then come up after the answer.
  var provisionTried = false;
  var workspaceShown = false;
  var serverShown = false;

  function $(id) { return document.getElementById(id); }
  function show(element, visible) { element.hidden = !visible; }
  function fail(message) { throw new Error(message); }
  function text(value) { return typeof value === 'string' ? value : ''; }

  function changing() {
    try { return window.sessionStorage.getItem(CHANGING) === '1'; } catch (e) { return false; }
  }
  function setChanging(on) {
    try {
      if (on) window.sessionStorage.setItem(CHANGING, '1'); else window.sessionStorage.removeItem(CHANGING);
    } catch (e) { /* without storage the change ends at the next page load */ }
  }
  function asksForChange() { return /(^|[?&])change(=|&|$)/.test(window.location.search.substring(1)); }
  function toConnection() {
    setChanging(false);
    window.location.replace('/setup/connection');
  }

  // `failed` names what went wrong in this step when the node answers only its generic code.
  function message(code, failed) {
    if (code === 'setup_request_failed' && failed) return failed;
    if (Object.prototype.hasOwnProperty.call(MESSAGES, code)) return MESSAGES[code];
    // The provisioning's two answers are sentences already.
    return code.indexOf(' ') >= 0 ? code : NO_ANSWER;
  }

  function recorded(error) {
    var key = text(error).toLowerCase();
    return Object.prototype.hasOwnProperty.call(RECORDED, key) ? RECORDED[key] : text(error);
  }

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
    }, function () { fail(NO_ANSWER); });
  }

  function post(path, body, failed) {
    return send('POST', path, body).then(function (answer) {
      if (!answer.ok) fail(message(typeof answer.data.error === 'string' ? answer.data.error : '', failed));
      return answer.data;
    });
  }

  function readStatus() {
    return send('GET', '/setup/api/status').then(function (answer) {
      if (answer.ok) csrf = typeof answer.data.csrf === 'string' ? answer.data.csrf : '';
      return answer;
    });
  }

  function setError(value) { $('error').textContent = text(value); }

  // A long step: its line shows while it runs, and the buttons wait for it.
  function busy(line) {
    $('busy').textContent = text(line);
    show($('busy'), text(line) !== '');
    ['save', 'poll', 'covRestart', 'provision'].forEach(function (id) { $(id).disabled = text(line) !== ''; });
  }

  function pending(covrel) { return text(covrel.verificationUri) !== '' && covrel.ready !== true; }

  // Remote services name the verification address: it is shown as text, and becomes a link only
  // when it is an https address.
  function renderApproval(covrel) {
    var line = $('covApproval');
    line.textContent = '';
    var uri = text(covrel.verificationUri);
    if (pending(covrel)) {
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
    show($('covRestart'), line.textContent !== '');
  }

  function covrelState(status) {
    var covrel = status.covrel || {};
    if (covrel.ready === true) return 'Enrolled with ' + text(covrel.server) + '.';
    if (pending(covrel)) {
      // A refused or expired code stays stored and answers the same at every poll: nothing is
      // waiting any more until a new approval starts.
      var ended = text(status.error).toLowerCase();
      if (Object.prototype.hasOwnProperty.call(APPROVAL_ENDED, ended)) return APPROVAL_ENDED[ended];
      return 'Waiting for approval at Covrel.';
    }
    return (status.capabilities || {}).covrel === true ? 'Not enrolled yet.' : 'Off.';
  }

  function pellixState(status) {
    var proxy = status.proxy || {};
    var workspace = text(proxy.workspaceName) !== '' ? ' in workspace ' + text(proxy.workspaceName) : '';
    if (proxy.ready === true) return 'Connected' + workspace + '.';
    if (proxy.provisioned === true && (status.capabilities || {}).pellix === true) {
      return 'Provisioned' + workspace + '; the link is not connected.';
    }
    if (proxy.authenticated === true) return 'Signed in to Pellix; the service is not provisioned yet.';
    return (status.capabilities || {}).pellix === true ? 'Not signed in yet.' : 'Off.';
  }

  // The provisioned link may come up after the node stopped waiting for it: keep reading the
  // status until it does.
  function linkWaiting(status) {
    var proxy = status.proxy || {};
    return (status.capabilities || {}).pellix === true && proxy.provisioned === true && proxy.ready !== true &&
      (provisionTried || !changing());
  }

  function showWorkspace() {
    if (workspaceShown) return;
    workspaceShown = true;
    send('GET', '/setup/api/proxy/workspaces').then(function (answer) {
      var list = answer.ok && Array.isArray(answer.data.workspaces) ? answer.data.workspaces : null;
      var line = $('workspace');
      if (!list) line.textContent = MESSAGES.proxy_login_not_ready;
      else if (list.length === 1) line.textContent = 'Signed in to Pellix. Workspace: ' + text(list[0].name) + '.';
      else {
        line.textContent = 'Signed in to Pellix with ' + list.length + ' manageable workspaces; provisioning ' +
          'needs a sign-in with exactly one.';
      }
    }).catch(function () { workspaceShown = false; });
  }

  function render(status) {
    lastStatus = status;
    var capabilities = status.capabilities || {};
    var proxy = status.proxy || {};
    if (status.completed === true && (!changing() || (provisionTried && proxy.ready === true))) {
      toConnection();
      return;
    }
    var provisioning = capabilities.pellix === true && proxy.authenticated === true && proxy.ready !== true;
    show($('setupError'), false);
    show($('wizard'), true);
    show($('choices'), true);
    show($('proxyPanel'), provisioning);
    if (provisioning) {
      if ($('serviceName').value === '' && text(proxy.workspaceId) !== '') $('serviceName').value = text(proxy.serviceName);
      showWorkspace();
    }
    $('cov').checked = capabilities.covrel === true;
    $('proxy').checked = capabilities.pellix === true;
    show($('covFields'), $('cov').checked);
    renderApproval(status.covrel || {});
    // The server of an earlier enrolment is the one to enrol with again, unless the operator
    // already typed another.
    if (!serverShown && text((status.covrel || {}).server) !== '') $('covServer').value = text(status.covrel.server);
    serverShown = true;
    $('covState').textContent = covrelState(status);
    $('proxyState').textContent = pellixState(status);
    if (linkWaiting(status)) {
      // Not a step of the page's own: the buttons stay, so provisioning can be tried again.
      $('busy').textContent = LINK_WAITING;
      show($('busy'), true);
      setError('');
      if (waitTimer === null) {
        waitTimer = window.setTimeout(function () { waitTimer = null; refresh().catch(function () {}); }, 2000);
      }
    } else {
      if ($('busy').textContent === LINK_WAITING) busy('');
      setError(recorded(status.error));
    }
  }

  function refresh() {
    return readStatus().then(function (answer) {
      if (!answer.ok) fail(answer.status === 401 ? MESSAGES.setup_session_required : SESSION_FAILED);
      render(answer.data);
      return answer.data;
    });
  }

  function showSetupError(text) {
    $('setupErrorDetails').textContent = text;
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
      // A claim starts this tab afresh: a change it was making belonged to a session that has
      // ended (the node restarted, or the session expired), so a completed node's setup address
      // leads to its connection page again unless this address asks for the change itself.
      setChanging(asksForChange());
      // The key has done its work: keep it out of the address bar and the history.
      window.history.replaceState(null, '', window.location.pathname + window.location.search);
      return refresh();
    }).catch(function (failure) { showSetupError(failure.message); });
  }

  function startPellix() {
    busy('Opening the Pellix sign-in\u2026');
    return post('/setup/api/proxy/start', {},
      'The Pellix sign-in could not start. Check that the node can reach Pellix, then try again.').then(function (answer) {
      var address = text(answer.authorizationUrl);
      var protocol = '';
      try { protocol = new URL(address).protocol; } catch (e) { protocol = ''; }
      if (protocol !== 'https:' && protocol !== 'http:') fail(MESSAGES.setup_request_failed);
      window.location.assign(address);
    });
  }

  function startCovrel() {
    busy('Starting the Covrel enrolment\u2026');
    return post('/setup/api/cov/start', { server: $('covServer').value },
      'The Covrel enrolment could not start. Check the Covrel server address and that the node can reach it, ' +
      'then try again.').then(function () { busy(''); return refresh(); });
  }

  // After each step: the next one the choice still needs, or the connection page once it is done.
  function next(status) {
    var pellix = (status.capabilities || {}).pellix === true;
    var proxy = status.proxy || {};
    if (pellix && proxy.ready !== true) {
      if (proxy.authenticated === true) {
        busy('');
        $('serviceName').focus();
        return null;
      }
      return startPellix();
    }
    busy('');
    if (status.completed === true) toConnection();
    return null;
  }

  function failed(failure) {
    busy('');
    setError(failure.message);
  }

  function onContinue() {
    var covrel = $('cov').checked;
    var pellix = $('proxy').checked;
    setError('');
    busy('Saving the choice\u2026');
    return post('/setup/api/capabilities', { covrel: covrel, pellix: pellix }, 'The choice could not be saved. Try again.')
      .then(function () { busy(''); return refresh(); })
      .then(function (status) {
        var state = status.covrel || {};
        if (covrel && state.ready !== true) {
          // A pending approval stays: its code is what the operator may be approving right now.
          if (pending(state)) return null;
          return startCovrel();
        }
        return next(status);
      }).catch(failed);
  }

  function onRestart() {
    setError('');
    return startCovrel().catch(failed);
  }

  function onPoll() {
    setError('');
    busy('Checking the approval with Covrel (up to 5 seconds)\u2026');
    return post('/setup/api/cov/poll', {},
      'The approval could not be checked with the Covrel server. Check that the node can reach it, then try again.')
      .then(function (poll) {
        busy('');
        return refresh().then(function (status) {
          if (poll.ready === true) return next(status);
          return null;
        });
      }).catch(failed);
  }

  function onProvision(event) {
    event.preventDefault();
    var button = $('provision');
    var name = $('serviceName').value.trim();
    if (name === '' || button.disabled) return null;
    setError('');
    provisionTried = true;
    busy('Provisioning the service and waiting for the Pellix link to connect (up to 20 seconds)\u2026');
    return post('/setup/api/proxy/provision', { serviceName: name, description: $('description').value.trim() })
      .then(function (status) {
        busy('');
        if (status.completed === true && (status.proxy || {}).ready === true) {
          toConnection();
          return;
        }
        fail(NOT_CONNECTED);
      })
      .catch(function (failure) {
        busy('');
        // What the node recorded says more than the fixed answer; a link still on its way shows
        // as such, and the page goes on when it connects.
        return refresh().then(function (status) {
          if (!linkWaiting(status)) setError(text(status.error) !== '' ? recorded(status.error) : failure.message);
        }, function () { setError(failure.message); });
      });
  }

  if (asksForChange()) setChanging(true);
  $('cov').addEventListener('change', function () { show($('covFields'), $('cov').checked); });
  $('save').addEventListener('click', onContinue);
  $('poll').addEventListener('click', onPoll);
  $('covRestart').addEventListener('click', onRestart);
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
