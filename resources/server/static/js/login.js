// The company login of the landing page and of the login pages: posts the
// e-mail and password as JSON to "/api/auth/login" (with the page's
// "?redirect=" target) and, on success, goes to the path the server answered,
// when it is a path of this site. Texts from the server are shown as text, never as HTML.
(function () {
  'use strict';

  var FALLBACK = '/empresa/hub/';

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

  function setup(form) {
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
        return response.json().catch(function () { return {}; });
      }).then(function (data) {
        if (data && data.success === true) {
          var target = safePath(data.redirect) || wanted || FALLBACK;
          window.location.assign(target);
          return;
        }
        button.disabled = false;
        show(data && typeof data.message === 'string' && data.message ? data.message : 'Email ou senha incorretos');
      }).catch(function () {
        button.disabled = false;
        show('Erro de conexao');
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
    Array.prototype.forEach.call(forms, setup);
    setupToggles();
  });

  window.tavernilSafePath = safePath;
})();
