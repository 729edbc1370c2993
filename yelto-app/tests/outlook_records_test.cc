// The records of the Outlook bridge scripts, the line reader over a child's output and the line
// filter the readers apply.
#include <gtest/gtest.h>

#include <deque>

#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/records.h"

namespace yelto::outlook {
namespace {

namespace mc = morvane::common;

// The object form and the positional form must give the same record. The array carries no names,
// so its order is the contract: id, folder, subject, sender, sender address, recipients, body,
// received time, attachments. The second attachment leaves out its path in both forms and must
// come back with an empty one. In the raw strings \n is a JSON escape that the parser has to turn
// into the real line feed held by `want`.
TEST(OutMailLine, ReadsEveryMemberInObjectAndPositionalForm) {
  OutMail want;
  want.id = "00AB";
  want.folder = "Buzón/Bandeja de entrada";
  want.subject = "Informe";
  want.sender = "Ana";
  want.sender_email = "ana@example.org";
  want.to = "Luis; Marta";
  want.body = "línea 1\nlínea 2";
  want.received_ms = -5;
  want.attachments = {{"a.pdf", "/t/x_a.pdf"}, {"b.png", ""}};
  auto object = parse_out_mail_line(
      R"({"id":"00AB","folder":"Buzón/Bandeja de entrada","subject":"Informe","sender":"Ana",)"
      R"("senderEmail":"ana@example.org","to":"Luis; Marta","body":"línea 1\nlínea 2","receivedMs":-5,)"
      R"("attachments":[{"name":"a.pdf","path":"/t/x_a.pdf"},{"name":"b.png"}]})");
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(*object, want);
  auto positional = parse_out_mail_line(
      R"(["00AB","Buzón/Bandeja de entrada","Informe","Ana","ana@example.org","Luis; Marta","línea 1\nlínea 2",-5,)"
      R"([["a.pdf","/t/x_a.pdf"],["b.png"]]])");
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(*positional, want);
}

TEST(OutMailLine, EdgeCases) {
  struct Case {
    const char* line;
    bool ok;
    const char* error_part;  // a part of the error text
  };
  // An empty error_part is found in every string, so a refused case that carries one asks for a
  // refusal and leaves the wording open.
  const Case cases[] = {
      // Only an id: empty texts, receivedMs 0, no attachments.
      {R"({"id":"A"})", true, ""},
      {R"(["A"])", true, ""},
      // Spaces, tabs, carriage returns and line feeds may follow; nothing else.
      {"{\"id\":\"A\"} \t\r\n", true, ""},
      {R"({"id":"A"} x)", false, "trailing characters"},
      {R"({"id":"A"}{})", false, "trailing characters"},
      // Unknown members are read past, whatever they hold; keys match with their letter case.
      {R"({"id":"A","extra":[1,{"y":null}],"Subject":5})", true, ""},
      {R"({"ID":"A"})", false, "missing field `id`"},
      {R"({"subject":"x"})", false, "missing field `id`"},
      {R"({"id":"A","subject":"x","subject":"y"})", false, "duplicate field `subject`"},
      {R"([])", false, "invalid length 0"},
      {R"(["A","","","","","","",0,[],"surplus"])", false, ""},
      // Texts are strings only; integers are 64-bit integers only.
      {R"({"id":null})", false, "invalid type: null"},
      {R"({"id":"A","subject":5})", false, "invalid type: integer `5`"},
      {R"({"id":"A","receivedMs":1.5})", false, "invalid type: floating point `1.5`"},
      {R"({"id":"A","receivedMs":1e3})", false, "invalid type"},
      {R"({"id":"A","receivedMs":null})", false, "invalid type: null"},
      {R"({"id":"A","receivedMs":"5"})", false, "invalid type"},
      {R"({"id":"A","receivedMs":9223372036854775808})", false, "invalid value"},
      {R"({"id":"A","receivedMs":-9223372036854775808})", true, ""},
      {R"({"id":"A","attachments":{}})", false, "invalid type: map"},
      {R"({"id":"A","attachments":[{"name":1}]})", false, "invalid type: integer `1`"},
      {R"({"id":"A","attachments":[]})", true, ""},
      // Not a record at all.
      {"[", false, ""},
      {"", false, ""},
      {"\"x\"", false, "invalid type"},
  };
  for (const Case& c : cases) {
    auto r = parse_out_mail_line(c.line);
    EXPECT_EQ(r.ok(), c.ok) << c.line << (r.ok() ? "" : " -> " + r.error());
    // The error is looked at only when the line was refused as expected. A line wrongly refused
    // has already been reported, with its error text, by the check above.
    if (!r.ok() && !c.ok) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.line << " -> " << r.error();
    }
  }
  auto only_id = parse_out_mail_line(R"({"id":"A"})");
  ASSERT_TRUE(only_id.ok());
  EXPECT_EQ(*only_id, OutMail{.id = "A"});
}

TEST(OutMailLine, NestingIsBoundedByTheReader) {
  // The text is balanced JSON, the id is present and x is an unknown member, so its depth of
  // 100000 arrays is the one ground left for refusing it. The bound therefore has to hold for
  // members that are read past as well.
  std::string deep = R"({"id":"A","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_out_mail_line(deep).ok());
}

TEST(OutFolderLine, CountIsOptionalAndPathRequired) {
  auto f = parse_out_folder_line(R"({"path":"Buzón/Enviados","count":-1})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, (OutFolder{"Buzón/Enviados", -1}));
  auto no_count = parse_out_folder_line(R"({"path":"A"})");
  ASSERT_TRUE(no_count.ok());
  EXPECT_EQ(no_count->count, 0);
  EXPECT_EQ(*parse_out_folder_line(R"(["A",-1])"), (OutFolder{"A", -1}));
  EXPECT_EQ(*parse_out_folder_line(R"(["A"])"), (OutFolder{"A", 0}));
  EXPECT_NE(parse_out_folder_line(R"({"count":-1})").error().find("missing field `path`"), std::string::npos);
  EXPECT_NE(parse_out_folder_line(R"({"path":"A","count":1.5})").error().find("invalid type"), std::string::npos);
  EXPECT_NE(parse_out_folder_line(R"({"path":"A","path":"B"})").error().find("duplicate field `path`"),
            std::string::npos);
  EXPECT_FALSE(parse_out_folder_line(R"({"path":"A"} ,)").ok());
  EXPECT_FALSE(parse_out_folder_line(R"(["A",-1,0])").ok());
}

// The positional form puts the path first, as the struct does, while the written object puts count
// first. The quotes inside the path must come out escaped.
TEST(OutFolderLine, WrittenWithKeysInAlphabeticalOrder) {
  std::string out;
  mc::json::Writer w(out);
  write_out_folder(w, {"Buzón \"x\"", -1});
  EXPECT_EQ(out, R"({"count":-1,"path":"Buzón \"x\""})");
}

TEST(RecordCandidate, TrimsDecodesAndKeepsOnlyObjects) {
  // No value in `want` means the line is not offered to the parser at all. The test looks at shape
  // alone: "{}" passes here although parse_out_mail_line would refuse it for its missing id.
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"{\"id\":\"A\"}", "{\"id\":\"A\"}"},
      {"  {\"id\":\"A\"}  \r", "{\"id\":\"A\"}"},
      {"\xc2\xa0\t{}\xe2\x80\x83", "{}"},  // no-break space, tab, em space
      {"", std::nullopt},
      {" \r", std::nullopt},
      {"WARNING: something", std::nullopt},
      {"[\"A\"]", std::nullopt},  // the positional form never reaches the reader from a line
      {"x{}", std::nullopt},
      {"{\"id\":\"\xff\"}", "{\"id\":\"\xef\xbf\xbd\"}"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(record_candidate(c.raw), c.want) << c.raw;
}

// A pipe that hands out its chunks one read at a time, then fails or ends.
class ChunkPipe final : public platform::InputPipe {
 public:
  explicit ChunkPipe(std::deque<std::string> chunks, bool fail_at_end = false)
      : chunks_(std::move(chunks)), fail_(fail_at_end) {}
  // One call gives bytes of a single chunk. A chunk larger than `buf` is handed out in pieces, its
  // rest staying at the front for the next call. Chunks must not be empty, since their count of 0
  // would look the same as the end of the output.
  mc::Result<std::size_t, mc::IoErrorPtr> read(std::span<char> buf) override {
    if (chunks_.empty()) {
      if (fail_) return mc::err(mc::make_io_error(mc::IoErrorKind::Other, "broken"));
      return std::size_t{0};
    }
    std::string& c = chunks_.front();
    const std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    // `c` refers to the front element and dangles once that is popped, so this comes last and the
    // count was taken before.
    if (c.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> chunks_;
  bool fail_;
};

// Copies each line into a string of its own before asking for the next, so the result does not
// depend on how long the reader keeps a line's bytes.
std::vector<std::string> all_lines(LineReader& r) {
  std::vector<std::string> out;
  while (auto l = r.next()) out.emplace_back(*l);
  return out;
}

// "tw" and "o" come from two reads and make one line. The carriage return stays on "one\r", as
// trimming is left to record_candidate. The empty line is kept, "three" is given although no line
// feed ends it, and next() after the end goes on giving nothing.
TEST(LineReader, SplitsAtLineFeedsAcrossReads) {
  ChunkPipe pipe({"one\r\ntw", "o\n\nthr", "ee"});
  LineReader r(pipe);
  EXPECT_EQ(all_lines(r), (std::vector<std::string>{"one\r", "two", "", "three"}));
  EXPECT_EQ(r.next(), std::nullopt);
}

// With a bound of 10, the 25 x and 30 y form one line of 55 bytes over two reads: it comes out as
// an empty line and counts once. The 11 z at the end have no line feed and count as well, which
// makes 2.
TEST(LineReader, ALineLongerThanTheBoundIsPassedOverWithoutKeepingIt) {
  ChunkPipe pipe({"short\n", std::string(25, 'x'), std::string(30, 'y') + "\nafter\n", std::string(11, 'z')});
  LineReader r(pipe, 10);
  EXPECT_EQ(all_lines(r), (std::vector<std::string>{"short", "", "after", ""}));
  EXPECT_EQ(r.overlong(), 2u);
}

TEST(LineReader, AReadErrorEndsTheOutput) {
  ChunkPipe pipe({"a\nb"}, true);
  LineReader r(pipe);
  EXPECT_EQ(all_lines(r), (std::vector<std::string>{"a", "b"}));
}

// The line exceeds three read buffers, so it has to be joined from several reads whatever the
// chunk sizes are.
TEST(LineReader, ALineOfMoreThanOneBufferIsWhole) {
  const std::string big(3 * kReadBufferBytes + 17, 'q');
  ChunkPipe pipe({big.substr(0, 5000), big.substr(5000) + "\n"});
  LineReader r(pipe);
  EXPECT_EQ(all_lines(r), (std::vector<std::string>{big}));
}

}  // namespace
}  // namespace yelto::outlook
