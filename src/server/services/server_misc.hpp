#pragma once
// Small services several route modules share: the document templates, the
// occurrence-photo folder of a brand, the TV monitor's closed-cities file, the
// canonical species key, the day-closing password asked of the hosted server,
// and the weekday key of a species' records.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/config.hpp"
#include "core/record.hpp"
#include "core/text/json_utils.hpp"

namespace server::server_misc {

namespace fs = std::filesystem;
using config::CompanyArg;

// The value as text ("" for nothing), runs of white space made one blank, trimmed.
std::string _normalize_ws(const std::optional<std::string>& value);

// "ficha-curral.html" -> "fichadetavernil.html", "tavernil.html" ->
// "tavernil_template.html", both in the "src" folder of the program folder
// (name trimmed first); "" for any other name.
std::string _doc_template_path(std::string_view filename);

// (folder, folder name) of a brand inside the company's occurrence folder;
// (nothing, "") when the brand gives no safe folder name.
std::pair<std::optional<fs::path>, std::string> _ocorrencia_ferro_dir(std::string_view ferro,
                                                                      const CompanyArg& company_id = std::nullopt);

// The file in the program folder when it exists, else the shipped copy when that
// exists, else the program-folder path. A name that is not a plain relative
// name inside the program folder gives an empty path.
fs::path _resolve_user_or_resource_path(std::string_view filename);

// The closed-cities object of the TV monitor: species -> {city key: city as typed}.
// An empty object when the file is missing, empty, unreadable or not an object.
Json _load_carros_fechados_tv(const CompanyArg& company_id = std::nullopt);
// Writes the object whole (anything else as {}), indent 2, non-ASCII kept.
// Throws std::runtime_error when the file cannot be written.
void _save_carros_fechados_tv(const Json& data, const CompanyArg& company_id = std::nullopt);
// Read, change and rewrite under one process-wide lock and the file's lock
// ("carros_fechados_tv.json.lock"), so two TV clients changing the file at
// once, in one process or two, never lose each other's change. A change that
// throws writes nothing. Answers what was written.
Json _update_carros_fechados_tv(const std::function<void(Json&)>& change, const CompanyArg& company_id = std::nullopt);

// Trimmed; "" is "Bovino"; any spelling of pig ("suino", "SUÍNOS") is "Suíno";
// other species stay as they came.
std::string _normalize_species_key(std::string_view species);

// The company's day-closing password: a password, none configured, or a
// failure to learn it (the day close then refuses). On a desktop it is asked
// of the hosted server with the paired company's token (no token or no
// company: none); on the hosted server the company record is read directly.
struct ClosePassword {
    enum class Kind { Password, None, Failure };
    Kind kind = Kind::None;
    std::string value;  // the password, trimmed (Password only)
};
ClosePassword get_close_report_password(const CompanyArg& company_id = std::nullopt);
// The request itself: GET <base>/api/company/close-report-password/<company>,
// 10 s. No answer, a status other than 200 or a body that is not a JSON
// object is a failure (logged without any password); an empty or missing
// "close_report_password" is none.
ClosePassword _fetch_close_report_password(const std::string& base_url, const std::string& token,
                                           const std::string& company_id);

// The records of one species as the store's merged view gives them.
using SpeciesRecordsReader = std::function<Records(std::string_view species)>;

// "0" (Monday) to "6" (Sunday): the weekday of the earliest modification time,
// else of the earliest "DATA" + "HORA", else of now in Brasília (UTC-3).
// A failing reader counts as no records. Never throws.
std::string _infer_weekday_key_for_species(std::string_view species, const SpeciesRecordsReader& read_records);
std::string _infer_weekday_key(const Records& records,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace server::server_misc
