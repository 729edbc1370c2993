/*
 * Takes a message the page posted, turns it into a PageMessage for options.on_message, and carries
 * the PageReply back as a script object with a single property: "j" for JSON text, "b" for Base64,
 * "e" for an error. The reply and its script context are kept referenced until the answer is
 * given, so it may come long after the signal handler returned.
 */
#include <jsc/jsc.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "yelto-app/src/main/platform/webview_gtk.h"

namespace yelto::platform::gtk_view {

namespace {

// A reply still owed to the page, with the script context its answer is made in.
struct Pending {
  // Null once answered; this is what makes a second answer do nothing.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

}  // namespace

void answer_page_message(JSCValue* value, WebKitScriptMessageReply* reply, WebKitWebView* view,
                         const WebViewOptions& options) {
  JSCContext* ctx = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  auto pending = std::make_shared<Pending>(Pending{reply, ctx});
  // Copies of this function share one Pending, so the first call through any of them settles it.
  // It uses the script context directly, without changing threads: call it on the window's thread.
  ReplyFn answer = [pending](PageReply r) {
    if (pending->reply == nullptr) return;
    JSCValue* obj = jsc_value_new_object(pending->context, nullptr, nullptr);
    JSCValue* field;
    const char* key = "j";
    std::string text;
    // Raw bytes "abc" reach the page as {b: "YWJj"}.
    if (r.kind == PageReply::Kind::Bytes) {
      key = "b";
      gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(r.data.data()), r.data.size());
      text = b64;
      g_free(b64);
    } else {
      if (r.kind == PageReply::Kind::Base64) key = "b";
      if (r.kind == PageReply::Kind::Error) key = "e";
      text = std::move(r.data);
    }
    // The length is passed along, so a zero byte does not cut the text short.
    GBytes* utf8 = g_bytes_new(text.data(), text.size());
    field = jsc_value_new_string_from_bytes(pending->context, utf8);
    g_bytes_unref(utf8);
    jsc_value_object_set_property(obj, key, field);
    g_object_unref(field);
    webkit_script_message_reply_return_value(pending->reply, obj);
    g_object_unref(obj);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    pending->reply = nullptr;
  };

  // Judged by the view's address on arrival; a null view (window destroyed) is refused too.
  const char* current = view ? webkit_web_view_get_uri(view) : nullptr;
  if (current == nullptr || !is_app_url(current, options.app_origin) || !jsc_value_is_object(value)) {
    answer(PageReply::error("refused"));
    return;
  }
  PageMessage m;
  auto text = [&](const char* name) -> std::optional<std::string> {
    JSCValue* v = jsc_value_object_get_property(value, name);
    std::optional<std::string> out;
    // A missing or non-string property stays unset, which for "a" and "b" differs from an empty
    // string.
    if (v != nullptr && jsc_value_is_string(v)) {
      GBytes* b = jsc_value_to_string_as_bytes(v);
      gsize n = 0;
      const char* d = static_cast<const char*>(g_bytes_get_data(b, &n));
      out = std::string(d ? d : "", n);
      g_bytes_unref(b);
    }
    if (v != nullptr) g_object_unref(v);
    return out;
  };
  m.token = text("t").value_or("");
  m.name = text("c").value_or("");
  m.json = text("a");
  // Typed arrays do not survive the message's serialisation; bytes travel as Base64 text.
  if (auto b64 = text("b")) {
    gsize n = 0;
    guchar* raw = g_base64_decode(b64->c_str(), &n);
    m.bytes = std::string(reinterpret_cast<const char*>(raw), raw ? n : 0);
    g_free(raw);
  }
  if (!options.on_message) {
    answer(PageReply::error("refused"));
    return;
  }
  options.on_message(std::move(m), std::move(answer));
}

}  // namespace yelto::platform::gtk_view
