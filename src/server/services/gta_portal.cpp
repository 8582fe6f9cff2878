#include "server/services/gta_portal.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/time_utils.hpp"
#include "server/services/server_misc.hpp"
#include "server/web/structured_logging.hpp"

namespace server::gta_portal {

namespace fs = std::filesystem;
using server_misc::_normalize_ws;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("gta_portal");
    return l;
}

std::string now_local_iso() { return time_utils::format_local("%Y-%m-%dT%H:%M:%S"); }

// A field of a payload as normalised text ("" when missing or not a scalar).
std::string field(const Json& payload, const char* key) {
    if (!payload.is_object()) return "";
    return _normalize_ws(json_utils::get_text(payload, key));
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path p = path;
    p += suffix;
    return p;
}

// Serialises writers and poppers of one prefill file: the lock file is shared
// by the channel processes of one desktop, and flock also excludes the other
// threads of this process (each lock opens the file anew).
class PrefillLock {
public:
    explicit PrefillLock(const fs::path& prefill) : lock_(lock_path(prefill)) {}

private:
    static fs::path lock_path(const fs::path& prefill) {
        std::error_code ec;
        fs::create_directories(prefill.parent_path(), ec);
        return with_suffix(prefill, ".lock");
    }
    platform::ExclusiveFileLock lock_;
};

// Removes the file, up to `tries` times 0.1 s apart; true when it is gone.
bool remove_with_retries(const fs::path& path, int tries) {
    for (int i = 0; i < tries; ++i) {
        std::error_code ec;
        fs::remove(path, ec);
        if (!ec && !fs::exists(path, ec)) return true;
        if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool rename_with_retries(const fs::path& from, const fs::path& to, int tries) {
    for (int i = 0; i < tries; ++i) {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (!ec) return true;
        if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void write_prefill_unlocked(const fs::path& path, const Json& payload) {
    Json out = Json::object();
    for (const char* key : kPrefillKeys) out[key] = field(payload, key);
    files::write_atomic_or_throw(path, json_utils::dumps_indented(out, 2));
}

constexpr int kTries = 3;

}  // namespace

void _save_gta_prefill_payload(const Json& payload, const CompanyArg& company_id) {
    const fs::path path = config::get_company_gta_prefill_path(company_id);
    PrefillLock lock(path);
    write_prefill_unlocked(path, payload);
}

Json _pop_gta_prefill_payload(const CompanyArg& company_id) {
    try {
        const fs::path path = config::get_company_gta_prefill_path(company_id);
        std::error_code ec;
        if (!fs::exists(path, ec)) return Json::object();
        PrefillLock lock(path);
        if (!fs::exists(path, ec)) return Json::object();  // another pop took it meanwhile
        // Taking the file out of its name first means a later pop never sees
        // it again, whatever happens to the consumed copy.
        const fs::path consumed = with_suffix(path, ".consumed");
        if (!rename_with_retries(path, consumed, kTries)) {
            log().warning("Não foi possível remover " + path.string() + " após 3 tentativas");
            return Json::object();
        }
        const auto value = json_utils::read_file(consumed);
        if (!remove_with_retries(consumed, kTries)) {
            log().warning("Não foi possível remover " + consumed.string() + " após 3 tentativas");
        }
        if (!value || !value->is_object()) return Json::object();
        return *value;
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao ler o arquivo de pré-preenchimento da GTA: ") + e.what());
        return Json::object();
    }
}

Json _deliver_gta_prefill_locally(const Json& payload, const CompanyArg& company_id) {
    Json copy = payload.is_object() ? payload : Json::object();
    copy["importado_em"] = now_local_iso();
    _save_gta_prefill_payload(copy, company_id);
    Json summary = Json::object();
    for (const char* key : {"gta", "fazenda", "prop_origem", "municipio", "prop_destino"}) {
        summary[key] = field(copy, key);
    }
    return Json{{"success", true},
                {"delivery", "local_file"},
                {"message", "Dados da GTA enviados ao desktop."},
                {"payload", std::move(summary)}};
}

}  // namespace server::gta_portal
