// The mail view: a PST mail as one line of HTML that the commands write into the private temporary
// folder and open in the program that shows HTML files. Mail data goes only into element content,
// escaped; the receive time is a plain number.
#pragma once

#include <string>
#include <string_view>

#include "yelto-app/src/main/mail/pst/pst_records.h"

namespace yelto::commands {

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes stay.
std::string html_escape(std::string_view text);

// The mail view: one line of HTML.
std::string mail_view_html(const mail::pst::PstMail& mail);

}  // namespace yelto::commands
