// The company login of the landing page and of the login pages: posts the
// e-mail and password as JSON to "/api/auth/login" (with the page's
// "?redirect=" target) and, on success, goes to the path the server answered,
// when it is a path of this site. The per-app login pages post their form to "/login/<app>"
// the same way. Texts from the server are shown as text, never as HTML; only a
// refusal of the credentials is told as such, and no answer of the server is
// ever shown raw (a missing route, a server error, an answer that is not the
// login's own all read as "try again").
(function () {
  'use strict';

  var FALLBACK = '/empresa/hub/';
  var UNAVAILABLE = 'Não foi possível entrar agora. Tente novamente em instantes.';
  var CONNECTION = 'Erro de conexao';

  // Only a path of this site: one leading "/", no "//", no backslash, no
  // control character. Anything else would let a crafted link send the
  // browser elsewhere after the login.
  function safePath(target) {
    if (typeof target !== 'string' || target.charAt(0) !== '/') return null;
    if (target.indexOf('//') !== -1 || target.indexOf('\\') !== -1) return null;
    for (var i = 0; i < target.length; i++) {
      var c = target.charCodeAt(i);
      if (c < 0x20 || c === 0x7f) return null;
    }
    return target;
  }

  function queryRedirect() {
    try {
      return new URLSearchParams(window.location.search).get('redirect');
    } catch (e) {
      return null;
    }
  }

  function isJson(response) {
    return (response.headers.get('Content-Type') || '').indexOf('application/json') !== -1;
  }

  function detailOf(data) {
    return data && typeof data.detail === 'string' && data.detail ? data.detail : null;
  }

  // What the company login's answer means: {go: path} or {say: text}. Only a
  // 200 of the login itself ("success" true or false) speaks of the
  // credentials; a throttled login (429) gives the server's own wait.
  function companyOutcome(response, data, wanted) {
    if (response.status === 200 && data && data.success === true) {
      return { go: safePath(data.redirect) || wanted || FALLBACK };
    }
    if (response.status === 200 && data && data.success === false) {
      return { say: typeof data.message === 'string' && data.message ? data.message : 'Email ou senha incorretos' };
    }
    if (response.status === 429 && detailOf(data)) return { say: detailOf(data) };
    return { say: UNAVAILABLE };
  }

  function setupCompany(form) {
    var message = form.querySelector('.mensagem');
    var button = form.querySelector('button[type="submit"]');
    var useQuery = form.hasAttribute('data-redirect-da-pagina');

    function show(text) {
      message.textContent = text;
    }

    form.addEventListener('submit', function (event) {
      event.preventDefault();
      show('');
      button.disabled = true;
      var body = JSON.stringify({
        email: form.querySelector('input[name="email"]').value.trim(),
        password: form.querySelector('input[name="password"]').value
      });
      // The page's own target goes to the server, which answers where this
      // login may go (an app password opens its own app only).
      var wanted = useQuery ? safePath(queryRedirect()) : null;
      fetch('/api/auth/login' + (wanted ? '?redirect=' + encodeURIComponent(wanted) : ''), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        credentials: 'same-origin',
        body: body
      }).then(function (response) {
        var data = isJson(response) ? response.json().catch(function () { return null; }) : null;
        return Promise.resolve(data).then(function (d) { return companyOutcome(response, d, wanted); });
      }).then(function (outcome) {
        if (outcome.go) {
          window.location.assign(outcome.go);
          return;
        }
        button.disabled = false;
        show(outcome.say);
      }).catch(function () {
        button.disabled = false;
        show(CONNECTION);
      });
    });
  }

  // The text of one of the per-app login's own HTML answers (its message
  // without the "Voltar" link), or null.
  function pageText(html) {
    try {
      var doc = new DOMParser().parseFromString(html, 'text/html');
      Array.prototype.forEach.call(doc.querySelectorAll('a, script, style'), function (el) { el.remove(); });
      var text = (doc.body && doc.body.textContent || '').replace(/\s+/g, ' ').trim();
      return text && text.length <= 200 ? text : null;
    } catch (e) {
      return null;
    }
  }

  // The per-app login ("/login/<app>"): a success redirects to the app's page
  // (followed here, so the browser goes where the server sent it, on this site
  // only); the login's own refusals (400, 401, 429) are HTML texts.
  function setupApp(form) {
    var message = form.querySelector('.mensagem');
    var button = form.querySelector('button[type="submit"]');

    function show(text) {
      message.textContent = text;
    }

    form.addEventListener('submit', function (event) {
      event.preventDefault();
      show('');
      button.disabled = true;
      fetch(form.getAttribute('action'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        credentials: 'same-origin',
        body: new URLSearchParams(new FormData(form)).toString()
      }).then(function (response) {
        var landed = null;
        try {
          var url = new URL(response.url);
          if (url.origin === window.location.origin) landed = safePath(url.pathname + url.search);
        } catch (e) {
          landed = null;
        }
        if (response.ok && response.redirected && landed) return { go: landed };
        var own = [400, 401, 429].indexOf(response.status) !== -1 &&
          (response.headers.get('Content-Type') || '').indexOf('text/html') !== -1;
        if (!own) return { say: UNAVAILABLE };
        return response.text().then(function (html) {
          return { say: pageText(html) || (response.status === 401 ? 'Email ou senha incorretos' : UNAVAILABLE) };
        });
      }).then(function (outcome) {
        if (outcome.go) {
          window.location.assign(outcome.go);
          return;
        }
        button.disabled = false;
        show(outcome.say);
      }).catch(function () {
        button.disabled = false;
        show(CONNECTION);
      });
    });
  }

  function setupToggles() {
    var toggles = document.querySelectorAll('.mostrar-senha');
    Array.prototype.forEach.call(toggles, function (toggle) {
      toggle.addEventListener('click', function () {
        var input = document.getElementById(toggle.getAttribute('data-alvo'));
        if (!input) return;
        var showing = input.type === 'text';
        input.type = showing ? 'password' : 'text';
        toggle.setAttribute('aria-pressed', showing ? 'false' : 'true');
        toggle.setAttribute('aria-label', showing ? 'Mostrar senha' : 'Ocultar senha');
      });
    });
  }

  document.addEventListener('DOMContentLoaded', function () {
    var forms = document.querySelectorAll('form.form-login[data-login-empresa]');
    Array.prototype.forEach.call(forms, setupCompany);
    Array.prototype.forEach.call(document.querySelectorAll('form.form-login[data-login-app]'), setupApp);
    setupToggles();
  });

  window.tavernilSafePath = safePath;
})();
