// The paired company file as the entry reads it.

#include "core/config/secure_store.hpp"
#include "sync/cloud_link.hpp"

namespace {

Json read_plain_company_file() {
    auto j = json_utils::read_file(secure_store::company_config_path());
    if (!j || !j->is_object()) return Json::object();
    return *j;
}

// A protected value read without the secure store is no token: drop it rather
// than send its "enc:" text on as one.
void drop_protected(Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && secure_store::is_protected(it->get<std::string>())) obj.erase(it);
}

}  // namespace

namespace pairing {

Json load_config() {
    try {
        return secure_store::load_company_config();
    } catch (...) {
    }
    try {
        Json cfg = read_plain_company_file();
        drop_protected(cfg, "api_token");
        if (auto r2 = cfg.find("r2_config"); r2 != cfg.end() && r2->is_object()) drop_protected(*r2, "api_token");
        return cfg;
    } catch (...) {
    }
    return Json::object();
}

}  // namespace pairing
