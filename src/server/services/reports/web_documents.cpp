/*
 * Runs the document generators for web requests and answers with a status and a JSON body.
 * generate chooses its steps by type, writes into a day folder, merges the PDFs and passes the
 * files to the sender, while generate_subida_custom makes a single sheet from items in the
 * request. Both hold a RunSlot while generating, so a company has one run at a time and the
 * process keeps to its PDF permits. Steps share a Run that gathers files and the last message;
 * merging must follow them and sending must come last, so that the merged file goes out too.
 */
#include "server/services/reports/web_documents.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/config/company_context.hpp"
#include "core/text/text_utils.hpp"
#include "documents/pdf/pdf_merge.hpp"
#include "documents/pdf_generator.hpp"
#include "documents/report_day.hpp"
#include "documents/sheets/ficha_subida.hpp"
#include "documents/sheets/fichas_gta.hpp"
#include "documents/slaughter_order/descida_generator.hpp"
#include "server/services/envio_automatico.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/history_rows.hpp"
#include "server/services/reports/fluxo_ordem.hpp"
#include "server/web/server_config.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"

namespace server::reports::web_documents {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("web_documents");
    return l;
}

// ---- one run per company ----

std::atomic<double>& run_wait() {
    // Atomic because set_run_wait_for_tests may store a value while a run reads it.
    static std::atomic<double> w{server_config::kPdfPermitLimitSeconds};
    return w;
}

// Gives each company its own mutex, created on first use. Entries are not erased, so the reference
// stays valid after the guard is released, and the guard covers only the map lookup, so one
// company's long run does not hold up another's.
std::timed_mutex& company_turn(const std::string& company) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::timed_mutex>> turns;
    std::lock_guard lock(guard);
    auto& m = turns[company];
    if (!m) m = std::make_unique<std::timed_mutex>();
    return *m;
}

std::chrono::milliseconds wait_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(run_wait_seconds()));
}

// The company's turn and then the process's PDF permit, each within its wait.
class RunSlot {
public:
    // The lock is deferred so that the wait can have a limit. Runs without a company id share the
    // turn of the empty name.
    explicit RunSlot(const config::CompanyArg& company) : turn_(company_turn(company.value_or("")), std::defer_lock) {
        // Without the turn no permit is requested, so a run queued behind its own company does not
        // use up a permit that another company could have.
        if (!turn_.try_lock_for(wait_ms())) return;
        permit_.emplace();
    }
    bool held() const { return turn_.owns_lock() && permit_ && permit_->held(); }

private:
    // Members are destroyed in reverse order, so the permit goes back before the turn is released.
    // Swapping the two declarations would change that.
    std::unique_lock<std::timed_mutex> turn_;
    std::optional<server_config::PdfPermit> permit_;
};

Answer busy() { return {503, {{"success", false}, {"message", kBusy}}}; }

Sender& sender() {
    static Sender s;
    return s;
}
std::mutex& sender_mutex() {
    static std::mutex m;
    return m;
}

void send(const std::vector<fs::path>& paths, const config::CompanyArg& company) {
    Sender s;
    {
        // The sender is copied under the lock and called after it is released, so a slow sender
        // does not block set_sender_for_tests or other runs.
        std::lock_guard lock(sender_mutex());
        s = sender();
    }
    // With no sender set, the automatic sending service gets the files with the same delay.
    if (s) return s(paths, kDelayAutoSend, company);
    envio_automatico::_trigger_auto_send_generated_artifacts(paths, kDelayAutoSend, company);
}

// ---- the request ----

std::string text_member(const Json& body, const char* key) {
    // Other JSON types come back as their JSON text, so 12 and "12" both give "12"; a missing or
    // null member gives "".
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : json_utils::dumps(*it);
}

bool no_date(const std::string& date) {
    const std::string d = text::upper(text::trim(date));
    return d.empty() || d == "TODOS" || d == "ALL";
}

bool is_pig(const std::string& species) { return text::contains(floor::species_fold(species), "SUINO"); }
bool is_cattle(const std::string& species) {
    // Pig wins when a text names both kinds, so the two tests are never true together.
    return text::contains(floor::species_fold(species), "BOVINO") && !is_pig(species);
}

// The first record's "DATA" that reads as a movement date, else the earliest
// "TIMESTAMP_MODIFICACAO", as "%d/%m/%Y"; "" when none.
std::string first_record_date(const config::CompanyArg& company) {
    try {
        const TextTable rows = database::ler_csv({.company_id = company});
        if (const auto col = rows.column_index("DATA"))
            for (std::size_t i = 0; i < rows.row_count(); ++i)
                if (auto d = history_rows::_parse_report_date_parts(rows.cell(i, *col))) return d->printed;
        // Reached only when no "DATA" cell could be read. Here every row is compared, since the
        // earliest stamp may stand anywhere in the table.
        std::optional<report_day::Instante> earliest;
        if (const auto col = rows.column_index("TIMESTAMP_MODIFICACAO"))
            for (std::size_t i = 0; i < rows.row_count(); ++i) {
                const auto t = report_day::ler_carimbo(text::trim(rows.cell(i, *col)));
                if (t && (!earliest || *t < *earliest)) earliest = t;
            }
        if (earliest) return report_day::formatar_dia(*earliest);
    } catch (const std::exception& e) {
        // A failed read ends in "", and run_steps then names the folder by today's date.
        log().warning(std::string("Não foi possível extrair data do primeiro lançamento: ") + e.what());
    }
    return "";
}

fs::path make_day_folder(const fs::path& reports_dir, const std::string& name) {
    const fs::path day = reports_dir / name;
    fs::create_directories(day);
    return day;
}

// What a run has written so far and the last message a step set.
struct Run {
    std::vector<fs::path> files;
    std::string message;

    void take(const DocumentResult& r) {
        // An error does not discard the result: its paths are still taken below. A later error
        // replaces an earlier one.
        if (!r.error.empty()) message = r.error;
        for (const auto& p : r.paths) {
            std::error_code ec;
            // Only paths that exist as regular files are kept, each once, so the answer does not
            // list a document that was not written.
            if (fs::is_regular_file(p, ec) && std::find(files.begin(), files.end(), p) == files.end())
                files.push_back(p);
        }
    }
};

bool is_pdf(const fs::path& p) { return text::lower(p.filename().string()).ends_with(".pdf"); }

// The run's PDFs, earlier merged files left out, in code-point order of their
// names, into one document listed last.
void merge(Run& run, const fs::path& day) {
    std::vector<fs::path> pdfs;
    // Taking an earlier merged file would repeat its pages in the new one.
    for (const auto& f : run.files)
        if (is_pdf(f) && !text::contains(text::lower(f.filename().string()), "completo")) pdfs.push_back(f);
    // With a single PDF the merged file would only be a copy of it.
    if (pdfs.size() < 2) return;
    std::sort(pdfs.begin(), pdfs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    // The name depends on the day folder alone, so a second run for the same day writes to the
    // same path.
    const fs::path out = day / (std::string(kMergedPrefix) + day.filename().string() + ".pdf");
    const pdf_merge::MergeResult r = pdf_merge::merge_pdfs(pdfs, out);
    // A failed merge is only logged; the separate files are already in the run and are still
    // answered and sent.
    if (!r.ok) {
        log().warning("Não foi possível mesclar: " + r.message);
        return;
    }
    if (std::find(run.files.begin(), run.files.end(), out) == run.files.end()) run.files.push_back(out);
}

// Keeps the client's own keys, drops null members and turns numbers into text. Anything but an
// object becomes an empty item.
ficha_subida::SubidaItem item_from_json(const Json& j) {
    ficha_subida::SubidaItem out;
    if (!j.is_object()) return out;
    for (const auto& [k, v] : j.items())
        if (!v.is_null()) out[k] = v.is_string() ? v.get<std::string>() : json_utils::dumps(v);
    return out;
}

// A preview or edited item as the sheet takes it.
ficha_subida::SubidaItem sheet_item(const Json& j, const char* count_key) {
    auto field = [&](const char* k) { return text_member(j, k); };
    return {{"curral", field("curral")}, {"ferro", field("ferro")}, {"quantidade", field(count_key)},
            {"marca", field("marca")},   {"p_destino", ""},         {"observacao", field("observacao")}};
}

void subida_step(Run& run, const Json& body, const config::CompanyArg& company, const fs::path& day) {
    try {
        std::vector<ficha_subida::SubidaItem> items;
        auto given = body.find("items");
        // Only a non-empty array counts as given items; a missing, empty or differently typed
        // member falls back to the company's preview.
        if (given != body.end() && given->is_array() && !given->empty()) {
            for (const Json& j : *given) items.push_back(item_from_json(j));
        } else {
            const Json preview = fluxo_ordem::subida_preview(company);
            for (const Json& j : preview["items"]) items.push_back(sheet_item(j, "total"));
        }
        // Leaves the message empty as well, so run_steps ends with kNothingWritten.
        if (items.empty()) return;
        const DocumentResult r = ficha_subida::gerar_ficha_subida(items, day);
        if (!r.error.empty()) {
            run.message = "Erro ao gerar PDF: " + r.error;
            return;
        }
        run.take(r);
        run.message = "PDF de Subida Suínos gerado com sucesso";
    } catch (const std::exception& e) {
        // The exception stops only this step and leaves run.message as it was.
        log().warning(std::string("Módulo de Subida não disponível: ") + e.what());
    }
}

Answer run_steps(const std::string& gen_type, const Json& body, const config::CompanyArg& company,
                 const fs::path& reports_dir) {
    const bool all = gen_type == "all";
    std::string species = text::trim(text_member(body, "species"));
    if (species.empty()) species = "Bovino";
    const std::string species_upper = text::upper(species);
    // Holds exactly one species. The type "all" ignores the species in the request, and the words
    // for all species likewise come down to "Bovino", as does a blank one.
    const std::vector<std::string> species_list =
        (all || species_upper == "ALL" || species_upper == "TODOS" || species_upper == "TODAS")
            ? std::vector<std::string>{"Bovino"}
            : std::vector<std::string>{species};

    std::string date = text_member(body, "date");
    // Settled before the folder is made, so the folder and the traceability report go by the same
    // date. If it still cannot be parsed, the folder takes today's name.
    if (no_date(date)) date = first_record_date(company);
    const auto parsed = history_rows::_parse_report_date_parts(date);
    const fs::path day = make_day_folder(reports_dir, parsed ? parsed->folder : floor::today_text("%Y-%m-%d"));

    Run run;
    if (gen_type == "rastreabilidade" || all) {
        try {
            for (const auto& s : species_list)
                run.take(pdf_generator::gerar_relatorio_rastreabilidade(s, date, day, false));
        } catch (const std::exception& e) {
            // An exception here ends the whole run, also for "all", so the later steps are not
            // tried. The status stays 200, and the client has to look at "success".
            return {200, {{"success", false}, {"message", std::string("Erro ao gerar rastreabilidade: ") + e.what()}}};
        }
        // Under "all" an empty result is no reason to stop, since the descida step may still write
        // files.
        if (gen_type == "rastreabilidade" && run.files.empty())
            return {
                200,
                {{"success", false},
                 {"message", run.message.empty() ? std::string("Nenhum PDF de rastreabilidade gerado") : run.message}}};
    }
    // This step and "subida" run only when asked for by name; "all" does not include them.
    if (gen_type == "ficha") {
        try {
            run.take(fichas_gta::gerar_fichas_curral("", day));
        } catch (const std::exception& e) {
            run.message = e.what();
        }
    }
    if (gen_type == "descida" || all) {
        try {
            const std::string obs = text_member(body, "observacoes");
            const std::string color = text_member(body, "obs_color");
            // An empty colour is passed on as no value, not as an empty string.
            const std::optional<std::string> color_arg = color.empty() ? std::nullopt : std::optional(color);
            for (const auto& s : species_list)
                run.take(descida_generator::gerar_relatorio_descida(s, obs, color_arg, {}, std::nullopt, day));
            // The pen report is made once per run and only when the list holds cattle.
            if (std::any_of(species_list.begin(), species_list.end(), is_cattle))
                run.take(descida_generator::gerar_relatorio_currais("BOVINO", std::nullopt, day));
        } catch (const std::exception& e) {
            // Files taken before the exception stay in the run, and its text becomes the message
            // answered with them.
            run.message = e.what();
        }
    }
    if (gen_type == "subida") subida_step(run, body, company, day);
    // "resumo_imagem": the program has no summary-image generator, so it adds no file.

    const auto pdf_count = std::count_if(run.files.begin(), run.files.end(), is_pdf);
    // For "all" one file is enough to get here, but merge itself still asks for two PDFs. Other
    // types need more than one PDF.
    if ((all || pdf_count > 1) && !run.files.empty()) merge(run, day);

    if (run.files.empty() && run.message.empty()) return {200, {{"success", false}, {"message", kNothingWritten}}};

    Json files = Json::array();
    for (const auto& f : run.files) files.push_back({{"filename", f.filename().string()}});
    // The answer lists every file of the run, but only those lying directly in the day folder are
    // sent. The merged file is among them, because merge writes it there.
    std::vector<fs::path> in_day;
    for (const auto& f : run.files)
        if (f.parent_path() == day) in_day.push_back(f);
    send(in_day, company);
    return {200,
            {{"success", true},
             {"files", files},
             {"message", run.message.empty() ? std::string("Relatórios gerados com sucesso") : run.message},
             {"folder", day.filename().string()}}};
}

// The folder form of the first pig record's date that reads, else today.
std::string subida_day_name(const config::CompanyArg& company) {
    try {
        const TextTable rows = database::ler_csv({.species = "Suíno", .company_id = company});
        if (const auto col = rows.column_index("DATA"))
            for (std::size_t i = 0; i < rows.row_count(); ++i)
                if (auto d = history_rows::_parse_report_date_parts(rows.cell(i, *col))) return d->folder;
    } catch (const std::exception& e) {
        // A table that cannot be read does not stop the sheet; it goes into today's folder.
        log().warning(std::string("Erro ao extrair data para subida_custom: ") + e.what());
    }
    return floor::today_text("%Y-%m-%d");
}

}  // namespace

double run_wait_seconds() { return run_wait().load(); }

void set_run_wait_for_tests(double seconds) {
    // The limit is also the ceiling: 0.05 is kept as 50 ms, a larger value is cut to the limit,
    // and zero or less restores it.
    run_wait() =
        seconds > 0 ? std::min(seconds, server_config::kPdfPermitLimitSeconds) : server_config::kPdfPermitLimitSeconds;
}

void set_sender_for_tests(Sender s) {
    std::lock_guard lock(sender_mutex());
    sender() = std::move(s);
}

Answer generate(const std::string& gen_type, const Json& request_body, const config::CompanyArg& company,
                const fs::path& reports_dir) {
    // A body that is not an object is treated as empty, so each field takes its default.
    const Json body = request_body.is_object() ? request_body : Json::object();
    try {
        // Declared before the slot, so the company scope covers the wait and the run and ends only
        // after the slot is released.
        company_context::CompanyContext scope(company);
        RunSlot slot(company);
        if (!slot.held()) return busy();
        return run_steps(text::lower(gen_type), body, company, reports_dir);
    } catch (const std::exception& e) {
        // Catches what the steps let through, such as a day folder that cannot be created, and
        // answers 500 with its text.
        log().error(std::string("Erro em generate_reports: ") + e.what());
        return {500, {{"success", false}, {"message", e.what()}}};
    }
}

Answer generate_subida_custom(const Json& request_body, const config::CompanyArg& company,
                              const fs::path& reports_dir) {
    try {
        company_context::CompanyContext scope(company);
        std::vector<ficha_subida::SubidaItem> items;
        // An element that is not an object still yields an item, with blank fields. There is no
        // fallback to the preview here: an empty list goes to the generator as it is.
        if (request_body.is_object())
            if (auto it = request_body.find("items"); it != request_body.end() && it->is_array())
                for (const Json& j : *it) items.push_back(sheet_item(j.is_object() ? j : Json::object(), "total"));
        const fs::path day = make_day_folder(reports_dir, subida_day_name(company));

        RunSlot slot(company);
        if (!slot.held()) return busy();
        const DocumentResult r = ficha_subida::gerar_ficha_subida(items, day);
        // A result without paths is a failure even when no error text came with it. The code below
        // relies on this, since it reads the result's path for both the sender and the answer.
        if (!r.error.empty() || r.paths.empty())
            return {500, {{"success", false}, {"message", r.error.empty() ? std::string(kNothingWritten) : r.error}}};
        send({r.path()}, company);
        return {200,
                {{"success", true},
                 {"message", "Relatório gerado com sucesso!"},
                 {"file", r.path().filename().string()},
                 {"folder", r.path().parent_path().filename().string()}}};
    } catch (const std::exception& e) {
        return {500, {{"error", e.what()}}};
    }
}

}  // namespace server::reports::web_documents
