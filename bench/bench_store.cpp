// Store primitives on record files of a busy season: read and whole rewrite of a
// 50,000-row species file, the header read + one-line append of a typed record,
// and a day of scale entries (1,000 rows into the entry and the day's file).
// Record operations: the merged view over two 50,000-row species files and 2,000
// scale rows, 1,000 typed records saved in a row, one record updated in a
// 50,000-row file.
//
// Runs in a temporary program folder of its own; never touches the user's files.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "core/config/config.hpp"
#include "store/database.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

const std::vector<std::string> kRecordColumns = {
    "HORA",         "CURRAL",         "FERRO",          "ESPÉCIE",       "MACHOS",
    "FÊMEAS",       "TOTAL",          "MUNICÍPIO (ORIGEM)", "NOME DA FAZENDA", "PROP. (DESTINO)",
    "PROP. (ORIGEM)", "DATA",         "G.T.A.",         "OBSERVAÇÕES",   "CURRAL_MACHOS",
    "CURRAL_FEMEAS", "TIMESTAMP_GTA", "MARCA",          "TIMESTAMP_MODIFICACAO"};

TextTable::Row record_row(int i) {
    std::string n = std::to_string(i);
    return {"08:" + std::to_string(10 + i % 50), "C" + std::to_string(i % 40), "F" + n, "Bovino",
            std::to_string(i % 20), std::to_string(i % 15), std::to_string(i % 35), "SÃO FÉLIX DO XINGU",
            "Fazenda Boa Esperança, lote " + n, "Frigorífico Central", "João da Silva", "10/05/2025",
            "BA-" + n, i % 10 == 0 ? "chegou \"agitado\"" : "", "C1", "C2", "2025-05-10 08:00:00",
            "VERDE", "2025-05-10 08:00:00"};
}

TextTable record_table(int rows) {
    TextTable t(kRecordColumns);
    t.reserve_rows(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) t.add_row(record_row(i));
    return t;
}

fs::path record_file(int rows) {
    fs::path p = g_dir / ("CONTROLE_RASTREABILIDADE_" + std::to_string(rows) + ".csv");
    if (!fs::exists(p)) database::safe_to_csv(record_table(rows), p);
    return p;
}

void BM_ReadRecordFile(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    fs::path p = record_file(rows);
    for (auto _ : state) {
        auto r = database::safe_read_csv(p);
        if (!r.ok || r.table.row_count() != static_cast<std::size_t>(rows)) state.SkipWithError("leitura falhou");
        benchmark::DoNotOptimize(r);
    }
    state.SetComplexityN(rows);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(p)));
}
BENCHMARK(BM_ReadRecordFile)->Arg(12500)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The whole-rewrite save: read under the lock, add one record, write it all back.
void BM_RewriteRecordFile50k(benchmark::State& state) {
    fs::path p = record_file(50000);
    fs::path target = g_dir / "rewrite.csv";
    fs::copy_file(p, target, fs::copy_options::overwrite_existing);
    int i = 0;
    for (auto _ : state) {
        auto hold = database::csv_lock();
        auto r = database::safe_read_csv(target);
        r.table.add_row(record_row(++i));
        if (!database::safe_to_csv(r.table, target).ok) state.SkipWithError("gravação falhou");
        state.PauseTiming();
        r.table.drop_rows({r.table.row_count() - 1});
        database::safe_to_csv(r.table, target);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RewriteRecordFile50k)->Unit(benchmark::kMillisecond);

void BM_WriteRecordFile50k(benchmark::State& state) {
    TextTable t = record_table(50000);
    fs::path target = g_dir / "write.csv";
    for (auto _ : state)
        if (!database::safe_to_csv(t, target).ok) state.SkipWithError("gravação falhou");
}
BENCHMARK(BM_WriteRecordFile50k)->Unit(benchmark::kMillisecond);

// The typed record's path: read the header of a 50,000-row file, append one line.
void BM_HeaderAndAppend50k(benchmark::State& state) {
    fs::path target = g_dir / "append.csv";
    fs::copy_file(record_file(50000), target, fs::copy_options::overwrite_existing);
    database::ReadOptions header_only;
    header_only.max_rows = 0;
    int i = 0;
    for (auto _ : state) {
        auto hold = database::csv_lock();
        auto header = database::safe_read_csv(target, header_only);
        TextTable row(header.table.columns());
        row.add_row(record_row(++i));
        if (!database::append_csv_rows(target, row).ok) state.SkipWithError("acréscimo falhou");
    }
}
BENCHMARK(BM_HeaderAndAppend50k)->Unit(benchmark::kMicrosecond);

// A day of the scale floor: 1,000 entries, each into the entry file and the day's file.
void BM_ScaleEntries1000(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(g_dir / "CONTROLE_BALANCA_ENTRADA.csv");
        fs::remove(g_dir / "BALANCA_SESSION_CACHE.csv");
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) {
            Json row{{"DATA", "10/05/2025"}, {"HORA", "08:00:00"}, {"TICKET", std::to_string(i)},
                     {"PESO_ENTRADA", 18250}, {"PESO_SAIDA", 7300}, {"PESO_LIQUIDO", 10950},
                     {"PLACA", "ABC1D23"}, {"FERRO", "F" + std::to_string(i % 80)}, {"ESPÉCIE", "BOVINO"},
                     {"TOTAL", 18}};
            if (!database::adicionar_balanca_entrada(row).ok) state.SkipWithError("entrada falhou");
        }
    }
}
BENCHMARK(BM_ScaleEntries1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 1,000 rows through the one append primitive.
void BM_ScaleAppends1000(benchmark::State& state) {
    fs::path target = g_dir / "scale_append.csv";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) {
            TextTable row(db_balanca::COLUNAS_BALANCA());
            row.add_named_row(TextTable::NamedCells{{"DATA", "10/05/2025"}, {"TICKET", std::to_string(i)},
                                                    {"TOTAL", "18"}});
            if (!database::append_csv_rows(target, row).ok) state.SkipWithError("acréscimo falhou");
        }
    }
}
BENCHMARK(BM_ScaleAppends1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- record operations ----

TextTable species_table(int rows, const std::string& species) {
    TextTable t = record_table(rows);
    const std::size_t col = *t.column_index("ESPÉCIE");
    for (std::size_t r = 0; r < t.row_count(); ++r) t.cell(r, col) = species;
    return t;
}

void write_species_files() {
    database::safe_to_csv(species_table(50000, "Bovino"), g_dir / config::record_file_name("Bovino"));
    database::safe_to_csv(species_table(50000, "Suíno"), g_dir / config::record_file_name("Suíno"));
    TextTable scale(db_balanca::COLUNAS_BALANCA());
    for (int i = 0; i < 2000; ++i)
        scale.add_named_row(TextTable::NamedCells{{"DATA", "10/05/2025"}, {"TICKET", std::to_string(i)},
                                                  {"FERRO", "F" + std::to_string(i % 80)},
                                                  {"ESPÉCIE", i % 2 ? "SUÍNO" : "BOVINO"}, {"TOTAL", "18"}});
    database::safe_to_csv(scale, g_dir / "BALANCA_SESSION_CACHE.csv");
}

// The merged view of every record: two species files of 50,000 rows and the day's 2,000 scale rows.
void BM_LerCsvTwoSpecies50kAndScale2k(benchmark::State& state) {
    write_species_files();
    for (auto _ : state) {
        TextTable view = database::ler_csv();
        if (view.row_count() != 102000) state.SkipWithError("visão incompleta");
        benchmark::DoNotOptimize(view);
    }
}
BENCHMARK(BM_LerCsvTwoSpecies50kAndScale2k)->Unit(benchmark::kMillisecond);

// The same view asked for one species with display names (the desktop grid's read).
void BM_LerCsvOneSpeciesDisplayNames(benchmark::State& state) {
    write_species_files();
    for (auto _ : state) {
        TextTable view = database::ler_csv({.species = "Suíno"}, true);
        if (view.row_count() != 51000) state.SkipWithError("visão incompleta");
        benchmark::DoNotOptimize(view);
    }
}
BENCHMARK(BM_LerCsvOneSpeciesDisplayNames)->Unit(benchmark::kMillisecond);

Json typed_record(int i, const std::string& species) {
    TextTable::Row row = record_row(i);
    Json rec = Json::object();
    for (std::size_t c = 0; c < kRecordColumns.size(); ++c) rec[kRecordColumns[c]] = row[c];
    rec["ESPÉCIE"] = species;
    rec["RESP. RECEBIMENTO"] = "MARIA";
    rec["OBSERVACOES"] = "";
    return rec;
}

// 1,000 typed records saved one after the other into a new species file, each with
// its after-steps (internal copy, owner and farm lists, push request).
void BM_FastSave1000(benchmark::State& state) {
    const fs::path file = g_dir / config::record_file_name("Caprino");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i)
            if (!database::salvar_registro_rapido(typed_record(i, "Caprino")).ok) state.SkipWithError("gravação falhou");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_FastSave1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One typed record into a 50,000-row species file: one appended line, then the
// internal copy of the whole file.
void BM_FastSaveInto50k(benchmark::State& state) {
    const fs::path file = g_dir / config::record_file_name("Ovino");
    database::safe_to_csv(species_table(50000, "Ovino"), file);
    int i = 0;
    for (auto _ : state)
        if (!database::salvar_registro_rapido(typed_record(++i, "Ovino")).ok) state.SkipWithError("gravação falhou");
}
BENCHMARK(BM_FastSaveInto50k)->Unit(benchmark::kMillisecond);

// The same with the owner and farm lists written before the save answers, as
// the save did before the list writer took them over: the cost it moved.
void BM_FastSaveInto50kListsWrittenAtOnce(benchmark::State& state) {
    const fs::path file = g_dir / config::record_file_name("Ovino");
    database::safe_to_csv(species_table(50000, "Ovino"), file);
    int i = 100000;
    for (auto _ : state) {
        if (!database::salvar_registro_rapido(typed_record(++i, "Ovino")).ok) state.SkipWithError("gravação falhou");
        if (!database::flush_autocomplete_lists().ok) state.SkipWithError("listas não gravadas");
    }
}
BENCHMARK(BM_FastSaveInto50kListsWrittenAtOnce)->Unit(benchmark::kMillisecond);

// The same with the farm the lists already hold, as most saves of a day are (a
// lot of a farm brought earlier): no list file is written.
void BM_FastSaveInto50kKnownFarm(benchmark::State& state) {
    const fs::path file = g_dir / config::record_file_name("Ovino");
    database::safe_to_csv(species_table(50000, "Ovino"), file);
    int i = 0;
    for (auto _ : state) {
        Json rec = typed_record(++i, "Ovino");
        rec["NOME DA FAZENDA"] = "Fazenda Boa Esperança, lote 1";
        if (!database::salvar_registro_rapido(rec).ok) state.SkipWithError("gravação falhou");
    }
}
BENCHMARK(BM_FastSaveInto50kKnownFarm)->Unit(benchmark::kMillisecond);

// One record updated in a 50,000-row species file (read, change, whole rewrite).
void BM_UpdateOneRowIn50k(benchmark::State& state) {
    write_species_files();
    int i = 0;
    for (auto _ : state) {
        auto r = database::atualizar_lote("CONTROLE_RASTREABILIDADE_BOVINO.csv|25000",
                                          Json{{"CURRAL", std::to_string(++i % 40)}, {"G.T.A.", "BA-9"}});
        if (!r.ok) state.SkipWithError("atualização falhou");
    }
}
BENCHMARK(BM_UpdateOneRowIn50k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_dir = bench_support::make_bench_env();
    if (g_dir.empty()) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
