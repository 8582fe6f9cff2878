/*
 * Checks how occurrence photos are uploaded, named, listed and served back. Uploads go through a
 * hand-built multipart request, and tests then look both at the answers and at the per-brand
 * folders on disk. The brand text is normalised to a folder name on upload and again on serving,
 * so different spellings of a brand lead to the same photos.
 */
#include <fstream>

#include "reports_fixture.hpp"
#include "server/services/reports/ocorrencias.hpp"

namespace {

namespace fs = std::filesystem;
using reports_test::Reports;

class Photos : public Reports {
protected:
    fs::path photos_root() const { return config::get_company_ocorrencias_dir(); }

    // The brand goes into the URL as given, so callers pass it already percent-encoded. Extra
    // headers come in through `more`, which is a copy and can be added to freely.
    test_support::HttpResult upload(const std::string& ferro_query, const std::string& filename,
                                    const std::string& data, std::vector<std::string> more = {}) {
        const std::string boundary = "----limite7e1";
        // The header names the boundary as it is, while in the body each delimiter has two dashes
        // before it and the last one two more after it. The part is declared as plain bytes
        // whatever the file is, so its declared type cannot decide the extension.
        const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                 filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" +
                                 boundary + "--\r\n";
        // http_request sends just the headers it is handed, so the token has to be added here.
        more.push_back("X-API-Token: tok-planta");
        more.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
        return test_support::http_request("POST", url("/api/ocorrencia/registrar?ferro=" + ferro_query), body, more,
                                          60);
    }
};

TEST_F(Photos, BrandFoldersAndExtensions) {
    // The second brand decodes to " 12 A ": the outer blanks go and the inner one becomes the
    // underscore of "12_A". An extension that is not accepted, such as .HEIC, is stored as .jpg.
    struct Case {
        const char* name;
        std::string ferro, filename;
        std::string folder, extension;
    } cases[] = {
        {"a whole number loses .0", "745.0", "a.jpg", "745", ".jpg"},
        {"blanks become one underscore", "%2012%20A%20", "b.jpeg", "12_A", ".jpeg"},
        {"unknown extension", "745", "x.HEIC", "745", ".jpg"},
        {"extension in any case", "745", "X.PNG", "745", ".png"},
        {"the name decides, not the bytes", "745", "a.jpg", "745", ".jpg"},
    };
    for (const auto& c : cases) {
        // The same PNG signature is sent under each name, so a stored .jpg shows that the content
        // was not consulted.
        const auto r = upload(c.ferro, c.filename, "\x89PNG\r\n\x1a\n");
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        const Json j = body(r);
        EXPECT_EQ(j.value("status", ""), "success") << c.name;
        EXPECT_EQ(j.value("ferro", ""), c.folder) << c.name;
        const std::string file = j.value("filename", "");
        EXPECT_TRUE(file.ends_with(c.extension)) << c.name << ": " << file;
        EXPECT_TRUE(fs::is_regular_file(photos_root() / c.folder / file)) << c.name;
    }
    // Nothing usable as a folder name is left of "***", so the upload is refused.
    const auto bad = upload("***", "a.jpg", "x");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body(bad).value("detail", ""), "Ferro inválido.");
}

TEST_F(Photos, SameMicrosecondKeepsBothAndAKeyWritesOnce) {
    // The floor's clock stands still in this fixture: every photo has one moment.
    const auto first = body(upload("745", "a.jpg", "1")).value("filename", "");
    const auto second = body(upload("745", "a.jpg", "2")).value("filename", "");
    EXPECT_NE(first, second);
    // Cutting four characters removes ".jpg"; the counter goes between the name and the extension.
    EXPECT_EQ(second.substr(0, second.size() - 4), first.substr(0, first.size() - 4) + "_2");

    // A repeated key must bring back the first answer word for word, file name included, and leave
    // one photo in the folder.
    const auto keyed = upload("746", "a.jpg", "k", {"Idempotency-Key: foto-1"});
    const auto again = upload("746", "a.jpg", "k", {"Idempotency-Key: foto-1"});
    EXPECT_EQ(keyed.body, again.body);
    EXPECT_EQ(body(get("/api/ocorrencia/fotos?ferro=746"))["fotos"].size(), 1u);
}

TEST_F(Photos, ListingsAndServing) {
    upload("745", "a.png", "png-bytes");
    // Folder 900 exists but has no picture, while 745 gets a text file beside its photo.
    fs::create_directories(photos_root() / "900");
    std::ofstream(photos_root() / "900" / "nota.txt") << "x";
    std::ofstream(photos_root() / "745" / "leia.txt") << "x";

    const Json all = body(get("/api/ocorrencia/todas"));
    EXPECT_EQ(all.value("status", ""), "success");
    ASSERT_TRUE(all["ocorrencias"].is_object());
    EXPECT_EQ(all["ocorrencias"].size(), 1u) << "the .txt-only folder is left out: " << all.dump();
    ASSERT_EQ(all["ocorrencias"]["745"].size(), 1u);
    const std::string name = all["ocorrencias"]["745"][0];

    // Asked for directly, a folder without photos is a success with an empty list, although the
    // full listing leaves it out.
    EXPECT_EQ(body(get("/api/ocorrencia/fotos?ferro=900")),
              (Json{{"status", "success"}, {"ferro", "900"}, {"fotos", Json::array()}}));
    // Here an unusable brand gives an empty name, where the upload answers 400.
    EXPECT_EQ(body(get("/api/ocorrencia/fotos?ferro=***"))["ferro"], "");

    // "745.0" in the path is normalised as on upload and finds folder 745.
    const auto photo = get("/api/ocorrencia/foto/745.0/" + name);
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.body, "png-bytes");
    EXPECT_EQ(photo.header("content-type"), "image/png");
    // leia.txt does exist in the folder, yet it gets the same 404 as a missing photo because it is
    // no picture.
    for (const std::string bad : {"leia.txt", "nada.jpg"}) {
        const auto r = get("/api/ocorrencia/foto/745/" + bad);
        EXPECT_EQ(r.status, 404) << bad;
        EXPECT_EQ(body(r).value("detail", ""), "Foto não encontrada.") << bad;
    }
    // Dot segments never reach a file outside, whether the router or the route refuses them.
    for (const std::string bad : {"%2E%2E", "..%2F..%2Fcompany_config.json"})
        EXPECT_EQ(get("/api/ocorrencia/foto/745/" + bad).status, 404) << bad;
    // Called directly, since the router may turn such paths away before photo_path sees them.
    EXPECT_FALSE(server::reports::ocorrencias::photo_path("745", "..", std::nullopt));
    EXPECT_FALSE(server::reports::ocorrencias::photo_path("745", "../../company_config.json", std::nullopt));
}

TEST_F(Photos, PhotoOverTwentyMebibytesIsRefused) {
    // One mebibyte above the limit of twenty.
    const auto r = upload("745", "a.jpg", std::string(21u * 1024 * 1024, 'x'));
    EXPECT_EQ(r.status, 413);
    // An empty brand folder may remain, but nothing inside it. The existence test comes first
    // because is_empty throws on a missing path.
    EXPECT_FALSE(fs::exists(photos_root() / "745") && !fs::is_empty(photos_root() / "745"));
}

}  // namespace
