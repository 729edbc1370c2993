// Mail records from reader objects (over in-memory fakes, which can hold what a real file rarely
// shows): subjects, senders, times, attachment names and their numbering, the 40 MiB rule, and the
// two readers of the mail commands with their error texts.
#include <gtest/gtest.h>

#include "yelto-app/src/main/mail/pst/pst_records.h"
#include "yelto-app/tests/pst/pst_fakes.h"

namespace yelto::mail::pst {
namespace {

using namespace testing;

// Builds a fake whose property set and table row carry the same name, so a test gets that name
// whichever of the two the reader consults. The row is copied after the name is set; copied
// earlier, it would stay nameless. An empty long_name stores no name property at all, which is how
// the tests make a nameless attachment.
FakeAttachment named(std::string long_name, std::string bytes = "x") {
  FakeAttachment a;
  if (!long_name.empty()) a.props[kTagAttachLongFilename] = unicode(long_name);
  a.row = a.props;
  a.bytes = std::move(bytes);
  return a;
}

TEST(PstRecords, MessageBecomesMail) {
  FakeMessage m;
  // The bell, the space after it and the trailing space and newline all have to go, while the
  // spaces between the words stay.
  m.props[kTagSubject] = unicode("\a Reunión del lunes \n");
  // Only the end is trimmed here: the inner CRLF survives, and the single byte ed becomes the
  // UTF-8 pair c3 ad.
  m.props[kTagBody] = string8("Cuerpo\r\nsegunda l\xednea ");
  m.props[kTagSenderName] = unicode("Ana Pérez");
  m.props[kTagSenderEmail] = unicode("ana@example.com");
  m.props[kTagDisplayTo] = unicode("Luis; Eva");
  // The value counts 100-nanosecond ticks since 1601. Dividing by 10,000 gives 12634331940000 ms,
  // and taking off the 11644473600000 ms between 1601 and 1970 leaves the 989858340000 expected
  // below.
  m.props[kTagDeliveryTime] = systime(126343319400000000);
  FakeMessageHandle h(m);
  const PstMail mail = pst_message_to_mail(h, "Top/Inbox", 2097188);
  EXPECT_EQ(mail.subject, "Reunión del lunes");
  EXPECT_EQ(mail.body, "Cuerpo\r\nsegunda l\xc3\xadnea");
  EXPECT_EQ(mail.from, "Ana Pérez <ana@example.com>");
  EXPECT_EQ(mail.to, "Luis; Eva");
  EXPECT_EQ(mail.received_ms, 989858340000);
  EXPECT_EQ(mail.folder, "Top/Inbox");
  EXPECT_EQ(mail.node_id, 2097188u);
  EXPECT_TRUE(mail.attachments.empty());
}

TEST(PstRecords, EightBitTextsAreReadInTheMessagesCodePage) {
  // Lays the number out as four little-endian bytes, lowest first: 1251 is 0x04E3, so the bytes
  // are e3 04 00 00.
  auto long_value = [](std::uint32_t v) {
    std::string d(4, '\0');
    for (int i = 0; i < 4; ++i) d[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return PropertyValue{kPtLong, d};
  };
  // An old file's mail that names no code page: windows-1252, punctuation kept.
  FakeMessage western;
  western.props[kTagSubject] = string8("\x93Hola\x94 don\x92t");
  western.props[kTagBody] = string8("Total: 100 \x80");
  FakeAttachment price;
  // Name goes into the row and the properties alike, because this one fake is checked through both
  // attachment_names and read_attachments.
  price.row[kTagAttachLongFilename] = string8("Precio \x80.txt");
  price.props = price.row;
  western.attachments = std::vector<FakeAttachment>{price};
  FakeMessageHandle w(western);
  const PstMail mail = pst_message_to_mail(w, "", 1);
  EXPECT_EQ(mail.subject, "\xe2\x80\x9cHola\xe2\x80\x9d don\xe2\x80\x99t");
  EXPECT_EQ(mail.body, "Total: 100 \xe2\x82\xac");
  ASSERT_EQ(attachment_names(w).size(), 1u);
  EXPECT_EQ(attachment_names(w)[0].name, "Precio \xe2\x82\xac.txt");
  ASSERT_EQ(read_attachments(w).size(), 1u);
  EXPECT_EQ(read_attachments(w)[0].name, "Precio \xe2\x82\xac.txt");

  // The message's own code page wins over its body's internet code page.
  FakeMessage cyrillic;
  cyrillic.props[kTagSubject] = string8("\xcf\xf0\xe8\xe2\xe5\xf2");  // Привет
  cyrillic.props[kTagMessageCodepage] = long_value(1251);
  // The two code pages disagree on purpose. Read as 1252, the same bytes would give "Ïðèâåò", so
  // the expected subject proves which property was used.
  cyrillic.props[kTagInternetCodepage] = long_value(1252);
  FakeMessageHandle c(cyrillic);
  EXPECT_EQ(pst_message_to_mail(c, "", 2).subject, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
  // With the message's own code page gone, the internet code page is the fallback and has to
  // supply 1251.
  cyrillic.props.erase(kTagMessageCodepage);
  cyrillic.props[kTagInternetCodepage] = long_value(1251);
  FakeMessageHandle body_only(cyrillic);
  EXPECT_EQ(message_code_page(body_only), 1251u);
}

TEST(PstRecords, SenderFromWhicheverPartIsKnown) {
  struct Case {
    std::optional<PropertyValue> name, address;
    std::string want;
  };
  const Case cases[] = {
      {unicode("Ana"), unicode("ana@x.es"), "Ana <ana@x.es>"},
      {unicode("Ana"), std::nullopt, "Ana"},
      {std::nullopt, unicode("ana@x.es"), "ana@x.es"},
      {unicode(" \a "), unicode("ana@x.es"), "ana@x.es"},       // a name that cleans to nothing
      {PropertyValue{kPtBinary, "Ana"}, std::nullopt, ""},      // not a string: absent
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    FakeMessage m;
    // A nullopt leaves the property unset, so "absent" is tested apart from "present but cleans to
    // nothing".
    if (c.name) m.props[kTagSenderName] = *c.name;
    if (c.address) m.props[kTagSenderEmail] = *c.address;
    FakeMessageHandle h(m);
    EXPECT_EQ(pst_message_to_mail(h, "", 1).from, c.want);
  }
}

TEST(PstRecords, DeliveryTimeAbsentOrOfAnotherTypeIsZero) {
  FakeMessage m;
  FakeMessageHandle h(m);
  EXPECT_EQ(pst_message_to_mail(h, "", 1).received_ms, 0);
  PropertyValue t = systime(126343319400000000);
  // The eight data bytes are still a valid time, so a zero result shows that the type is checked
  // before the value is decoded.
  t.type = 0x0014;  // a 64-bit integer, not a time
  m.props[kTagDeliveryTime] = t;
  EXPECT_EQ(pst_message_to_mail(h, "", 1).received_ms, 0);
}

TEST(PstRecords, DisplayNamePrecedenceMovesOnPastEmptyNames) {
  FakeAttachment a;
  // A control character between spaces cleans to nothing, so the search goes on to the file name
  // instead of returning an empty string.
  a.props[kTagAttachLongFilename] = unicode(" \x01 ");
  a.props[kTagAttachFilename] = unicode("INFORME.PDF");
  a.props[kTagDisplayName] = unicode("Informe");
  FakeAttachmentHandle h(a);
  EXPECT_EQ(attachment_display_name(h), "INFORME.PDF");
  // The handle reads the fake live, not from a copy: it was created before this erase and must
  // still see it. The fake therefore has to outlive the handle.
  a.props.erase(kTagAttachFilename);
  EXPECT_EQ(attachment_display_name(h), "Informe");
  // The last candidate is of a non-string type, so no name remains and the result is an empty
  // string, not an error.
  a.props[kTagDisplayName] = PropertyValue{kPtBinary, "x"};
  EXPECT_EQ(attachment_display_name(h), "");
}

// The rule differs from attachment_display_name: the first column holding a string decides, even
// if it cleans to nothing, and the attachment is then dropped. Columns that are missing,
// unreadable or not strings don't decide, so the next one is tried.
TEST(PstRecords, AttachmentNamesFromTheTableStopAtTheFirstStringColumn) {
  FakeMessage m;
  // An empty table is not the same as no table: attachments is an optional, and the reset further
  // down covers the case without one.
  m.attachments.emplace();
  FakeAttachment empty_long;  // long name empty after cleaning, file name set: left out
  empty_long.row[kTagAttachLongFilename] = unicode("  ");
  empty_long.row[kTagAttachFilename] = unicode("a.txt");
  FakeAttachment no_long;  // no long-name value: the file name is used
  no_long.row[kTagAttachFilename] = unicode("b.txt");
  FakeAttachment binary_long;  // a long name that is no string is passed over
  binary_long.row[kTagAttachLongFilename] = PropertyValue{kPtBinary, "zz"};
  binary_long.row[kTagDisplayName] = string8("c\xe1.doc");
  FakeAttachment unreadable;  // an unreadable column is passed over
  unreadable.unreadable_columns = {kTagAttachLongFilename};
  unreadable.row[kTagAttachFilename] = unicode("d.pdf");
  FakeAttachment nameless;  // no string column at all
  m.attachments->assign({empty_long, no_long, binary_long, unreadable, nameless});
  FakeMessageHandle h(m);
  // Five rows give three entries, in table order; empty_long and nameless leave no gap behind.
  const std::vector<PstAttachment> want = {{"b.txt", "", 0}, {"cá.doc", "", 0}, {"d.pdf", "", 0}};
  EXPECT_EQ(attachment_names(h), want);
  m.attachments.reset();
  EXPECT_TRUE(attachment_names(h).empty());
}

// Position in the result is the attachment's number, so what is skipped matters. Of six rows, the
// unnamed one and the one that does not open take no number, which puts dos.csv, the fourth row,
// at index 1. An attachment that opens but yields no bytes still takes one.
TEST(PstRecords, ReadAttachmentsNumbersOnlyNamedOnesThatOpen) {
  FakeMessage m;
  m.attachments.emplace();
  FakeAttachment unnamed = named("", "sin nombre");
  FakeAttachment broken = named("roto.txt");
  broken.opens = false;
  FakeAttachment embedded = named("Reenviado");
  // The fake still holds the default byte "x", so the empty bytes expected below come from its not
  // being stored by value.
  embedded.by_value = false;
  FakeAttachment unreadable_data = named("datos.bin");
  unreadable_data.data_fails = true;
  m.attachments->assign({named("uno.txt", "uno"), unnamed, broken, named("dos.csv", "a,b"), embedded, unreadable_data});
  FakeMessageHandle h(m);
  // The counter is shared by the whole process, so the test compares it with a value taken just
  // before the read instead of assuming it starts at zero.
  const auto before = pst_read_nanos.load();
  const auto raw = read_attachments(h);
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw[0].name, "uno.txt");
  EXPECT_EQ(raw[0].bytes, "uno");
  EXPECT_EQ(raw[0].size, 3u);
  EXPECT_EQ(raw[1].name, "dos.csv");
  EXPECT_EQ(raw[2].name, "Reenviado");  // an embedded message: listed, no bytes
  EXPECT_EQ(raw[2].bytes, "");
  EXPECT_EQ(raw[3].name, "datos.bin");  // bytes that cannot be read keep the place in the list
  EXPECT_EQ(raw[3].size, 0u);
  EXPECT_GT(pst_read_nanos.load(), before);
}

TEST(PstRecords, AttachmentAboveFortyMebibytesIsNotKeptButKeepsItsSize) {
  FakeMessage m;
  m.attachments.emplace();
  // The limit is 40 × 1024 × 1024 = 41943040 bytes and is inclusive: this attachment is one byte
  // over and loses its bytes, the next is exactly at the limit and keeps them.
  m.attachments->push_back(named("grande.txt", std::string(41'943'041, 'a')));
  m.attachments->push_back(named("justo.txt", std::string(41'943'040, 'b')));
  FakeMessageHandle h(m);
  const auto raw = read_attachments(h);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].size, 41'943'041u);
  EXPECT_TRUE(raw[0].bytes.empty());
  EXPECT_EQ(raw[1].size, 41'943'040u);
  EXPECT_EQ(raw[1].bytes.size(), 41'943'040u);
  extract::Extractor extractor(extract::ExtractOptions{.helpers = {.path = KEL_EXTRACT_HELPER}});
  EXPECT_EQ(extract_attachment_text(extractor, "grande.txt", raw[0].bytes, raw[0].size), "");
  // Here the full bytes are passed in, so the empty text shows that extraction applies the limit
  // itself and does not rely on the reader having dropped them.
  EXPECT_EQ(extract_attachment_text(extractor, "grande.txt", std::string(41'943'041, 'a'), 41'943'041), "");
}

TEST(PstRecords, BytesKeptPerMessageAreBounded) {
  FakeMessage m;
  m.attachments.emplace();
  m.attachments->assign({named("a.txt", std::string(10, 'a')), named("b.txt", std::string(10, 'b')),
                         named("c.txt", std::string(4, 'c'))});
  FakeMessageHandle h(m);
  // With a bound of 15, a.txt brings the total to 10, b.txt would make it 20 and is not kept, and
  // c.txt makes it 14 and fits. A dropped attachment neither counts towards the total nor ends the
  // keeping for later ones.
  const auto raw = read_attachments(h, 15);
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0].bytes.size(), 10u);
  EXPECT_TRUE(raw[1].bytes.empty());  // past the bound: name and size only
  EXPECT_EQ(raw[1].size, 10u);
  EXPECT_EQ(raw[2].bytes, "cccc");  // still fits
}

TEST(PstRecords, AttachmentTextByTheExtensionOfItsName) {
  extract::Extractor extractor(extract::ExtractOptions{.helpers = {.path = KEL_EXTRACT_HELPER}});
  EXPECT_EQ(extract_attachment_text(extractor, "notas.TXT", "hola mundo", 10), "hola mundo");
  // Only the part after the last dot selects the format, and its case does not matter.
  EXPECT_EQ(extract_attachment_text(extractor, "a.b.Md", "# t\u00edtulo", 10), "# t\u00edtulo");
  EXPECT_EQ(extract_attachment_text(extractor, "p.htm", "<p>uno</p>", 10), "uno");
  EXPECT_EQ(extract_attachment_text(extractor, "foto.jpg", "\xff\xd8\xff", 3), "");  // images: no text
  EXPECT_EQ(extract_attachment_text(extractor, "sin_extension", "texto", 5), "");
  EXPECT_EQ(extract_attachment_text(extractor, "punto.", "texto", 5), "");
  // A failed extraction gives the same empty text as an unsupported type, so callers cannot tell
  // the two apart from the result.
  EXPECT_EQ(extract_attachment_text(extractor, "roto.PDF", "no es un PDF", 12), "");  // failure: ""
  EXPECT_EQ(extract_attachment_text(extractor, "roto.docx", "no es un zip", 12), "");
}

TEST(PstRecords, ExtensionOfAName) {
  EXPECT_EQ(name_extension("Informe.Final.PDF"), "pdf");
  // A leading dot counts like any other, so the rest of the name is the extension.
  EXPECT_EQ(name_extension(".bashrc"), "bashrc");
  EXPECT_EQ(name_extension("archivo."), std::nullopt);
  EXPECT_EQ(name_extension("archivo"), std::nullopt);
  EXPECT_EQ(name_extension("Ñ.ÁB"), "Áb");  // only ASCII letters are lower-cased
}

// Supplies three files for the reader tests: one that is readable, one whose store fails to open,
// and one in ANSI format. The nameless attachment sits second in the table so that row positions
// and attachment numbers part ways from there on.
FakeOpener opener_with_one_mail() {
  FakeOpener o;
  FakePst pst;
  FakeMessage m;
  m.props[kTagSubject] = unicode("Asunto");
  m.attachments.emplace();
  FakeAttachment unnamed = named("");
  m.attachments->assign({named("a.txt", "AAA"), unnamed, named("b.txt", ""), named("c.txt", "CCC")});
  pst.messages[36] = m;
  FakeMessage bare;  // no attachment table
  pst.messages[68] = bare;
  o.files["/m/archivo.pst"] = pst;
  FakePst broken_store;
  broken_store.store_opens = false;
  o.files["/m/roto.pst"] = broken_store;
  FakePst ansi;
  ansi.format = PstFormat::Ansi;
  // The ANSI file holds the same message at the same node, so an empty answer for it comes from
  // the format and not from a missing node.
  ansi.messages[36] = m;
  o.files["/m/ansi.pst"] = ansi;
  return o;
}

// The reader has three outcomes: a mail, no value when the file does not open or is ANSI, and an
// error text when the store, the node number or the message fails.
TEST(PstRecords, ReadPstMailAndItsErrorTexts) {
  FakeOpener o = opener_with_one_mail();
  auto mail = read_pst_mail(o, "/m/archivo.pst", 36);
  ASSERT_TRUE(mail.ok());
  ASSERT_TRUE(mail->has_value());
  EXPECT_EQ((*mail)->subject, "Asunto");
  EXPECT_EQ((*mail)->folder, "");
  // Sizes are 0 even for a.txt, which holds three bytes: this list carries names only. The
  // nameless attachment is left out.
  const std::vector<PstAttachment> want = {{"a.txt", "", 0}, {"b.txt", "", 0}, {"c.txt", "", 0}};
  EXPECT_EQ((*mail)->attachments, want);

  EXPECT_FALSE(read_pst_mail(o, "/m/otro.pst", 36)->has_value());   // does not open: none
  EXPECT_FALSE(read_pst_mail(o, "/m/ansi.pst", 36)->has_value());   // ANSI files are never read here
  EXPECT_EQ(read_pst_mail(o, "/m/roto.pst", 36).error(), "abrir store: cabecera dañada");
  // Node 0 is refused with its own text, distinct from a plausible node that the file does not
  // contain.
  EXPECT_EQ(read_pst_mail(o, "/m/archivo.pst", 0).error(), "entry id: nodo 0");
  EXPECT_EQ(read_pst_mail(o, "/m/archivo.pst", 99).error(), "mensaje: no existe el nodo");
}

// The index must mean the same as a position in the list from read_pst_mail, otherwise a user
// would get a different attachment from the one chosen. Index 1 is b.txt, although it is the third
// row.
TEST(PstRecords, ReadPstAttachmentCountsAsTheWalkDoes) {
  FakeOpener o = opener_with_one_mail();
  struct Case {
    std::uint64_t index;
    std::optional<std::string> name, bytes;
  };
  // The last index is the largest 64-bit value: it must give no value like any other index past
  // the end, without wrapping round to a valid one.
  const Case cases[] = {
      {0, "a.txt", "AAA"},
      {1, "b.txt", ""},  // no bytes: the command answers "el adjunto no tiene datos"
      {2, "c.txt", "CCC"},
      {3, std::nullopt, std::nullopt},
      {18446744073709551615ull, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = read_pst_attachment(o, "/m/archivo.pst", 36, c.index);
    ASSERT_TRUE(r.ok()) << c.index;
    // Stops the test on a mismatch, so the dereferences below never touch an empty result.
    ASSERT_EQ(r->has_value(), c.name.has_value()) << c.index;
    if (c.name) {
      EXPECT_EQ((*r)->name, *c.name);
      EXPECT_EQ((*r)->bytes, *c.bytes);
    }
  }
  // A message without an attachment table gives no value rather than an error, the same as an
  // index past the end.
  EXPECT_FALSE(read_pst_attachment(o, "/m/archivo.pst", 68, 0)->has_value());  // no table
  EXPECT_EQ(read_pst_attachment(o, "/m/roto.pst", 36, 0).error(), "abrir store: cabecera dañada");
  EXPECT_FALSE(read_pst_attachment(o, "/m/ansi.pst", 36, 0)->has_value());
}

}  // namespace
}  // namespace yelto::mail::pst
