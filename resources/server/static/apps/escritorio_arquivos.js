// The reports folder: its folders ("PENDENCIAS" first, then the newest), a
// folder's files and subfolders with size and date; the ticked ones
// downloaded, merged into one PDF, packed into a ZIP or deleted. Deletions
// only after the page's confirmation, and only what the server allows.
import { numero } from './kit.js';

const RAIZ = '';  // the folder's top: the loose documents
const ARQUIVOS_TIMEOUT_MS = 300000;

// One formatter for every row (a formatter per call costs more than the row).
const decimal = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 1 });
function tamanho(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${decimal.format(n / 1024)} KB`;
  return `${decimal.format(n / 1024 / 1024)} MB`;
}

// The name a download's answer gives its file ("filename*=UTF-8''..." first).
function nomeDoAnexo(cabecalho, padrao) {
  const h = String(cabecalho || '');
  const estendido = /filename\*=UTF-8''([^;]+)/i.exec(h);
  if (estendido) {
    try {
      return decodeURIComponent(estendido[1]);
    } catch (e) {
      // falls through to the plain name
    }
  }
  const simples = /filename="?([^";]+)"?/i.exec(h);
  return simples ? simples[1] : padrao;
}

export function montar(ctx, secao) {
  const { el, texto } = ctx;
  const pastas = el('ul', { class: 'pastas', id: 'arquivos-pastas', 'aria-label': 'Pastas' });
  const titulo = el('h2', { id: 'arquivos-titulo' }, 'Arquivos');
  const info = el('p', { class: 'nota', id: 'arquivos-info', role: 'status', 'aria-live': 'polite' });
  const todos = el('input', { type: 'checkbox', id: 'arquivos-todos', 'aria-label': 'Marcar todos' });
  const corpo = el('tbody', { id: 'arquivos-lista' });
  const msg = el('p', { class: 'resultado', id: 'arquivos-mensagem', role: 'status', 'aria-live': 'polite' });
  const saidas = el('ul', { class: 'documentos', id: 'arquivos-saidas' });
  const botao = (nome, classe, fazer) => {
    const b = el('button', { type: 'button', class: 'botao' + (classe ? ' ' + classe : '') }, nome);
    b.addEventListener('click', fazer);
    return b;
  };
  const baixar = botao('Baixar', 'secundario', () => baixarMarcados());
  const mesclar = botao('Mesclar PDFs', 'secundario', () => gerarArquivo('/api/merge-selected', 'PDF mesclado'));
  const zip = botao('Baixar ZIP', 'secundario', () => gerarArquivo('/api/zip-selected', 'ZIP'));
  const completo = el('a', { class: 'botao secundario', id: 'arquivos-completo', hidden: '' }, 'PDF completo do dia');
  const excluir = botao('Excluir', 'perigo', () => excluirMarcados());
  const palavra = el('input', { id: 'arquivos-palavra', autocomplete: 'off' });
  const soltos = botao('Excluir documentos soltos', 'perigo', () => excluirSoltos());
  secao.replaceChildren(el('div', { class: 'arquivos' },
    el('div', { class: 'cartao' }, el('h2', {}, 'Pastas'), pastas),
    el('div', { class: 'cartao' }, titulo, info,
      el('div', { class: 'acoes' }, baixar, mesclar, zip, completo, excluir), msg, saidas,
      el('table', { class: 'tabela-arquivos' },
        el('thead', {}, el('tr', {}, el('th', {}, todos), el('th', {}, 'Nome'), el('th', { class: 'num' }, 'Tamanho'),
          el('th', {}, 'Data'))), corpo)),
    el('div', { class: 'cartao' }, el('h2', {}, 'Documentos soltos'),
      el('p', { class: 'nota' }, 'Exclui os documentos do topo da pasta de relatórios (as pastas ficam). ' +
        'Digite EXCLUIR para confirmar.'),
      el('label', { for: 'arquivos-palavra' }, 'Confirmação'), palavra,
      el('div', { class: 'acoes' }, soltos))));

  let pasta = null;  // the folder shown, RAIZ for the top
  let entradas = [];

  const marcados = () => [...corpo.querySelectorAll('input[type="checkbox"]:checked')].map((c) => c.value);
  function atualizarBotoes() {
    const n = marcados().length;
    for (const b of [baixar, mesclar, zip, excluir]) b.disabled = n === 0;
    todos.checked = n > 0 && n === entradas.length;
  }
  todos.addEventListener('change', () => {
    for (const c of corpo.querySelectorAll('input[type="checkbox"]')) c.checked = todos.checked;
    atualizarBotoes();
  });

  const enderecoDe = (nome) => `/api/download-file?folder=${encodeURIComponent(pasta)}&filename=${
    encodeURIComponent(nome)}`;

  function linha(e) {
    const nome = String(e.name ?? e.filename ?? '');
    const pastaFilha = e.type === 'directory';
    const marca = el('input', { type: 'checkbox', value: nome, 'aria-label': nome });
    marca.addEventListener('change', atualizarBotoes);
    const rotulo = pastaFilha
      ? el('span', { class: 'pasta-filha' }, el('i', { class: 'fa fa-folder', 'aria-hidden': 'true' }), ' ', nome,
        el('span', { class: 'nota' }, ` (${numero(e.files)} itens)`))
      : el('a', { href: enderecoDe(nome), download: nome }, nome);
    return el('tr', { class: 'arquivo' }, el('td', {}, marca), el('td', { class: 'nome' }, rotulo),
      el('td', { class: 'num' }, pastaFilha ? '' : tamanho(e.size)), el('td', {}, String(e.date ?? '')));
  }

  async function abrirPasta(nome) {
    pasta = nome;
    for (const b of pastas.querySelectorAll('button')) b.setAttribute('aria-pressed', String(b.value === nome));
    texto(titulo, nome === RAIZ ? 'Pasta de relatórios' : nome);
    completo.hidden = nome === RAIZ;
    if (nome !== RAIZ) completo.href = `/api/merge-pdf/${encodeURIComponent(nome)}`;
    ctx.resultado(msg, '');
    saidas.replaceChildren();
    texto(info, 'Carregando…');
    const r = await ctx.api(`/api/files?folder=${encodeURIComponent(nome)}`);
    if (pasta !== nome) return;
    if (!r.ok || !Array.isArray(r.data)) {
      entradas = [];
      corpo.replaceChildren();
      texto(info, '');
      ctx.resultado(msg, r.message || 'Não foi possível ler a pasta.', true);
      atualizarBotoes();
      return;
    }
    entradas = r.data.filter((e) => e && typeof e === 'object');
    corpo.replaceChildren(...entradas.map(linha));
    texto(info, entradas.length === 1 ? '1 item' : `${numero(entradas.length)} itens`);
    atualizarBotoes();
  }

  async function carregarPastas() {
    const r = await ctx.api('/api/folders');
    const nomes = r.ok && Array.isArray(r.data) ? r.data.map(String) : [];
    if (!r.ok) ctx.resultado(msg, r.message, true);
    const item = (nome, rotulo) => {
      const b = el('button', { type: 'button', class: 'pasta', value: nome, 'aria-pressed': 'false' }, rotulo);
      b.addEventListener('click', () => abrirPasta(nome));
      return el('li', {}, b);
    };
    pastas.replaceChildren(item(RAIZ, 'Pasta de relatórios'), ...nomes.map((n) => item(n, n)));
    if (pasta === null) await abrirPasta(nomes.find((n) => n !== 'PENDENCIAS') ?? RAIZ);
  }

  // A link the page clicks itself: the browser saves the file.
  function salvar(href, nome) {
    const a = el('a', { href, download: nome, class: 'botao secundario documento-link' }, nome);
    saidas.append(el('li', {}, a));
    a.click();
  }

  function baixarMarcados() {
    saidas.replaceChildren();
    const nomes = marcados().filter((n) => entradas.some((e) => e.name === n && e.type !== 'directory'));
    if (!nomes.length) return ctx.resultado(msg, 'Marque arquivos para baixar (pastas vão pelo ZIP).', true);
    for (const n of nomes) salvar(enderecoDe(n), n);
    ctx.resultado(msg, nomes.length === 1 ? '1 arquivo baixado.' : `${nomes.length} arquivos baixados.`);
  }

  // The merge and the ZIP answer the file itself, or a JSON error.
  async function gerarArquivo(rota, oQue) {
    if (ctx.precisaConexao(msg)) return;
    const files = marcados();
    if (!files.length) return;
    saidas.replaceChildren();
    ctx.resultado(msg, `Gerando ${oQue}…`);
    const controle = new AbortController();
    const timer = setTimeout(() => controle.abort(), ARQUIVOS_TIMEOUT_MS);
    let resposta;
    try {
      resposta = await fetch(rota, { method: 'POST', credentials: 'same-origin', signal: controle.signal,
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ folder: pasta, files }) });
    } catch (e) {
      clearTimeout(timer);
      return ctx.resultado(msg, 'Sem conexão com o servidor.', true);
    }
    clearTimeout(timer);
    const tipo = resposta.headers.get('Content-Type') || '';
    if (!resposta.ok || tipo.includes('json')) {
      let texto = `O servidor não aceitou o pedido (código ${resposta.status}).`;
      try {
        const d = await resposta.json();
        if (d && typeof (d.error || d.message) === 'string') texto = d.error || d.message;
      } catch (e) {
        // the status says it
      }
      return ctx.resultado(msg, texto, true);
    }
    const nome = nomeDoAnexo(resposta.headers.get('Content-Disposition'), oQue === 'ZIP' ? 'arquivos.zip' : 'arquivos.pdf');
    const arquivo = await resposta.blob();
    await abrirPasta(pasta);  // the result is written in the folder too
    salvar(URL.createObjectURL(arquivo), nome);
    ctx.resultado(msg, `${oQue} pronto: ${nome}`);
  }

  async function excluirMarcados() {
    if (ctx.precisaConexao(msg)) return;
    const files = marcados();
    if (!files.length) return;
    const pergunta = files.length === 1 ? `Excluir 1 item de ${titulo.textContent}?`
      : `Excluir ${files.length} itens de ${titulo.textContent}?`;
    if (!(await ctx.confirmar(pergunta, 'Excluir'))) return;
    const r = await ctx.api('/api/files/delete', { method: 'POST', body: { folder: pasta, files } });
    const aviso = r.ok ? (r.data.message || 'Itens excluídos.') : r.message;
    await abrirPasta(pasta);
    ctx.resultado(msg, aviso, !r.ok);
  }

  async function excluirSoltos() {
    if (palavra.value.trim() !== 'EXCLUIR') {
      return ctx.resultado(msg, 'Digite EXCLUIR para excluir os documentos soltos.', true);
    }
    if (ctx.precisaConexao(msg)) return;
    const r = await ctx.api('/api/files', { method: 'DELETE' });
    palavra.value = '';
    const aviso = r.ok ? (r.data.message || 'Documentos excluídos.') : r.message;
    if (pasta === RAIZ) await abrirPasta(RAIZ);
    ctx.resultado(msg, aviso, !r.ok);
  }

  atualizarBotoes();
  return { mostrar: carregarPastas };
}
