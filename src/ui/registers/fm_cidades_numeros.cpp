/*
 * Looks up city numbers in both directions and runs the window where they are edited. Lookups
 * combine the saved "city_numbers" map, cached on the main window by the file's modification time,
 * with the canonical table. The window builds its rows in small timed batches from a shared state
 * object, and a filter change starts the build again. Saving collects the typed numbers, renumbers
 * the map inside city_order_config::atualizar so that no two cities share a number, and then drops
 * the cache so the next lookup reads the file again.
 */
#include "ui/registers/fm_cidades_numeros.hpp"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/registers/city_order_config.hpp"
#include "store/registers/descida_inputs.hpp"
#include "ui/kit/helpers.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/registers/fm_ferros.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// Modification time in seconds since the epoch; nothing when it cannot be read.
std::optional<double> mtime_of(const fs::path& p) {
    // The error_code overload is used so that a missing file gives nothing instead of throwing.
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    // Counted from the file clock's own epoch, which need not be the Unix one. The value is fit
    // for comparing with the cached time, not for showing as a date.
    const auto since = t.time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

}  // namespace

// The file of every writer of the city order (city_order_config.hpp): the
// company's, else CITY_ORDER_CONFIG, else the program folder's.
fs::path _city_numbers_config_path(MainWindow&) { return city_order_config::caminho(); }

// Returns a copy, so callers may change it without touching the cache. A missing file is cached as
// an empty map with time 0.0, which never counts as a hit, so the file is noticed as soon as it
// appears. An exception gives an empty map and leaves the cache as it was.
Json _get_city_numbers_map(MainWindow& w) {
    try {
        const fs::path path = _city_numbers_config_path(w);
        const auto mtime = mtime_of(path);
        if (mtime && *mtime != 0.0 && w._city_numbers_cache && *mtime == w._city_numbers_cache_mtime)
            return *w._city_numbers_cache;
        Json mapa = Json::object();
        if (mtime) {
            // A document that is not an object, or has no "city_numbers", leaves the map empty.
            // That result is cached under the file's time like any other.
            if (const auto doc = json_utils::read_file(path); doc && doc->is_object()) {
                if (auto it = doc->find("city_numbers"); it != doc->end())
                    mapa = city_numbers::mapa_numeros_salvos(*it);
            }
        }
        w._city_numbers_cache = mapa;
        w._city_numbers_cache_mtime = mtime.value_or(0.0);
        return mapa;
    } catch (const std::exception&) {
        return Json::object();
    }
}

const city_numbers::TabelaCanonica& _get_municipios_numerados_canon(MainWindow&) {
    return city_numbers::tabela_canonica();
}

// An exception counts as "no number", so callers have only the empty optional to handle. The
// reverse lookup below follows the same rule.
std::optional<std::string> _numero_por_cidade_runtime(MainWindow& w, const std::string& cidade) {
    try {
        return city_numbers::numero_por_cidade(cidade, _get_city_numbers_map(w), _get_municipios_numerados_canon(w));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> _cidade_por_numero_runtime(MainWindow& w, const std::string& numero) {
    try {
        return city_numbers::cidade_por_numero(numero, _get_city_numbers_map(w), _get_municipios_numerados_canon(w));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- the numbering window

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Fractions are cut toward zero, in numbers and in text alike: 12.9 and " 12.9 " both give 12.
// Text must be numeric to its last character, so "12a" gives nothing, as do blanks, infinities,
// booleans and null.
std::optional<long long> inteiro_de(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return static_cast<long long>(std::trunc(d));
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string t = text::trim(v.get<std::string>());
        if (t.empty()) return std::nullopt;
        char* fim = nullptr;
        const double d = std::strtod(t.c_str(), &fim);
        if (fim == t.c_str() || *fim != '\0' || !std::isfinite(d)) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    return std::nullopt;
}

// Accepts ASCII digits only, so a sign, a decimal point, an inner space or an empty text fails.
bool so_digitos(const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// The cities the window lists: the canonical table's, in order of number;
// without the table, the register's and the municipality names, sorted.
std::vector<std::string> cidades_da_janela(MainWindow& w) {
    const auto& tabela = _get_municipios_numerados_canon(w);
    if (!tabela.cidades.empty()) return tabela.cidades;
    std::vector<std::string> out;
    std::set<std::string> vistas;
    for (const auto& [chave, nome] : descida_inputs::carregar_ferros_cidade().cidade_display_map) {
        std::string t = text::trim(nome);
        // Drops a UTF-8 byte order mark before the duplicate check, so the same name with and
        // without it is listed once.
        if (t.rfind("\xEF\xBB\xBF", 0) == 0) t = t.substr(3);
        if (!t.empty() && vistas.insert(t).second) out.push_back(t);
    }
    // Compares upper-case copies, so case does not affect the order. Names that differ only in
    // case keep the order they were found in.
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return text::upper(a) < text::upper(b); });
    return out;
}

// An empty filter passes every city, since an empty text is found anywhere. A filter that
// normalizes to nothing passes them all too.
bool passa_filtro(const std::string& cidade, const std::string& filtro_maiusculo, const std::string& filtro_norm) {
    if (text::upper(cidade).find(filtro_maiusculo) != std::string::npos) return true;
    return filtro_norm.empty() || utils::normalize_city_name(cidade).find(filtro_norm) != std::string::npos;
}

// The entry is owned by its row widget, so the pointer is valid only until reconstruir deletes
// that row.
struct LinhaJanela {
    std::string cidade;
    QLineEdit* entrada = nullptr;
};

// What the window keeps while open.
struct EstadoNumeros {
    MainWindow* w = nullptr;
    QPointer<QDialog> janela;
    QPointer<QLineEdit> filtro;
    QPointer<QLabel> info;
    QPointer<QVBoxLayout> lista;
    std::vector<std::string> todas;
    std::vector<std::string> filtradas;
    // Rows are created in the order of filtradas, so linhas[i] always belongs to filtradas[i].
    // criar_lote uses the row count as the index of the next city.
    std::vector<LinhaJanela> linhas;
    Json salvos_exatos = Json::object();  // "city_numbers" as written, for the rows' first guess
    // Most rows the window may show. It grows by ten with each "CARREGAR MAIS" and is kept when
    // the filter changes.
    std::size_t limite = 10;
    // Number of the latest rebuild. A batch scheduled by an earlier one sees a different number
    // and stops.
    std::uint64_t sequencia = 0;
    QPointer<QTimer> atraso;
};
using EstadoPtr = std::shared_ptr<EstadoNumeros>;

constexpr std::size_t kLote = 10;

// With 25 matches and a limit of 10 the label ends at "10 de 25 cidades" plus the hint; with 7
// matches it is just "7 cidades".
void atualizar_info(const EstadoPtr& e) {
    if (!e->info) return;
    const std::size_t agora = e->linhas.size();
    if (e->filtradas.size() > e->limite)
        e->info->setText(q(std::to_string(agora) + " de " + std::to_string(e->filtradas.size()) +
                           " cidades (use o filtro ou 'Carregar mais')"));
    else e->info->setText(q(std::to_string(agora) + " cidades"));
}

// Tries the saved number under the exact name, then the canonical table, then the general lookup.
// A saved value that is not a usable number falls through to the next source, and a city found
// nowhere starts blank.
std::string numero_inicial(const EstadoPtr& e, const std::string& cidade) {
    if (auto it = e->salvos_exatos.find(cidade); it != e->salvos_exatos.end())
        if (auto n = inteiro_de(*it)) return std::to_string(*n);
    const auto& tabela = _get_municipios_numerados_canon(*e->w);
    if (auto it = tabela.cidade_para_numero.find(cidade); it != tabela.cidade_para_numero.end())
        return std::to_string(it->second);
    return _numero_por_cidade_runtime(*e->w, cidade).value_or("");
}

void criar_linha(const EstadoPtr& e, const std::string& cidade) {
    auto* linha = new QWidget;
    auto* h = new QHBoxLayout(linha);
    h->setContentsMargins(4, 1, 4, 1);
    auto* nome = new QLabel(q(cidade));
    auto* entrada = new QLineEdit(q(numero_inicial(e, cidade)));
    entrada->setFixedWidth(90);
    entrada->setObjectName("numero_cidade");
    entrada->setProperty("cidade", q(cidade));
    // The whole number is selected when the entry takes the focus, so typing replaces it.
    class SelecionarAoFocar : public QObject {
    public:
        using QObject::QObject;
        // Returns false so the entry still handles the focus event itself. The selection waits 50
        // ms because the mouse press that gives the focus would otherwise place the cursor and
        // clear it.
        bool eventFilter(QObject* o, QEvent* ev) override {
            if (ev->type() == QEvent::FocusIn) {
                if (auto* le = qobject_cast<QLineEdit*>(o)) QTimer::singleShot(50, this, ui::select_all_later(le));
            }
            return false;
        }
    };
    entrada->installEventFilter(new SelecionarAoFocar(entrada));
    h->addWidget(nome, 1);
    h->addWidget(entrada);
    // Inserted just above the trailing stretch, which keeps the rows in order and packed at the
    // top.
    e->lista->insertWidget(e->lista->count() - 1, linha);
    e->linhas.push_back({cidade, entrada});
}

// Creates the next ten rows of rebuild `seq`, then schedules the next ten.
void criar_lote(const EstadoPtr& e, std::uint64_t seq) {
    if (seq != e->sequencia || !e->janela || !e->lista) return;
    // The batch ends at the limit, at the last match or ten rows further on, whichever comes
    // first: with 10 rows, a limit of 20 and 15 matches, the target is 15.
    const std::size_t alvo = std::min(std::min(e->limite, e->filtradas.size()), e->linhas.size() + kLote);
    while (e->linhas.size() < alvo) criar_linha(e, e->filtradas[e->linhas.size()]);
    atualizar_info(e);
    // The short pause returns to the event loop between batches, so the window stays responsive
    // while a long list fills.
    if (e->linhas.size() < std::min(e->limite, e->filtradas.size()))
        QTimer::singleShot(1, e->janela, [e, seq] { criar_lote(e, seq); });
}

void reconstruir(const EstadoPtr& e) {
    if (!e->janela || !e->lista) return;
    // Raised first, so batches still pending from the previous list can add nothing to the new
    // one.
    const std::uint64_t seq = ++e->sequencia;
    const std::string texto = e->filtro ? text::trim(e->filtro->text().toStdString()) : std::string();
    const std::string maiusculo = text::upper(texto), norm = utils::normalize_city_name(texto);
    e->filtradas.clear();
    for (const auto& c : e->todas)
        if (passa_filtro(c, maiusculo, norm)) e->filtradas.push_back(c);
    // Deleting the row widget takes its label, entry and focus filter along. Immediate deletion is
    // possible because rebuilds come from the timer or the window's construction, never from a
    // row's own event.
    for (auto& l : e->linhas)
        if (l.entrada) delete l.entrada->parentWidget();
    e->linhas.clear();
    criar_lote(e, seq);
}

// Starting a running timer restarts it, so a burst of calls ends in one rebuild.
void agendar_reconstrucao(const EstadoPtr& e) {
    if (e->atraso) e->atraso->start(150);
}

void salvar(const EstadoPtr& e) {
    MainWindow& w = *e->w;
    // The previous numbers that do not come from the file are looked up first,
    // outside the file's lock.
    std::vector<std::pair<std::string, std::string>> digitados;
    // The number each city has now, from the saved map or the canonical table; an empty optional
    // when it has none.
    std::map<std::string, std::optional<long long>> em_uso;
    for (const auto& l : e->linhas) {
        if (!l.entrada) continue;
        const std::string t = text::trim(l.entrada->text().toStdString());
        if (!so_digitos(t)) continue;  // a blank keeps the saved number
        digitados.emplace_back(l.cidade, t);
        std::optional<long long> n;
        if (auto r = _numero_por_cidade_runtime(w, l.cidade); r && so_digitos(*r)) n = std::stoll(*r);
        em_uso.emplace(l.cidade, n);
    }
    if (digitados.empty()) {
        e->janela->close();
        return;
    }
    const fs::path arquivo = _city_numbers_config_path(w);
    // The map is rebuilt from the document handed to the callback, not from what the window read
    // on opening, so cities without a row keep the numbers the file holds. Only "city_numbers" is
    // replaced; other keys stay.
    const OpResult r = city_order_config::atualizar(arquivo, [&](Json& doc) {
        const Json base = numeros_base(doc.contains("city_numbers") ? doc["city_numbers"] : Json());
        std::vector<LinhaNumero> linhas;
        for (const auto& [cidade, texto] : digitados) {
            LinhaNumero l;
            l.cidade = cidade;
            // The file's number takes precedence. A city that is not in the file but shows its
            // canonical 12 gets 12 as its previous number, so leaving it untouched does not count
            // as a change in renumerar_cidades.
            if (auto it = base.find(cidade); it != base.end()) l.anterior = it->get<long long>();
            else l.anterior = em_uso[cidade];
            l.desejado = std::stoll(texto);
            linhas.push_back(std::move(l));
        }
        doc["city_numbers"] = renumerar_cidades(base, linhas);
        return true;
    });
    if (!r) {
        QMessageBox::critical(e->janela, "Erro", q("Erro ao salvar números de cidades: " + r.message));
        return;  // the window stays open with what was typed
    }
    // Dropped explicitly because two writes close together can leave the same modification time,
    // and the old map would then still look current.
    w._city_numbers_cache.reset();
    w._city_numbers_cache_mtime = 0.0;
    e->janela->close();
}

QDialog* construir_janela(MainWindow& w, QWidget* parent_top) {
    QWidget* pai = parent_top ? parent_top : static_cast<QWidget*>(w.janela_principal.data());
    QDialog* dlg = _open_overlapping_window(w, pai, "Números de Cidades", "640x520");
    try {
        fit_popup(dlg, 640, 520);
    } catch (const std::exception&) {
        dlg->resize(640, 520);
    }
    dlg->setMinimumSize(560, 420);
    dlg->setObjectName("janela_numeros_cidades");

    auto e = std::make_shared<EstadoNumeros>();
    e->w = &w;
    e->janela = dlg;
    e->todas = cidades_da_janela(w);
    if (auto doc = json_utils::read_file(_city_numbers_config_path(w)); doc && doc->is_object())
        if (auto it = doc->find("city_numbers"); it != doc->end() && it->is_object()) e->salvos_exatos = *it;

    auto* v = new QVBoxLayout(dlg);
    auto* titulo = new QLabel("NÚMEROS DE CIDADES");
    titulo->setFont(QFont("Arial", 16, QFont::Bold));
    v->addWidget(titulo);

    auto* linha_filtro = new QHBoxLayout;
    linha_filtro->addWidget(new QLabel("Filtro Cidade:"));
    e->filtro = new QLineEdit;
    e->filtro->setObjectName("filtro_cidade");
    e->filtro->setPlaceholderText("Digite para filtrar...");
    linha_filtro->addWidget(e->filtro, 1);
    e->info = new QLabel;
    e->info->setObjectName("info_cidades");
    e->info->setStyleSheet("color: gray;");
    linha_filtro->addWidget(e->info);
    v->addLayout(linha_filtro);

    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    auto* conteudo = new QWidget;
    e->lista = new QVBoxLayout(conteudo);
    e->lista->setSpacing(0);
    // Must be added before the first row, since criar_linha places rows relative to it.
    e->lista->addStretch(1);
    area->setWidget(conteudo);
    v->addWidget(area, 1);

    auto* botoes = new QHBoxLayout;
    auto* mais = new QPushButton("CARREGAR MAIS");
    auto* salvar_b = new QPushButton("SALVAR");
    auto* cancelar = new QPushButton("CANCELAR");
    for (auto* b : {mais, salvar_b, cancelar}) {
        // Buttons in a QDialog are auto-default, so without this Enter in an entry could press one
        // of them.
        b->setAutoDefault(false);
        botoes->addWidget(b);
    }
    v->addLayout(botoes);

    e->atraso = new QTimer(dlg);
    e->atraso->setSingleShot(true);
    QObject::connect(e->atraso, &QTimer::timeout, dlg, [e] { reconstruir(e); });
    // A key release in the filter rebuilds 150 ms later (the last key wins).
    class SoltarTecla : public QObject {
    public:
        SoltarTecla(QObject* pai, std::function<void()> fn) : QObject(pai), fn_(std::move(fn)) {}
        // Returns false so the key still reaches the filter entry.
        bool eventFilter(QObject*, QEvent* ev) override {
            if (ev->type() == QEvent::KeyRelease) fn_();
            return false;
        }

    private:
        std::function<void()> fn_;
    };
    e->filtro->installEventFilter(new SoltarTecla(e->filtro, [e] { agendar_reconstrucao(e); }));
    QObject::connect(mais, &QPushButton::clicked, dlg, [e] {
        e->limite += kLote;
        agendar_reconstrucao(e);
    });
    QObject::connect(salvar_b, &QPushButton::clicked, dlg, [e] { salvar(e); });
    QObject::connect(cancelar, &QPushButton::clicked, dlg, [dlg] { dlg->close(); });
    _sem_botao_padrao(dlg);

    // Comes last because it needs the list, the filter and the city names in place. The first ten
    // rows exist when the function returns; later batches follow by timer.
    reconstruir(e);
    return dlg;
}

}  // namespace

// Turns the raw section into the form renumerar_cidades needs: trimmed, non-empty names with
// integer values. {" A ": "12", "": 5, "B": null} becomes {"A": 12}. Anything but an object gives
// an empty map.
Json numeros_base(const Json& city_numbers) {
    Json out = Json::object();
    if (!city_numbers.is_object()) return out;
    for (const auto& [chave, valor] : city_numbers.items()) {
        const std::string c = text::trim(chave);
        if (c.empty()) continue;
        if (auto n = inteiro_de(valor)) out[c] = *n;
    }
    return out;
}

// Gives each changed city its typed number and moves the city that held it to a new highest one.
// With A = 1, B = 2, C = 3 and A changed to 2, B becomes 4 and the 1 stays free. The values in
// base must already be integers, as numeros_base leaves them, and on return no two cities share a
// number.
Json renumerar_cidades(const Json& base, const std::vector<LinhaNumero>& linhas) {
    Json mapa = base.is_object() ? base : Json::object();
    // All typed numbers go in before conflicts are sought, so a swap works: with A = 1 and B = 2
    // typed as 2 and 1, neither finds another holder and nobody is moved.
    for (const auto& l : linhas) mapa[l.cidade] = l.desejado;
    long long maximo = 0;
    bool algum = false;
    for (const auto& [c, v] : mapa.items()) {
        const long long n = v.get<long long>();
        // Taken after the typed numbers are in, so ++maximo is above every number in the map. The
        // algum flag lets the first value set it even when all are negative.
        if (!algum || n > maximo) maximo = n;
        algum = true;
    }
    for (const auto& l : linhas) {
        // An unchanged row claims nothing, so it does not push out a city that was just given the
        // same number.
        if (l.anterior && *l.anterior == l.desejado) continue;
        std::optional<std::string> dono;
        for (const auto& [c, v] : mapa.items())
            if (c != l.cidade && v.get<long long>() == l.desejado) {
                dono = c;
                break;
            }
        // Written again because an earlier row may have moved this city. If A and B are both typed
        // as 5, A's turn sends B to 6, then B's turn takes 5 back and sends A to 7: the later row
        // wins.
        mapa[l.cidade] = l.desejado;
        if (dono) mapa[*dono] = ++maximo;
    }
    // A number held twice stays on the first city of the map.
    std::set<long long> vistos;
    // Catches duplicates no changed row dealt with, such as two cities already saved with the same
    // number: A = 4 and B = 4 with a highest of 6 leaves A at 4 and gives B 7.
    for (auto& [c, v] : mapa.items()) {
        const long long n = v.get<long long>();
        if (!vistos.insert(n).second) v = ++maximo;
    }
    return mapa;
}

// An exception while building the window becomes an error message and a null result, which callers
// have to expect.
QDialog* abrir_janela_numeros_cidades(MainWindow& w, QWidget* parent_top) {
    try {
        return construir_janela(w, parent_top);
    } catch (const std::exception& e) {
        QWidget* pai = parent_top ? parent_top : static_cast<QWidget*>(w.janela_principal.data());
        QMessageBox::critical(pai, "Números de Cidades", q(std::string("Erro ao abrir a tela:\n") + e.what()));
        return nullptr;
    }
}

}  // namespace ui
