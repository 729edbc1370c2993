/*
 * Builds a complete HTML page in memory from one PST mail. Each text field passes through
 * html_escape and is appended between fixed pieces of markup, in the order the page shows them,
 * while the date is left to a small script at the end of the page.
 */
#include "yelto-app/src/main/commands/mail_view.h"

namespace yelto::commands {

namespace pst = mail::pst;

// Working byte by byte leaves UTF-8 text intact, since no byte of a multi-byte character equals
// one of the three replaced. Quotes pass unchanged, so the result must not be placed inside an
// attribute value.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string mail_view_html(const pst::PstMail& mail) {
  const std::string subject = html_escape(mail.subject);
  std::string attachments;
  if (mail.attachments.empty()) {
    attachments = "&mdash;";
  } else {
    for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
      if (i > 0) attachments += ", ";
      attachments += html_escape(mail.attachments[i].name);
    }
  }
  std::string h;
  h += "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>";
  h += subject;
  h += "</title><style>"
       "body{font-family:'Segoe UI',system-ui,sans-serif;max-width:820px;margin:32px auto;padding:0 18px;"
       "color:#1d1d1f;line-height:1.65;}"
       ".h{background:#f5f5f7;border:.5px solid #e3e3e6;border-radius:12px;padding:16px 20px;margin-bottom:20px;}"
       ".h .r{margin:4px 0;font-size:14px;}"
       ".h .l{color:#86868b;display:inline-block;width:78px;}"
       ".subj{font-size:20px;font-weight:650;margin:0 0 12px;}"
       ".body{white-space:pre-wrap;word-wrap:break-word;font-size:14.5px;}"
       "</style></head><body><div class=\"h\"><div class=\"subj\">";
  h += subject;
  h += "</div><div class=\"r\"><span class=\"l\">De</span> ";
  h += html_escape(mail.from);
  h += "</div><div class=\"r\"><span class=\"l\">Para</span> ";
  h += html_escape(mail.to);
  h += "</div><div class=\"r\"><span class=\"l\">Fecha</span> <span id=\"d\"></span></div>"
       "<div class=\"r\"><span class=\"l\">Adjuntos</span> ";
  h += attachments;
  h += "</div></div><div class=\"body\">";
  // Line breaks in the body stay as they are; the pre-wrap style shows them.
  h += html_escape(mail.body);
  h += "</div><script>var ms=";
  // Written bare as a script number, so the viewer formats it in its own locale and time zone;
  // zero or less shows a dash.
  h += std::to_string(mail.received_ms);
  h += ";document.getElementById(\"d\").textContent=ms>0?new Date(ms).toLocaleString():\"\xe2\x80\x94\";"
       "</script></body></html>";
  return h;
}

}  // namespace yelto::commands
