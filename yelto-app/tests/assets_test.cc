/*
 * Checks the two sources the page is served from: files embedded in an AssetTable, found by
 * asset_key and answered by serve_asset, and files on disk, named by yelto-file URLs and answered
 * by serve_file_url within the admitted folders. Embedded bodies are compared with their sources,
 * so KEL_SOURCE_DIR or the working directory must lead to the source tree. The disk tests write
 * their own temporary files, and each successful answer there carries an open descriptor that the
 * test has to close.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "yelto-app/src/main/shell/context.h"
#include "yelto-app/src/main/shell/file_scheme.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::app {
const AssetTable& test_assets();  // generated from tests/page

namespace {

// Reads in binary so the comparison is byte for byte. A file that can't be opened gives an empty
// string, so a wrong root shows up as a body mismatch in the caller.
std::string source_file(const std::string& rel) {
  const char* root = std::getenv("KEL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/yelto-app/tests/page/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AssetKey, FollowsTheLookupRules) {
  struct Case {
    const char* path;
    const char* key;
  };
  // Keys start with a single slash: a missing one is added, runs are merged and a trailing one is
  // dropped. Escapes are decoded, so %2E becomes a dot, but a .. segment is kept as text and not
  // resolved.
  const Case cases[] = {
      {"", "/index.html"},           {"/", "/index.html"},
      {"/index.html", "/index.html"}, {"/fonts/test.woff2/", "/fonts/test.woff2"},
      {"/fonts/test%2Ewoff2", "/fonts/test.woff2"},
      {"//fonts///test.woff2", "/fonts/test.woff2"},
      {"fonts/test.woff2", "/fonts/test.woff2"},
      {"/a%20b", "/a b"},             {"/../index.html", "/../index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_key(c.path), std::optional<std::string>(c.key)) << c.path;
  EXPECT_FALSE(asset_key("/bad%zz"));
}

TEST(Assets, ServeTheEmbeddedFilesDecompressedPerRequest) {
  const AssetTable& t = test_assets();
  ASSERT_EQ(t.count, 4u);
  for (const char* path : {"", "/", "/index.html"}) {
    auto r = serve_asset(t, path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, source_file("index.html"));
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  }
  // The escaped dot and the trailing slash both disappear in the key, so this finds
  // /fonts/test.woff2.
  auto font = serve_asset(t, "/fonts/test%2Ewoff2/");
  EXPECT_EQ(font.body, source_file("fonts/test.woff2"));
  EXPECT_EQ(font.content_type, "font/woff2");
  auto a = serve_asset(t, "/vendor/lib.js");
  auto b = serve_asset(t, "/vendor/lib.js");
  EXPECT_EQ(a.body.size(), 20000u);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.content_type, "text/javascript; charset=utf-8");
  // The body is kept compressed.
  EXPECT_LT(t.find("/vendor/lib.js")->brotli.size(), 20000u / 2);
  EXPECT_EQ(serve_asset(t, "/missing.js").status, 404);
  // The .. stays in the key, so the lookup misses instead of falling back to the index page.
  EXPECT_EQ(serve_asset(t, "/../index.html").status, 404);
  EXPECT_EQ(serve_asset(t, "/bad%z").status, 400);
}

TEST(Assets, ThePageCarriesItsOwnPolicyAsAHeader) {
  auto r = serve_asset(test_assets(), "/index.html");
  std::string policy;
  for (auto& [k, v] : r.headers)
    if (k == "Content-Security-Policy") policy = v;
  // The policy is compared whole, so any change to it, even in spacing, has to be repeated here.
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self'; connect-src 'self' yelto-file:; img-src 'self' yelto-file: data: blob:; frame-src yelto-file: "
            "blob:; object-src 'none'");
  auto js = serve_asset(test_assets(), "/vendor/lib.js");
  for (auto& [k, v] : js.headers) EXPECT_NE(k, "Content-Security-Policy");
}

TEST(Assets, AnEmptyTableAnswers404) {
  AssetTable empty;
  // The path / still maps to /index.html, but with no entries that is an ordinary miss.
  EXPECT_EQ(serve_asset(empty, "/").status, 404);
}

TEST(ContentType, ByExtension) {
  // Case is ignored, and only the last segment counts: in /a.b/c the dot belongs to the folder, so
  // c has no extension and gets the fallback type.
  EXPECT_EQ(content_type_for("/a/B.PDF"), "application/pdf");
  EXPECT_EQ(content_type_for("/a.b/c"), "application/octet-stream");
  EXPECT_EQ(content_type_for("x.svg"), "image/svg+xml");
}

// --- Local-file URLs ---------------------------------------------------------------------------

TEST(FileUrl, EncodesAndDecodes) {
  // Slashes stay as they are; ñ is the two bytes C3 B1 in UTF-8, hence two escapes.
  EXPECT_EQ(file_url("/tmp/a b/ñ.pdf"), "yelto-file://localhost/tmp/a%20b/%C3%B1.pdf");
  // The literal query and fragment are dropped, while the escaped ? and # of the next case remain
  // part of the file name.
  EXPECT_EQ(path_of_file_url("yelto-file://localhost/tmp/a%20b/%C3%B1.pdf?x=1#page=2"), "/tmp/a b/ñ.pdf");
  EXPECT_EQ(path_of_file_url("yelto-file://localhost/a%3Fb%23c"), "/a?b#c");
  // No path comes back for another host, another scheme, a missing path or an unfinished escape.
  EXPECT_FALSE(path_of_file_url("yelto-file://otherhost/a"));
  EXPECT_FALSE(path_of_file_url("file:///etc/passwd"));
  EXPECT_FALSE(path_of_file_url("yelto-file://localhost"));
  EXPECT_FALSE(path_of_file_url("yelto-file://localhost/%"));
}

// Matches the name exactly, case included. An absent header and an empty one both read as "", so a
// comparison with "" can't tell them apart.
std::string header(const platform::SchemeResponse& r, const std::string& name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(ServeFileUrl, ServesOnlyAllowedFiles) {
  yelto::testing::TempDir t;
  std::string pdf = t.write("docs/a b.pdf", "%PDF-1.4");
  std::string html = t.write("docs/page.html", "<script>x</script>");
  std::string secret = t.write("secret.txt", "no");
  platform::AdmissionRoots roots;
  // Only docs is admitted. The secret lies beside it and does exist, so its refusal comes from its
  // place and not from a failed lookup.
  roots.folders = {t / "docs"};
  auto ok = serve_file_url(file_url(pdf), roots, "yelto://app");
  ASSERT_EQ(ok.status, 200);
  // The content arrives as an open descriptor with its length; %PDF-1.4 is 8 bytes.
  ASSERT_GE(ok.fd, 0);
  EXPECT_EQ(ok.length, 8u);
  EXPECT_EQ(ok.content_type, "application/pdf");
  EXPECT_EQ(header(ok, "Access-Control-Allow-Origin"), "yelto://app");
  EXPECT_EQ(header(ok, "Content-Length"), "8");
  EXPECT_EQ(header(ok, "Content-Security-Policy"), "");
  ::close(ok.fd);

  auto page = serve_file_url(file_url(html), roots, "yelto://app");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // leaves the rest of the policy unpinned.
  EXPECT_EQ(header(page, "Content-Security-Policy").rfind("sandbox; default-src 'none'", 0), 0u);
  ::close(page.fd);

  EXPECT_EQ(serve_file_url(file_url(secret), roots, "yelto://app").status, 403);
  // The text begins with the admitted folder but leads out of it, so a plain prefix match on the
  // path would let it through.
  EXPECT_EQ(serve_file_url(file_url(t / "docs/../secret.txt"), roots, "yelto://app").status, 403);
  EXPECT_EQ(serve_file_url(file_url(t / "docs/missing.pdf"), roots, "yelto://app").status, 404);
  EXPECT_EQ(serve_file_url(file_url(t / "docs"), roots, "yelto://app").status, 403);  // a folder
  EXPECT_EQ(serve_file_url("yelto-file://localhost/%zz", roots, "yelto://app").status, 400);
}

// A refusal can land in a frame as a document too (the PDF frame's, which goes without the policy
// when the file is served): it is never sniffed into another type and runs under the sandbox.
TEST(ServeFileUrl, RefusalsAreSandboxedAndNeverSniffed) {
  yelto::testing::TempDir t;
  t.write("docs/a.pdf", "%PDF-1.4");
  const std::string secret = t.write("secret.pdf", "<html><script>fetch('http://x')</script></html>");
  platform::AdmissionRoots roots;
  roots.folders = {t / "docs"};
  // Every URL but the folder's ends in .pdf: the extension that spares a served file the sandbox
  // must not spare a refusal.
  const std::pair<std::string, int> cases[] = {{file_url(secret), 403},
                                               {file_url(t / "docs/missing.pdf"), 404},
                                               {file_url(t / "docs"), 403},
                                               {"yelto-file://localhost/%zz.pdf", 400}};
  for (const auto& [url, status] : cases) {
    auto r = serve_file_url(url, roots, "yelto://app");
    EXPECT_EQ(r.status, status) << url;
    // With -1 there is no descriptor to close, unlike the 200 answers.
    EXPECT_EQ(r.fd, -1) << url;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << url;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << url;
    EXPECT_EQ(header(r, "Content-Security-Policy").rfind("sandbox; default-src 'none'", 0), 0u) << url;
    // Refusals name the origin too; without that header a cross-origin fetch by the page would
    // fail without showing it the status.
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "yelto://app") << url;
  }
}

// Anything served from the user's files may be loaded as a document into a frame; XML can carry
// script (an XHTML element, a style-sheet instruction) as HTML and SVG can. Only PDF, which the
// web view's own viewer shows, goes without the sandbox.
TEST(ServeFileUrl, EveryLocalDocumentButPdfIsSandboxed) {
  yelto::testing::TempDir t;
  platform::AdmissionRoots roots;
  roots.folders = {t / "docs"};
  const std::pair<const char*, bool> cases[] = {
      {"page.html", true}, {"page.HTM", true}, {"dibujo.svg", true}, {"datos.xml", true}, {"DATOS.XML", true},
      {"notas.txt", true}, {"foto.png", true},  {"sin-extension", true}, {"libro.xhtml", true},
      {"informe.pdf", false},
  };
  for (const auto& [name, sandboxed] : cases) {
    // Every file gets the same XHTML text, so only the name can account for a different policy:
    // informe.pdf holds markup as well and still goes without the sandbox.
    const std::string path = t.write(std::string("docs/") + name, "<x xmlns=\"http://www.w3.org/1999/xhtml\"/>");
    auto r = serve_file_url(file_url(path), roots, "yelto://app");
    ASSERT_EQ(r.status, 200) << name;
    ::close(r.fd);
    const std::string policy = header(r, "Content-Security-Policy");
    EXPECT_EQ(policy.rfind("sandbox; default-src 'none'", 0) == 0, sandboxed) << name << ": " << policy;
  }
}

}  // namespace
}  // namespace yelto::app
