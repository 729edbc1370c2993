/*
 * Carries calls from the page's script to the program's commands, window and dialogs, and brings
 * answers and events back. bridge_script makes the script that posts the calls, each with a token
 * that PageBridge::on_message checks before anything else. Names that begin with "@" go on to
 * shell_call; the others go to the command table, which may answer on another thread. Such an
 * answer, like an event from WindowEventSink, is posted to the main loop, so that the web view is
 * touched only from there.
 */
#include "yelto-app/src/main/shell/bridge.h"

#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/utf8.h"

namespace yelto::app {

namespace mc = morvane::common;
namespace json = morvane::common::json;

// The script's invoke builds the same wording for the names it turns down itself, so the page
// reads one text whichever side refuses.
std::string unknown_command_text(std::string_view command) {
  return mc::format("Command {} not found", command);
}

// The shift by 20 turns bytes into whole MiB, so a limit that is not a multiple of 1 MiB would be
// shown rounded down.
std::string oversized_call_text(std::string_view command) {
  return state::AppError::limit_exceeded(mc::format("argumentos de {}", command),
                                         mc::format("más de {} MiB", kMaxCallArgumentBytes >> 20))
      .display();
}

std::string page_json_text(std::string text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  std::size_t i = static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), is_ascii) - text.begin());
  if (i == text.size()) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  out.append(text, 0, i);
  const auto unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  while (i < text.size()) {
    if (is_ascii(text[i])) {
      out += text[i++];
      continue;
    }
    const mc::utf8::Decoded d = mc::utf8::decode(text, i);
    // On a malformed sequence the partly built copy is dropped and the whole text goes back as it
    // came, so a result is never half escaped.
    if (!d.valid) return text;
    i += d.len;
    if (d.cp < 0x10000) {
      unit(static_cast<unsigned>(d.cp));
    } else {
      // Code points above 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600 here; its upper bits
      // 0x3D give d83d and its lower ten bits 0x200 give de00.
      const unsigned v = static_cast<unsigned>(d.cp) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

// Sixteen random bytes become 32 lower-case hex digits, which can stand inside the script's quoted
// TOKEN text without escaping.
std::string new_bridge_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped; a
  // token is never made from a partly filled buffer.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) mc::fatal("no random bytes for the page bridge");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Each call is posted as `t` (the token), `c` (the name) and either `a` (arguments as JSON text)
// or `b` (bytes as Base64). The answer carries `e`, which rejects the promise, `b`, which is
// decoded to bytes, or `j`, which is parsed; an answer with none of them is a rejection too. The
// token stays a local of the enclosing function and is not put on window.
std::string bridge_script(const std::string& token) {
  // postMessage, JSON.stringify and JSON.parse are taken once at the start, so a page script that
  // replaces them later does not change how calls are made. listen wraps each handler in an entry
  // of its own: the same function registered twice is called twice, and each returned function
  // removes just its own entry. emit walks a copy of the set, so a handler may unsubscribe during
  // delivery, and one that throws is logged without stopping the rest. Where the `yelto` message
  // handler is absent, the script returns before it defines anything.
  static constexpr const char* kScript = R"JS((() => {
  'use strict';
  const TOKEN = '@TOKEN@';
  // kMaxCallArgumentBytes: a text of more UTF-16 units than this has more UTF-8 bytes too; one just
  // below it is weighed by the program.
  const MAX_ARGUMENT = @MAX_ARGUMENT@;
  const TOO_LARGE = '@TOO_LARGE@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.yelto;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify, parse = JSON.parse;
  const U8 = Uint8Array, freeze = Object.freeze, define = Object.defineProperty;
  const encoder = new TextEncoder();
  const listeners = new Map();

  // Bytes cross the message channel as Base64 text (typed arrays do not survive it).
  function toBase64(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    if (typeof U8.fromBase64 === 'function') return U8.fromBase64(text);
    const s = atob(text);
    const out = new U8(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function call(name, args) {
    const msg = { t: TOKEN, c: name };
    const tooLarge = () => Promise.reject(TOO_LARGE.replace('@C', () => name));
    if (args instanceof U8 || args instanceof ArrayBuffer) {
      const bytes = args instanceof U8 ? args : new U8(args);
      if (bytes.length > MAX_ARGUMENT) return tooLarge();
      msg.b = toBase64(bytes);
    } else {
      let text;
      try { text = stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(String(e)); }
      if (typeof text === 'string' && text.length > MAX_ARGUMENT) return tooLarge();
      msg.a = text;
    }
    return post(msg).then((r) => {
      if (r && typeof r === 'object') {
        if (typeof r.e === 'string') throw r.e;
        if (typeof r.b === 'string') return fromBase64(r.b);
        if (typeof r.j === 'string') return parse(r.j);
      }
      throw 'respuesta no válida del programa';
    }, (err) => {
      throw (typeof err === 'string') ? err : String(err && err.message !== undefined ? err.message : err);
    });
  }

  function invoke(command, args) {
    if (typeof command !== 'string' || command === '' || command[0] === '@')
      return Promise.reject('Command ' + String(command) + ' not found');
    return call(command, args);
  }

  function listen(eventName, handler) {
    const name = String(eventName);
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { handler };
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  function fileUrl(path) {
    const bytes = encoder.encode(String(path));
    let out = 'yelto-file://localhost';
    for (const b of bytes) {
      const c = String.fromCharCode(b);
      if (/[A-Za-z0-9\/._~-]/.test(c)) out += c;
      else out += '%' + (b < 16 ? '0' : '') + b.toString(16).toUpperCase();
    }
    return out;
  }

  function opts(o) { return (o && typeof o === 'object') ? o : {}; }

  const host = freeze({
    invoke,
    listen,
    fileUrl,
    pickFolder: (o) => call('@pickFolder', { title: String(opts(o).title ?? '') }),
    pickFile: (o) => {
      const x = opts(o);
      const filters = Array.isArray(x.filters) ? x.filters.map((f) => ({
        name: String(opts(f).name ?? ''),
        extensions: Array.isArray(opts(f).extensions) ? opts(f).extensions.map(String) : [],
      })) : [];
      return call('@pickFile', { title: String(x.title ?? ''), multiple: !!x.multiple, filters });
    },
    message: (text, o) => {
      const x = opts(o);
      return call('@message', { text: String(text ?? ''), title: String(x.title ?? ''),
                                kind: String(x.kind ?? 'info') }).then(() => undefined);
    },
    // A document of the local-file scheme shown over an area of the page in a view of its own, and
    // hidden again.
    showDocument: (url, r) => {
      const x = opts(r);
      return call('@docShow', { url: String(url ?? ''), x: Number(x.x) || 0, y: Number(x.y) || 0,
                                width: Number(x.width) || 0, height: Number(x.height) || 0 }).then(() => undefined);
    },
    hideDocument: () => call('@docHide', {}).then(() => undefined),
    confirm: (text, o) => {
      const x = opts(o);
      return call('@confirm', { text: String(text ?? ''), title: String(x.title ?? ''),
                                okLabel: String(x.okLabel ?? ''), cancelLabel: String(x.cancelLabel ?? '') })
        .then((v) => v === true, () => false);
    },
  });

  function emit(eventName, payloadText) {
    const set = listeners.get(String(eventName));
    if (!set || set.size === 0) return;
    let payload = null;
    try { payload = parse(payloadText); } catch (e) { return; }
    for (const entry of Array.from(set)) {
      try { entry.handler({ event: String(eventName), payload }); }
      catch (e) { console.error(e); }
    }
  }

  define(window, 'yeltoHost', { value: host, writable: false, configurable: false, enumerable: true });
  define(window, '__yeltoEmit', { value: emit, writable: false, configurable: false, enumerable: false });
  window.alert = (text) => { host.message(String(text ?? ''), {}); };
})();
)JS";
  std::string s(kScript);
  const auto put = [&s](std::string_view mark, const std::string& value) {
    // Only the first occurrence is replaced, so a mark may stand in the script once; if it is not
    // there at all, replace throws std::out_of_range.
    s.replace(s.find(mark), mark.size(), value);
  };
  put("@TOKEN@", token);
  put("@MAX_ARGUMENT@", std::to_string(kMaxCallArgumentBytes));
  // The command's name goes in at "@C"; the text holds no quote or backslash.
  put("@TOO_LARGE@", oversized_call_text("@C"));
  return s;
}

namespace {

// An absent member, one of another kind and arguments that are no object all read as empty text,
// so shell_call needs no checks of its own before it opens a dialog.
std::string string_member(const json::Value& v, std::string_view key) {
  if (v.kind() != json::Kind::Object) return {};
  const json::Value* m = v.as_object().find(key);
  if (m == nullptr || m->kind() != json::Kind::String) return {};
  return m->as_string();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool bool_member(const json::Value& v, std::string_view key) {
  if (v.kind() != json::Kind::Object) return false;
  const json::Value* m = v.as_object().find(key);
  return m != nullptr && m->kind() == json::Kind::Bool && m->as_bool();
}

// A whole number the page sent, bounded to [lo, hi]; `lo` for anything else.
int bounded_int_member(const json::Value& v, std::string_view key, int lo, int hi) {
  if (v.kind() != json::Kind::Object) return lo;
  const json::Value* m = v.as_object().find(key);
  if (m == nullptr || m->kind() != json::Kind::Number) return lo;
  const double d = m->as_number().as_f64();
  // Written as a negation so that NaN gives `lo` as well. The bounds are tested on the double,
  // before the cast, because converting a value outside the range of int is undefined; 12.9
  // becomes 12.
  if (!(d >= lo)) return lo;
  return d > hi ? hi : static_cast<int>(d);
}

// File names from the desktop may hold bytes that are not UTF-8; the page gets them with U+FFFD.
std::string json_string(const std::string& s) {
  // GLib allocates a new string even when the name was valid already; it is freed once the writer
  // has put it into `out`.
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out;
  json::Writer w(out);
  w.string(valid);
  g_free(valid);
  return out;
}

// Runs `task` on the thread that runs the window's loop, after what was posted before it. An idle
// source on GLib's default context is dispatched only by the thread that iterates it (the main
// loop). g_main_context_invoke would instead run the task at once on the calling thread whenever no
// thread holds the context at that moment: before the loop starts (the worker's first job begins
// then), any thread would call into the web view.
void run_on_main_loop(std::function<void()> task) {
  // Default priority ranks above GLib's usual idle priority, so tasks do not wait behind idle
  // work, and equal priority keeps them in the order they were posted. The function lives on the
  // heap because the caller has usually returned by the time it runs.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run is enough: removing the source also calls the last argument, which deletes the
        // function.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Bytes stay raw here; on_message encodes them when it is on a thread other than the caller's.
// Error text is passed on as it is, without the escaping that JSON gets.
platform::PageReply to_reply(CommandOutput out) {
  switch (out.kind) {
    case CommandOutput::Kind::Json: return platform::PageReply::json(page_json_text(std::move(out.data)));
    case CommandOutput::Kind::Bytes: return platform::PageReply::raw(std::move(out.data));
    case CommandOutput::Kind::Error: break;
  }
  return platform::PageReply::error(std::move(out.data));
}

}  // namespace

// Checks run from token to name to size before any argument is parsed. Every refusal replies
// before it returns, because the page's promise is settled by that reply.
void PageBridge::on_message(platform::PageMessage m, platform::ReplyFn reply) {
  if (m.token.size() != token_.size() || m.token != token_) {
    reply(platform::PageReply::error("refused"));
    return;
  }
  if (m.name.empty()) {
    reply(platform::PageReply::error(unknown_command_text(m.name)));
    return;
  }
  // The script compares UTF-16 units, this line bytes. A text of "é" slightly longer than half the
  // limit passes there, as each is one unit, and is refused here, as each takes two bytes.
  if ((m.json && m.json->size() > kMaxCallArgumentBytes) || (m.bytes && m.bytes->size() > kMaxCallArgumentBytes)) {
    reply(platform::PageReply::error(oversized_call_text(m.name)));
    return;
  }
  // Arguments that do not parse leave `args` at its default and the call goes on, with each member
  // read as its fallback. An ordinary command, further down, is refused with the parser's error
  // instead.
  if (m.name[0] == '@') {
    json::Value args;
    if (m.json) {
      auto parsed = json::parse(*m.json);
      if (parsed.ok()) args = std::move(parsed).value();
    }
    shell_call(m.name, args, std::move(reply));
    return;
  }
  CommandInput input;
  if (m.bytes) {
    input = std::move(*m.bytes);
  } else {
    // A message with neither bytes nor text counts as a call with an empty object.
    auto parsed = json::parse(m.json.value_or("{}"));
    if (!parsed.ok()) {
      reply(platform::PageReply::error(morvane::common::format("{}", parsed.error())));
      return;
    }
    input = std::move(parsed).value();
  }
  if (!commands_) {
    reply(platform::PageReply::error(unknown_command_text(m.name)));
    return;
  }
  // Kept so that the callback can tell an answer given on this thread from one given by another.
  const std::thread::id caller = std::this_thread::get_id();
  // `name` is a copy, since m.name is also an argument of this same call. The callback moves
  // `reply` out, so it can answer only once.
  commands_->invoke_async(
      *app_, m.name, std::move(input),
      [reply = std::move(reply), name = m.name, caller](std::optional<CommandOutput> out) mutable {
        // An empty optional means that no command has this name.
        platform::PageReply r = out ? to_reply(std::move(*out)) : platform::PageReply::error(unknown_command_text(name));
        if (std::this_thread::get_id() == caller) {
          reply(std::move(r));
          return;
        }
        // A file's bytes are written as the page's Base64 text here, on the answering thread: for a
        // file of a few MB that is a good part of what the main thread would otherwise spend on it.
        if (r.kind == platform::PageReply::Kind::Bytes) {
          gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(r.data.data()), r.data.size());
          r = platform::PageReply::base64(b64);
          g_free(b64);
        }
        run_on_main_loop([reply = std::move(reply), r = std::move(r)]() mutable { reply(std::move(r)); });
      });
}

// Dialog answers arrive through callbacks after this function may have returned, so each callback
// holds its own copy of `reply`. A dismissed picker answers null, which the page can tell from an
// error.
void PageBridge::shell_call(const std::string& name, const json::Value& args, platform::ReplyFn reply) {
  // The document view over the preview pane (WindowOps::show_document); its place is the page's.
  if (name == "@docShow" || name == "@docHide") {
    platform::WindowOps* w = app_->main_window;
    if (w == nullptr) {
      reply(platform::PageReply::error("no hay ventana"));
      return;
    }
    // Places and sizes are held to 0 through 32768: -20 becomes 0 and 100000 becomes 32768.
    constexpr int kMax = 1 << 15;
    auto done = name == "@docHide"
                    ? w->hide_document()
                    : w->show_document(string_member(args, "url"), bounded_int_member(args, "x", 0, kMax),
                                       bounded_int_member(args, "y", 0, kMax), bounded_int_member(args, "width", 0, kMax),
                                       bounded_int_member(args, "height", 0, kMax));
    reply(done.ok() ? platform::PageReply::json("null") : platform::PageReply::error(done.error()));
    return;
  }
  platform::Dialogs* d = app_->dialogs;
  if (name == "@confirm") {
    // With no dialogs to ask through, the answer is "no" and not an error, so a page that waits
    // for consent does not go ahead. This has to come before the general test for absent dialogs
    // below.
    if (d == nullptr) {
      reply(platform::PageReply::json("false"));
      return;
    }
    d->confirm(string_member(args, "text"), string_member(args, "title"), string_member(args, "okLabel"),
               string_member(args, "cancelLabel"),
               [reply](bool ok) { reply(platform::PageReply::json(ok ? "true" : "false")); });
    return;
  }
  if (d == nullptr) {
    reply(platform::PageReply::error("no hay cuadros de diálogo"));
    return;
  }
  if (name == "@pickFolder") {
    d->pick_folder(string_member(args, "title"), [reply](std::optional<std::string> folder) {
      reply(platform::PageReply::json(folder ? json_string(*folder) : "null"));
    });
  } else if (name == "@pickFile") {
    bool multiple = bool_member(args, "multiple");
    std::vector<platform::FileFilter> filters;
    if (args.kind() == json::Kind::Object) {
      if (const json::Value* fs = args.as_object().find("filters"); fs && fs->kind() == json::Kind::Array) {
        // Malformed parts are tolerated: an entry that is no object still adds a filter, with an
        // empty name and no extensions, and extensions that are not strings are left out.
        for (const json::Value& f : fs->as_array()) {
          platform::FileFilter filter{string_member(f, "name"), {}};
          if (f.kind() == json::Kind::Object) {
            if (const json::Value* ex = f.as_object().find("extensions"); ex && ex->kind() == json::Kind::Array)
              for (const json::Value& e : ex->as_array())
                if (e.kind() == json::Kind::String) filter.extensions.push_back(e.as_string());
          }
          filters.push_back(std::move(filter));
        }
      }
    }
    d->pick_files(string_member(args, "title"), multiple, filters,
                  [reply, multiple](std::optional<std::vector<std::string>> files) {
                    // Cancelled and empty selections give the same null, and front() below can
                    // count on an element.
                    if (!files || files->empty()) {
                      reply(platform::PageReply::json("null"));
                      return;
                    }
                    // The shape follows what was asked, not how many files came: one file picked
                    // with `multiple` is still an array of one.
                    if (!multiple) {
                      reply(platform::PageReply::json(json_string(files->front())));
                      return;
                    }
                    std::string out = "[";
                    // `out` holds just "[" before the first name, so a size above 1 means that a
                    // comma is due.
                    for (const std::string& f : *files) out += (out.size() > 1 ? "," : "") + json_string(f);
                    out += "]";
                    reply(platform::PageReply::json(std::move(out)));
                  });
  } else if (name == "@message") {
    std::string kind = string_member(args, "kind");
    // Any other kind, the empty text included, is shown as Info.
    platform::MessageKind k = kind == "error"     ? platform::MessageKind::Error
                              : kind == "warning" ? platform::MessageKind::Warning
                                                  : platform::MessageKind::Info;
    d->message(string_member(args, "text"), string_member(args, "title"), k,
               [reply] { reply(platform::PageReply::json("null")); });
  } else {
    reply(platform::PageReply::error(unknown_command_text(name)));
  }
}

// May be called from any thread. The texts are copied because the task runs later, and window_ is
// read only then, on the main loop; an event that finds no window is dropped. The task keeps a
// plain pointer to this sink, which therefore has to outlive what it has posted.
void WindowEventSink::emit(const std::string& event, const std::string& payload_json) {
  run_on_main_loop([this, event, payload_json] {
    if (window_ != nullptr) window_->emit(event, payload_json);
  });
}

}  // namespace yelto::app
