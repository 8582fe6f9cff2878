// Occurrence photo sync between the hosted server and the local folder.

#include "ui/documents/rh_ocorrencias.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "documents/pdf/photo_cache.hpp"
#include "store/database.hpp"
#include "sync/cloud_link.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// Copies occurrence photos from the hosted server into one local folder per brand and lists what
// is there. Both pulls ask the server for a JSON list of names and hand each text entry to
// baixar_foto, which decides whether to fetch, check and write it. The periodic sync re-arms its
// timer first, then runs the full pull on a detached thread, with an atomic flag keeping two such
// runs from overlapping. A pull answers with a count and lets no exception out, so a failed photo
// is simply tried again by a later run.
constexpr double LISTA_TIMEOUT_FERRO_S = 15.0;
constexpr double LISTA_TIMEOUT_TODAS_S = 20.0;
constexpr double FOTO_TIMEOUT_S = 30.0;

// The flag is held by shared_ptr so the detached thread owns a reference and can still clear it
// after the window's state is gone.
struct OcorrenciasState {
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

// Expects extra to be encoded already. Company "AB" with extra "ferro=7" gives
// "?company_id=AB&ferro=7"; without a company it gives "?ferro=7", and with neither it gives "",
// so the result can be appended to a URL as it is.
std::string query(const OcorrenciasContexto& ctx, std::string extra = "") {
    std::string q;
    if (!ctx.company_id.empty()) q = "company_id=" + text::url_quote(ctx.company_id);
    if (!extra.empty()) q += (q.empty() ? "" : "&") + extra;
    return q.empty() ? "" : "?" + q;
}

std::string last_component(const std::string& name) {
    // Both separators count, so "745\b.jpg" and "745/b.jpg" give "b.jpg". A name ending in a
    // separator gives "", which baixar_foto refuses.
    const auto cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Fetches one photo into folder/name unless it is there, ignored or not a
// photo. True when a file was written.
bool baixar_foto(const OcorrenciasContexto& ctx, const std::string& folder, const std::string& raw_name) {
    const std::string name = last_component(raw_name);
    if (name.empty() || name == "." || name == ".." || !is_photo_name(name)) return false;
    if (ocorrencia_ignorada(ctx.ignoradas, folder, name)) return false;
    const fs::path local = ctx.dir / folder / name;
    std::error_code ec;
    // Presence is judged by name alone: a photo replaced on the server under the same name is not
    // fetched again.
    if (fs::exists(local, ec)) return false;
    auto r = http_client::perform(
        {.method = "GET",
         .url = ctx.base + "/api/ocorrencia/foto/" + text::url_quote(folder) + "/" + text::url_quote(name) + query(ctx),
         .headers = ctx.headers,
         .timeout_seconds = FOTO_TIMEOUT_S,
         .max_body = MAX_FOTO_OCORRENCIA_BYTES});
    // A cut answer is a transport error here, so nothing partial is written.
    if (!r.error.empty() || r.status != 200 || r.body.empty()) return false;
    // Decoding comes before the folder is created, so a 200 answer that is not an image leaves
    // neither a file nor an empty folder.
    if (!photo_cache::decodes(r.body)) return false;
    // The error code is not looked at here; the result of the write decides the answer.
    fs::create_directories(local.parent_path(), ec);
    return static_cast<bool>(files::write_atomic(local, r.body));
}

}  // namespace

bool is_photo_name(const std::string& name) {
    const std::string low = text::lower(name);
    // The name must be longer than the extension, so a file called just ".jpg" is not a photo.
    for (const char* ext : {".jpg", ".jpeg", ".png", ".webp"})
        if (low.size() > std::string_view(ext).size() && low.ends_with(ext)) return true;
    return false;
}

bool is_single_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

fs::path caminho_ocorrencias_ignoradas() { return utils::get_app_path() / OCORRENCIAS_IGNORADAS_FILE; }

bool ocorrencia_ignorada(const std::set<std::string>& ignoradas, const std::string& pasta, const std::string& nome) {
    // The match is exact, including case: "745/b.jpg" skips the photo in folder 745 only, "b.jpg"
    // in any folder.
    return ignoradas.count(pasta + "/" + nome) > 0 || ignoradas.count(nome) > 0;
}

std::set<std::string> ler_ocorrencias_ignoradas() {
    std::set<std::string> out;
    // "745/b.jpg" (or a longer path ending so) names one photo of one brand; a
    // bare "b.jpg" names that photo in any brand folder.
    auto add = [&out](std::string v) {
        v = text::replace_all(text::trim(v), "\\", "/");
        if (v.empty()) return;
        const auto last = v.rfind('/');
        if (last == std::string::npos) {
            out.insert(v);
            return;
        }
        // Keeps the last two components. For "a/745/b.jpg" last is 5 and prev is 1, so "745/b.jpg"
        // is stored; "745/b.jpg" has no earlier slash and stays whole. The test for last == 0
        // keeps last - 1 from wrapping around.
        const auto prev = v.rfind('/', last == 0 ? 0 : last - 1);
        out.insert(prev == std::string::npos || last == 0 ? v : v.substr(prev + 1));
    };
    try {
        auto j = json_utils::read_file(caminho_ocorrencias_ignoradas());
        if (!j) return out;
        // The clear writes its lists under "ocorrencias".
        if (j->is_object() && j->contains("ocorrencias") && (*j)["ocorrencias"].is_object()) j = (*j)["ocorrencias"];
        if (j->is_array())
            for (const auto& v : *j)
                if (v.is_string()) add(v.get<std::string>());
        // An object of lists by brand folder is read too.
        if (j->is_object())
            for (auto it = j->begin(); it != j->end(); ++it) {
                if (!it.value().is_array()) continue;
                for (const auto& v : it.value())
                    if (v.is_string()) add(it.key() + "/" + last_component(v.get<std::string>()));
            }
    } catch (...) {}
    return out;
}

OcorrenciasContexto contexto_ocorrencias(const fs::path& dir) {
    OcorrenciasContexto ctx;
    ctx.dir = dir;
    // Final slashes are removed because the request paths begin with one. An empty result makes
    // both pulls return 0 without a request.
    ctx.base = text::trim(database::values().SERVER_URL);
    while (!ctx.base.empty() && ctx.base.back() == '/') ctx.base.pop_back();
    ctx.company_id = text::upper(text::trim(db_server_sync::_get_local_company_id()));
    if (const std::string token = text::trim(db_server_sync::_get_local_api_token()); !token.empty())
        ctx.headers.emplace_back("X-API-Token", token);
    // Read anew for each context, so names added to the list take effect on the next run.
    ctx.ignoradas = ler_ocorrencias_ignoradas();
    return ctx;
}

std::vector<fs::path> listar_fotos_em(const fs::path& dir, const std::string& ferro) {
    std::vector<fs::path> out;
    // The same sanitizing names the folder in _pull_ocorrencias_ferro, so its downloads are found
    // here. The full pull uses the server's folder name unchanged.
    const std::string name = utils::sanitize_ferro_folder(ferro);
    if (name.empty()) return out;
    const fs::path folder = dir / name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // A separate error code keeps one unreadable entry from ending the whole listing.
        std::error_code fec;
        if (is_photo_name(n) && it->is_regular_file(fec) && !database::is_writer_temporary(n)) names.push_back(n);
    }
    // A listing broken off midway answers empty rather than partial.
    if (ec) return {};
    // Directory order is unspecified. The sort compares text, so "10.jpg" comes before "2.jpg".
    std::sort(names.begin(), names.end());
    for (auto& n : names) out.push_back(folder / n);
    return out;
}

std::vector<fs::path> _listar_fotos_ocorrencia(const MainWindow& w, const std::string& ferro) {
    return listar_fotos_em(w._ocorrencias_dir, ferro);
}

int _pull_ocorrencias_ferro(const OcorrenciasContexto& ctx, const std::string& ferro,
                            const std::function<void(const fs::path&)>& on_photo) {
    const std::string folder = utils::sanitize_ferro_folder(ferro);
    if (folder.empty() || ctx.base.empty()) return 0;
    int count = 0;
    try {
        // The server gets the brand as given; only the local folder uses the sanitized form.
        auto r = http_client::get(ctx.base + "/api/ocorrencia/fotos" + query(ctx, "ferro=" + text::url_quote(ferro)),
                                  ctx.headers, LISTA_TIMEOUT_FERRO_S);
        if (!r.error.empty() || r.status != 200) return 0;
        auto body = r.json();
        if (!body || !body->is_object()) return 0;
        auto it = body->find("fotos");
        if (it == body->end() || !it->is_array()) return 0;
        for (const auto& n : *it) {
            if (!n.is_string()) continue;
            // Caught per photo, so one failure, even inside on_photo, does not stop the rest.
            try {
                if (baixar_foto(ctx, folder, n.get<std::string>())) {
                    ++count;
                    // Runs on the calling thread, and the path repeats baixar_foto's reduction to
                    // the last component so that it names the file just written.
                    if (on_photo) on_photo(ctx.dir / folder / last_component(n.get<std::string>()));
                }
            } catch (...) {}
        }
    } catch (...) {}
    return count;
}

int pull_todas_ocorrencias(const OcorrenciasContexto& ctx) {
    if (ctx.base.empty()) return 0;
    int count = 0;
    try {
        auto r = http_client::get(ctx.base + "/api/ocorrencia/todas" + query(ctx), ctx.headers, LISTA_TIMEOUT_TODAS_S);
        if (!r.error.empty() || r.status != 200) return 0;
        auto body = r.json();
        if (!body || !body->is_object()) return 0;
        auto all = body->find("ocorrencias");
        if (all == body->end() || !all->is_object()) return 0;
        for (auto it = all->begin(); it != all->end(); ++it) {
            const std::string folder = it.key();
            // A folder name that is more than one component could write anywhere.
            if (!is_single_component(folder) || !it.value().is_array()) continue;
            for (const auto& n : it.value()) {
                if (!n.is_string()) continue;
                try {
                    if (baixar_foto(ctx, folder, n.get<std::string>())) ++count;
                } catch (...) {}
            }
        }
    } catch (...) {}
    return count;
}

void sync_ocorrencias_from_server(MainWindow& w) {
    if (!w.timers.owner_alive()) return;
    // Armed before the work, so the cycle goes on even when this round is skipped or its thread
    // cannot start. Once the owner is gone, the check above ends the chain.
    w.timers.after(OCORRENCIAS_SYNC_MS, [&w] { sync_ocorrencias_from_server(w); });
    auto running = w.feature_state<OcorrenciasState>().running;
    // exchange returns the previous value: true means an earlier run is still downloading, and
    // this round is skipped.
    if (running->exchange(true)) return;
    try {
        // The thread captures copies of the flag and folder, never the window, because a detached
        // thread may outlive it. If the thread cannot be created, the outer catch clears the flag;
        // otherwise later rounds would all be skipped.
        std::thread([running, dir = w._ocorrencias_dir] {
            try {
                pull_todas_ocorrencias(contexto_ocorrencias(dir));
            } catch (...) {}
            *running = false;
        }).detach();
    } catch (...) {
        *running = false;
    }
}

}  // namespace ui
