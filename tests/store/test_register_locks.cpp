// Two processes writing one register at once (the desktop and a channel
// server over the same data folder): every change of both is kept.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "store/registers/city_order_config.hpp"
#include "store/registers/ferros_cidade_store.hpp"
#include "store/registers/ferros_fechados_store.hpp"
#include "store/registers/register_lock.hpp"
#include "store_support.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Widens the gap between a writer's read and its write, where a writer of
// another process would otherwise slip in.
void pause_in_the_change() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

// One register under test. The function fields hide the differences between the stores, so the
// same test can run over the whole table.
struct Store {
    const char* name;
    const char* file;
    // Adds the item `tag`-`i`.
    std::function<OpResult(const fs::path&, const std::string&)> add;
    std::function<std::size_t(const fs::path&)> count;
};

const Store kStores[] = {
    {"brand register", "ferros_cidade.json",
     [](const fs::path& f, const std::string& item) {
         // The callback changes the data that atualizar has read, and the pause sits inside it. If
         // the lock did not cover both the read and the write, the other process could write in
         // between and its item would be lost.
         return ferros_cidade::atualizar(f, [&item](Json& dados) {
             pause_in_the_change();
             // Writer A's items go under one city and writer B's under another, so the two
             // processes change different parts of the same file.
             ferros_cidade::adicionar(dados, item.substr(0, 1) == "A" ? "SALVADOR" : "FEIRA", {item});
             return true;
         });
     },
     [](const fs::path& f) {
         // Brands are grouped by city, so the count adds up the lists of the cities.
         std::size_t n = 0;
         for (const auto& e : ferros_cidade::ler(f).dados) n += e["ferros"].size();
         return n;
     }},
    {"closed brands", "ferros_fechados_principal.json",
     [](const fs::path& f, const std::string& item) {
         return ferros_fechados::atualizar(f, [&item](std::vector<ferros_fechados::Entrada>& entradas) {
             pause_in_the_change();
             return ferros_fechados::adicionar(entradas, item, "Bovino");
         });
     },
     [](const fs::path& f) { return ferros_fechados::ler(f).entradas.size(); }},
    {"city order", "city_order.json",
     [](const fs::path& f, const std::string& item) {
         return city_order_config::atualizar(f, [&item](Json& doc) {
             pause_in_the_change();
             // The item is the key, so the size of the object is the number of items kept.
             doc[item] = 1;
             return true;
         });
     },
     [](const fs::path& f) {
         auto j = json_utils::read_file(f);
         // A file that is missing or is not an object counts as 0 items, which makes the test fail
         // on the number.
         return j && j->is_object() ? j->size() : 0u;
     }},
};

}  // namespace

TEST(RegisterLocks, TwoProcessesAddingAHundredEachKeepAllTwoHundred) {
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.name);
        // A new environment per store keeps one register's files out of the next one's count.
        test_support::TestEnv env;
        const fs::path file = env.root() / store.file;
        auto writer = [&store, &file](const char* tag) {
            return store_test::start_child([&store, &file, tag] {
                for (int i = 0; i < 100; ++i)
                    if (!store.add(file, tag + std::to_string(i))) return false;
                return true;
            });
        };
        // Both children start before either is waited for; otherwise the writes would run one
        // after the other and prove nothing.
        const pid_t a = writer("A");
        const pid_t b = writer("B");
        EXPECT_EQ(store_test::wait_child(a), 0);
        EXPECT_EQ(store_test::wait_child(b), 0);
        // The tags A and B keep the items distinct, so a total below 200 means one writer
        // overwrote the other's change.
        EXPECT_EQ(store.count(file), 200u);
        EXPECT_TRUE(fs::exists(register_lock::lock_path(file)));
    }
}

TEST(RegisterLocks, TheBrandRegistersMirrorFollowsEveryProcessesChange) {
    test_support::TestEnv env;
    const fs::path file = env.root() / "ferros_cidade.json";
    const auto& store = kStores[0];
    const pid_t a = store_test::start_child([&] {
        for (int i = 0; i < 50; ++i) store.add(file, "A" + std::to_string(i));
        return true;
    });
    // The parent writes while the child does, so both processes compete for the lock.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.add(file, "B" + std::to_string(i)));
    // The child must have ended before the register and its mirror are read, or the two could come
    // from different moments.
    ASSERT_EQ(store_test::wait_child(a), 0);
    const auto lido = ferros_cidade::ler(file);
    ASSERT_TRUE(lido.ok);
    EXPECT_EQ(store.count(file), 100u);
    // The mirror must equal the text built from the final data. A mirror written out of turn would
    // still show an older state.
    EXPECT_EQ(test_support::read_file(ferros_cidade::caminho_espelho(file)), ferros_cidade::texto_espelho(lido.dados));
}

TEST(RegisterLocks, ALockFileThatCannotBeOpenedIsAFailureNotAnException) {
    test_support::TestEnv env;
    const fs::path file = env.root() / "ferros_cidade.json";
    // A folder where the lock file would be.
    fs::create_directories(register_lock::lock_path(file));
    // Starting from success makes sure that the failure checked below was set by the call.
    OpResult r = OpResult::success();
    EXPECT_NO_THROW(r = kStores[0].add(file, "A1"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("ferros_cidade.json"), std::string::npos) << r.message;
    // Without the lock nothing may be written, so the register is not even created.
    EXPECT_FALSE(fs::exists(file));
}
