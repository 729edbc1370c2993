#include <string>

#include "yelto-app/src/main/platform/webview.h"
#include "yelto-app/src/main/platform/webview_gtk.h"

namespace yelto::platform {

bool is_app_url(const std::string& uri, const std::string& app_origin) {
  return uri.size() > app_origin.size() && uri.compare(0, app_origin.size(), app_origin) == 0 &&
         uri[app_origin.size()] == '/';
}

bool navigation_allowed(const std::string& uri, const std::string& app_origin) {
  if (is_app_url(uri, app_origin)) return true;
  auto starts = [&](const char* p) { return uri.rfind(p, 0) == 0; };
  // No data: document: the page never makes one, and a frame's content (a flaw in the PDF viewer,
  // say) must not get a document of its own making into a frame.
  return starts("yelto-file://localhost/") || starts("blob:") || uri == "about:blank" || uri == "about:srcdoc";
}

bool document_url_allowed(const std::string& uri) {
  return uri.rfind("yelto-file://localhost/", 0) == 0 || uri == "about:blank";
}

namespace gtk_view {

// url-filter is a regular expression over the whole URL, matched without regard to case; the
// rules' regular expressions have no alternation, hence one rule per scheme.
const char* const kNetworkRules = R"([
  {"trigger": {"url-filter": "^https?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^wss?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^ftps?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^file:"}, "action": {"type": "block"}}
])";

namespace {

// One view's policy: a navigation goes on only where `may_go` allows, no new window ever, and a
// response is let in only when its type is one the view can show (never a download) and, for the
// top document, only where `top_may_be` allows. `let_in` hears each top document let in.
template <class MayGo, class TopMayBe, class LetIn>
bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, MayGo may_go, TopMayBe top_may_be,
            LetIn let_in) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && may_go(std::string(uri))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return true;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(resp));
      const bool main = webkit_response_policy_decision_is_main_frame_main_resource(resp);
      if ((main && (uri == nullptr || !top_may_be(std::string(uri)))) ||
          !webkit_response_policy_decision_is_mime_type_supported(resp)) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
        if (main) let_in(uri);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// The page's view never leaves the page and never downloads.
bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, const WebViewOptions& options) {
  return decide(
      decision, type, [&](const std::string& u) { return navigation_allowed(u, options.app_origin); },
      [&](const std::string& u) { return is_app_url(u, options.app_origin); }, [](const char*) {});
}

// The document view holds only local documents. It may load what the page's frames may, but never
// the application's page (the view has no bridge, and the page is the main view's alone).
bool decide_document_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            const WebViewOptions& options, const std::string& document_url) {
  return decide(
      decision, type,
      [&](const std::string& u) {
        return u == document_url || (navigation_allowed(u, options.app_origin) && !is_app_url(u, options.app_origin));
      },
      [](const std::string& u) { return document_url_allowed(u); },
      [&](const char* uri) {
        if (options.document_let_in) options.document_let_in(uri);
      });
}

}  // namespace gtk_view

}  // namespace yelto::platform
