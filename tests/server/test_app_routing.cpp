// The route table, request checking and the request helpers, exercised on the
// application object itself (the HTTP tests cover the chain on the wire).

#include <gtest/gtest.h>

#include <filesystem>

#include "server/web/api_error.hpp"
#include "server/web/app.hpp"
#include "server/web/http.hpp"
#include "server/web/validation.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using server::App;
using server::FieldType;
using server::Request;
using server::Response;

namespace {

// Builds a request in memory, with no socket, so a test can hand it straight to App::dispatch or
// App::handle. The peer fields are filled by hand because no connection supplies them. Headers
// stay unset; a test that needs some assigns r.headers itself.
Request make(std::string method, std::string path, std::string query = "", std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    r.body = std::move(body);
    r.peer_ip = "127.0.0.1";
    r.peer_loopback = true;
    return r;
}

// A handler that answers which route ran and the path parameters it saw.
server::Handler tag(std::string name) {
    // The name is captured by copy because the handler is kept in the app long after tag's own
    // parameter is gone. Echoing the path parameters lets one answer show both which route was
    // chosen and how the path was cut up.
    return [name](Request& r) {
        Json params = Json::object();
        for (auto& [k, v] : r.path_params) params[k] = v;
        return Response::json(200, {{"route", name}, {"params", params}});
    };
}

Json body_of(const Response& r) { return Json::parse(r.body); }

}  // namespace

// The order of registration is what this test is about: the literal path stands before the pattern
// that would also match it, and the same pattern is registered twice so that the second one must
// stay unused.
TEST(Routing, FirstMatchWinsWithParametersAndMounts) {
    App app;
    app.get("/api/files/special", tag("special"));
    app.get("/api/files/{name}", tag("one"));
    app.get("/api/files/{name}", tag("shadowed"));
    // A {rest:path} parameter may hold slashes. From
    // "/api/download/BROSK0001/2024-05-01/CURRAIS.pdf" the company takes one segment, BROSK0001,
    // and rest takes the other two, "2024-05-01/CURRAIS.pdf".
    app.get("/api/download/{company}/{rest:path}", tag("download"));
    app.mount("/static", tag("static"));
    // The mount above already covers this address and came first, so the mount answers it with the
    // remainder in "path". If the more exact route won, the answer would carry the tag "never".
    app.get("/static/doc-templates/{name}", tag("never"));

    struct Case {
        std::string path, route;
        Json params;
    };
    const Case cases[] = {
        {"/api/files/special", "special", Json::object()},
        {"/api/files/CURRAIS.pdf", "one", {{"name", "CURRAIS.pdf"}}},
        {"/api/download/BROSK0001/2024-05-01/CURRAIS.pdf", "download",
         {{"company", "BROSK0001"}, {"rest", "2024-05-01/CURRAIS.pdf"}}},
        {"/static/doc-templates/ficha-curral.html", "static", {{"path", "doc-templates/ficha-curral.html"}}},
        {"/static/", "static", {{"path", ""}}},
    };
    for (const auto& c : cases) {
        // The request needs a name of its own because handlers take it by non-const reference:
        // dispatch fills in path_params, which make leaves empty, and the tag handler reads them
        // back.
        auto req = make("GET", c.path);
        auto res = app.dispatch(req);
        // Fatal on purpose: the next checks parse the body as the JSON written by tag, which an
        // error answer would not be.
        ASSERT_EQ(res.status, 200) << c.path;
        EXPECT_EQ(body_of(res)["route"], c.route) << c.path;
        EXPECT_EQ(body_of(res)["params"], c.params) << c.path;
    }
    // "/api/download/X/" has no rest and "/static" is the folder itself.
    for (const char* p : {"/api/download/X/", "/static", "/api/files/"}) {
        // A parameter needs at least one character, so an address that ends where the parameter
        // should begin does not reach the handler. The check accepts any status but 200, so it
        // does not fix whether such an address is a 404 or a redirect.
        auto req = make("GET", p);
        EXPECT_NE(app.dispatch(req).status, 200) << p;
    }
}

TEST(Routing, MethodsSlashesAndUnroutablePaths) {
    App app;
    app.post("/api/obs", tag("obs"));
    app.get("/balanca/entrada/", tag("page"));
    app.get("/health", tag("health"));

    auto get_obs = make("GET", "/api/obs");
    // The path is known but has no GET, which is told apart from an unknown path: 405 instead of
    // 404, with the Allow header naming the method that would work.
    auto r = app.dispatch(get_obs);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "POST");
    EXPECT_EQ(body_of(r)["detail"], "Method Not Allowed");

    // No HEAD route is registered; the GET route answers for it.
    auto head = make("HEAD", "/health");
    EXPECT_EQ(app.dispatch(head).status, 200);

    // Old links without (or with) the final "/" are sent to the route's own form.
    auto no_slash = make("GET", "/balanca/entrada", "x=1");
    // The redirect must keep the query, so "/balanca/entrada" with "x=1" goes to
    // "/balanca/entrada/?x=1". Status 307 makes the client repeat the same method at the new
    // address.
    r = app.dispatch(no_slash);
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.header("Location"), "/balanca/entrada/?x=1");
    auto extra_slash = make("GET", "/health/");
    EXPECT_EQ(app.dispatch(extra_slash).header("Location"), "/health");

    // "/health" exists, so a router that tidied up "/api/../health" or "/health/." would answer
    // 200 or redirect; the dot segments must give 404 instead. The last path is built with an
    // explicit length of 8, since a plain literal would end at the zero byte and leave "/hea".
    for (const std::string& p :
         std::vector<std::string>{"/nada", "/api/../health", "/health/.", std::string("/hea\0lth", 8)}) {
        auto req = make("GET", p);
        EXPECT_EQ(app.dispatch(req).status, 404) << p;
    }
}

TEST(Routing, LayersRunInOrderAndErrorsBecome500) {
    App app;
    // One shared log for the layers and the route, so their relative order can be compared as a
    // single list.
    std::vector<std::string> seen;
    for (const char* name : {"a", "b", "c"}) {
        // The layer copies its name into a std::string of its own, while seen is held by reference
        // and therefore has to outlive the calls to handle.
        app.use(name, [&seen, n = std::string(name)](Request& r, const server::Next& next) {
            seen.push_back(n + ">");
            // Calling next runs the rest of the chain, down to the route, before it returns. What
            // stands above this line happens on the way in and what stands below on the way out.
            Response res = next(r);
            seen.push_back("<" + n);
            return res;
        });
    }
    app.get("/x", [&](Request&) {
        seen.push_back("route");
        return Response::text(200, "ok");
    });
    // The return type is spelled out because a lambda whose body just throws would be deduced to
    // return void and would not fit a handler.
    app.get("/boom", [](Request&) -> Response { throw std::runtime_error("falhou"); });

    auto req = make("GET", "/x");
    EXPECT_EQ(app.handle(req).status, 200);
    // The layers nest in the order of registration: "a" is outermost, so it is entered first and
    // left last, with the route in the middle.
    EXPECT_EQ(seen, (std::vector<std::string>{"a>", "b>", "c>", "route", "<c", "<b", "<a"}));
    // A plain runtime_error is not an ApiError and carries no status. The call must still return
    // normally, with 500, and not let the exception out to its caller.
    auto boom = make("GET", "/boom");
    EXPECT_EQ(app.handle(boom).status, 500);
}

TEST(Routing, AnApiErrorIsAnsweredWithItsStatusAndDetailInsideTheLayers) {
    App app;
    std::vector<long> seen_by_layer;
    // The status is recorded after next returns. Were the ApiError to pass through the layer as an
    // exception, push_back would be skipped and the last entry would not be the status of the case
    // at hand.
    app.use("outer", [&](Request& r, const server::Next& next) {
        Response res = next(r);
        seen_by_layer.push_back(res.status);
        return res;
    });
    app.get("/api/lote/{id}", [](Request& r) -> Response {
        // The id goes from the path into the message, so "/api/lote/42" must be answered with
        // "Lote não encontrado: 42". A text detail is sent as a string under "detail".
        throw server::ApiError(404, "Lote não encontrado: " + r.path_param("id").value_or(""));
    });
    app.post("/api/balanca/insert", [](Request&) -> Response {
        // A detail may also be an object, which is nested unchanged under "detail". The third
        // argument adds headers to the answer; they are checked after the table, with a request of
        // their own.
        throw server::ApiError(409, Json{{"erro", "ferro_nao_encontrado"}, {"ferro", "15"}},
                               {{"Retry-After", "2"}});
    });
    app.post("/api/meta", [](Request&) -> Response {
        // A successful result must let the handler go on, otherwise the next line would not be
        // reached. The failed one throws, with its message as the detail and 503 as the status, so
        // the return below it does not run.
        server::throw_if_failed(OpResult::success());
        server::throw_if_failed(OpResult::failure("Não foi possível gravar a meta"), 503);
        return Response::text(200, "não chega aqui");
    });
    app.get("/api/data/meta", [](Request&) -> Response {
        // Here the given JSON is the complete body, with no "detail" around it, for callers that
        // expect "error" at the top level.
        throw server::ApiError::whole_body(401, {{"error", "Empresa não identificada"}});
    });

    struct Case {
        const char* name;
        Request request;
        long status;
        Json body;
    };
    // The table is not const, and the loop takes each row by reference, because handle works on
    // the request stored in the row.
    Case cases[] = {
        {"text detail", make("GET", "/api/lote/42"), 404, {{"detail", "Lote não encontrado: 42"}}},
        {"structured detail",
         make("POST", "/api/balanca/insert"),
         409,
         {{"detail", {{"erro", "ferro_nao_encontrado"}, {"ferro", "15"}}}}},
        {"failed result", make("POST", "/api/meta"), 503, {{"detail", "Não foi possível gravar a meta"}}},
        {"whole body", make("GET", "/api/data/meta"), 401, {{"error", "Empresa não identificada"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Response r = app.handle(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
        EXPECT_EQ(Json::parse(r.body), c.body);
        EXPECT_EQ(seen_by_layer.back(), c.status) << "the layers see the answer, not an escaping error";
    }
    auto with_header = make("POST", "/api/balanca/insert");
    EXPECT_EQ(app.handle(with_header).header("Retry-After").value_or(""), "2");
}

TEST(Routing, StartupHooksRunInOrderAndAFailureDoesNotStopTheRest) {
    App app;
    std::vector<int> ran;
    // The hooks log their own numbers, so 1 and 3 in the result show both the order and that the
    // throwing hook between them was passed over. run_startup must also swallow that exception, or
    // the test would end before the comparison.
    app.on_startup([&] { ran.push_back(1); });
    app.on_startup([&]() { throw std::runtime_error("passo falhou"); });
    app.on_startup([&] { ran.push_back(3); });
    app.run_startup();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(Validation, BadBodiesNameEveryBadField) {
    App app;
    // After name and type come whether the field is required, which holds when left out, and a
    // default. So "ferro" and "machos" must be present, "peso" and "itens" may be missing, and a
    // missing "confirmar" is filled in as false.
    server::BodySchema schema{"Lote",
                              {{"ferro", FieldType::String},
                               {"machos", FieldType::Integer},
                               {"peso", FieldType::Number, false},
                               {"confirmar", FieldType::Boolean, false, false},
                               {"itens", FieldType::Array, false}}};
    // The handler returns r.json_body, the checked and converted form, so the test sees what a
    // real handler would work with and not the text that was sent.
    app.post("/api/lote", [](Request& r) { return Response::json(200, r.json_body); }, {.body = schema});

    struct Case {
        std::string body;
        int status;
        std::string locs;  // loc of each error, in order
    };
    // Conversion goes one way: the text "12" passes as an integer, but the number 5 is not taken
    // as a string, and 1.5 is not an integer. The second row has four bad fields and expects four
    // errors, so checking may not stop at the first. An empty body and a list are both blamed on
    // the body as a whole, while text that is not JSON also gets a position.
    const Case cases[] = {
        {R"({"ferro": "A1", "machos": "12"})", 200, ""},
        {R"({"ferro": 5, "machos": 1.5, "peso": "x", "itens": {}})", 422,
         R"([["body", "ferro"], ["body", "machos"], ["body", "peso"], ["body", "itens"]])"},
        {R"({"machos": 2})", 422, R"([["body", "ferro"]])"},
        {"", 422, R"([["body"]])"},
        {"{nao e json", 422, R"([["body", 0]])"},
        {"[1, 2]", 422, R"([["body"]])"},
        {R"({"ferro": "A", "machos": 1, "confirmar": "sim"})", 422, R"([["body", "confirmar"]])"},
    };
    for (const auto& c : cases) {
        auto req = make("POST", "/api/lote", "", c.body);
        auto res = app.dispatch(req);
        ASSERT_EQ(res.status, c.status) << c.body;
        // Rows that are accepted have no error list to compare; their body is the handler's echo.
        if (c.status != 422) continue;
        const Json answer = body_of(res);
        Json locs = Json::array();
        for (const auto& e : answer["detail"]) {
            EXPECT_TRUE(e.contains("type") && e.contains("msg") && e.contains("input")) << e.dump();
            locs.push_back(e["loc"]);
        }
        // The comparison is of the whole list, so a missing error, an extra one or another order
        // fails.
        EXPECT_EQ(locs, Json::parse(c.locs)) << c.body;
    }

    // Converted values, the default, and fields the schema does not name kept.
    auto ok = make("POST", "/api/lote", "", R"({"ferro": "A1", "machos": "12", "peso": "7.5", "extra": 1})");
    // The text "12" must come back as the number 12 and "7.5" as 7.5; a JSON string would not
    // compare equal to a number. "confirmar" was not sent, so its false can come from nowhere but
    // the default.
    Json b = body_of(app.dispatch(ok));
    EXPECT_EQ(b["machos"], 12);
    EXPECT_EQ(b["peso"], 7.5);
    EXPECT_EQ(b["confirmar"], false);
    EXPECT_EQ(b["extra"], 1);
}

TEST(Validation, QueryFieldsAreCheckedAndConverted) {
    App app;
    // The handler echoes query_values, which holds the converted fields, unlike the raw text of
    // the query string.
    app.get("/api/descida/preview", [](Request& r) { return Response::json(200, r.query_values); },
            {.query = {{"species", FieldType::String, false, "Bovino"}, {"limite", FieldType::Integer, false}}});
    auto ok = make("GET", "/api/descida/preview", "limite=10");
    // Comparing the complete object shows that limite arrived as the number 10 and that species,
    // which was not sent, took its default.
    EXPECT_EQ(body_of(app.dispatch(ok)), (Json{{"limite", 10}, {"species", "Bovino"}}));
    auto bad = make("GET", "/api/descida/preview", "limite=dez");
    auto res = app.dispatch(bad);
    EXPECT_EQ(res.status, 422);
    const Json answer = body_of(res);
    // Query errors have the same shape as body errors, but the location begins with "query", so a
    // client can tell where the bad field was.
    EXPECT_EQ(answer["detail"][0]["loc"], Json::parse(R"(["query", "limite"])"));
    EXPECT_EQ(answer["detail"][0]["type"], "int_parsing");
}

TEST(RequestHelpers, QueryFormsCookiesAndMultipart) {
    auto r = make("POST", "/upload-csv", "company_id=ab%20c&x=1&x=2&vazio");
    // Values are percent-decoded, a repeated key gives its first value, and a key without "=" is
    // present but empty. That last one differs from a key that was not sent, which gives no value.
    EXPECT_EQ(r.query("company_id"), "ab c");
    EXPECT_EQ(r.query("x"), "1");
    EXPECT_EQ(r.query("vazio"), "");
    EXPECT_FALSE(r.query("nada"));

    // The quotes around the cookie value are not part of it, so "tok" comes back bare, also from
    // the middle of the list.
    r.headers = {{"Cookie", "a=1; session_token=\"tok\"; b=2"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    // In a form body "+" stands for a space and %C3%A3 for the two UTF-8 bytes of "ã", so the name
    // becomes "João Silva".
    r.body = "nome=Jo%C3%A3o+Silva&senha=1";
    EXPECT_EQ(r.cookie("session_token"), "tok");
    EXPECT_EQ(r.form(), (server::Params{{"nome", "João Silva"}, {"senha", "1"}}));

    // The file's data holds a line break of its own, "[1,\r\n2]". A part may therefore end only at
    // a line break followed by the boundary, and that last break is not counted as data.
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"company_id\"\r\n\r\nBROSK\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ferros.json\"\r\n"
        "Content-Type: application/json\r\n\r\n[1,\r\n2]\r\n--XyZ--\r\n";
    r.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    r.body = body;
    // A part with a filename is left out of form() and is found through files().
    EXPECT_EQ(r.form(), (server::Params{{"company_id", "BROSK"}}));
    auto files = r.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].field, "file");
    EXPECT_EQ(files[0].filename, "ferros.json");
    EXPECT_EQ(files[0].content_type, "application/json");
    EXPECT_EQ(files[0].data, "[1,\r\n2]");
    // A body cut short, or another boundary, is not a multipart body.
    EXPECT_FALSE(server::parse_multipart(body.substr(0, body.size() - 12), "multipart/form-data; boundary=XyZ"));
    EXPECT_FALSE(server::parse_multipart(body, "multipart/form-data; boundary=Outro"));

    // The slashes stay, since they separate segments, but the space and the "?" are escaped; a
    // bare "?" would start a query.
    EXPECT_EQ(server::url_quote("/painel/a b?x"), "/painel/a%20b%3Fx");
    // Path and HttpOnly are not set here yet appear in the result, so they are what a caller gets
    // without asking.
    EXPECT_EQ(server::make_set_cookie("session", "v", {.max_age = 60, .secure = true, .same_site = "Lax"}),
              "session=v; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=Lax");
}

// A body kept on disk is read a piece at a time: it must come apart exactly as
// the same body in memory, also where a part or a boundary spans two pieces.
TEST(RequestHelpers, MultipartOnDiskMatchesMultipartInMemory) {
    test_support::TestEnv env;
    const std::string type = "multipart/form-data; boundary=XyZ";
    // Each part brings its opening boundary and the line break that ends its data. The closing
    // "--XyZ--" is left to the rows, so that they can vary it or cut it off.
    const auto part = [](const std::string& head, const std::string& data) {
        return "--XyZ\r\nContent-Disposition: form-data; " + head + "\r\n\r\n" + data + "\r\n";
    };
    const std::string piece(256 * 1024, 'p');  // the reader's piece
    struct Case {
        const char* name;
        std::string body;
    };
    // The rows hold no expected result: the parser in memory is the yardstick, and the one on disk
    // must accept, refuse and split in the same way. In the row of several pieces, "--Xy" inside
    // the data begins like a boundary but is not one, so it must stay in the file, which is 3 *
    // 262144 + 4 = 786436 bytes long. The field after it shows that reading goes on correctly past
    // a long file.
    const Case cases[] = {
        {"field and file", part("name=\"company_id\"", "BROSK") +
                               part("name=\"file\"; filename=\"a.csv\"", "DATA,FERRO\r\n1,2") + "--XyZ--\r\n"},
        {"preamble and a part without a name",
         "antes\r\n" + part("x=1", "sem nome") + part("name=\"a\"", "1") + "--XyZ--"},
        {"boundary across two pieces",
         part("name=\"file\"; filename=\"b.bin\"", piece.substr(0, piece.size() - 90)) + "--XyZ--\r\n"},
        {"file of several pieces", part("name=\"file\"; filename=\"c.db\"", piece + "--Xy" + piece + piece) +
                                       part("name=\"depois\"", "fim") + "--XyZ--\r\n"},
        {"cut short", part("name=\"file\"; filename=\"d\"", "abc") + "--Xy"},
        {"no line end after the boundary", "--XyZx\r\n\r\n"},
        {"other boundary", "--Outro\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--Outro--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& body = c.body;
        const fs::path file = env.root() / "corpo";
        test_support::write_file(file, body);
        const auto memory = server::parse_multipart(body, type);
        const auto disk = server::parse_multipart_file(file, type);
        // Both must agree on whether the body is valid before either result is opened. When both
        // refuse it there is nothing further to compare.
        ASSERT_EQ(memory.has_value(), disk.has_value());
        if (!memory) continue;
        EXPECT_EQ(disk->fields, memory->fields);
        // Fatal, because the loop indexes both lists with the same counter.
        ASSERT_EQ(disk->files.size(), memory->files.size());
        for (std::size_t i = 0; i < memory->files.size(); ++i) {
            const auto& m = memory->files[i];
            const auto& d = disk->files[i];
            EXPECT_EQ(std::tie(d.field, d.filename, d.content_type), std::tie(m.field, m.filename, m.content_type));
            // A part read from disk keeps its content in a file and leaves data empty. Code that
            // handles both kinds must go through size() and bytes(), as looking at data alone
            // would show an empty upload.
            ASSERT_TRUE(d.file);
            EXPECT_TRUE(d.data.empty());
            EXPECT_EQ(d.size(), m.data.size());
            EXPECT_EQ(d.bytes(), m.data);
        }
    }
    // A field is held in memory, so a huge one is refused; a file part of that
    // size is not.
    const std::string huge(server::kDefaultBodyLimit + 10, 'x');
    test_support::write_file(env.root() / "campo", part("name=\"campo\"", huge) + "--XyZ--");
    EXPECT_FALSE(server::parse_multipart_file(env.root() / "campo", type));
    // The same bytes with a filename added: that attribute is what turns the refused field into an
    // accepted file.
    test_support::write_file(env.root() / "arquivo", part("name=\"f\"; filename=\"f\"", huge) + "--XyZ--");
    auto big = server::parse_multipart_file(env.root() / "arquivo", type);
    ASSERT_TRUE(big);
    ASSERT_EQ(big->files.size(), 1u);
    // The path is copied out first, because the object that knows it is destroyed when the list is
    // cleared below.
    const fs::path spooled = big->files[0].file->path();
    EXPECT_EQ(fs::file_size(spooled), huge.size());
    // The mask keeps the nine read, write and execute bits, and they must be exactly owner read
    // and write, so no other account on the machine can open an upload.
    EXPECT_EQ(fs::status(spooled).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    big->files.clear();
    EXPECT_FALSE(fs::exists(spooled)) << "the part's file goes with its last holder";
}

TEST(RequestHelpers, NamesResolveInsideTheirFolderOnly) {
    test_support::TestEnv env;
    fs::path root = env.root() / "pasta";
    test_support::write_file(root / "a.txt", "a");
    test_support::write_file(root / "sub" / "b.txt", "b");
    test_support::write_file(env.root() / "fora.txt", "x");
    // The link's name lies inside the folder and its target outside. Comparing names would accept
    // it, so the link has to be followed before the decision.
    fs::create_symlink(env.root() / "fora.txt", root / "atalho.txt");

    struct Case {
        std::string name;
        bool inside;
    };
    // A name need not exist to be accepted, so the caller still has to handle a missing file. Dot
    // segments are refused even when the result would stay inside, as in "sub/../a.txt". The
    // backslash and the colon are refused as well, though Linux allows both in a file name. The
    // length given in the last row keeps the zero byte in the string.
    const Case cases[] = {
        {"a.txt", true},       {"sub/b.txt", true},     {"sub//b.txt", true},    {"nao-existe.txt", true},
        {"../fora.txt", false}, {"sub/../a.txt", false}, {"./a.txt", false},      {"/etc/passwd", false},
        {"sub\\b.txt", false}, {"C:x", false},          {"atalho.txt", false},   {"", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        auto p = server::resolve_inside(root, c.name);
        EXPECT_EQ(p.has_value(), c.inside) << c.name;
    }
}
