// The parts of the GTK web view that the window (webview_gtk.cc) connects to its view's signals,
// one concern per file: the answers of our two URL schemes (webview_scheme.cc), the page's
// messages and their replies (webview_bridge.cc), and what the view may load, open or navigate to
// (webview_policy.cc). Internal to the platform layer.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "yelto-app/src/main/platform/webview.h"

namespace yelto::platform::gtk_view {

// Answers one request of the application scheme or the local-file scheme through the options'
// callbacks.
void answer_scheme_request(WebKitURISchemeRequest* request, const WebViewOptions& options);

// Reads one message the page posted and hands it to the options' handler with a reply that answers
// it exactly once; a message while the top document is not the application's is refused.
void answer_page_message(JSCValue* value, WebKitScriptMessageReply* reply, WebKitWebView* view,
                         const WebViewOptions& options);

// The view's content rules (the JSON of WebKit's content blockers): every load of a network scheme
// (http, https, ws, wss, ftp, ftps) and of file: is blocked, in every frame and by every kind of
// request (documents, scripts, images, fetch, WebSocket...). The program reaches nothing outside the
// machine, and everything local goes through the local-file scheme; this holds below the page's own
// policy and below the sandbox of what it shows, so a flaw in a viewer cannot send a file out.
extern const char* const kNetworkRules;

// Decides a navigation, new-window or response question; false for the kinds it leaves to the view.
bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, const WebViewOptions& options);

// The same for the document view (WindowOps::show_document): its top document is only the one asked
// for (`document_url`, or the empty page); frames inside it load as the page's frames may, never
// the application's page; nothing opens a window or downloads.
bool decide_document_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            const WebViewOptions& options, const std::string& document_url);

}  // namespace yelto::platform::gtk_view
