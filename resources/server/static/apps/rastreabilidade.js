// The traceability app of the yard, where trucks arrive with their paper GTA:
// read a GTA from its portal address (typed, pasted or scanned from the QR
// code) and hand it to the office or keep it for later; today's records
// without a GTA, to apply one, split them and print their documents; and the
// occurrence photos of a brand, which wait on the phone while offline.
//
// The portal address goes to the server as typed: the page never fetches it.
import {
  api, lerGuardado, criarSaida, vigiar, el, texto, inteiro, dataHoje, horaCurta, empresa, conectado,
  registrarTrabalhador, botaoInstalar,
} from './kit.js';

const $ = (id) => document.getElementById(id);
const SEM_CONEXAO = 'Disponível com conexão';
const MAX_LADO = 2048;
const QUALIDADE = 0.85;
const MAX_FOTOS_NA_FILA = 20;
const GTA_TIMEOUT_MS = 30000;
const DOCUMENTOS_TIMEOUT_MS = 180000;
const CHAVE_CARTAO = `rastreabilidade.cartao|${empresa}`;
const chaveResolvidas = () => `rastreabilidade.resolvidas|${empresa}|${dataHoje()}`;

function resultado(onde, msg, erro = false) {
  texto(onde, msg);
  onde.classList.toggle('erro', erro);
}

function precisaConexao(onde) {
  if (conectado()) return false;
  resultado(onde, SEM_CONEXAO, true);
  return true;
}

function lerLocal(chave, padrao) {
  try {
    const v = JSON.parse(localStorage.getItem(chave));
    return v ?? padrao;
  } catch (e) {
    return padrao;
  }
}
const gravarLocal = (chave, valor) => localStorage.setItem(chave, JSON.stringify(valor));

// ---- tabs ----

const ABAS = ['gta', 'pendencias', 'fotos'];
function abrirAba(nome) {
  for (const a of ABAS) {
    $('aba-' + a).setAttribute('aria-selected', String(a === nome));
    $('secao-' + a).hidden = a !== nome;
  }
  sessionStorage.setItem('rastreabilidade.aba', nome);
  if (nome !== 'gta') pararLeitor();
}

// ---- reading a GTA ----

const CAMPOS_CARTAO = [
  ['gta-fazenda', 'fazenda'], ['gta-prop-origem', 'prop_origem'], ['gta-municipio', 'municipio'],
  ['gta-destino', 'prop_destino'], ['gta-especie', 'especie'],
];
let cartao = null;  // { payload, lida }

function mostrarCartao(guardado = false) {
  $('cartao-gta').hidden = !cartao;
  if (!cartao) return;
  const p = cartao.payload;
  texto($('gta-numero'), p.gta);
  for (const [id, chave] of CAMPOS_CARTAO) texto($(id), p[chave] || '—');
  const quando = horaCurta(new Date(cartao.lida));
  texto($('gta-lida-em'), guardado ? `Última GTA lida, às ${quando} (guardada no aparelho)` : `Lida às ${quando}`);
  resultado($('resultado-gta'), '');
}

// What the office needs of the reader's payload: the page's raw text stays out.
function payloadDoCartao() {
  const { texto_bruto: _, ...resto } = cartao.payload;
  return resto;
}

async function lerGta(event) {
  if (event) event.preventDefault();
  const onde = $('resultado-leitura');
  const url = $('endereco').value.trim();
  if (!url) return resultado(onde, 'Informe o endereço da GTA.', true);
  if (precisaConexao(onde)) return;
  resultado(onde, 'Lendo a GTA…');
  const r = await api('/api/gta/parse', { method: 'POST', body: { url }, timeout: GTA_TIMEOUT_MS });
  if (!r.ok || !r.data || typeof r.data.payload !== 'object' || !r.data.payload) {
    return resultado(onde, r.message || 'Não foi possível ler a GTA.', true);
  }
  cartao = { payload: r.data.payload, lida: Date.now() };
  gravarLocal(CHAVE_CARTAO, cartao);
  resultado(onde, '');
  mostrarCartao();
}

async function acaoDoCartao(path) {
  const onde = $('resultado-gta');
  if (!cartao || precisaConexao(onde)) return;
  resultado(onde, 'Enviando…');
  const r = await api(path, { method: 'POST', body: { payload: payloadDoCartao() }, timeout: GTA_TIMEOUT_MS });
  resultado(onde, r.message || (r.ok ? 'Pronto.' : 'O servidor não aceitou o pedido.'), !r.ok);
}

// The QR code of the paper GTA, where the browser reads barcodes (a secure
// page); the camera opens only after the tap.
let leitor = null;
function podeEscanear() {
  return isSecureContext && 'BarcodeDetector' in window && navigator.mediaDevices &&
    typeof navigator.mediaDevices.getUserMedia === 'function';
}

async function escanear() {
  const onde = $('resultado-leitura');
  pararLeitor();
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false });
  } catch (e) {
    return resultado(onde, 'Não foi possível abrir a câmera.', true);
  }
  const video = $('camera');
  video.srcObject = stream;
  video.play().catch(() => undefined);
  $('leitor').hidden = false;
  resultado(onde, 'Aponte a câmera para o QR code da GTA.');
  let detector;
  try {
    detector = new window.BarcodeDetector({ formats: ['qr_code'] });
  } catch (e) {
    pararLeitor();
    return resultado(onde, 'Este aparelho não lê QR code.', true);
  }
  const meu = { stream, timer: null };
  leitor = meu;
  const procurar = async () => {
    if (leitor !== meu) return;
    let codigos = [];
    try {
      codigos = await detector.detect(video);
    } catch (e) {
      codigos = [];
    }
    const achado = codigos.find((c) => c && typeof c.rawValue === 'string' && c.rawValue.trim());
    if (leitor !== meu) return;
    if (!achado) {
      meu.timer = setTimeout(procurar, 250);
      return;
    }
    pararLeitor();
    $('endereco').value = achado.rawValue.trim();
    lerGta();
  };
  procurar();
}

function pararLeitor() {
  if (!leitor) return;
  clearTimeout(leitor.timer);
  for (const track of leitor.stream.getTracks()) track.stop();
  leitor = null;
  $('camera').srcObject = null;
  $('leitor').hidden = true;
}

// ---- today's records without a GTA ----

const SEM_GTA = new Set(['', '0', '-', 'SEM GTA']);
const SESSAO_BALANCA = 'BALANCA_SESSION_CACHE.csv';
// The feed names the columns in their normalised form ("G_T_A"); a desktop of
// another version may send the record file's own names.
const campo = (row, ...nomes) => {
  for (const n of nomes) if (n in row) return row[n] ?? '';
  return undefined;
};
const gtaDe = (row) => campo(row, 'G_T_A', 'G.T.A.', 'GTA');
const femeasDe = (row) => campo(row, 'FEMEAS', 'FÊMEAS') || '0';
const pendente = (row) => row._RECORD_ID && row._SOURCE_FILE !== SESSAO_BALANCA && gtaDe(row) !== undefined &&
  SEM_GTA.has(String(gtaDe(row)).trim().toUpperCase());

function porCurralEFerro(a, b) {
  const ca = String(a.CURRAL || '').trim();
  const cb = String(b.CURRAL || '').trim();
  const na = inteiro(ca);
  const nb = inteiro(cb);
  if (na !== null && nb !== null && na !== nb) return na - nb;
  if (ca !== cb) return ca.localeCompare(cb, 'pt-BR', { numeric: true });
  return String(a.FERRO || '').localeCompare(String(b.FERRO || ''), 'pt-BR', { numeric: true });
}

let pendencias = [];
function linhaPendencia(row) {
  const origem = [campo(row, 'NOME_DA_FAZENDA', 'NOME DA FAZENDA'), campo(row, 'MUNICIPIO_ORIGEM', 'MUNICÍPIO (ORIGEM)')]
    .filter((v) => v && String(v).trim());
  return el('li', { class: 'lancamento pendencia', 'data-registro': row._RECORD_ID },
    el('div', { class: 'linha-principal' },
      el('strong', {}, `Curral ${row.CURRAL || '—'} · Ferro ${row.FERRO || '—'}`),
      el('span', { class: 'total-linha' }, `TOTAL ${row.TOTAL || '0'}`)),
    el('div', { class: 'linha-detalhe' },
      `${String(row.HORA || '').slice(0, 5)} · ${row.MACHOS || '0'} M / ${femeasDe(row) || '0'} F`,
      origem.length ? ` · ${origem.join(' · ')}` : ''),
    el('div', { class: 'acoes' },
      el('button', { type: 'button', class: 'botao', onclick: () => abrirAplicar(row) }, 'Aplicar GTA'),
      el('button', { type: 'button', class: 'botao secundario', onclick: () => abrirSeparar(row) }, 'Separar')));
}

async function atualizarPendencias() {
  const especie = $('especie').value;
  if (!especie) return;
  const q = `species=${encodeURIComponent(especie)}&today=true&desktop=true`;
  const r = await lerGuardado('pendencias|' + especie, `/api/data?${q}`);
  if (especie !== $('especie').value) return;
  if (!r.ok || !Array.isArray(r.data)) {
    if (!r.expired) resultado($('resultado-pendencias'), r.message, true);
    return;
  }
  pendencias = r.data.filter(pendente).sort(porCurralEFerro);
  $('pendencias').replaceChildren(...pendencias.map(linhaPendencia));
  $('sem-pendencias').hidden = pendencias.length > 0;
  texto($('pendencias-de'), r.antigo || '');
}

async function carregarEspecies() {
  const r = await lerGuardado('especies', '/api/species');
  const lista = r.ok && Array.isArray(r.data) && r.data.length ? r.data : ['Bovino', 'Suíno'];
  const antes = localStorage.getItem('rastreabilidade.especie') || '';
  $('especie').replaceChildren(...lista.map((s) => el('option', { value: s }, s)));
  if (lista.includes(antes)) $('especie').value = antes;
}

const resumoDe = (row) => `Curral ${row.CURRAL || '—'} · Ferro ${row.FERRO || '—'} · TOTAL ${row.TOTAL || '0'}`;

function abrirAplicar(row) {
  const d = $('dialogo-aplicar');
  texto($('aplicar-resumo'), resumoDe(row));
  const usar = $('aplicar-lida');
  usar.hidden = !cartao;
  if (cartao) texto(usar, `Usar a GTA lida (${cartao.payload.gta})`);
  usar.onclick = () => aplicar(row, { payload: payloadDoCartao() });
  $('aplicar-endereco').value = '';
  $('aplicar-endereco-botao').onclick = () => {
    const url = $('aplicar-endereco').value.trim();
    if (!url) return resultado($('aplicar-mensagem'), 'Informe o endereço da GTA.', true);
    return aplicar(row, { url });
  };
  resultado($('aplicar-mensagem'), '');
  d.showModal();
}

async function aplicar(row, dados) {
  const msg = $('aplicar-mensagem');
  if (precisaConexao(msg)) return;
  resultado(msg, 'Aplicando…');
  const r = await api('/api/gta/apply-to-record', { method: 'POST', body: { record_id: row._RECORD_ID, ...dados },
    timeout: GTA_TIMEOUT_MS });
  if (!r.ok) return resultado(msg, r.message, true);
  $('dialogo-aplicar').close();
  resultado($('resultado-pendencias'), r.message || 'GTA aplicada à pendência.');
  const gta = (r.data.payload && r.data.payload.gta) || (dados.payload && dados.payload.gta) || '';
  const resolvidas = lerLocal(chaveResolvidas(), []).filter((x) => x.id !== row._RECORD_ID);
  resolvidas.push({ id: row._RECORD_ID, ferro: row.FERRO || '', curral: row.CURRAL || '', total: row.TOTAL || '',
    gta, marcada: true });
  gravarLocal(chaveResolvidas(), resolvidas);
  mostrarResolvidas();
  atualizarPendencias();
}

function abrirSeparar(row) {
  texto($('separar-resumo'), `${resumoDe(row)} (${row.MACHOS || '0'} M / ${femeasDe(row) || '0'} F)`);
  $('separar-machos').value = '';
  $('separar-femeas').value = '';
  resultado($('separar-mensagem'), '');
  $('confirmar-separar').onclick = () => separar(row);
  $('dialogo-separar').showModal();
}

async function separar(row) {
  const msg = $('separar-mensagem');
  const machos = inteiro($('separar-machos').value || '0');
  const femeas = inteiro($('separar-femeas').value || '0');
  if (machos === null || femeas === null) return resultado(msg, 'MACHOS e FÊMEAS: use só números.', true);
  if (machos + femeas <= 0) return resultado(msg, 'Informe ao menos 1 animal para separar.', true);
  if (precisaConexao(msg)) return;
  const r = await api('/api/gta/split-record', { method: 'POST',
    body: { record_id: row._RECORD_ID, machos, femeas }, timeout: GTA_TIMEOUT_MS });
  if (!r.ok) return resultado(msg, r.message, true);
  $('dialogo-separar').close();
  resultado($('resultado-pendencias'), r.message || 'Pendência separada com sucesso.');
  atualizarPendencias();
}

// ---- the documents of the resolved records ----

function mostrarResolvidas() {
  const lista = lerLocal(chaveResolvidas(), []);
  $('cartao-resolvidas').hidden = lista.length === 0;
  $('resolvidas').replaceChildren(...lista.map((x) => {
    const caixa = el('input', { type: 'checkbox', id: 'resolvida-' + x.id, checked: x.marcada !== false });
    caixa.addEventListener('change', () => {
      gravarLocal(chaveResolvidas(), lerLocal(chaveResolvidas(), []).map((y) => (y.id === x.id
        ? { ...y, marcada: caixa.checked } : y)));
    });
    return el('li', {}, el('label', { class: 'escolha', for: 'resolvida-' + x.id }, caixa,
      ` Curral ${x.curral || '—'} · Ferro ${x.ferro || '—'} · GTA ${x.gta || '—'}`));
  }));
}

async function gerarDocumentos() {
  const onde = $('resultado-documentos');
  const ids = lerLocal(chaveResolvidas(), []).filter((x) => x.marcada !== false).map((x) => x.id);
  if (!ids.length) return resultado(onde, 'Selecione ao menos uma pendência resolvida.', true);
  if (precisaConexao(onde)) return;
  $('gerar-documentos').disabled = true;
  resultado(onde, 'Gerando documentos…');
  $('documentos').replaceChildren();
  const r = await api('/api/gta/generate-pdf-for-records', { method: 'POST', body: { record_ids: ids },
    timeout: DOCUMENTOS_TIMEOUT_MS });
  $('gerar-documentos').disabled = false;
  if (!r.ok) return resultado(onde, r.message, true);
  resultado(onde, r.message || 'Documentos gerados.');
  const pasta = String(r.data.folder || '');
  const arquivos = Array.isArray(r.data.files) ? r.data.files : [];
  $('documentos').replaceChildren(...arquivos.map((nome) => el('li', {}, el('a', {
    class: 'botao secundario documento-link', download: String(nome),
    href: `/api/download-file?folder=${encodeURIComponent(pasta)}&filename=${encodeURIComponent(nome)}`,
  }, String(nome)))));
}

// ---- occurrence photos ----

// The camera's picture scaled so its longer side is at most 2,048 px, as JPEG.
async function reduzir(arquivo) {
  const imagem = await createImageBitmap(arquivo);
  const escala = Math.min(1, MAX_LADO / Math.max(imagem.width, imagem.height));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(imagem.width * escala));
  canvas.height = Math.max(1, Math.round(imagem.height * escala));
  const g = canvas.getContext('2d');
  g.imageSmoothingQuality = 'high';
  g.drawImage(imagem, 0, 0, canvas.width, canvas.height);
  imagem.close();
  const jpeg = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', QUALIDADE));
  canvas.width = 0;
  canvas.height = 0;
  return jpeg;
}

let naFila = 0;
const fotosAguardando = (n) => (n === 1 ? '1 foto aguardando conexão' : `${n} fotos aguardando conexão`);
const ferroDoItem = (item) => new URLSearchParams(item.path.split('?')[1] || '').get('ferro') || '';

const saida = criarSaida({
  aoContar(n) {
    naFila = n;
    $('fotos-pendentes').hidden = n === 0;
    texto($('fotos-pendentes'), n ? fotosAguardando(n) : '');
  },
  aoEnviar(item) {
    resultado($('resultado-foto'), `Foto do ferro ${ferroDoItem(item)} enviada.`);
    if (ferroDoItem(item) === $('ferro-foto').value.trim()) atualizarMiniaturas();
  },
  // A photo is never a brand question: a 409 only drops it.
  aoConflito(item, r) {
    resultado($('resultado-foto'), r.message, true);
    saida.descartar(item);
  },
  aoRecusar(item, r) {
    resultado($('resultado-foto'), `Foto do ferro ${ferroDoItem(item)} recusada: ${r.message}`, true);
  },
});

async function tirarFoto() {
  const entrada = $('foto');
  const arquivo = entrada.files && entrada.files[0];
  entrada.value = '';
  const onde = $('resultado-foto');
  const ferro = $('ferro-foto').value.trim();
  if (!arquivo) return;
  if (!ferro) return resultado(onde, 'Informe o ferro antes da foto.', true);
  if (naFila >= MAX_FOTOS_NA_FILA) {
    return resultado(onde, `Já há ${MAX_FOTOS_NA_FILA} fotos aguardando conexão: envie-as antes de tirar outras.`, true);
  }
  resultado(onde, 'Preparando a foto…');
  let jpeg;
  try {
    jpeg = await reduzir(arquivo);
  } catch (e) {
    jpeg = null;
  }
  if (!jpeg) return resultado(onde, 'Não foi possível ler a foto.', true);
  resultado(onde, conectado() ? 'Enviando a foto…' : 'Foto guardada no aparelho: será enviada quando a conexão voltar.');
  const nome = `ocorrencia_${Date.now()}.jpg`;
  await saida.adicionar(`/api/ocorrencia/registrar?ferro=${encodeURIComponent(ferro)}`, null,
    { arquivo: jpeg, nome });
}

let pedidoFotos = 0;
async function atualizarMiniaturas() {
  const ferro = $('ferro-foto').value.trim();
  const meu = ++pedidoFotos;
  if (!ferro) {
    $('miniaturas').replaceChildren();
    $('sem-fotos').hidden = true;
    return;
  }
  const r = await api(`/api/ocorrencia/fotos?ferro=${encodeURIComponent(ferro)}`);
  if (meu !== pedidoFotos) return;
  if (!r.ok) {
    $('miniaturas').replaceChildren();
    $('sem-fotos').hidden = true;
    return;
  }
  const pasta = String(r.data.ferro || '');
  const fotos = Array.isArray(r.data.fotos) ? [...r.data.fotos].reverse() : [];
  $('miniaturas').replaceChildren(...fotos.map((nome) => {
    const src = `/api/ocorrencia/foto/${encodeURIComponent(pasta)}/${encodeURIComponent(nome)}`;
    return el('li', {}, el('a', { href: src, target: '_blank', rel: 'noopener' },
      el('img', { src, alt: `Foto ${nome}`, loading: 'lazy', decoding: 'async' })));
  }));
  $('sem-fotos').hidden = fotos.length > 0;
}

// ---- wiring ----

function ligar() {
  for (const a of ABAS) $('aba-' + a).addEventListener('click', () => abrirAba(a));
  $('form-gta').addEventListener('submit', lerGta);
  if (podeEscanear()) {
    $('acoes-leitura').append(el('button', { type: 'button', class: 'botao secundario', id: 'escanear',
      onclick: escanear }, 'Escanear QR'));
  }
  $('parar-leitor').addEventListener('click', () => {
    pararLeitor();
    resultado($('resultado-leitura'), '');
  });
  $('enviar-escritorio').addEventListener('click', () => acaoDoCartao('/api/gta/prefill'));
  $('guardar-depois').addEventListener('click', () => acaoDoCartao('/api/gta/store'));
  $('especie').addEventListener('change', () => {
    localStorage.setItem('rastreabilidade.especie', $('especie').value);
    atualizarPendencias();
  });
  $('cancelar-aplicar').addEventListener('click', () => $('dialogo-aplicar').close());
  $('cancelar-separar').addEventListener('click', () => $('dialogo-separar').close());
  $('gerar-documentos').addEventListener('click', gerarDocumentos);
  $('foto').addEventListener('change', tirarFoto);
  let espera = null;
  $('ferro-foto').addEventListener('input', () => {
    clearTimeout(espera);
    ++pedidoFotos;  // another brand: the thumbnails on screen are no longer its own
    $('miniaturas').replaceChildren();
    $('sem-fotos').hidden = true;
    espera = setTimeout(atualizarMiniaturas, 400);
  });
}

async function iniciar() {
  ligar();
  botaoInstalar($('instalar'));
  registrarTrabalhador('/sw_rastreabilidade.js', '/app-rastreabilidade/');
  const guardado = lerLocal(CHAVE_CARTAO, null);
  if (guardado && guardado.payload && guardado.payload.gta) {
    cartao = guardado;
    mostrarCartao(true);
  }
  mostrarResolvidas();
  const aba = sessionStorage.getItem('rastreabilidade.aba');
  if (ABAS.includes(aba)) abrirAba(aba);
  await carregarEspecies();
  vigiar(atualizarPendencias, '/api/data/meta?desktop=true');
}

iniciar();
