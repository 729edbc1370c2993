// Searches sorted by a text over a real index: the index keeps only the first eight bytes of each
// text as its sort key, and hits whose keys are equal must still come in the order of their whole
// texts, on every page, in both directions.
#include "yelto-state/src/lib/sorted_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "yelto-state/src/lib/doc_writer.h"
#include "yelto-state/src/lib/document_fields.h"
#include "yelto-state/src/lib/search_hits.h"
#include "yelto-state/tests/index_fixture.h"
#include "yelto-state/tests/test_documents.h"

namespace yelto::state {
namespace {

using testing::Doc;
using testing::file;
using testing::mail;

// The sort forms of texts (sort_text, whole): what orders them. Texts of one form ("Informe" and
// "informe") are equal in the order and may come either way round.
std::vector<std::string> forms(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(sort_text(t, 100'000));
  return out;
}

// The sort forms of texts in the order a user expects of "Nombre".
std::vector<std::string> in_order(const std::vector<std::string>& texts) {
  std::vector<std::string> out = forms(texts);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> reversed(std::vector<std::string> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

class SortedPages : public testing::IndexFixtureBase {
 protected:
  // Indexes the documents in a shuffled order, in `batches` commits (as many segments), so that
  // neither their addresses nor their segments follow their names. Each commit goes through a
  // writer with one indexing thread: the bulk writer's threads would split a batch into as many
  // segments as there were threads free, enough for a background merge, and a merge that lands
  // between two pages gives tied documents new addresses, an order no page promises to keep.
  void index_shuffled(std::vector<Doc> docs, int batches, unsigned seed) {
    std::mt19937 rng(seed);
    std::shuffle(docs.begin(), docs.end(), rng);
    const std::size_t per = (docs.size() + batches - 1) / batches;
    for (std::size_t from = 0; from < docs.size(); from += per) {
      auto w = index_->writer(kSmallWriterBudget);
      ASSERT_TRUE(w.ok()) << w.error().display();
      for (std::size_t at = from; at < std::min(docs.size(), from + per); ++at) {
        ASSERT_TRUE(w->upsert(DocumentFields::of(docs[at])).ok());
      }
      auto committed = w->commit();
      ASSERT_TRUE(committed.ok()) << committed.error().display();
      ASSERT_TRUE(index_->reload().ok());
    }
  }

  // The chosen text of every hit of the request, asked page by page of `page_size` hits.
  std::vector<std::string> paged(SearchRequest r, std::size_t page_size,
                                 const std::function<std::string(const SearchHit&)>& text) {
    std::vector<std::string> out;
    r.limit = page_size;
    for (r.offset = 0;; r.offset += page_size) {
      const SearchPage page = search(r);
      for (const SearchHit& h : page.hits) out.push_back(text(h));
      if (page.hits.size() < page_size || r.offset > page.total) break;
    }
    return out;
  }
  std::vector<std::string> titles(SearchRequest r, std::size_t page_size) {
    return paged(std::move(r), page_size, [](const SearchHit& h) { return h.title; });
  }

  static SearchRequest by(std::string field, std::string dir, std::string text = "") {
    SearchRequest r;
    r.sort_field = std::move(field);
    r.sort_dir = std::move(dir);
    r.text = std::move(text);
    return r;
  }
};

std::string four_digits(int i) {
  std::string n = std::to_string(i);
  return std::string(4 - n.size(), '0') + n;
}

TEST_F(SortedPages, FortyInvoicesComeInTheirNamesOrder) {
  std::vector<Doc> docs;
  std::vector<std::string> names;
  for (int i = 1; i <= 40; ++i) {
    names.push_back("factura-" + four_digits(i) + ".txt");
    docs.push_back(file("/f/" + names.back(), "importe", i, 1));
  }
  index_shuffled(docs, 3, 1);
  for (std::size_t page_size : {kMaxSearchPageSize, std::size_t{7}, std::size_t{1}}) {
    EXPECT_EQ(titles(by("name", "asc"), page_size), names) << page_size;
    EXPECT_EQ(titles(by("name", "desc"), page_size), reversed(names)) << page_size;
    EXPECT_EQ(titles(by("name", "asc", "factura"), page_size), names) << page_size;
  }
}

TEST_F(SortedPages, TheMonthsOfAReportComeInTheirNamesOrder) {
  const std::vector<std::string> months = {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto",
                                           "septiembre", "octubre", "noviembre", "diciembre"};
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < months.size(); ++i) {
    docs.push_back(file("/i/informe trimestral 2020 " + months[i] + ".pdf", "cifras", static_cast<int>(i), 1));
  }
  docs.push_back(file("/i/Informe trimestral 2019 diciembre.pdf", "cifras", 20, 1));
  docs.push_back(file("/i/informe.pdf", "cifras", 21, 1));
  index_shuffled(docs, 2, 2);
  const std::vector<std::string> expected = {
      "Informe trimestral 2019 diciembre.pdf",
      "informe trimestral 2020 abril.pdf", "informe trimestral 2020 agosto.pdf",
      "informe trimestral 2020 diciembre.pdf", "informe trimestral 2020 enero.pdf",
      "informe trimestral 2020 febrero.pdf", "informe trimestral 2020 julio.pdf",
      "informe trimestral 2020 junio.pdf", "informe trimestral 2020 marzo.pdf",
      "informe trimestral 2020 mayo.pdf", "informe trimestral 2020 noviembre.pdf",
      "informe trimestral 2020 octubre.pdf", "informe trimestral 2020 septiembre.pdf",
      "informe.pdf"};  // a space orders before a stop
  for (std::size_t page_size : {kMaxSearchPageSize, std::size_t{4}}) {
    EXPECT_EQ(titles(by("name", "asc"), page_size), expected) << page_size;
    EXPECT_EQ(titles(by("name", "desc"), page_size), reversed(expected)) << page_size;
  }
}

// Groups of equal keys larger than a page, cut by the pages' edges, among names whose keys differ,
// over several segments with deleted documents: every page continues the one before exactly.
TEST_F(SortedPages, PagesOfEverySizeContinueEachOtherExactly) {
  std::vector<Doc> docs;
  std::vector<std::string> all;
  std::vector<std::string> with_dos;
  const auto add = [&](const std::string& name, int i) {
    const std::string body = i % 3 == 0 ? "uno dos" : "uno";
    docs.push_back(file("/p/" + std::to_string(i) + "/" + name, body, i, 1));
    all.push_back(name);
    if (i % 3 == 0) with_dos.push_back(name);
  };
  int i = 0;
  for (int n = 0; n < 260; ++n) add("presupuesto-" + std::to_string(n) + ".xlsx", i++);
  for (int n = 1; n <= 40; ++n) add("factura-" + four_digits(n) + ".txt", i++);
  for (const char* name : {"a.txt", "b.txt", "zeta.txt", "Árbol.txt", "arbol-2.txt", "presupuesto.xlsx", "presupue",
                           "presupuest", "PRESUPUESTO-1.xlsx", "日本.txt", "本日.txt"}) {
    add(name, i++);
  }
  index_shuffled(docs, 4, 3);
  std::vector<Doc> gone;
  std::vector<std::string> gone_keys;
  for (int n = 0; n < 30; ++n) {
    gone.push_back(file("/gone/presupuesto-x" + std::to_string(n) + ".xlsx", "uno dos", n, 1));
    gone_keys.push_back(gone.back().id);
  }
  index_docs(gone);
  ASSERT_TRUE(index_->delete_documents(gone_keys).ok());

  // Names of one sort form (PRESUPUESTO-1.xlsx and presupuesto-1.xlsx, 日本.txt and 本日.txt) may
  // come either way round: their forms are compared, and every name must come exactly once.
  const std::vector<std::string> asc = in_order(all);
  const std::vector<std::string> asc_dos = in_order(with_dos);
  for (std::size_t page_size : {kMaxSearchPageSize, std::size_t{13}}) {
    for (const std::string dir : {"asc", "desc"}) {
      const std::vector<std::string> every = titles(by("name", dir), page_size);
      EXPECT_EQ(forms(every), dir == "asc" ? asc : reversed(asc)) << page_size << " " << dir;
      EXPECT_EQ(sorted(every), sorted(all)) << page_size << " " << dir;
      const std::vector<std::string> dos = titles(by("name", dir, "dos"), page_size);
      EXPECT_EQ(forms(dos), dir == "asc" ? asc_dos : reversed(asc_dos)) << page_size << " " << dir;
      EXPECT_EQ(sorted(dos), sorted(with_dos)) << page_size << " " << dir;
    }
  }
}

// Sender, recipients, folder and extension are sorted by keys of eight bytes too.
TEST_F(SortedPages, EveryTextSortOrdersWholeTexts) {
  std::vector<Doc> docs;
  const std::vector<std::string> senders = {"Departamento de ventas <v@x.es>", "Departamento de compras <c@x.es>",
                                            "departamento de Atención <a@x.es>", "Depa <d@x.es>", "Ana <ana@x.es>"};
  const std::vector<std::string> recipients = {"Equipo de producción", "Equipo de diseño", "equipo",
                                               "Equipo de dirección general", "Zoe"};
  for (std::size_t i = 0; i < senders.size(); ++i) {
    Doc m = mail("pst:/m/a.pst#" + std::to_string(i), "asunto", "cuerpo", senders[i], recipients[i],
                 static_cast<int>(i), false);
    m.folder = "Bandeja de entrada/" + std::to_string(senders.size() - i);
    docs.push_back(m);
  }
  const std::vector<std::string> folders = {"/home/ana/proyectos/2021", "/home/ana/proyectos/2020/enero",
                                            "/home/ana/proyectos/2020", "/home/ana", "/home/ab"};
  const std::vector<std::string> exts = {"propertiesold", "properties", "propertiesbak", "pdf", "PropertiesA"};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    Doc f = file(folders[i] + "/nota." + exts[i], "texto", static_cast<int>(10 + i), 1);
    docs.push_back(f);
  }
  index_shuffled(docs, 3, 4);
  const std::vector<std::string> none(5, "");
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::string> mail_folders;
  for (std::size_t i = 1; i <= senders.size(); ++i) mail_folders.push_back("Bandeja de entrada/" + std::to_string(i));
  struct Case {
    std::string field;
    std::function<std::string(const SearchHit&)> text;
    std::vector<std::string> texts;  // of every document
  };
  const Case cases[] = {
      {"from", [](const SearchHit& h) { return h.from.value_or(""); }, with(senders, none)},
      {"to", [](const SearchHit& h) { return h.to.value_or(""); }, with(recipients, none)},
      {"folder", [](const SearchHit& h) { return h.folder.value_or(""); }, with(folders, mail_folders)},
      {"mfolder", [](const SearchHit& h) { return h.folder.value_or(""); }, with(folders, mail_folders)},
      {"type", [](const SearchHit& h) { return h.ext.value_or(""); }, with(exts, none)},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> expected = in_order(c.texts);
    SearchRequest r = by(c.field, "asc");
    EXPECT_EQ(forms(paged(r, kMaxSearchPageSize, c.text)), expected) << c.field;
    EXPECT_EQ(forms(paged(r, 1, c.text)), expected) << c.field;
    r.sort_dir = "desc";
    EXPECT_EQ(forms(paged(r, kMaxSearchPageSize, c.text)), reversed(expected)) << c.field;
    EXPECT_EQ(forms(paged(r, 2, c.text)), reversed(expected)) << c.field;
  }
}

// The ranks of a group cut by a page's edge are found within any budget: a budget that holds one
// text takes a pass per rank, a larger one fewer; the pages are the same.
TEST_F(SortedPages, AnyBudgetFindsTheSameRanks) {
  std::vector<Doc> docs;
  std::vector<std::string> names;
  for (int n = 0; n < 60; ++n) names.push_back("presupuesto-" + std::to_string(n * 7 % 60) + ".xlsx");
  for (const char* name : {"a.txt", "b.txt", "presupue", "zeta.txt"}) names.push_back(name);
  for (std::size_t i = 0; i < names.size(); ++i) docs.push_back(file("/b/" + names[i], "x", static_cast<int>(i), 1));
  index_shuffled(docs, 3, 5);
  const std::vector<std::string> asc = in_order(names);

  morvane::reader::IndexReaderBuilder builder(index_->index());
  builder.reload_mode = morvane::reader::ReloadMode::Manual;
  auto reader = builder.try_into_reader();
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  const morvane::core::Searcher searcher = reader->searcher();
  const SchemaFields& f = index_->fields();
  const morvane::query::AllQuery all;
  for (const bool descending : {false, true}) {
    const std::vector<std::string> expected = descending ? reversed(asc) : asc;
    for (const std::size_t budget : {std::size_t{1}, std::size_t{600}, kTieBudgetBytes}) {
      const TextSort sort{"name_sort", descending};
      std::vector<std::string> got;
      for (std::size_t offset = 0; offset < names.size(); offset += 7) {
        SortTexts texts(searcher, f.title, f.body, nullptr);
        auto page = collect_text_sorted_page(searcher, all, sort, texts, 7, offset, budget);
        ASSERT_TRUE(page.ok()) << page.error().display();
        for (const morvane::core::DocAddress& a : *page) {
          auto doc = searcher.doc(a);
          ASSERT_TRUE(doc.ok());
          got.push_back(sort_text(stored_text(*doc, f.title).value_or(""), 100'000));
        }
      }
      EXPECT_EQ(got, expected) << "budget " << budget << (descending ? " desc" : " asc");
    }
  }
}

// The sort forms a search reads are kept for the next pages and searches of the same segments, once
// the search hands them over, and within the cache's bound: a later page of a group that runs
// across every page reads no stored document, and the pages are the same with or without the cache.
TEST_F(SortedPages, FormsReadOnceServeLaterPagesWithinTheirBound) {
  std::vector<Doc> docs;
  std::vector<std::string> names;
  for (int n = 0; n < 90; ++n) names.push_back("carpeta-" + std::to_string(n * 37 % 90));
  for (std::size_t i = 0; i < names.size(); ++i) docs.push_back(file("/c/" + names[i], "x", static_cast<int>(i), 1));
  index_shuffled(docs, 3, 6);
  const std::vector<std::string> asc = in_order(names);

  morvane::reader::IndexReaderBuilder builder(index_->index());
  builder.reload_mode = morvane::reader::ReloadMode::Manual;
  auto reader = builder.try_into_reader();
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  const morvane::core::Searcher searcher = reader->searcher();
  const SchemaFields& f = index_->fields();
  const morvane::query::AllQuery all;
  const TextSort sort{"name_sort", false};
  // The forms of a page's hits, and how many stored documents the page read.
  const auto page_at = [&](std::size_t offset, const std::shared_ptr<SortTextCache>& cache, bool keep) {
    SortTexts texts(searcher, f.title, f.body, cache);
    auto page = collect_text_sorted_page(searcher, all, sort, texts, 10, offset);
    EXPECT_TRUE(page.ok()) << page.error().display();
    std::vector<std::string> got;
    for (const morvane::core::DocAddress& a : page.ok() ? *page : std::vector<morvane::core::DocAddress>{}) {
      auto doc = searcher.doc(a);
      EXPECT_TRUE(doc.ok());
      got.push_back(sort_text(doc.ok() ? stored_text(*doc, f.title).value_or("") : "", 100'000));
    }
    if (keep) texts.keep();
    return std::make_pair(got, texts.documents_read());
  };
  const auto expected = [&](std::size_t offset) {
    return std::vector<std::string>(asc.begin() + static_cast<std::ptrdiff_t>(offset),
                                    asc.begin() + static_cast<std::ptrdiff_t>(offset + 10));
  };

  // Not handed over: nothing is kept, and the next page reads the group again.
  auto unkept = std::make_shared<SortTextCache>();
  EXPECT_EQ(page_at(40, unkept, false), std::make_pair(expected(40), names.size()));
  EXPECT_EQ(unkept->bytes(), 0u);
  EXPECT_EQ(page_at(50, unkept, false), std::make_pair(expected(50), names.size()));

  auto cache = std::make_shared<SortTextCache>();
  EXPECT_EQ(page_at(40, cache, true), std::make_pair(expected(40), names.size()));
  EXPECT_GT(cache->bytes(), 0u);
  for (std::size_t offset = 0; offset + 10 <= names.size(); offset += 10) {
    EXPECT_EQ(page_at(offset, cache, true), std::make_pair(expected(offset), std::size_t{0})) << offset;
  }

  // A bound that holds one segment's forms: what passes it is read again, and the pages stay.
  auto small = std::make_shared<SortTextCache>(1'000);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t offset = 0; offset + 10 <= names.size(); offset += 10) {
      EXPECT_EQ(page_at(offset, small, true).first, expected(offset)) << offset;
      EXPECT_LE(small->bytes(), 1'000u);
    }
  }
  EXPECT_GT(small->bytes(), 0u);
}

// Folders longer than the bytes that order them and alike up to there, and folders with a NUL
// character, at their eighth byte and after it, under a filter and with documents deleted: every
// page continues the last, each document comes once, and the folders come in the order of their
// ordered bytes (a folder with a NUL at its eighth byte ends there). A document that arrives
// between two pages moves the later ones by one, and nothing else.
TEST_F(SortedPages, LongFoldersAndNulCharactersPageExactly) {
  const std::string shared_kib(kMaxOrderedTextBytes + 40, 'r');
  std::vector<Doc> docs;
  std::vector<std::string> folders;
  const auto add = [&](const std::string& folder, int i) {
    Doc d = file("/x/" + std::to_string(i) + ".txt", i % 4 == 0 ? "otro" : "nota", i, 1);
    d.folder = folder;
    docs.push_back(d);
    if (i % 4 != 0) folders.push_back(folder);
  };
  int i = 1;
  for (int n = 0; n < 25; ++n) add("/home/ana/" + shared_kib + std::to_string(n * 7 % 25), i++);
  for (int n = 0; n < 25; ++n) add("/home/ana/a" + std::string(1, '\0') + "b" + std::to_string(n), i++);
  for (int n = 0; n < 25; ++n) add(std::string("/home/a") + '\0' + std::to_string(n * 3 % 25), i++);
  for (int n = 0; n < 25; ++n) add("/home/ana/informes/" + std::to_string(n * 11 % 25), i++);
  index_shuffled(docs, 3, 7);
  std::vector<std::string> gone;
  for (int n = 0; n < 10; ++n) gone.push_back(docs[static_cast<std::size_t>(n * 9)].id);
  ASSERT_TRUE(index_->delete_documents(gone).ok());
  std::erase_if(folders, [&](const std::string& folder) {
    return std::any_of(docs.begin(), docs.end(), [&](const Doc& d) {
      return d.folder == folder && std::find(gone.begin(), gone.end(), d.id) != gone.end();
    });
  });
  // What orders the folders: their first ordered bytes; beyond them, any order.
  const auto ordered = [](std::vector<std::string> texts) {
    for (std::string& t : texts) {
      t = sort_text(t, kMaxOrderedTextBytes);
      if (t.size() > kSortKeyBytes && t[kSortKeyBytes - 1] == '\0') t.resize(kSortKeyBytes);
    }
    return texts;
  };
  std::vector<std::string> asc = ordered(folders);
  std::sort(asc.begin(), asc.end());
  const auto folder_of = [](const SearchHit& h) { return h.folder.value_or(""); };
  for (const std::string dir : {"asc", "desc"}) {
    for (const std::size_t page_size : {std::size_t{7}, std::size_t{30}}) {
      const std::vector<std::string> every = paged(by("folder", dir, "nota"), page_size, folder_of);
      EXPECT_EQ(ordered(every), dir == "asc" ? asc : reversed(asc)) << dir << " " << page_size;
      EXPECT_EQ(sorted(every), sorted(folders)) << dir << " " << page_size;
    }
  }

  // A new folder that sorts first, committed between the first page and the second.
  SearchRequest r = by("folder", "asc", "nota");
  r.limit = 10;
  const SearchPage first = search(r);
  Doc late = file("/x/late.txt", "nota", 1000, 1);
  late.folder = "/home/";
  index_docs({late});
  r.offset = 10;
  const SearchPage second = search(r);
  ASSERT_EQ(first.hits.size(), 10u);
  ASSERT_EQ(second.hits.size(), 10u);
  EXPECT_EQ(second.total, first.total + 1);
  EXPECT_EQ(second.hits.front().id, first.hits.back().id);  // shown again: every hit moved down by one
  std::vector<std::string> moved;
  for (const SearchHit& h : second.hits) moved.push_back(folder_of(h));
  EXPECT_EQ(ordered(moved), std::vector<std::string>(asc.begin() + 9, asc.begin() + 19));
}

}  // namespace
}  // namespace yelto::state
