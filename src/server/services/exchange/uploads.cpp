/*
 * Replaces a company's stored files with the bytes a desktop sends. Each store function refuses a
 * missing company and unfit content with a 400, then resolves the target path and writes inside
 * guarded, which logs failures and turns exceptions into a 500. Small files go through the writer
 * of their own register or the atomic writer. The database takes a longer path: both entry points
 * put the new file beside the old one under a temporary name, and publish_database checks it,
 * renames it into place and then drops the history caches.
 */
#include "server/services/exchange/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <variant>

#include "core/config/config.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "server/services/history_rows.hpp"
#include "server/services/r2_sync.hpp"
#include "server/services/reports/report_files.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"
#include "store/registers/city_order_config.hpp"
#include "store/registers/ferros_cidade_store.hpp"
#include "store/registers/ferros_fechados_store.hpp"

namespace server::exchange::uploads {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("upload");
    return l;
}

// The path stays empty in a refusal, so a set path marks a file that was written.
Outcome refused(int status, std::string message) { return {.status = status, .message = std::move(message)}; }

// Turns a writer's result into the answer; a failure keeps the writer's text, which guarded then
// logs.
Outcome written(const OpResult& r, fs::path path) {
    if (!r) return refused(500, r.message);
    return {.path = std::move(path)};
}

std::string_view without_bom(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return bytes;
}

// Checks the shape first, then the calendar: "2024-02-29" passes, "2023-02-29" has the right shape
// but is no real day, and "2024-2-9" fails on its length. The digit check must stay ahead of
// std::stoi, which throws on text that is not a number.
bool valid_day(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    const auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(s.substr(at, n))); };
    const std::chrono::year_month_day day{std::chrono::year(num(0, 4)), std::chrono::month(num(5, 2)),
                                          std::chrono::day(num(8, 2))};
    return day.ok();
}

// The part's base name with every "..", "/" and "\" taken out.
std::string stored_report_name(std::string_view filename) {
    std::string name(filename);
    // "out/a..b.pdf" is cut to "a..b.pdf" and then loses its dots to become "ab.pdf". Both
    // separators are cut because the name may come from a system that uses either.
    if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
    for (const char* bad : {"..", "/", "\\"}) name = text::replace_all(name, bad, "");
    // A name ending in a separator leaves nothing, and "upload" takes its place; store_report
    // still applies its type check to it.
    return name.empty() ? "upload" : name;
}

// The folder a report goes to, or the refusal.
std::variant<fs::path, Outcome> report_folder(const fs::path& base, const Report& report) {
    namespace rf = reports::report_files;
    const std::string sub = text::replace_all(text::trim(report.subfolder), "\\", "/");
    // These reports have no day folder, so report_date is not even read for them. The test ignores
    // case and the slash direction: "pendencias\x" matches too.
    if (text::upper(sub).starts_with("PENDENCIAS")) {
        if (auto f = rf::_resolve_relatorios_folder(base, sub)) return *f;
        return refused(400, kBadSubfolder);
    }
    std::string day = text::trim(report.report_date);
    // Today by the server's local time, not UTC, so a report sent near midnight lands in the local
    // day.
    if (day.empty()) day = time_utils::format_local("%Y-%m-%d");
    // Only a day names the day folder: "." or "../x" would put the file into the
    // company folder or beside it.
    if (!valid_day(day)) return refused(400, kBadSubfolder);
    auto day_folder = rf::_resolve_relatorios_folder(base, day);
    if (!day_folder) return refused(400, kBadSubfolder);
    if (sub.empty()) return *day_folder;
    // Resolved against the day's folder rather than the base, which places the subfolder below
    // that day.
    if (auto f = rf::_resolve_relatorios_folder(*day_folder, sub)) return *f;
    return refused(400, kBadSubfolder);
}

// Runs a store step and makes every failure an Outcome. A 500 returned by the step is logged here,
// so steps need not log it themselves; a 400 passes through unlogged, being the request's fault.
template <class F>
Outcome guarded(const char* failure_log, F&& run) {
    try {
        Outcome o = run();
        if (o.status == 500) log().error(failure_log + o.message);
        return o;
    } catch (const std::exception& e) {
        log().error(failure_log + std::string(e.what()));
        return refused(500, e.what());
    } catch (...) {
        log().error(failure_log + std::string("erro desconhecido"));
        return refused(500, "erro desconhecido");
    }
}

bool hosted() { return config::is_server_mode(); }

// The hosted server never writes outside a company's folder.
bool company_missing(const Company& company) { return hosted() && (!company || company->empty()); }

}  // namespace

// An empty file, or one holding only a byte-order mark, is accepted and so replaces the stored
// records with nothing.
bool is_record_csv(std::string_view bytes) {
    bytes = without_bom(bytes);
    if (bytes.empty()) return true;
    // Without a line break find gives npos and the whole content is taken as the header line.
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (const auto& cell : text::split(std::string(line), ",")) {
        // Splitting on both separators avoids having to know which one the file uses: in
        // ID;"Ferro";X the second piece loses its quotes, is upper-cased and matches. Only the
        // header is examined, never the rows.
        for (const auto& piece : text::split(cell, ";")) {
            std::string name = text::trim(piece);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
            if (text::upper(text::trim(name)) == "FERRO") return true;
        }
    }
    return false;
}

// An empty array passes, and names and objects may be mixed; one unfit item refuses the whole
// list.
bool is_species_list(std::string_view bytes) {
    const auto doc = json_utils::parse(bytes);
    if (!doc || !doc->is_array()) return false;
    for (const auto& item : *doc) {
        if (item.is_string()) continue;
        if (!item.is_object() || !item.contains("nome") || !item["nome"].is_string()) return false;
    }
    return true;
}

Outcome store_record_csv(std::string_view species_in, const Company& company, std::string_view bytes) {
    const std::string species = text::trim(species_in);
    if (species.empty()) return refused(400, kNoSpecies);
    if (!is_record_csv(bytes)) return refused(400, kInvalidFile);
    if (company_missing(company)) return refused(400, kNoCompany);
    Outcome o = guarded(("Erro ao salvar CSV " + species + ": ").c_str(), [&] {
        const auto path = config::get_csv_path(species, company);
        if (!path) return refused(400, kNoCompany);
        // Held until the lambda returns, so the write is covered and the cloud sync below starts
        // with the lock released.
        auto hold = database::csv_lock();
        return written(files::write_atomic(*path, bytes), *path);
    });
    // Only a stored file starts a sync; a refused or failed upload leaves the cloud copy alone.
    if (o.ok()) r2_sync::_trigger_cloud_sync(company);
    return o;
}

Outcome store_species(const Company& company, std::string_view bytes) {
    if (company_missing(company)) return refused(400, kNoCompany);
    // Checked before the path is even resolved, so unfit content never reaches the writer.
    if (!is_species_list(bytes)) return refused(400, kInvalidFile);
    return guarded("Erro ao salvar lista de especies: ", [&] {
        const fs::path path = config::get_company_species_config_path(company);
        return written(files::write_atomic(path, bytes), path);
    });
}

Outcome store_ferros_cidade(const Company& company, std::string_view bytes) {
    if (company_missing(company)) return refused(400, kNoCompany);
    // Parsed on both kinds of server: the hosted one uses the result only as a check and stores
    // the bytes as sent, the desktop stores the parsed document.
    const auto doc = json_utils::parse(bytes);
    if (!doc || !doc->is_array()) return refused(400, kInvalidFile);
    return guarded("Erro ao salvar ferros_cidade.json: ", [&] {
        const fs::path path = config::get_company_ferros_path(company);
        // The hosted copy is the desktop's JSON as sent, in the file its readers
        // parse; the desktop keeps its register and mirror in step.
        if (hosted()) return written(ferros_cidade::gravar_texto(path, bytes), path);
        return written(ferros_cidade::substituir(path, *doc), path);
    });
}

Outcome store_city_order(const Company& company, std::string_view bytes) {
    if (company_missing(company)) return refused(400, kNoCompany);
    const auto doc = json_utils::parse(bytes);
    if (!doc || !doc->is_object()) return refused(400, kInvalidFile);
    return guarded("Erro ao salvar city_order_config.json: ", [&] {
        const fs::path path = config::get_company_city_order_config_path(company);
        return written(city_order_config::atualizar(path,
                                                    [&](Json& stored) {
                                                        // Assigned, not merged: a city present in the stored
                                                        // object but absent from the upload is gone
                                                        // afterwards.
                                                        stored = *doc;
                                                        return true;
                                                    }),
                       path);
    });
}

Outcome store_ferros_fechados(const Company& company, std::string_view bytes) {
    if (company_missing(company)) return refused(400, kNoCompany);
    return guarded("Erro ao salvar ferros fechados: ", [&] {
        // Parsed inside guarded, unlike in the other stores, so that a parse failure is a 500 and
        // gets logged.
        const auto doc = json_utils::parse(bytes);
        if (!doc) return refused(500, "JSON inválido");
        const fs::path path = config::get_company_ferros_fechados_path(company);
        return written(ferros_fechados::substituir(path, *doc), path);
    });
}

Outcome store_report(const Company& company, const Report& report, std::string_view bytes) {
    return guarded("Erro ao salvar relatorio: ", [&] {
        // A missing company skips the folder lookup and shares its refusal, so one test covers
        // both cases.
        const auto base = company_missing(company) ? std::nullopt : config::get_company_reports_dir(company);
        if (!base) return refused(400, kNoCompany);
        auto folder = report_folder(*base, report);
        if (auto* o = std::get_if<Outcome>(&folder)) return *o;
        const std::string name = stored_report_name(report.filename);
        // Tested on the cleaned name, the one that will be written, since cleaning can change it.
        // Store file names are refused only on the hosted server.
        if (!reports::report_files::is_listed_type(name) || (hosted() && reports::report_files::is_store_file(name)))
            return refused(400, kBadReportName);
        const fs::path path = std::get<fs::path>(folder) / name;
        Outcome o = written(files::write_atomic(path, bytes), path);
        // The one store here whose success carries a text; the others leave the message empty.
        if (o.ok()) o.message = "Relatorio " + name + " salvo com sucesso";
        return o;
    });
}

namespace {

// Puts the upload beside the database under a temporary name: renamed when it
// is on the same file system, else copied there by the system.
files::TempFile place_beside(const fs::path& target, const fs::path& upload) {
    files::TempFile temp{.path = files::temporary_name(target)};
    std::error_code ec;
    // A successful rename takes the upload away from its old path, so the caller cannot use it
    // again even if the database is refused later. After a copy the upload is still there.
    fs::rename(upload, temp.path, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(upload, temp.path, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
        fs::remove(temp.path, ec);
        temp.message = "Não foi possível gravar " + temp.path.string() + ": " + ec.message();
        return temp;
    }
    // A renamed file keeps the mode it was created with, and without this the database would
    // inherit the upload's.
    fs::permissions(temp.path, static_cast<fs::perms>(files::kNewFileMode), ec);
    // On disk before it is renamed over the database, like every replacement.
    if (const int fd = ::open(temp.path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    // Set only at the end, because publish_database treats a file without it as failed and does
    // not touch the old database.
    temp.ok = true;
    return temp;
}

// Checks the new database in its temporary place and puts it over the old one.
Outcome publish_database(const fs::path& path, files::TempFile temp) {
    std::error_code ec;
    if (!temp.ok) return refused(500, temp.message);
    // Must come before the rename: up to here the old database is intact, and refusing only costs
    // the temporary file. The answer is 400 because the content is at fault, not the store.
    if (!r2_sync::sound_sqlite(temp.path)) {
        fs::remove(temp.path, ec);
        return refused(400, kBadDatabase);
    }
    // Both names are in one folder, so the rename swaps the files in a single step and a reader
    // opening the path finds the old database or the new one, never a part.
    fs::rename(temp.path, path, ec);
    if (ec) {
        fs::remove(temp.path, ec);
        return refused(500, "Não foi possível substituir " + path.string() + ": " + ec.message());
    }
    // Syncing the file alone does not secure its new name; the folder entry has to reach the disk
    // too for the rename to survive a power cut.
    files::sync_folder(path.parent_path());
    log().info("Banco de dados atualizado com sucesso em " + path.string());
    // Dropped after the rename: done earlier, a request in between could fill the caches again
    // from the old database.
    history_rows::_history_cache_invalidate(history_rows::HISTORY_PREFIXES);
    return {.path = path};
}

}  // namespace

Outcome store_database(const Company& company, std::string_view bytes) {
    if (company_missing(company)) return refused(400, kNoCompany);
    return guarded("Erro ao salvar banco de dados: ", [&]() -> Outcome {
        const fs::path path = config::get_company_db_path(company);
        std::error_code ec;
        // The error is left unread because a folder that could not be made shows up in the next
        // step, when the temporary file cannot be written.
        fs::create_directories(path.parent_path(), ec);
        return publish_database(path, files::write_temp_beside(path, bytes));
    });
}

Outcome store_database_file(const Company& company, const fs::path& upload) {
    if (company_missing(company)) return refused(400, kNoCompany);
    return guarded("Erro ao salvar banco de dados: ", [&]() -> Outcome {
        const fs::path path = config::get_company_db_path(company);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        // Differs from store_database only in how the temporary file comes to be; checking and
        // replacing are the same code for both.
        return publish_database(path, place_beside(path, upload));
    });
}

}  // namespace server::exchange::uploads
