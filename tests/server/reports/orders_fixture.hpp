#pragma once
// A desktop with the day's records of one species, the brand register and the
// city order file, and its server on loopback: what the descida and subida
// routes and the document runs read.

#include <fstream>
#include <string>
#include <vector>

#include "reports_fixture.hpp"
#include "store/database.hpp"

namespace orders_test {

namespace fs = std::filesystem;

// One lot as the desktop's record file keeps it. 07/03/2025 is a Friday (weekday "4").
struct Lot {
    std::string ferro;
    std::string curral = "1";
    std::string machos = "2", femeas = "3", total = "5";
    std::string marca = "";
    std::string especie = "Bovino";
    std::string data = "07/03/2025";
    std::string gta = "123";
    std::string observacoes = "";
};

class Orders : public reports_test::Reports {
protected:
    explicit Orders(bool hosted = false) : Reports(hosted) {}

    void records(const std::string& species, const std::vector<Lot>& lots) {
        TextTable t({"DATA", "HORA", "CURRAL", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL", "MARCA", "G.T.A.",
                     "OBSERVAÇÕES", "TIMESTAMP_MODIFICACAO"});
        for (const auto& l : lots)
            t.add_named_row(TextTable::NamedCells{{"DATA", l.data},
                                                  {"HORA", "08:00"},
                                                  {"CURRAL", l.curral},
                                                  {"FERRO", l.ferro},
                                                  {"ESPÉCIE", l.especie},
                                                  {"MACHOS", l.machos},
                                                  {"FÊMEAS", l.femeas},
                                                  {"TOTAL", l.total},
                                                  {"MARCA", l.marca},
                                                  {"G.T.A.", l.gta},
                                                  {"OBSERVAÇÕES", l.observacoes},
                                                  {"TIMESTAMP_MODIFICACAO", ""}});
        const auto path = config::get_csv_path(species);
        ASSERT_TRUE(path);
        ASSERT_TRUE(database::safe_to_csv(t, *path).ok);
    }

    // The brand register: [{"cidade", "ferros"}].
    void register_brands(const Json& entries) { write(config::get_company_ferros_path(), entries.dump()); }

    fs::path order_file() { return config::get_company_city_order_config_path(); }
    Json order_doc() { return json_utils::read_file(order_file()).value_or(Json()); }

    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

}  // namespace orders_test
