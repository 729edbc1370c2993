#include <glib.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "morvane-common/json.h"
#include "yelto-app/src/main/shell/bridge.h"
#include "yelto-app/tests/shell_fixture.h"

namespace yelto::app {
namespace {

namespace json = morvane::common::json;
using platform::PageMessage;
using platform::PageReply;

// Records what it was asked; answers echo (the arguments back), bytes (reversed) and fails.
class RecordingCommands final : public CommandHandler {
 public:
  std::vector<std::string> names;
  std::optional<CommandOutput> invoke(AppHandle&, std::string_view name, const CommandInput& in) override {
    names.emplace_back(name);
    if (name == "echo") {
      auto text = json::to_text(std::get<json::Value>(in));
      return CommandOutput::json(*text);
    }
    if (name == "bytes") {
      std::string b = std::get<std::string>(in);
      return CommandOutput::bytes(std::string(b.rbegin(), b.rend()));
    }
    if (name == "fails") return CommandOutput::error("estado bloqueado");
    return std::nullopt;
  }
};

struct BridgeRig {
  testing::Rig rig;
  std::shared_ptr<RecordingCommands> commands = std::make_shared<RecordingCommands>();
  PageBridge bridge{"0123456789abcdef0123456789abcdef", rig.app, commands};

  std::vector<PageReply> send(PageMessage m) {
    std::vector<PageReply> replies;
    bridge.on_message(std::move(m), [&](PageReply r) { replies.push_back(std::move(r)); });
    return replies;
  }
  PageReply call(std::string name, std::optional<std::string> json, std::optional<std::string> bytes = {}) {
    auto r = send(PageMessage{"0123456789abcdef0123456789abcdef", std::move(name), std::move(json), std::move(bytes)});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? PageReply{} : r[0];
  }
};

bool same(const PageReply& a, const PageReply& b) { return a.kind == b.kind && a.data == b.data; }

// What reaches the page is ASCII and parses to the very value the command answered.
TEST(PageBridge, AnswersCrossAsAsciiTextOfTheSameValue) {
  struct Case {
    std::string answer;
    std::string page;
  };
  const Case cases[] = {
      {R"({"a":"plain \"q\" \\ \n","n":[1,-2.5e3,null,true]})", R"({"a":"plain \"q\" \\ \n","n":[1,-2.5e3,null,true]})"},
      {"\"\xC2\x80 \xC3\xA9t\xC3\xA9\"", R"("\u0080 \u00e9t\u00e9")"},
      {"{\"snippet\":\"\xE2\x80\xA6 <mark>a\xC3\xB1o</mark> \xE2\x82\xAC\xEF\xBF\xBF \xE2\x80\xA6\"}",
       R"({"snippet":"\u2026 <mark>a\u00f1o</mark> \u20ac\uffff \u2026"})"},
      // Past U+FFFF: a surrogate pair, as JSON writes such a character.
      {"[\"\xF0\x9F\x98\x80x\xF4\x8F\xBF\xBF\"]", R"(["\ud83d\ude00x\udbff\udfff"])"},
      {"{\"cl\xC3\xA9\":\"\"}", R"({"cl\u00e9":""})"},
  };
  for (const Case& c : cases) {
    const std::string page = page_json_text(c.answer);
    EXPECT_EQ(page, c.page) << c.answer;
    EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    auto answered = json::parse(c.answer);
    auto seen = json::parse(page);
    ASSERT_TRUE(answered.ok() && seen.ok()) << c.answer;
    EXPECT_TRUE(*answered == *seen) << c.answer;
  }
  // Not UTF-8 (a lone continuation byte, a cut sequence also at the very end, an overlong form, a
  // surrogate, past U+10FFFF): left as it is, never read past its end.
  for (std::string bad : {"\"\x80\"", "\"\xC3\"", "\"a\xE2\x82", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
                          "\"\xC3\xA9\xF4\x90\x80\x80\""}) {
    EXPECT_EQ(page_json_text(bad), bad);
  }
}

TEST(PageBridge, CommandsGetTheirArgumentsAndAnswer) {
  BridgeRig b;
  EXPECT_TRUE(same(b.call("echo", R"({"b":[1,null],"a":"ñ"})"), PageReply::json(R"({"a":"\u00f1","b":[1,null]})")));
  EXPECT_TRUE(same(b.call("echo", std::nullopt), PageReply::json("{}")));
  EXPECT_TRUE(same(b.call("bytes", std::nullopt, std::string("\x01\x00\xff", 3)),
                   PageReply::raw(std::string("\xff\x00\x01", 3))));
  EXPECT_TRUE(same(b.call("fails", "{}"), PageReply::error("estado bloqueado")));
  EXPECT_TRUE(same(b.call("nope", "{}"), PageReply::error("Command nope not found")));
  EXPECT_EQ(b.call("echo", "{broken").kind, PageReply::Kind::Error);
  EXPECT_EQ(b.commands->names, (std::vector<std::string>{"echo", "echo", "bytes", "fails", "nope"}));
}

// Peak resident memory of the process, in bytes.
std::size_t peak_resident_bytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::size_t>(u.ru_maxrss) * 1024;
}

// An argument over the bound is refused before anything reads it: a search of 100 MB of short
// words once took over a second to parse on the window's thread and then grew the program by
// gigabytes, one clause a word.
TEST(PageBridge, RefusesAnArgumentOverTheBoundBeforeReadingIt) {
  BridgeRig b;
  const std::string refused = "límite superado: argumentos de search (más de 8 MiB)";
  std::string huge = R"({"text":")";
  while (huge.size() < 100 * 1024 * 1024) huge += "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ";
  huge += R"("})";
  const std::size_t before = peak_resident_bytes();
  EXPECT_TRUE(same(b.call("search", std::move(huge)), PageReply::error(refused)));
  EXPECT_LT(peak_resident_bytes() - before, std::size_t{16} << 20);

  const auto text_of_size = [](std::size_t n) {  // {"t":"xxx…"} of exactly n bytes
    return R"({"t":")" + std::string(n - 8, 'x') + R"("})";
  };
  struct Case {
    std::string name;
    std::optional<std::string> json;
    std::optional<std::string> bytes;
    bool refused;
  };
  const Case cases[] = {
      {"echo", text_of_size(kMaxCallArgumentBytes + 1), std::nullopt, true},
      {"bytes", std::nullopt, std::string(kMaxCallArgumentBytes + 1, '\0'), true},
      {"@pickFolder", text_of_size(kMaxCallArgumentBytes + 1), std::nullopt, true},
      {"echo", text_of_size(kMaxCallArgumentBytes), std::nullopt, false},
      {"bytes", std::nullopt, std::string(kMaxCallArgumentBytes, '\1'), false},
  };
  for (const Case& c : cases) {
    const PageReply r = b.call(c.name, c.json, c.bytes);
    if (c.refused) {
      EXPECT_TRUE(same(r, PageReply::error(oversized_call_text(c.name)))) << c.name << ": " << r.data.substr(0, 80);
    } else {
      EXPECT_NE(r.kind, PageReply::Kind::Error) << c.name << ": " << r.data.substr(0, 80);
    }
  }
  EXPECT_EQ(oversized_call_text("echo"), "límite superado: argumentos de echo (más de 8 MiB)");
  // Only the calls within the bound reached a command.
  EXPECT_EQ(b.commands->names, (std::vector<std::string>{"echo", "bytes"}));
}

// Answers every command from a thread of its own, as the commands that wait on other programs do.
class ThreadedCommands final : public CommandHandler {
 public:
  std::optional<CommandOutput> invoke(AppHandle&, std::string_view, const CommandInput&) override {
    return std::nullopt;
  }
  void invoke_async(AppHandle&, std::string_view name, CommandInput, AnswerFn answer) override {
    std::string n(name);
    std::thread([n, answer] {
      if (n == "slow") answer(CommandOutput::json("42"));
      else if (n == "bytes") answer(CommandOutput::bytes(std::string("\x01\x00\xff", 3)));
      else answer(std::nullopt);
    }).detach();
  }
};

TEST(PageBridge, AnAnswerFromAnotherThreadIsRepliedOnTheMainContext) {
  testing::Rig rig;
  PageBridge bridge{"0123456789abcdef0123456789abcdef", rig.app, std::make_shared<ThreadedCommands>()};
  std::vector<std::pair<PageReply, std::thread::id>> replies;
  for (const char* name : {"slow", "unknown", "bytes"}) {
    bridge.on_message(PageMessage{"0123456789abcdef0123456789abcdef", name, "{}", std::nullopt},
                      [&](PageReply r) { replies.emplace_back(std::move(r), std::this_thread::get_id()); });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (replies.size() < 3 && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& [reply, thread] : replies) EXPECT_EQ(thread, std::this_thread::get_id());
  std::sort(replies.begin(), replies.end(), [](const auto& a, const auto& b) { return a.first.data < b.first.data; });
  EXPECT_TRUE(same(replies[0].first, PageReply::json("42")));
  // Bytes answered off the main thread arrive already as the page's Base64 text.
  EXPECT_TRUE(same(replies[1].first, PageReply::base64("AQD/")));
  EXPECT_TRUE(same(replies[2].first, PageReply::error("Command unknown not found")));
}

TEST(PageBridge, RefusesAMessageWithoutTheToken) {
  BridgeRig b;
  for (const char* token : {"", "forged", "0123456789abcdef0123456789abcdeF", "0123456789abcdef0123456789abcdef0"}) {
    auto r = b.send(PageMessage{token, "echo", "{}", std::nullopt});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(same(r[0], PageReply::error("refused")));
  }
  EXPECT_TRUE(b.commands->names.empty());
}

TEST(PageBridge, ShellNamesNeverReachTheCommands) {
  BridgeRig b;
  EXPECT_TRUE(same(b.call("@unknown", "{}"), PageReply::error("Command @unknown not found")));
  EXPECT_TRUE(b.commands->names.empty());
}

TEST(PageBridge, ConfirmAnswersTrueOnlyForOk) {
  BridgeRig b;
  b.rig.dialogs.confirms = {true, false};
  const char* args = R"({"text":"¿Borrar?","title":"T","okLabel":"Sí","cancelLabel":"No"})";
  EXPECT_TRUE(same(b.call("@confirm", args), PageReply::json("true")));
  EXPECT_TRUE(same(b.call("@confirm", args), PageReply::json("false")));
  EXPECT_TRUE(same(b.call("@confirm", args), PageReply::json("false")));  // nothing queued: closed
  EXPECT_EQ(b.rig.dialogs.calls[0], "confirm T: ¿Borrar? [Sí|No]");
  b.rig.app->dialogs = nullptr;  // no box can be shown
  EXPECT_TRUE(same(b.call("@confirm", args), PageReply::json("false")));
}

TEST(PageBridge, PickersAndMessages) {
  BridgeRig b;
  b.rig.dialogs.picks = {std::vector<std::string>{"/home/u/Docs \"x\""}, std::nullopt,
                         std::vector<std::string>{"/a.pst", "/b.pst"}, std::vector<std::string>{"/a.pst", "/b.pst"},
                         std::vector<std::string>{std::string("/bad\xff.pst")}};
  EXPECT_TRUE(same(b.call("@pickFolder", R"({"title":"Carpeta"})"), PageReply::json(R"("/home/u/Docs \"x\"")")));
  EXPECT_TRUE(same(b.call("@pickFolder", R"({"title":"Carpeta"})"), PageReply::json("null")));
  const char* multi = R"({"title":"PST","multiple":true,"filters":[{"name":"Outlook","extensions":["pst"]}]})";
  EXPECT_TRUE(same(b.call("@pickFile", multi), PageReply::json(R"(["/a.pst","/b.pst"])")));
  EXPECT_TRUE(same(b.call("@pickFile", R"({"title":"PST"})"), PageReply::json(R"("/a.pst")")));
  EXPECT_TRUE(same(b.call("@pickFile", R"({"title":"PST"})"), PageReply::json("\"/bad\xef\xbf\xbd.pst\"")));
  EXPECT_TRUE(same(b.call("@message", R"({"text":"Hecho","title":"T","kind":"warning"})"), PageReply::json("null")));
  EXPECT_EQ(b.rig.dialogs.calls[2], "pick_files PST multiple [Outlook pst]");
  EXPECT_EQ(b.rig.dialogs.calls.back(), "message warning T: Hecho");
}

// A window that notes the thread each event reached it on.
class ThreadNotingWindow final : public platform::WebWindow {
 public:
  std::vector<std::pair<std::string, std::thread::id>> events;
  morvane::common::Result<bool, std::string> is_visible() override { return true; }
  morvane::common::Result<bool, std::string> is_focused() override { return true; }
  morvane::common::Status<std::string> show() override { return morvane::common::ok_unit; }
  morvane::common::Status<std::string> hide() override { return morvane::common::ok_unit; }
  morvane::common::Status<std::string> unminimize() override { return morvane::common::ok_unit; }
  morvane::common::Status<std::string> set_focus() override { return morvane::common::ok_unit; }
  morvane::common::Status<std::string> destroy() override { return morvane::common::ok_unit; }
  void emit(const std::string& event, const std::string&) override {
    events.emplace_back(event, std::this_thread::get_id());
  }
  void* native_window() override { return nullptr; }
  void evaluate(const std::string&, std::function<void(std::string)> done) override { done(""); }
};

// Start-up queues the folder jobs before the main loop runs, so the worker's first events are
// emitted while no thread iterates the loop's context: they still reach the window only on the
// loop's thread, in order, and only once the loop runs.
TEST(WindowEventSink, EventsReachTheWindowOnlyOnTheLoopsThread) {
  ThreadNotingWindow window;
  WindowEventSink sink(&window);
  std::thread worker([&] {
    for (const char* e : {"index:state", "index:progress", "docs:changed"}) sink.emit(e, "{}");
  });
  worker.join();
  EXPECT_TRUE(window.events.empty()) << "an event ran on the emitting thread";
  sink.emit("index:timing", "{}");  // from the loop's own thread: after the earlier ones
  EXPECT_TRUE(window.events.empty());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (window.events.size() < 4 && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(window.events.size(), 4u);
  const char* order[] = {"index:state", "index:progress", "docs:changed", "index:timing"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(window.events[i].first, order[i]);
    EXPECT_EQ(window.events[i].second, std::this_thread::get_id()) << order[i];
  }
  // A sink detached at quit (its window gone) drops what is still posted.
  sink.emit("docs:changed", "{}");
  sink.detach();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(window.events.size(), 4u);
}

TEST(BridgeScript, CarriesTheTokenAndDefinesTheHost) {
  std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_bridge_token());
  std::string s = bridge_script(token);
  EXPECT_NE(s.find("'" + token + "'"), std::string::npos);
  EXPECT_NE(s.find("'yeltoHost'"), std::string::npos);
  EXPECT_EQ(s.find("@TOKEN@"), std::string::npos);
}

}  // namespace
}  // namespace yelto::app
