/*
 * Closes the working day and single lots, and keeps a finished flag per company and species. The
 * day close checks the password, then under the store lock copies the session and entry files into
 * the backup folder and cuts each back to its header, and afterwards removes the goals, resets the
 * flags and sends the copies. The lot close marks the last matching row of today in both files,
 * with the entry file deciding the answer. The flag is only held in FINALIZADO_STATE, which its
 * setter, its getter and the day close share.
 */
#include "server/services/floor/fechamento.hpp"

#include <chrono>
#include <filesystem>
#include <vector>

#include "core/config/config.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "server/main.hpp"
#include "server/services/envio_automatico.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/server_misc.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"

namespace server::floor::fechamento {

namespace fs = std::filesystem;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("fechamento");
    return l;
}

constexpr const char* kDayClosed = "Dia fechado com sucesso";

Response answer(int status, bool success, const std::string& message) {
    return Response::json(status, {{"success", success}, {"message", message}});
}

// The body as an object; anything else (no body, not JSON) is {}.
Json body_object(std::string_view body) {
    auto j = json_utils::parse(body);
    return j && j->is_object() ? *j : Json::object();
}

// The fallback serves only a missing or null key; an empty string stays empty. Values that are not
// strings are taken as their JSON text, so a brand sent as the number 640 reads as "640".
std::string text_of(const Json& body, const char* key, const std::string& fallback = "") {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The error_code overload reports a path that cannot be examined as absent instead of throwing.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Turns a getter's exception into "no path", so callers test one condition for both a missing
// company and a failed lookup.
std::optional<fs::path> company_file(std::optional<fs::path> (*getter)(const config::CompanyArg&),
                                     const std::optional<std::string>& company) {
    try {
        return getter(company);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- the day close ----

// The refusal when the typed password does not open the close; nothing when it may go on.
std::optional<Response> password_refusal(const std::string& typed, const std::optional<std::string>& company) {
    // With no password stored the close goes on unasked, but a failure to read it refuses the
    // close, since it is then unknown whether one is required. Refusals go out with status 200 and
    // success false, so the client has to read the success field.
    const auto stored = server_misc::get_close_report_password(company);
    using Kind = server_misc::ClosePassword::Kind;
    if (stored.kind == Kind::None) return std::nullopt;
    if (stored.kind == Kind::Failure) return answer(200, false, kPasswordUnchecked);
    if (typed.empty()) return answer(200, false, "Senha obrigatória para fechar o relatório do dia.");
    if (!tenant_secrets::tokens_equal(typed, stored.value)) return answer(200, false, "Senha incorreta.");
    return std::nullopt;
}

// "<prefix><time>.csv" in the folder, or with "_2", "_3", ... before ".csv"
// when a close of the same second took that name. Called under the store lock.
fs::path free_copy_name(const fs::path& folder, const std::string& prefix) {
    const std::string stem = prefix + floor::today_text("%Y%m%d_%H%M%S");
    fs::path candidate = folder / (stem + ".csv");
    for (int n = 2; file_exists(candidate); ++n) candidate = folder / (stem + "_" + std::to_string(n) + ".csv");
    return candidate;
}

// Copies the file into the backup folder (bytes and modification time) and cuts
// it back to its header line. Throws with the reason; `copied` is set as soon as
// the copy stands, whatever fails after it.
void archive_and_empty(const fs::path& file, const fs::path& backup, const std::string& prefix,
                       std::optional<fs::path>& copied) {
    // The header is read before anything is written, so a file that cannot be read stops the close
    // with its rows still in place. Zero rows are asked for because only the column names are
    // needed.
    database::ReadOptions header_only;
    header_only.max_rows = 0;
    auto header = database::safe_read_csv(file, header_only);
    if (!header) throw std::runtime_error(header.error);
    std::error_code ec;
    fs::create_directories(backup, ec);
    if (ec) throw std::runtime_error("Não foi possível criar a pasta " + backup.string() + ": " + ec.message());
    const fs::path target = free_copy_name(backup, prefix);
    // The copy has to stand before the file is cut. If it fails, the exception leaves the original
    // with all its rows.
    if (auto c = files::copy_atomic(file, target, /*keep_time=*/true); !c.ok) throw std::runtime_error(c.message);
    copied = target;
    if (auto w = database::safe_to_csv(header.table.header_only(), file); !w.ok) throw std::runtime_error(w.message);
}

// A null total removes the goal. Each species is tried even if the other fails, and a failure is
// only logged because the day's files are already archived by then.
void remove_goals(const std::optional<std::string>& company) {
    for (const char* species : {"Bovino", "Suíno"}) {
        auto r = database::set_daily_total(Json(), species, company);
        if (!r.ok) log().warning(std::string("Erro ao remover meta de ") + species + ": " + r.message);
    }
}

void send_copies(const std::vector<fs::path>& copies, const std::optional<std::string>& company) {
    if (!copies.empty()) envio_automatico::_trigger_auto_send_generated_artifacts(copies, kAutoSendDelay, company);
}

// ---- the lot close ----

struct LotMatch {
    std::string today, species, ferro;  // species folded, brand upper-cased
};

// Marks the last row of today for the brand and species; false when none matches.
bool mark_last_row(TextTable& table, const LotMatch& m) {
    // The column is added even when no row matches. Callers write the table back only after true,
    // so that change is otherwise dropped with the table.
    const std::size_t lote = table.add_column("LOTE_FECHADO");
    const auto data = table.column_index("DATA");
    auto especie = table.column_index("ESPÉCIE");
    if (!especie) especie = table.column_index("ESPECIE");
    const auto ferro = table.column_index("FERRO");
    if (!data || !especie || !ferro) return false;
    std::optional<std::size_t> last;
    // Goes through all rows and keeps overwriting last: if rows 2 and 5 match, row 5 is marked.
    // The date must equal today's text exactly, while brand and species are compared in the
    // normalised form that LotMatch already holds. std::as_const picks the read-only cell access.
    for (std::size_t r = 0; r < table.row_count(); ++r) {
        if (std::as_const(table).cell(r, *data) != m.today) continue;
        if (text::upper(text::trim(std::as_const(table).cell(r, *ferro))) != m.ferro) continue;
        if (floor::species_fold(std::as_const(table).cell(r, *especie)) != m.species) continue;
        last = r;
    }
    if (!last) return false;
    table.set_cell(*last, lote, "S");
    return true;
}

}  // namespace

Response fechar_dia(std::string_view body, const std::optional<std::string>& company_id) {
    try {
        // A body that is missing or is not JSON gives an empty password, which passes only when
        // the company has none stored.
        const std::string typed = text::trim(text_of(body_object(body), "password"));
        if (auto refusal = password_refusal(typed, company_id)) return *refusal;

        const auto entry = company_file(config::get_company_balanca_entrada_path, company_id);
        const auto session = company_file(config::get_company_balanca_session_path, company_id);
        if (!entry || !session) return answer(500, false, kCompanyNotIdentified);
        const fs::path backup = entry->parent_path() / "backup";

        std::vector<fs::path> copies;
        bool entry_present = false;
        {
            // One lock covers both files, so no row can be stored between copying a file and
            // emptying it, where it would be lost.
            auto hold = database::csv_lock();
            if (file_exists(*session)) {
                std::optional<fs::path> copied;
                try {
                    archive_and_empty(*session, backup, "BALANCA_APP_SESSION_", copied);
                } catch (const std::exception& e) {
                    // A failed session archive does not stop the close; the entry file decides the
                    // result. If the copy was made and only the cut failed, it is still added to
                    // the copies to send.
                    log().warning(std::string("Falha ao arquivar a sessão da balança: ") + e.what());
                }
                if (copied) copies.push_back(*copied);
            }
            entry_present = file_exists(*entry);
            if (entry_present) {
                std::optional<fs::path> copied;
                try {
                    archive_and_empty(*entry, backup, "BALANCA_ENTRADA_", copied);
                } catch (const std::exception& e) {
                    // The close ends here, before the goals and flags are touched, so the day
                    // stays open. Copies already made, including the session's, are still sent.
                    if (copied) copies.push_back(*copied);
                    send_copies(copies, company_id);
                    return answer(500, false, e.what());
                }
                // Always set here, because archive_and_empty fills it before its last step that
                // can throw.
                copies.push_back(*copied);
            }
        }
        // Without an entry file the goals and flags stay as they are, yet the answer is still
        // success, even when there was no session file either.
        if (entry_present) {
            remove_goals(company_id);
            FINALIZADO_STATE().reset(company_id.value_or(""));
        }
        // A session copy made without an entry file is sent too.
        send_copies(copies, company_id);
        return answer(200, true, kDayClosed);
    } catch (const std::exception& e) {
        return answer(500, false, e.what());
    }
}

Response close_lote(std::string_view body, const std::optional<std::string>& company_id) {
    try {
        const Json b = body_object(body);
        const std::string ferro = text::trim(text_of(b, "ferro"));
        if (ferro.empty()) return answer(400, false, "Ferro não informado");
        const std::string species = text_of(b, "species", "Suíno");
        const auto entry = company_file(config::get_company_balanca_entrada_path, company_id);
        const auto session = company_file(config::get_company_balanca_session_path, company_id);
        if (!entry || !session) return answer(400, false, kCompanyNotIdentified);

        const LotMatch match{floor::today_text("%d/%m/%Y"), floor::species_fold(species), text::upper(ferro)};
        // Held from the first read to the last write. Each file is rewritten whole, so a row
        // stored in between would be overwritten by the older table.
        auto hold = database::csv_lock();
        if (!file_exists(*entry)) return answer(404, false, "Arquivo não encontrado");
        auto read = database::safe_read_csv(*entry);
        if (!read) return answer(500, false, read.error);
        if (!mark_last_row(read.table, match))
            return answer(404, false, "Nenhum registro encontrado para este ferro hoje");
        if (auto w = database::safe_to_csv(read.table, *entry); !w.ok) return answer(500, false, w.message);

        // The session file is updated after the entry file, and its problems are only logged,
        // since the lot is already closed in the permanent file. A session without a matching row
        // is no problem and is left unwritten.
        if (file_exists(*session)) {
            auto day = database::safe_read_csv(*session);
            std::string problem = day ? "" : day.error;
            if (day && mark_last_row(day.table, match)) {
                if (auto w = database::safe_to_csv(day.table, *session); !w.ok) problem = w.message;
            }
            if (!problem.empty()) log().warning("Erro ao fechar lote na sessão: " + problem);
        }
        return answer(200, true, "Lote fechado");
    } catch (const std::exception& e) {
        return answer(500, false, e.what());
    }
}

// Reduces any text to one of two names: exactly "Suíno" after trimming, or else "Bovino". The
// setter and the getter both go through it, so they always address the same flag.
std::string finalizado_species(std::string_view species) {
    const std::string s = text::trim(species);
    return s == "Suíno" ? s : "Bovino";
}

Response set_finalizado(std::string_view body, const std::optional<std::string>& company_id) {
    try {
        const Json b = body_object(body);
        const std::string species = finalizado_species(text_of(b, "species", "Bovino"));
        const auto active = b.find("active");
        // Only a JSON false clears the flag. A missing "active", null, 0 or the text "false"
        // raises it.
        const bool clear = active != b.end() && active->is_boolean() && !active->get<bool>();
        FinalizadoFlag flag;
        flag.active = !clear;
        flag.ferro = clear ? "" : text::trim(text_of(b, "ferro"));
        // Seconds since the epoch with their fraction. Clearing is stamped as well, so a reader
        // can tell a recent clear from an older one.
        flag.ts = std::chrono::duration<double>(floor::now().time_since_epoch()).count();
        FINALIZADO_STATE().set(company_id.value_or(""), species, std::move(flag));
        return Response::json(200, {{"success", true}});
    } catch (const std::exception& e) {
        return answer(500, false, e.what());
    }
}

Response get_finalizado(std::string_view species, const std::optional<std::string>& company_id) {
    try {
        const auto flag = FINALIZADO_STATE().get(company_id.value_or(""), finalizado_species(species));
        // The time goes out as null when the flag has none, so a client can tell that from a real
        // time.
        return Response::json(
            200, {{"active", flag.active}, {"ferro", flag.ferro}, {"ts", flag.ts ? Json(*flag.ts) : Json(nullptr)}});
    } catch (const std::exception& e) {
        return Response::json(500, {{"error", e.what()}});
    }
}

}  // namespace server::floor::fechamento
