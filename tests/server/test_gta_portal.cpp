// The GTA portal reader and the prefill hand-off file, over real files and a
// real HTTP portal on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "server/services/gta_portal.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace gp = server::gta_portal;
using test_support::read_file;
using test_support::write_file;

class Prefill : public ::testing::Test {
protected:
    void SetUp() override {
        config::reload();
        path = config::get_company_gta_prefill_path("ACME");
    }
    test_support::TestEnv env;
    fs::path path;
};

Json full_payload() {
    return Json{{"source_url", "https://gta.adab.ba.gov.br/x?id=1"},
                {"gta", " 12345678 "},
                {"ferro", "X9"},
                {"serie", "A"},
                {"fazenda", "Faz.   Boa\nVista"},
                {"municipio", "Feira de Santana"},
                {"prop_origem", "José"},
                {"prop_destino", "Frigorífico"},
                {"especie", "Bovino"},
                {"texto_bruto", "..."}};
}

TEST_F(Prefill, FileHoldsExactlyTheEightKeysInOrder) {
    gp::_save_gta_prefill_payload(full_payload(), "ACME");
    const Json stored = Json::parse(read_file(path));
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"gta", "fazenda", "prop_origem", "municipio", "prop_destino", "especie",
                                              "importado_em", "source_url"}));
    EXPECT_EQ(stored["gta"], "12345678");
    EXPECT_EQ(stored["fazenda"], "Faz. Boa Vista");
    EXPECT_EQ(stored["importado_em"], "") << "a missing field is empty text";
    EXPECT_NE(read_file(path).find("José"), std::string::npos) << "non-ASCII kept as it is";
    EXPECT_NE(read_file(path).find("\n  \"gta\""), std::string::npos) << "indented by 2";
}

TEST_F(Prefill, LocalDeliveryAnswersAndStampsTheTime) {
    const Json answer = gp::_deliver_gta_prefill_locally(full_payload(), "ACME");
    EXPECT_EQ(answer, (Json{{"success", true},
                            {"delivery", "local_file"},
                            {"message", "Dados da GTA enviados ao desktop."},
                            {"payload",
                             {{"gta", "12345678"},
                              {"fazenda", "Faz. Boa Vista"},
                              {"prop_origem", "José"},
                              {"municipio", "Feira de Santana"},
                              {"prop_destino", "Frigorífico"}}}}));
    const Json stored = Json::parse(read_file(path));
    EXPECT_EQ(stored["importado_em"].get<std::string>().size(), 19u) << stored.dump();
    EXPECT_FALSE(stored.contains("ferro"));
}

TEST_F(Prefill, PopHandsThePayloadOutOnce) {
    EXPECT_EQ(gp::_pop_gta_prefill_payload("ACME"), Json::object()) << "no file";
    gp::_deliver_gta_prefill_locally(full_payload(), "ACME");
    const Json first = gp::_pop_gta_prefill_payload("ACME");
    EXPECT_EQ(first["gta"], "12345678");
    EXPECT_EQ(gp::_pop_gta_prefill_payload("ACME"), Json::object());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(fs::path(path.string() + ".consumed")));
}

TEST_F(Prefill, UnreadableOrNonObjectFilesPopAsEmptyAndAreRemoved) {
    for (const char* text : {"{not json", "[1, 2]", ""}) {
        write_file(path, text);
        EXPECT_EQ(gp::_pop_gta_prefill_payload("ACME"), Json::object()) << text;
        EXPECT_FALSE(fs::exists(path)) << text;
    }
}

TEST_F(Prefill, HostedCompaniesHaveTheirOwnFile) {
    env.set("SERVER_MODE", "1");
    config::reload();
    gp::_save_gta_prefill_payload(Json{{"gta", "1"}}, "ACME");
    gp::_save_gta_prefill_payload(Json{{"gta", "2"}}, "BETA");
    EXPECT_EQ(gp::_pop_gta_prefill_payload("BETA")["gta"], "2");
    EXPECT_EQ(gp::_pop_gta_prefill_payload("ACME")["gta"], "1");
}

// Writers and poppers racing: every payload written is either popped exactly
// once or still waiting in the file at the end; none is handed out twice.
TEST_F(Prefill, RacingPopsNeverHandAPayloadOutTwice) {
    constexpr int kWrites = 200;
    std::vector<std::string> popped[3];
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kWrites; ++i) gp::_save_gta_prefill_payload(Json{{"gta", std::to_string(i)}}, "ACME");
        done = true;
    });
    std::vector<std::thread> poppers;
    for (auto& out : popped) {
        poppers.emplace_back([&out, &done] {
            while (!done) {
                Json p = gp::_pop_gta_prefill_payload("ACME");
                if (!p.empty()) out.push_back(p["gta"].get<std::string>());
            }
        });
    }
    writer.join();
    for (auto& t : poppers) t.join();
    std::set<std::string> seen;
    for (const auto& out : popped) {
        for (const auto& g : out) EXPECT_TRUE(seen.insert(g).second) << "handed out twice: " << g;
    }
}

}  // namespace
