// The paired company file as the entry and the main window read it.

#include <fstream>

#include "cloud_link.hpp"
#include "platform/platform.hpp"

namespace {

Json read_plain_company_file() {
    std::ifstream in(platform::user_program_dir() / "company_config.json", std::ios::binary);
    if (!in) return Json::object();
    auto j = Json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Json::object();
    return j;
}

}  // namespace

namespace pairing {

Json load_config() {
    try {
        return read_plain_company_file();
    } catch (...) {
        return Json::object();
    }
}

}  // namespace pairing

namespace ui {

std::string _load_company_id() {
    try {
        auto j = read_plain_company_file();
        if (auto it = j.find("company_id"); it != j.end() && it->is_string()) return it->get<std::string>();
    } catch (...) {
    }
    return "";
}

}  // namespace ui
