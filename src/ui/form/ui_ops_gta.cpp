// The GTA context of the entry form: the background autofill, the reuse check
// with its verification window, and the completion of new records by the save
// worker.

#include "ui/form/ui_ops_gta.hpp"

#include <QDialog>
#include <QLineEdit>

#include <array>
#include <chrono>
#include <exception>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "ui/form/gta_verificacao_dialog.hpp"
#include "ui/form/ui_ops_formulario.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/background_threads.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// A new event cancels the timer still waiting, so a burst of keys costs one look-up: keys at 0, 80
// and 150 ms start a single one at 270 ms.
constexpr int kAtrasoAutofillMs = 120;
constexpr int kAtrasoVerificacaoMs = 300;

auto log() { return logging_config::get_logger("gta_contexto"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

QLineEdit* entrada(MainWindow& w, const char* chave) { return w.campos_entrada_lote.get_as<QLineEdit>(chave); }

std::string texto_de(QLineEdit* e) { return e ? e->text().toStdString() : std::string(); }

std::string data_do_formulario(MainWindow& w) {
    return w.entrada_data_principal ? text::trim(w.entrada_data_principal->text().toStdString()) : std::string();
}

// Gives 0.0 when the time cannot be read; the index cache then uses that value like any other
// time.
double mtime_segundos(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return 0.0;
    return std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
}

// The form's display text of a species named elsewhere (a stored GTA, an earlier
// use): the company's species of that name, compared without case and accents,
// else the name as given.
std::string especie_do_formulario(MainWindow& w, const std::string& nome) {
    const std::string chave = _norm_species_key(w, nome);
    for (const auto& e : w.especies)
        if (_norm_species_key(w, e) == chave) return _get_species_with_icon(w, e);
    return _get_species_with_icon(w, nome);
}

// The variable is set before the handler runs, so on_especie_change finds it already holding the
// text it is given.
void trocar_especie(MainWindow& w, const std::string& nome) {
    const std::string exibida = especie_do_formulario(w, nome);
    w.especie_selecionada_var.set(exibida);
    on_especie_change(w, exibida);
}

// Pairs the key of an entry of the form with the key of the same field in a record.
struct CampoContexto {
    const char* chave_formulario;
    const char* chave_registro;
};
// The order counts: _preencher_campos_da_gta matches these entries by position with its own array
// of values, so a change of order here must be made there too.
constexpr std::array<CampoContexto, 4> kCamposContexto = {{{"fazenda", "NOME DA FAZENDA"},
                                                           {"prop_origem", "PROP. (ORIGEM)"},
                                                           {"municipio", "MUNICÍPIO (ORIGEM)"},
                                                           {"prop_destino", "PROP. (DESTINO)"}}};

// A field holding only blanks counts as missing, by the same test that preencher_vazios applies
// before it writes.
bool contexto_completo(const Json& registro) {
    for (const char* c : gta_context::CAMPOS)
        if (text::trim(json_utils::get_text(registro, c)).empty()) return false;
    return true;
}

// Writes only where the record is blank and the context has a value. Two calls in a row therefore
// give the first context precedence, and the second only closes the gaps left.
void preencher_vazios(Json& registro, const gta_context::Contexto& ctx, bool com_especie) {
    auto completar = [&](const char* chave) {
        const std::string& valor = record_get(ctx, chave);
        if (!valor.empty() && text::trim(json_utils::get_text(registro, chave)).empty()) registro[chave] = valor;
    };
    if (com_especie) completar("ESPÉCIE");
    for (const char* c : gta_context::CAMPOS) completar(c);
}

}  // namespace

// ---------------------------------------------------------------- autofill

void _schedule_autofill_from_gta_ui(MainWindow& w) {
    const std::string gta = text::trim(texto_de(entrada(w, "gta")));
    // An empty field returns before the request number moves, so a look-up already under way is
    // left to the GTA comparison in _bg_autofill_from_gta.
    if (gta.empty()) return;
    // The timer can be cancelled but a running thread cannot; the number marks the result of such
    // a thread as stale.
    const std::uint64_t req = ++w._gta_autofill_req_id;
    w.timers.cancel(w._gta_autofill_after_id);
    w._gta_autofill_after_id = w.timers.after(kAtrasoAutofillMs, [&w, req, gta] {
        w._gta_autofill_after_id = 0;
        // The species is read when the timer fires, not when the key was typed, and the worker
        // gets its own copy, so the look-up does not read the form from its thread.
        const std::string especie = _clean_species(w, w.especie_selecionada_var.get());
        w.feature_state<BackgroundThreads>().start([&w, req, gta, especie] { _bg_autofill_from_gta(w, req, gta, especie); });
    });
}

void _bg_autofill_from_gta(MainWindow& w, std::uint64_t req_id, const std::string& gta, const std::string& especie) {
    const std::string chave = gta_context::chave_busca(gta);
    if (chave.empty()) return;
    // A stored GTA answers alone, even with empty fields.
    std::optional<gta_context::Contexto> ctx = _get_saved_gta_context(w, chave);
    // Without a stored GTA the species chooses the file to search, so an empty species ends the
    // look-up with nothing.
    if (!ctx && !especie.empty()) {
        if (auto arquivo = config::get_csv_path(especie)) ctx = _get_gta_context_for_path(w, arquivo->string(), chave);
    }
    if (!ctx) return;
    // The context is copied into the callback because the local one is gone by the time the
    // callback runs.
    w.timers.post([&w, req_id, chave, ctx = *ctx] {
        // If request 7 finishes after request 8 was scheduled, the numbers differ and the result
        // of 7 is dropped.
        if (req_id != w._gta_autofill_req_id) return;
        // Only while the form still holds the GTA that was asked about: an empty
        // field is a cleared form, never a license to fill it.
        if (gta_context::chave_busca(text::trim(texto_de(entrada(w, "gta")))) != chave) return;
        _apply_gta_context_to_form(w, ctx);
    });
}

void _invalidar_buscas_gta(MainWindow& w) {
    // Both steps are needed: the new number discards results of threads already started, and the
    // cancel stops a timer that has not started one yet. The reuse check below is treated the same
    // way.
    ++w._gta_autofill_req_id;
    w.timers.cancel(w._gta_autofill_after_id);
    w._gta_autofill_after_id = 0;
    GtaConflitoState& st = _ensure_gta_conflito_state(w);
    ++st._gta_verif_req_id;
    w.timers.cancel(st._gta_verif_after_id);
    st._gta_verif_after_id = 0;
}

std::optional<gta_context::Contexto> _get_saved_gta_context(MainWindow&, const std::string& gta) {
    try {
        // A failure of the store is logged and counts as no stored GTA, so the callers go on to
        // the species file.
        if (auto g = database::obter_gta_guardada(gta)) return gta_context::de_gta_guardada(*g);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return std::nullopt;
}

std::optional<gta_context::Contexto> _get_gta_context_for_path(MainWindow& w, const std::string& caminho,
                                                               const std::string& chave) {
    try {
        if (caminho.empty() || chave.empty()) return std::nullopt;
        std::error_code ec;
        if (!fs::is_regular_file(caminho, ec)) return std::nullopt;
        // The time is taken before the file is read. If the file is rewritten meanwhile, its index
        // is kept under the older time, and the next call sees a new time and reads again.
        const double mtime = mtime_segundos(caminho);
        auto indice = w._gta_lookup_cache.get(caminho, mtime);
        if (!indice) {
            std::map<std::string, gta_context::Contexto> novo;
            try {
                auto lido = database::safe_read_csv(caminho);
                if (lido && !lido.table.empty()) novo = gta_context::indexar(lido.table);
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
                novo.clear();
            }
            // An empty index is stored like a full one, so a file without usable rows is not
            // parsed again at each look-up while its time stays the same.
            w._gta_lookup_cache.put(caminho, mtime, novo);
            indice = std::move(novo);
        }
        auto it = indice->find(chave);
        if (it == indice->end()) return std::nullopt;
        return it->second;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

void _apply_gta_context_to_form(MainWindow& w, const gta_context::Contexto& contexto) {
    try {
        const std::string& especie = record_get(contexto, "ESPÉCIE");
        if (!especie.empty()) {
            const std::string atual = _clean_species(w, w.especie_selecionada_var.get());
            // Names are compared by their normalised keys, so a mere difference of case or accents
            // does not run the species change.
            if (atual.empty() || _norm_species_key(w, atual) != _norm_species_key(w, especie)) trocar_especie(w, especie);
        }
        for (const auto& [chave_form, chave_reg] : kCamposContexto) {
            auto* e = entrada(w, chave_form);
            const std::string& valor = record_get(contexto, chave_reg);
            if (e && text::trim(texto_de(e)).empty() && !valor.empty()) e->setText(q(valor));
        }
        // A municipality filled here shows its number as one typed would; its
        // name stays as the record wrote it.
        _sync_numero_por_municipio(w, false);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

// Two sources are tried in turn. The stored GTA may also supply the species, and that species then
// chooses the file for the second try: a record with a number but no species can still reach its
// file this way.
void _autofill_context_from_gta(MainWindow& w, Json& registro) {
    try {
        const std::string gta = text::trim(json_utils::get_text(registro, "G.T.A."));
        if (gta.empty() || contexto_completo(registro)) return;
        if (auto ctx = _get_saved_gta_context(w, gta)) preencher_vazios(registro, *ctx, true);
        if (contexto_completo(registro)) return;
        // The accented key is read first, as the step above may just have filled it; the plain
        // spelling is the fallback.
        std::string especie = json_utils::get_text(registro, "ESPÉCIE");
        if (especie.empty()) especie = json_utils::get_text(registro, "ESPECIE");
        if (especie.empty()) return;
        const auto arquivo = config::get_csv_path(especie);
        if (!arquivo) return;
        // The file was chosen by the record's own species, so the species is not completed from
        // it.
        if (auto ctx = _get_gta_context_for_path(w, arquivo->string(), gta_context::chave_busca(gta)))
            preencher_vazios(registro, *ctx, false);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

// ---------------------------------------------------------------- reuse check

GtaConflitoState& _ensure_gta_conflito_state(MainWindow& w) { return w.feature_state<GtaConflitoState>(); }

void _schedule_gta_verificar_ui(MainWindow& w) {
    GtaConflitoState& st = _ensure_gta_conflito_state(w);
    QLineEdit* campo = entrada(w, "gta");
    if (!campo) return;
    const std::string gta = text::trim(texto_de(campo));
    const std::string data = data_do_formulario(w);
    // Both remembered values start as empty optionals, which differ from any string, so the first
    // call always enters here. Typing 123, then 1234, then 123 again forgets the answer given for
    // 123, and the question may return.
    if (gta != st._gta_verif_ultimo_gta || data != st._gta_verif_ultimo_dia) {
        st._gta_verif_ultimo_gta = gta;
        st._gta_verif_ultimo_dia = data;
        st._gta_conflito_confirmado.clear();
        st._gta_conflito_bloqueado.clear();
    }
    // The number moves even when the GTA field is empty, so clearing the field drops a check still
    // running.
    const std::uint64_t req = ++st._gta_verif_req_id;
    w.timers.cancel(st._gta_verif_after_id);
    st._gta_verif_after_id = w.timers.after(kAtrasoVerificacaoMs, [&w, req, gta, data] {
        _ensure_gta_conflito_state(w)._gta_verif_after_id = 0;
        w.feature_state<BackgroundThreads>().start([&w, req, gta, data] { _bg_gta_verificar(w, req, gta, data); });
    });
}

void _bg_gta_verificar(MainWindow& w, std::uint64_t req_id, const std::string& gta, const std::string& data) {
    const std::string chave = database::_normalize_gta_check_key(gta);
    if (chave.empty()) return;
    // The query gets the number as typed; the normalised key serves to compare it with the form
    // and to remember the answer.
    db_gta::VerificacaoGta v = database::verificar_gta_usado_outro_dia(gta, data);
    if (!v.usado()) return;
    w.timers.post([&w, req_id, chave, data, usos = std::move(v.usos)] {
        GtaConflitoState& st = _ensure_gta_conflito_state(w);
        if (req_id != st._gta_verif_req_id) return;
        // Keys are compared rather than texts, so another way of writing the same number keeps the
        // result valid.
        if (database::_normalize_gta_check_key(text::trim(texto_de(entrada(w, "gta")))) != chave) return;
        const auto par = std::make_pair(chave, data);
        // Either answer silences the question for this pair until _schedule_gta_verificar_ui sees
        // another GTA or date.
        if (st._gta_conflito_confirmado.count(par) || st._gta_conflito_bloqueado.count(par)) return;
        _abrir_modal_gta_verificacao(w, chave, data, usos);
    });
}

void _abrir_modal_gta_verificacao(MainWindow& w, const std::string& chave, const std::string& data,
                                  const std::vector<db_gta::UsoGta>& usos) {
    GtaConflitoState& st = _ensure_gta_conflito_state(w);
    // A second request is dropped, not queued, while a window is open.
    if (st._gta_modal_aberto) return;
    // Set before the window is created, so a check that arrives during the opening already finds
    // it taken.
    st._gta_modal_aberto = true;
    std::optional<db_gta::UsoGta> mais_recente;
    // The first use in the list is the one copied into the form on confirmation; an empty list
    // leaves the form as typed.
    if (!usos.empty()) mais_recente = usos.front();
    // QPointer turns null when the window object is destroyed, which lets the answer be tested
    // before anything touches w.
    QPointer<QMainWindow> raiz = w.janela_principal;
    auto ao_responder = [&w, raiz, chave, data, mais_recente](bool confirmado) {
        if (!raiz) return;  // the window is gone, and its state with it
        GtaConflitoState& s = _ensure_gta_conflito_state(w);
        s._gta_modal_aberto = false;
        s.janela = nullptr;
        // The pair sits in one set at a time: each answer inserts it in one and erases it from the
        // other.
        const auto par = std::make_pair(chave, data);
        if (confirmado) {
            s._gta_conflito_confirmado.insert(par);
            s._gta_conflito_bloqueado.erase(par);
            if (mais_recente) _preencher_campos_da_gta(w, *mais_recente);
        } else {
            s._gta_conflito_bloqueado.insert(par);
            s._gta_conflito_confirmado.erase(par);
        }
    };
    try {
        st.janela = abrir_modal_gta_verificacao(w.janela_principal, chave, data, usos, ao_responder);
        // Without a window no answer will come to lower the flag, and left raised it would block
        // every later verification.
        if (!st.janela) st._gta_modal_aberto = false;
    } catch (const std::exception& e) {
        log()->warn("Erro ao abrir verificação de GTA: {}", e.what());
        st._gta_modal_aberto = false;
    }
}

void _preencher_campos_da_gta(MainWindow& w, const db_gta::UsoGta& uso) {
    try {
        const std::string especie = text::trim(uso.especie);
        if (!especie.empty()) trocar_especie(w, especie);
        // Same order as kCamposContexto, since the loop below pairs the two by index.
        const std::array<const std::string*, 4> valores = {&uso.fazenda, &uso.prop_origem, &uso.municipio,
                                                           &uso.prop_destino};
        for (std::size_t i = 0; i < kCamposContexto.size(); ++i) {
            QLineEdit* e = entrada(w, kCamposContexto[i].chave_formulario);
            if (!e) continue;
            // Cleared even when the earlier use has no value, so nothing typed for another origin
            // stays beside the copied fields. This differs from _apply_gta_context_to_form, which
            // fills only empty fields.
            e->clear();
            if (!valores[i]->empty()) e->setText(q(text::upper(*valores[i])));
        }
        _sync_numero_por_municipio(w, false);
    } catch (const std::exception& e) {
        log()->warn("Erro ao preencher campos da GTA: {}", e.what());
    }
}

}  // namespace ui
