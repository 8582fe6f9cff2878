/*
 * Serves the HTML pages: landing and legal texts, logins, app shells, the company panel and the
 * remote-access QR code. Pages whose text is built here and does not vary are rendered once in
 * register_routes and then served from memory, while template files and the QR page are rendered
 * per request. App pages pass an authentication check and a company access check before rendering;
 * panel pages load the company and redirect to the login if that fails. Handlers keep a reference
 * to the renderer, so it must outlive the App.
 */
#include "server/routes/paginas.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "admin/services/auth.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text_utils.hpp"
#include "server/middleware/auth_middleware.hpp"
#include "server/services/company_access.hpp"
#include "server/web/request_origin.hpp"
#include "server/web/server_config.hpp"
#include "server/web/structured_logging.hpp"

namespace server::routes::paginas {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("Tavernil.paginas");
    return l;
}

constexpr std::string_view kServiceName = "Ombrevia";
constexpr std::string_view kSubtitle = "Controle de Rastreabilidade para Frigoríficos";

// ---- small helpers ----

void no_cache(Response& r) {
    // Login addresses can answer with a redirect once the visitor has a session. A stored copy of
    // the form would hide that, so browsers and proxies are told not to keep it; the last two
    // headers serve older HTTP caches.
    r.set_header("Cache-Control", "no-store, no-cache, must-revalidate, private");
    r.set_header("Pragma", "no-cache");
    r.set_header("Expires", "0");
}

// Record fields may hold an object or the JSON text of one. Blank text, broken JSON and other
// types all become {}, so callers can iterate over the result without checking it.
Json parse_object(const Json& value) {
    if (value.is_object()) return value;
    if (!value.is_string()) return Json::object();
    const std::string text = text::trim(value.get<std::string>());
    if (text.empty()) return Json::object();
    try {
        Json j = Json::parse(text);
        return j.is_object() ? j : Json::object();
    } catch (...) {
        return Json::object();
    }
}

// Text is returned without quotes, other values as their JSON form: 42 gives "42", while a missing
// key or null gives "".
std::string field_text(const Json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() || it->is_array()) return it->dump();
    return it->dump();
}

// Reduces the storage settings to yes or no, so the values themselves never leave this function.
// One filled value is enough: blank text and null don't count, but any other non-text value does,
// even false or 0.
bool has_storage_credentials(const Json& rec) {
    auto it = rec.find("r2_config");
    if (it == rec.end()) return false;
    const Json cfg = parse_object(*it);
    for (auto v = cfg.begin(); v != cfg.end(); ++v)
        if ((v->is_string() && !text::trim(v->get<std::string>()).empty()) || (!v->is_string() && !v->is_null()))
            return true;
    return false;
}

// The comma-separated slugs, trimmed, empty items dropped.
std::vector<std::string> split_apps(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    // For "a, ,b" the cuts are at 1, 3 and the end (5), giving "a", a blank item that is dropped,
    // and "b"; start then becomes 6 and the loop ends. Empty text passes once and yields no items,
    // which hub treats as no restriction.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string item = text::trim(text.substr(start, comma - start));
        if (!item.empty()) out.push_back(std::move(item));
        start = comma + 1;
    }
    return out;
}

// Slug -> true for each app whose password is not empty; the passwords stay here.
Json password_flags(const Json& passwords) {
    Json flags = Json::object();
    for (auto it = passwords.begin(); it != passwords.end(); ++it) {
        const Json& v = it.value();
        // Blank text counts as no password. Apps without one get no key at all, so readers test
        // for the key and not for its value.
        const bool set = v.is_string() ? !text::trim(v.get<std::string>()).empty() : !v.is_null();
        if (set) flags[it.key()] = true;
    }
    return flags;
}

// The company as every reader sees it: the table's row filled from the file.
std::optional<Json> stored_record(std::string_view company_id) {
    // A failing lookup is treated like an unknown company. The panel pages then redirect to the
    // login and do not answer with an error.
    try {
        return company_access::get_company_record(company_id);
    } catch (...) {
        return std::nullopt;
    }
}

// ---- QR code ----

void put_be32(std::string& out, uint32_t v) {
    // PNG integers are stored most significant byte first: 300 is written as 00 00 01 2C, whatever
    // the byte order of the machine.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    // The length counts the data alone, while the checksum covers the type and the data. That is
    // why both are joined into body before the CRC is taken. The type must have exactly four
    // characters.
    put_be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A 1-bit greyscale PNG of the module grid.
std::optional<std::string> encode_png(const QRcode& qr, int module, int border) {
    // Sizes are in pixels and include the border on both sides. A 21-module code with module 8 and
    // border 4 gives (21 + 8) * 8 = 232 pixels, thus 29 bytes per row; a width that is not a
    // multiple of 8 is rounded up to a whole byte.
    const int side = (qr.width + 2 * border) * module;
    const int row_bytes = (side + 7) / 8;
    std::string raw;
    raw.reserve(static_cast<size_t>(side) * (row_bytes + 1));
    for (int y = 0; y < side; ++y) {
        raw.push_back(0);  // no filter
        // Maps a pixel back to its module; values below 0 or from qr.width up lie in the border.
        // With module 8 and border 4, pixel rows 0 to 31 give -4 to -1, and row 32 is the first
        // row of the code.
        const int my = y / module - border;
        // Starts all white, since a set bit is white in 1-bit greyscale. Only dark modules need
        // work, and the border and any padding bits stay white.
        std::string row(row_bytes, '\xff');
        for (int x = 0; x < side; ++x) {
            const int mx = x / module - border;
            // The range checks come first, because the index would otherwise leave the module
            // array for border pixels. Only the lowest bit of a module byte is its colour; the
            // other bits describe the module's role.
            const bool dark = my >= 0 && my < qr.width && mx >= 0 && mx < qr.width && (qr.data[my * qr.width + mx] & 1);
            // The leftmost pixel is the highest bit of its byte: x = 10 falls in byte 1 and clears
            // mask 0x80 >> 2 = 0x20.
            if (dark) row[x / 8] = static_cast<char>(row[x / 8] & ~(0x80 >> (x % 8)));
        }
        raw += row;
    }
    // compressBound gives the largest size the result can have, so the buffer can't be too small.
    // compress2 then overwrites size with the real length, and the resize below cuts the unused
    // tail, which would otherwise end up in the IDAT chunk.
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  raw.size(), 9) != Z_OK)
        return std::nullopt;
    packed.resize(size);

    // The eight signature bytes contain no zero byte, so building the string from the plain
    // literal keeps all of them.
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put_be32(ihdr, static_cast<uint32_t>(side));
    put_be32(ihdr, static_cast<uint32_t>(side));
    // The explicit length is needed: without it the string would stop at the first zero byte and
    // the header would be four bytes short.
    ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, greyscale, deflate, no filter, no interlace
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

// The machine's outbound IPv4: the address a datagram socket towards a public
// address would leave from (connecting it sends nothing); "localhost" when none.
std::string outbound_ipv4() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return "localhost";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
    std::string out = "localhost";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char buf[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) && local.sin_addr.s_addr != 0)
            out = buf;
    }
    ::close(fd);
    return out;
}

// Works in a single pass over the input, so the "&" of an entity just written is not escaped
// again: "<b>" becomes "&lt;b&gt;". Both quote characters are covered, which also makes the result
// usable inside attribute values.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// ---- the pages built here ----

#define PAGE_HEAD(TITLE)                                                                      \
    "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"              \
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" TITLE \
    "</title>\n"                                                                              \
    "<link rel=\"stylesheet\" href=\"/static/font-awesome/css/font-awesome.min.css\">\n"      \
    "<link rel=\"stylesheet\" href=\"/static/css/paginas.css\">\n"                            \
    "<link rel=\"icon\" href=\"/static/icons/icon-192.png\">\n"

// PAGE_HEAD leaves the head element open, so this text has to close it after its own tags. The
// apps section is repeated for each entry of apps_context, and its link relies on the
// "/login/{slug}/" route.
constexpr std::string_view kLandingPage = PAGE_HEAD(
    "{{service}} - {{subtitle}}") R"PAGE(<meta name="description" content="{{service}}: rastreabilidade animal, balança e relatórios oficiais para frigoríficos, no escritório e no chão de fábrica.">
<meta property="og:title" content="{{service}} - {{subtitle}}">
<meta property="og:site_name" content="{{service}}">
<meta property="og:type" content="website">
<meta property="og:url" content="{{public_url}}">
<meta property="og:description" content="Sistema de rastreabilidade animal para frigoríficos: GTA, ferros, pesagens e relatórios de abate.">
<script src="/static/js/login.js" defer></script>
</head>
<body class="landing">
<header class="topo">
  <h1><i class="fa fa-leaf" aria-hidden="true"></i> {{service}}</h1>
  <p>Controle de rastreabilidade para frigoríficos: registre, gerencie e documente a movimentação de bovinos e suínos.</p>
</header>
<main>
  <section class="cartao login" aria-labelledby="titulo-login">
    <h2 id="titulo-login">Acessar o Sistema</h2>
    <form id="form-login" class="form-login" data-login-empresa novalidate>
      <label for="email">Email</label>
      <input id="email" name="email" type="email" autocomplete="username" required>
      <label for="senha">Senha</label>
      <div class="campo-senha">
        <input id="senha" name="password" type="password" autocomplete="current-password" required>
        <button type="button" class="mostrar-senha" data-alvo="senha" aria-label="Mostrar senha" aria-pressed="false"><i class="fa fa-eye" aria-hidden="true"></i></button>
      </div>
      <p class="mensagem" id="mensagem-login" role="alert" aria-live="polite"></p>
      <button type="submit" class="botao">Entrar</button>
    </form>
  </section>
  <section class="apresentacao">
    <p>O {{service}} é um sistema de escritório e aplicativo web para frigoríficos: cadastro por GTA e ferro, pesagens na balança, relatórios oficiais de ordem de abate e histórico completo da movimentação dos animais.</p>
  </section>
  <section aria-labelledby="titulo-apps">
    <h2 id="titulo-apps">Aplicativos</h2>
    <ul class="apps">
{{#apps}}      <li class="cartao app">
        <i class="{{icon}} icone-app" style="color:#2563eb" aria-hidden="true"></i>
        <h3>{{name}}</h3>
        <p>{{description}}</p>
        <a class="acessar" href="/login/{{slug}}/">Acessar →</a>
      </li>
{{/apps}}    </ul>
  </section>
  <section class="cartao" aria-labelledby="titulo-publico">
    <h2 id="titulo-publico">Público-Alvo</h2>
    <p>Frigoríficos e entrepostos de carne que precisam cumprir as exigências de rastreabilidade do SISBOV e da inspeção sanitária.</p>
  </section>
  <section class="cartao" aria-labelledby="titulo-dados">
    <h2 id="titulo-dados">Uso de Dados e Permissões</h2>
    <ul>
      <li>O armazenamento em nuvem (Cloudflare R2) é usado apenas para guardar e sincronizar os arquivos CSV de rastreabilidade entre o programa do escritório e o servidor web.</li>
      <li>O acesso é compartilhado somente entre os usuários da mesma empresa, com backup automático.</li>
      <li>Nenhum arquivo pessoal é lido.</li>
      <li>Nenhum dado é vendido ou compartilhado com terceiros.</li>
    </ul>
    <p>Leia a <a href="/privacy">Política de Privacidade</a>.</p>
  </section>
</main>
<footer class="rodape">
  <nav><a href="/privacy">Política de Privacidade</a> · <a href="/terms">Termos de Serviço</a></nav>
  <p>Ombrevia — Rastreabilidade Animal</p>
</footer>
</body>
</html>
)PAGE";

// The png and no_png sections are alternatives: qr_code sets one of the two keys in the context.
// The address is printed in both cases, so the page is still useful without an image.
constexpr std::string_view kQrPage = PAGE_HEAD("Acesso Remoto • QR Code") R"PAGE(</head>
<body class="pagina-simples">
<main class="estreita">
  <a class="botao secundario voltar" href="/">← Voltar</a>
  <h1>Acesso Remoto</h1>
  <section class="cartao qr">
{{#png}}    <img class="qr-imagem" src="data:image/png;base64,{{data:none}}" width="{{size}}" height="{{size}}" alt="QR code do endereço {{address}}">
{{/png}}{{#no_png}}    <p class="erro-qr"><strong>Biblioteca de QR indisponível</strong></p>
{{/no_png}}    <p>Aponte a câmera do celular para o código ou digite o endereço:</p>
    <code class="endereco">{{address}}</code>
    <button type="button" class="botao" onclick="window.print()"><i class="fa fa-print" aria-hidden="true"></i> Imprimir</button>
  </section>
</main>
</body>
</html>
)PAGE";

constexpr std::string_view kOptionsPage = PAGE_HEAD("Opções") R"PAGE(</head>
<body class="pagina-simples">
<main class="estreita">
  <a class="botao secundario voltar" href="/">← Voltar</a>
  <h1>Opções</h1>
  <section class="cartao">
    <h2>Configurações</h2>
    <p>As configurações de login e senhas agora estão disponíveis no programa principal.</p>
  </section>
</main>
</body>
</html>
)PAGE";

// Service, subtitle and email are filled in when the routes are registered, so a changed contact
// address appears only after the next start.
constexpr std::string_view kTermsPage = PAGE_HEAD("Termos de Serviço - Ombrevia") R"PAGE(</head>
<body class="pagina-simples documento">
<main class="estreita">
  <a class="botao secundario voltar" href="/">← Voltar</a>
  <h1>Termos de Serviço</h1>
  <p class="subtitulo">{{service}} — {{subtitle}}</p>
  <p class="atualizacao">Última atualização: julho de 2026</p>
  <section><h2>1. Aceitação dos Termos</h2>
  <p>Ao usar o {{service}}, o programa do escritório ou os aplicativos web, você aceita estes termos. Se não concordar com eles, não use o serviço.</p></section>
  <section><h2>2. Descrição do Serviço</h2>
  <p>O {{service}} é um software de rastreabilidade animal para frigoríficos: cadastro por GTA e ferro, pesagens, relatórios oficiais e histórico da movimentação dos animais. O serviço atende várias empresas, e cada empresa tem os seus próprios dados, separados dos das demais.</p></section>
  <section><h2>3. Conta do Usuário</h2>
  <p>Cada empresa é responsável por manter em sigilo o seu e-mail, as suas senhas e o seu token de acesso, e por tudo o que for feito com eles.</p></section>
  <section><h2>4. Uso Aceitável</h2>
  <p>O serviço deve ser usado de acordo com a lei e apenas para registrar dados reais da própria empresa. Não é permitido tentar acessar dados de outras empresas nem prejudicar o funcionamento do serviço.</p></section>
  <section><h2>5. Limitação de Responsabilidade</h2>
  <p>O serviço é fornecido como está, sem garantia de disponibilidade contínua. Os desenvolvedores não respondem por perdas decorrentes de interrupções, falhas de conexão ou uso indevido.</p></section>
  <section><h2>6. Propriedade Intelectual</h2>
  <p>O software pertence aos seus desenvolvedores. Os dados cadastrados pertencem à empresa que os registrou.</p></section>
  <section><h2>7. Backup</h2>
  <p>O backup em nuvem é opcional e usa apenas o espaço de armazenamento (bucket) da própria empresa.</p></section>
  <section><h2>8. Cancelamento</h2>
  <p>A empresa pode deixar de usar o serviço a qualquer momento e pedir a exclusão dos seus dados pelo contato abaixo.</p></section>
  <section><h2>9. Contato</h2>
  <p>Dúvidas sobre estes termos: <a href="mailto:{{email}}">{{email}}</a>.</p></section>
</main>
</body>
</html>
)PAGE";

constexpr std::string_view kPrivacyPage = PAGE_HEAD("Política de Privacidade - Ombrevia") R"PAGE(</head>
<body class="pagina-simples documento">
<main class="estreita">
  <a class="botao secundario voltar" href="/">← Voltar</a>
  <h1>Política de Privacidade</h1>
  <p class="subtitulo">{{service}} — {{subtitle}}</p>
  <p class="atualizacao">Última atualização: julho de 2026</p>
  <section><h2>1. Informações Coletadas</h2>
  <p>Guardamos os dados de cadastro da empresa (nome, e-mail, telefone) e os registros de rastreabilidade que ela mesma lança: GTA, ferros, pesagens, currais e relatórios.</p></section>
  <section><h2>2. Uso dos Dados</h2>
  <p>Os dados servem apenas para o funcionamento do sistema: emitir relatórios, sincronizar o escritório com os aplicativos e manter o histórico da empresa.</p></section>
  <section><h2>3. Armazenamento em Nuvem</h2>
  <p>O backup em nuvem é opcional e usa apenas o espaço de armazenamento (bucket) da própria empresa, para guardar e sincronizar os arquivos de rastreabilidade.</p></section>
  <section><h2>4. Compartilhamento de Dados</h2>
  <p>Os dados nunca são vendidos nem compartilhados com terceiros. Dentro da empresa, o acesso é dado apenas a quem ela autoriza.</p></section>
  <section><h2>5. Armazenamento e Segurança</h2>
  <p>Os dados trafegam por conexões HTTPS, as senhas são guardadas de forma cifrada e cada empresa só enxerga os próprios registros.</p></section>
  <section><h2>6. Retenção e Exclusão</h2>
  <p>Os dados são mantidos enquanto a empresa estiver ativa e são excluídos quando ela pedir.</p></section>
  <section><h2>7. Contato</h2>
  <p>Para exercer os seus direitos ou tirar dúvidas: <a href="mailto:{{email}}">{{email}}</a>.</p></section>
  <section><h2>8. Termos de Serviço</h2>
  <p>Esta política faz parte dos <a href="/terms">Termos de Serviço</a>.</p></section>
</main>
</body>
</html>
)PAGE";

#undef PAGE_HEAD

// A page of this module, rendered once: its values do not change while the
// server runs.
std::string fixed_page(const TemplateRenderer& renderer, std::string_view key, std::string_view text,
                       const Json& context) {
    // A rendering failure is logged once at registration and returned as "". That empty string is
    // the signal by which fixed answers 500 for this page, so the server still starts and its
    // other routes work.
    auto page = renderer.render_text(key, text, context);
    if (!page) {
        log().error(std::string("Erro ao renderizar a página ") + std::string(key));
        return "";
    }
    return *page;
}

// The handler owns the page text, because the string passed in is gone by the time requests
// arrive. Each request gets a copy, and nothing is rendered again.
Handler fixed(std::string page) {
    return [page = std::move(page)](Request&) {
        if (page.empty()) return Response::text(500, "Erro ao renderizar template: página interna inválida");
        return Response::html(200, page);
    };
}

Json apps_context() {
    Json apps = Json::array();
    for (const auto& a : config::APP_CONFIG())
        apps.push_back({{"slug", a.slug}, {"name", a.name}, {"description", a.description}, {"icon", a.icon}});
    return apps;
}

Json request_context(const Request& request) { return {{"path", request.path}, {"scheme", request.scheme}}; }

// A template answer; a page that cannot be rendered is a 500 with the reason.
Response template_page(const TemplateRenderer& renderer, const std::string& name, Json context, bool log_failure) {
    // Rendering happens on every call, unlike in fixed_page. When it fails, find is asked
    // afterwards only to word the reason: a template that exists could not be expanded, otherwise
    // it was not found.
    auto page = renderer.render(name, context);
    if (page) return Response::html(200, std::move(*page));
    const std::string error =
        renderer.find(name) ? "o template " + name + " não pôde ser expandido" : "template " + name + " não encontrado";
    if (log_failure) log().error("Erro ao renderizar " + name + ": " + error);
    return Response::text(500, "Erro ao renderizar template: " + error);
}

// The views don't own their text. They may be copied into handlers because the table below fills
// them from string literals, which live as long as the program.
struct AppPage {
    std::string_view path, slug, template_name;
};
// The slug drives the access checks and the context, while the path is only the address.
// "/balanca" and "/balanca/entrada/" share one slug and template, so access to one means access to
// the other.
constexpr AppPage kAppPages[] = {
    {"/balanca/entrada/", "balanca_entrada", "balanca_entrada.html"},
    {"/balanca", "balanca_entrada", "balanca_entrada.html"},
    {"/balanca/conferencia/", "balanca_conferencia", "conferencia.html"},
    {"/balanca/visualizador/", "balanca_visualizador", "visualizador_balanca.html"},
    {"/escritorio/", "escritorio", "escritorio.html"},
    {"/resumo/", "resumo", "resumo.html"},
    {"/app-rastreabilidade/", "rastreabilidade", "app_rastreabilidade.html"},
};

Json species_colours() {
    return Json::array({{{"especie", "Bovino"}, {"cor", "#FF6B6B"}},
                        {{"especie", "Suíno"}, {"cor", "#4ECDC4"}},
                        {{"especie", "Equino"}, {"cor", "#45B7D1"}},
                        {{"especie", "Aves"}, {"cor", "#FFA07A"}},
                        {{"especie", "Outros"}, {"cor", "#98D8C8"}}});
}

// An app shell runs only its own scripts and styles: data shown as text can
// never become a script, and nothing is loaded from elsewhere.
constexpr const char* kAppShellPolicy =
    "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'self'";

Handler app_page(const TemplateRenderer& renderer, AppPage page, bool is_server) {
    // The entry and the flag are captured by value, since these parameters are gone when a request
    // comes in; the renderer is captured by reference and has to stay alive.
    return [&renderer, page, is_server](Request& request) -> Response {
        // Each check returns the answer to send in its place, or nothing to go on. Authentication
        // runs first and the company's access to the app second, and no context is built for a
        // refused request.
        if (auto refused = auth::ensure_auth(request, page.slug)) return *refused;
        if (auto refused = company_access::_check_app_access(request, page.slug)) return *refused;
        Json ctx = {{"request", request_context(request)},
                    {"app_slug", page.slug},
                    {"company_id", request.company_id.value_or("")}};
        const bool office = page.slug == "escritorio";
        if (office) {
            ctx["color_map"] = species_colours();
            // The page's own script reads the colours as JSON.
            Json map = Json::object();
            for (const auto& c : ctx["color_map"]) map[c["especie"].get<std::string>()] = c["cor"];
            // The same colours as one JSON text keyed by species, such as "Bovino" to "#FF6B6B",
            // so the script can look one up without walking the list.
            ctx["color_map_json"] = map.dump();
        }
        if (office || page.slug == "resumo") ctx["is_server"] = is_server;
        Response r =
            template_page(renderer, std::string(page.template_name), std::move(ctx), office || page.slug == "resumo");
        // Set after rendering, so the policy also covers the 500 answer that template_page may
        // have produced.
        r.set_header("Content-Security-Policy", kAppShellPolicy);
        return r;
    };
}

// ---- the company panel ----

Response hub(const TemplateRenderer& renderer, Request& request) {
    const std::string id = request.company_id.value_or("");
    // An empty id never reaches the lookup. No id and a company that fails to load are treated
    // alike: the visitor goes to the login, with the way back to this page in the address.
    auto company = id.empty() ? std::nullopt : _load_company_for_panel(id);
    if (!company) return Response::redirect("/empresa/login?redirect=/empresa/hub/", 302);

    // The same merged record as the app pages' access check, so the hub shows
    // the apps that open.
    Json apps_text = "", passwords_text = "";
    // The panel's company object leaves out the app list and the passwords, so the record is read
    // again here. If this second read fails, both texts stay empty and all apps are shown as open.
    if (auto rec = stored_record(id)) {
        apps_text = rec->value("allowed_apps", Json(""));
        passwords_text = rec->value("app_passwords", Json(""));
    }
    const auto allowed = split_apps(apps_text.is_string() ? apps_text.get<std::string>() : "");
    // Only the flags go into the template context; the passwords themselves are dropped here.
    const Json flags = password_flags(parse_object(passwords_text));

    Json labels = Json::object(), icons = Json::object(), cards = Json::array();
    for (const auto& a : config::APP_CONFIG()) {
        labels[a.slug] = a.name;
        // Keeps the last word of the icon classes: "fa fa-leaf" gives "fa-leaf". Without a space
        // rfind returns npos, npos + 1 wraps to 0, and the whole text is kept.
        icons[a.slug] = a.icon.substr(a.icon.rfind(' ') + 1);
        // An empty list means no restriction, so every app is open. With "resumo,escritorio", only
        // those two cards are open and the others are marked blocked, but they are still listed.
        const bool open = allowed.empty() || std::find(allowed.begin(), allowed.end(), a.slug) != allowed.end();
        cards.push_back({{"slug", a.slug},
                         {"label", a.name},
                         {"icon", icons[a.slug]},
                         {"route", a.route},
                         {"allowed", open},
                         {"blocked", !open},
                         {"has_password", flags.contains(a.slug)}});
    }
    Json ctx = {{"request", request_context(request)},
                {"company", *company},
                {"allowed_apps", allowed},
                {"app_passwords", flags},
                {"app_labels", labels},
                {"app_icons", icons},
                {"current_user", nullptr},
                {"apps", cards}};
    return template_page(renderer, "empresa/hub.html", std::move(ctx), false);
}

Response empresa_login(const TemplateRenderer& renderer, Request& request) {
    // The session must be a panel session and its company must still load. hub sends visitors
    // whose company can't be loaded back to this page, so redirecting on the session alone could
    // send a browser round in circles.
    if (auto s = auth_middleware::get_session_from_request(request);
        s && s->panel && _load_company_for_panel(s->company_id))
        return Response::redirect("/empresa/hub/", 302);
    Response r = template_page(renderer, "empresa/login.html",
                               {{"request", request_context(request)}, {"company", Json::object()}}, false);
    no_cache(r);
    return r;
}

Response modelos(const TemplateRenderer& renderer, Request& request) {
    const std::string id = request.company_id.value_or("");
    // The same gate as in hub, with this page as the return address; the template relies on
    // company being present.
    auto company = id.empty() ? std::nullopt : _load_company_for_panel(id);
    if (!company) return Response::redirect("/empresa/login?redirect=/empresa/modelos/", 302);
    return template_page(renderer, "empresa/modelos.html",
                         {{"request", request_context(request)}, {"company", *company}}, false);
}

Response app_login(const TemplateRenderer& renderer, Request& request) {
    const std::string slug = request.path_param("slug").value_or("");
    // The slug comes from the address, so it is looked up before use. An unknown one leads to the
    // landing page, where the existing apps are listed.
    const auto* app = config::find_app(slug);
    if (!app) return Response::redirect("/", 302);
    // A visitor who may already open the app skips the form. This uses the app's configured route,
    // not the slug, as the two can differ.
    if (auth::_app_access_allowed(request, slug)) return Response::redirect(app->route, 302);
    Response r = template_page(renderer, "login_app.html",
                               {{"request", request_context(request)},
                                {"app_name", app->name},
                                {"app_description", app->description},
                                {"app_slug", app->slug},
                                {"app_icon", app->icon}},
                               false);
    no_cache(r);
    return r;
}

Response qr_code(const TemplateRenderer& renderer, Request& request) {
    try {
        std::string host = request.header("host").value_or("");
        // The Host header is the name the visitor's own browser used, so it is preferred. The
        // machine's outbound address is used only when the header is missing or blank, and it
        // carries no port.
        if (text::trim(host).empty()) host = outbound_ipv4();
        const std::string address = request.scheme + "://" + host;
        Json ctx = {{"address", address}};
        // The image width is read from the PNG itself: 8 signature bytes, 4 length bytes and 4
        // type bytes put it at bytes 16 to 19, highest byte first. The casts to unsigned char keep
        // bytes from 0x80 up from turning negative.
        if (auto png = qr_png(address)) {
            // Drawn no wider than 300 pixels; a long address gives a larger image, shown scaled down.
            const int natural = static_cast<int>(
                (static_cast<unsigned char>((*png)[16]) << 24) | (static_cast<unsigned char>((*png)[17]) << 16) |
                (static_cast<unsigned char>((*png)[18]) << 8) | static_cast<unsigned char>((*png)[19]));
            // A 29-module code is (29 + 8) * 8 = 296 pixels wide and keeps that size; a 33-module
            // code has 328 and is shown at 300.
            ctx["png"] = {{"data", encoding::base64_encode(*png)}, {"size", std::min(natural, 300)}};
        } else {
            ctx["no_png"] = true;
        }
        // Rendered for each request, because the address depends on the Host header and the scheme
        // of the caller.
        auto page = renderer.render_text("qr-code", kQrPage, ctx);
        if (!page) throw std::runtime_error("a página do QR code não pôde ser montada");
        return Response::html(200, std::move(*page));
    } catch (const std::exception& e) {
        // The message is placed inside HTML, so it is escaped first; otherwise markup in it would
        // become part of the page.
        return Response::html(500, "<pre>Erro: " + html_escape(e.what()) + "</pre>");
    }
}

}  // namespace

// A CONTACT_EMAIL that is unset or blank falls back to "contato@" plus the host of the default
// public address. A set value is only trimmed; its form is not checked.
std::string contact_email_from_environment() {
    if (auto v = platform::get_env("CONTACT_EMAIL"); v && !text::trim(*v).empty()) return text::trim(*v);
    return "contato@" + request_origin::host_of(server_config::DEFAULT_PUBLIC_URL);
}

// "active" has a label of its own; other states are shown with each word capitalised and the rest
// in lower case, so "EM ATRASO" becomes "Em Atraso". ASCII characters that are not letters start a
// new word: "on_hold" gives "On_Hold".
std::string status_label(std::string_view status) {
    if (status == "active") return "Ativa";
    std::string out(status);
    bool start = true;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
            start = false;
        } else {
            // Bytes from 0x80 up belong to an accented letter. In "não" the "o" after them must
            // stay small, so they don't start a word; they are also copied unchanged.
            start = u < 0x80;  // inside a UTF-8 letter the word goes on
        }
    }
    return out;
}

// Builds a reduced copy of the record for the panel templates, and no company at all if anything
// throws. Here r2_config is just a yes or no, not the stored settings, and fields missing from the
// record become "".
std::optional<Json> _load_company_for_panel(std::string_view company_id) {
    try {
        auto rec = stored_record(company_id);
        if (!rec || !rec->is_object()) return std::nullopt;
        std::string status = text::trim(field_text(*rec, "status"));
        // A blank status counts as active, so records without one are labelled "Ativa". The label
        // is derived from the trimmed value, not from the stored text.
        if (status.empty()) status = "active";
        return Json{{"company_id", field_text(*rec, "company_id")},
                    {"name", field_text(*rec, "name")},
                    {"email", field_text(*rec, "email")},
                    {"phone", field_text(*rec, "phone")},
                    {"status", status},
                    {"status_label", status_label(status)},
                    {"r2_config", has_storage_credentials(*rec)}};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> qr_png(std::string_view text) {
    // The library expects text that ends in a zero byte, which a string_view does not promise,
    // hence the copy.
    const std::string s(text);
    // Version 0 lets the library choose the smallest code that fits, and level L spends the least
    // room on error correction, which keeps the modules few and large. The final 1 keeps upper and
    // lower case apart. The deleter frees the code on every way out.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                       &QRcode_free);
    // The library returns null when the text can't be encoded, for example because it is too long.
    // The page then shows the address without an image.
    if (!qr) return std::nullopt;
    // Eight pixels per module and a border of four modules, the quiet zone that QR readers expect
    // around a code.
    return encode_png(*qr, 8, 4);
}

// Settings are read only while the routes are being registered and their values end up in pages
// and handlers, so the object need not outlive this call. The renderer must, because the
// per-request handlers refer to it.
void register_routes(App& app, const TemplateRenderer& renderer, const PageSettings& settings) {
    const RouteDoc page_doc{.summary = "Página", .tag = "paginas", .in_schema = false};
    auto doc = [&](const char* summary) {
        RouteDoc d = page_doc;
        d.summary = summary;
        return d;
    };
    const Json names = {{"service", kServiceName}, {"subtitle", kSubtitle}};

    Json landing = names;
    // landing is a copy of names, so keys added here don't show up in the contexts of the options
    // and legal pages.
    landing["public_url"] = settings.public_url;
    landing["apps"] = apps_context();
    // fixed_page runs now, during registration, and fixed wraps its result; a template error is
    // therefore logged at start-up and not at the first visit.
    app.get("/", fixed(fixed_page(renderer, "landing", kLandingPage, landing)), doc("Página inicial"));

    app.get(
        "/login",
        [&renderer](Request& r) {
            Response page = template_page(renderer, "login.html", {{"request", request_context(r)}}, false);
            no_cache(page);
            return page;
        },
        doc("Login"));
    app.get(
        "/login/{slug}/", [&renderer](Request& r) { return app_login(renderer, r); }, doc("Login do aplicativo"));
    app.get(
        "/instalar",
        [&renderer](Request& r) {
            return template_page(renderer, "installation.html", {{"request", request_context(r)}}, false);
        },
        doc("Instalação"));
    app.get(
        "/empresa/login", [&renderer](Request& r) { return empresa_login(renderer, r); }, doc("Login da empresa"));
    app.get(
        "/empresa/hub/", [&renderer](Request& r) { return hub(renderer, r); }, doc("Painel da empresa"));
    app.get(
        "/empresa/modelos/", [&renderer](Request& r) { return modelos(renderer, r); }, doc("Modelos da empresa"));
    // One handler per table entry, each with its own copy of the entry. A new app page needs a
    // line in kAppPages, but its template must also manage with the context that app_page builds.
    for (const auto& p : kAppPages)
        app.get(std::string(p.path), app_page(renderer, p, settings.is_server), doc("Aplicativo"));

    app.get(
        "/qr-code", [&renderer](Request& r) { return qr_code(renderer, r); }, doc("QR code de acesso remoto"));
    app.get("/opcoes", fixed(fixed_page(renderer, "opcoes", kOptionsPage, names)), doc("Opções"));
    Json legal = names;
    legal["email"] = settings.contact_email;
    app.get("/terms", fixed(fixed_page(renderer, "terms", kTermsPage, legal)), doc("Termos de Serviço"));
    app.get("/privacy", fixed(fixed_page(renderer, "privacy", kPrivacyPage, legal)), doc("Política de Privacidade"));

    // Short and legacy addresses.
    struct Move {
        const char* from;
        const char* to;
        int status;
    };
    // Status 307 makes the client repeat the same method at the new address, while after 302
    // clients may switch to GET. "/curral" takes two steps: first to "/balanca/entrada", which
    // this table then sends on to "/balanca/entrada/".
    constexpr Move kMoves[] = {
        {"/balanca/entrada", "/balanca/entrada/", 307},
        {"/balanca/conferencia", "/balanca/conferencia/", 307},
        {"/balanca/visualizador", "/balanca/visualizador/", 307},
        {"/escritorio", "/escritorio/", 307},
        {"/resumo", "/resumo/", 307},
        {"/rastreabilidade", "/app-rastreabilidade/", 307},
        {"/app-rastreabilidade", "/app-rastreabilidade/", 307},
        {"/painel", "/empresa/hub/", 307},
        {"/hub", "/empresa/hub/", 307},
        {"/painel/", "/empresa/hub/", 302},
        {"/hub/", "/empresa/hub/", 302},
        {"/painel/modelos", "/empresa/modelos/", 307},
        {"/painel/modelos/", "/empresa/modelos/", 302},
        {"/painel/login", "/empresa/login", 302},
        {"/curral", "/balanca/entrada", 302},
    };
    // Target and status are copied into each handler, because the table is local to this function
    // and gone once requests arrive.
    for (const auto& m : kMoves)
        app.get(
            m.from, [to = std::string(m.to), status = m.status](Request&) { return Response::redirect(to, status); },
            doc("Endereço antigo"));
}

}  // namespace server::routes::paginas
