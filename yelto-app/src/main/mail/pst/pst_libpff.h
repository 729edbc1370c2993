// The PST reader over the PST library (libpff). What the library leaves to us is done here: the
// Unicode and ANSI formats are told apart by the file's header type (the library reads both), node
// ids are taken from the store's entry ids and checked for their kind, string properties are
// decoded from their stored bytes (PT_STRING8 in the message's code page, PT_UNICODE as UTF-16 with lone
// surrogates replaced), and failures become short texts.
#pragma once

#include <memory>

#include "yelto-app/src/main/mail/pst/pst_reader.h"

namespace yelto::mail::pst {

// The real opener. Files are opened read-only.
std::unique_ptr<PstOpener> libpff_opener();

}  // namespace yelto::mail::pst
