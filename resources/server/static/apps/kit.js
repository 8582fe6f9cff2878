// The floor apps' shared kit: talking to the server, the connection banner,
// the last good answers kept on the phone, the outbox of writes that wait for
// the network, the change probe, building the page from text only, and the
// installable-app bits. No framework, no build step: an ES module.
//
// Every answer of `api` is a value { ok, status, data, message, offline,
// expired }: a page never sees an exception nor the server's raw JSON.

const TIMEOUT_MS = 8000;
const PROBE_MS = 3000;
const OUTBOX_TICK_MS = 15000;
const MAX_BACKOFF_MS = 60000;
const UPLOAD_TIMEOUT_MS = 60000;
const RETRY_MS = 3000;

const pagina = document.querySelector('[data-app]');
export const app = pagina ? pagina.dataset.app : '';
export const empresa = (pagina && pagina.dataset.empresa) || 'local';

// ---- building the page: created elements and text, never markup ----

// el('p', { class: 'x', onclick: f }, 'texto', otherElement)
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), value);
    else if (name === 'class') node.className = value;
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function texto(node, value) {
  node.textContent = value === undefined || value === null ? '' : String(value);
}

const numeros = new Intl.NumberFormat('pt-BR');
export const numero = (n) => numeros.format(Number(n) || 0);
const duas = (n) => String(n).padStart(2, '0');
export const dataHoje = (d = new Date()) => `${duas(d.getDate())}/${duas(d.getMonth() + 1)}/${d.getFullYear()}`;
export const horaAgora = (d = new Date()) => `${duas(d.getHours())}:${duas(d.getMinutes())}:${duas(d.getSeconds())}`;
export const horaCurta = (d) => `${duas(d.getHours())}:${duas(d.getMinutes())}`;

// A whole number typed by a person: "12", " 12 " → 12; anything else → null.
export function inteiro(value) {
  const t = String(value ?? '').trim();
  return /^\d+$/.test(t) ? Number(t) : null;
}

// ---- the connection banner ----

const faixa = el('div', { class: 'faixa-conexao', role: 'status', hidden: true });
let sessaoExpirada = false;

function mostrarFaixa() {
  faixa.replaceChildren();
  if (sessaoExpirada) {
    faixa.className = 'faixa-conexao expirada';
    faixa.append('Sessão expirada. ', el('a', { href: `/login/${app}/` }, 'Entrar novamente'));
    faixa.hidden = false;
  } else if (!navigator.onLine || semServidor) {
    faixa.className = 'faixa-conexao';
    faixa.append('Sem conexão');
    faixa.hidden = false;
  } else {
    faixa.hidden = true;
  }
}
let semServidor = false;
function conexao(ok) {
  if (semServidor === !ok) return;
  semServidor = !ok;
  mostrarFaixa();
  for (const f of ouvintesConexao) f(ok);
}
const ouvintesConexao = [];
export const aoMudarConexao = (f) => ouvintesConexao.push(f);
export const conectado = () => navigator.onLine && !semServidor && !sessaoExpirada;
addEventListener('online', () => { semServidor = false; mostrarFaixa(); for (const f of ouvintesConexao) f(true); });
addEventListener('offline', () => conexao(false));
document.addEventListener('DOMContentLoaded', () => document.body.prepend(faixa));
if (document.body) document.body.prepend(faixa);

// ---- the server ----

function mensagemDe(data) {
  if (!data || typeof data !== 'object') return '';
  for (const k of ['message', 'error', 'detail']) {
    if (typeof data[k] === 'string' && data[k]) return data[k];
  }
  return '';
}

// api('/api/x', { method, body (an object, sent as JSON) or form (a FormData), headers })
export async function api(path, options = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), options.timeout || TIMEOUT_MS);
  const headers = { Accept: 'application/json', ...(options.headers || {}) };
  const init = { method: options.method || 'GET', headers, credentials: 'same-origin', signal: controller.signal,
    cache: 'no-store' };
  if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  } else if (options.form !== undefined) {
    init.body = options.form;  // the browser writes the multipart boundary
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    clearTimeout(timer);
    const timedOut = e && e.name === 'AbortError';
    conexao(false);
    return { ok: false, status: 0, offline: true, data: null,
      message: timedOut ? 'O servidor demorou a responder.' : 'Sem conexão com o servidor.' };
  }
  clearTimeout(timer);
  conexao(true);
  // The gate sends a browser without a session to the login page; fetch follows it.
  if (response.redirected || new URL(response.url, location.href).pathname.startsWith('/login')) {
    // The login page's body is never read: dropped, so its connection is free
    // again (a browser keeps six per server, and a page polling would use them up).
    if (response.body) response.body.cancel().catch(() => undefined);
    sessaoExpirada = true;
    mostrarFaixa();
    return { ok: false, status: 401, expired: true, data: null, message: 'Sessão expirada' };
  }
  let data = null;
  try {
    data = await response.json();
  } catch (e) {
    data = null;
  }
  if (response.status === 401) {
    sessaoExpirada = true;
    mostrarFaixa();
    return { ok: false, status: 401, expired: true, data, message: 'Sessão expirada' };
  }
  const ok = response.ok && data !== null && !(data && data.success === false);
  let message = mensagemDe(data);
  if (!ok && !message) {
    message = data === null ? `Resposta inesperada do servidor (código ${response.status}).`
      : 'O servidor não aceitou o pedido.';
  }
  return { ok, status: response.status, data, message };
}

// ---- IndexedDB: the last good answers and the outbox ----

let banco = null;
function abrirBanco() {
  if (banco) return banco;
  banco = new Promise((resolve) => {
    if (!('indexedDB' in self)) return resolve(null);
    const req = indexedDB.open('tavernil-apps', 1);
    req.onupgradeneeded = () => {
      req.result.createObjectStore('respostas');
      req.result.createObjectStore('saida', { keyPath: 'id', autoIncrement: true });
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => resolve(null);
  });
  return banco;
}
async function naLoja(loja, modo, fazer) {
  const db = await abrirBanco();
  if (!db) return undefined;
  return new Promise((resolve) => {
    const tx = db.transaction(loja, modo);
    const req = fazer(tx.objectStore(loja));
    tx.oncomplete = () => resolve(req ? req.result : undefined);
    tx.onerror = () => resolve(undefined);
  });
}
const chaveResposta = (chave) => `${empresa}|${app}|${chave}`;

// A GET through `api`; a good answer is kept, a failed one falls back to the
// kept copy with `antigo` set to "Dados de HH:MM". `options` go to `api`.
export async function lerGuardado(chave, path, options = {}) {
  const r = await api(path, options);
  if (r.ok) {
    naLoja('respostas', 'readwrite', (s) => s.put({ data: r.data, at: Date.now() }, chaveResposta(chave)));
    return r;
  }
  if (r.expired) return r;
  const kept = await naLoja('respostas', 'readonly', (s) => s.get(chaveResposta(chave)));
  if (kept) return { ...r, ok: true, data: kept.data, antigo: 'Dados de ' + horaCurta(new Date(kept.at)) };
  return r;
}

export function novaChave() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The outbox: writes kept on the phone with their "Idempotency-Key" and sent
// one at a time in the order they were made. A write the server may take on
// another try (no network, time-out, 5xx) waits 2, 4, 8 ... up to 60 s; a 409
// waits for the person (`aoConflito`); any other refusal is dropped and told.
//   const saida = criarSaida({ aoEnviar(item, r), aoConflito(item, r), aoRecusar(item, r), aoContar(n) })
//   saida.adicionar(path, body)   saida.confirmar(item, body)   saida.descartar(item)
// An upload waits the same way: saida.adicionar(path, null, { arquivo: blob, nome: 'x.jpg' })
// keeps the blob in IndexedDB and sends it as the multipart field "file".
export function criarSaida(ouvintes) {
  let enviando = false;
  let espera = 0;
  let proxima = 0;
  let parado = null;  // the item a 409 holds until the person answers
  const itens = () => naLoja('saida', 'readonly', (s) => s.getAll()).then((l) => (l || [])
    .filter((i) => i.empresa === empresa && i.app === app));
  // Waiting are the writes not yet tried, or tried without an answer; the one
  // on its first try and the one held for the person are not.
  const contar = async () => {
    const n = (await itens()).length - (parado || (enviando && espera === 0) ? 1 : 0);
    if (ouvintes.aoContar) ouvintes.aoContar(Math.max(0, n));
  };

  async function enviar() {
    if (enviando || parado || Date.now() < proxima) return;
    enviando = true;
    try {
      for (;;) {
        const [item] = await itens();
        if (!item) break;
        const r = await api(item.path, { method: 'POST', ...corpoDoItem(item),
          headers: { 'Idempotency-Key': item.key }, timeout: item.arquivo ? UPLOAD_TIMEOUT_MS : undefined });
        if (r.ok) {
          await naLoja('saida', 'readwrite', (s) => s.delete(item.id));
          espera = 0;
          await contar();
          if (ouvintes.aoEnviar) ouvintes.aoEnviar(item, r);
          continue;
        }
        if (r.status === 409) {
          parado = item;
          await contar();
          if (ouvintes.aoConflito) ouvintes.aoConflito(item, r);
          break;
        }
        if (r.offline || r.status >= 500 || r.expired) {
          espera = Math.min(MAX_BACKOFF_MS, espera ? espera * 2 : 2000);
          proxima = Date.now() + espera;
          setTimeout(enviar, espera);
          await contar();
          break;
        }
        await naLoja('saida', 'readwrite', (s) => s.delete(item.id));
        await contar();
        if (ouvintes.aoRecusar) ouvintes.aoRecusar(item, r);
      }
    } finally {
      enviando = false;
    }
  }
  const agora = () => { proxima = 0; return enviar(); };
  addEventListener('online', agora);
  setInterval(enviar, OUTBOX_TICK_MS);
  contar();
  setTimeout(agora, 0);

  return {
    async adicionar(path, body, anexo = {}) {
      const item = { empresa, app, path, body, key: novaChave(), criado: Date.now(), ...anexo };
      await naLoja('saida', 'readwrite', (s) => s.add(item));
      const envio = agora();
      await contar();
      await envio;
    },
    // The held write goes again with the same key and a changed body.
    async confirmar(item, body) {
      await naLoja('saida', 'readwrite', (s) => s.put({ ...item, body }));
      parado = null;
      agora();
    },
    async descartar(item) {
      await naLoja('saida', 'readwrite', (s) => s.delete(item.id));
      parado = null;
      await contar();
      agora();
    },
    enviar: agora,
  };
}

function corpoDoItem(item) {
  if (!item.arquivo) return { body: item.body };
  const form = new FormData();
  form.append('file', item.arquivo, item.nome || 'arquivo');
  return { form };
}

export const aguardando = (n) => (n === 1 ? '1 lançamento aguardando conexão' : `${n} lançamentos aguardando conexão`);

// ---- the change probe ----

// Calls `mudou()` at once and then each time "/api/data/meta" answers
// something new, probing every 3 s while the page is visible.
export function vigiar(mudou, path = '/api/data/meta') {
  let ultimo = null;
  let timer = null;
  async function sondar() {
    timer = null;
    if (document.visibilityState === 'visible') {
      const r = await api(path);
      if (r.ok) {
        const agora = JSON.stringify(r.data);
        if (agora !== ultimo) {
          ultimo = agora;
          mudou();
        }
      }
    }
    if (document.visibilityState === 'visible') timer = setTimeout(sondar, PROBE_MS);
  }
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && !timer) sondar();
  });
  mudou();
  timer = setTimeout(sondar, 0);
}

// Calls `fazer()` at once and then every `ms` while the page is visible (a
// hidden page asks nothing); a run that answers false (the server was not
// reached) is tried again after 3 s at most. The answer runs it again at once;
// asked while a run is going, it runs once more after it, never two at a time.
//   const agora = repetir(atualizar, 10000);
export function repetir(fazer, ms) {
  let timer = null;
  let rodando = false;
  let deNovo = false;
  async function rodar() {
    if (rodando) {
      deNovo = true;
      return;
    }
    clearTimeout(timer);
    timer = null;
    rodando = true;
    let espera = ms;
    try {
      if ((await fazer()) === false) espera = Math.min(ms, RETRY_MS);
    } catch (e) {
      // Reported as the page's error, and the next run still comes.
      setTimeout(() => { throw e; }, 0);
    } finally {
      rodando = false;
    }
    if (deNovo) {
      deNovo = false;
      return rodar();
    }
    if (document.visibilityState === 'visible') timer = setTimeout(rodar, espera);
  }
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && !timer && !rodando) rodar();
  });
  rodar();
  return rodar;
}

// ---- installable app ----

// Registers the app's worker where the browser allows one (https or
// localhost); over plain http on the LAN the open page works without it.
export function registrarTrabalhador(arquivo, escopo) {
  if (!('serviceWorker' in navigator) || !isSecureContext) return;
  navigator.serviceWorker.register(arquivo, { scope: escopo }).catch(() => undefined);
}

// "Instalar aplicativo" appears when the browser offers the install.
export function botaoInstalar(lugar) {
  addEventListener('beforeinstallprompt', (event) => {
    event.preventDefault();
    const botao = el('button', { type: 'button', class: 'botao secundario' }, 'Instalar aplicativo');
    botao.addEventListener('click', async () => {
      botao.remove();
      event.prompt();
    });
    lugar.replaceChildren(botao);
  });
}
