#pragma once
// With TAVERNIL_TEST_ARTIFACTS set, a document test keeps a copy of each PDF it
// wrote under "$TAVERNIL_TEST_ARTIFACTS/<Suite.Test>/", to be looked at later.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "documents/document_result.hpp"

namespace test_artifacts {

inline void guardar(const std::filesystem::path& pdf) {
    namespace fs = std::filesystem;
    const char* raiz = std::getenv("TAVERNIL_TEST_ARTIFACTS");
    if (!raiz || !*raiz) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string nome = info ? std::string(info->test_suite_name()) + "." + info->name() : "sem_teste";
    for (char& c : nome)
        if (c == '/') c = '_';
    std::error_code ec;
    const fs::path pasta = fs::path(raiz) / nome;
    fs::create_directories(pasta, ec);
    fs::copy_file(pdf, pasta / pdf.filename(), fs::copy_options::overwrite_existing, ec);
}

// Every file a generator answered.
inline void guardar(const DocumentResult& r) {
    for (const auto& p : r.paths) guardar(p);
}

}  // namespace test_artifacts
