// The files the mail commands write into the private temporary folder: mail views and attachment
// copies, their names, and how they are written.
//
// Names made from mail data are outside input. After the nine characters every such name has
// replaced by "_", the rules of every attachment name saved into a folder of ours apply
// (outlook::safe_attachment_name: control characters dropped, trailing dots and blanks trimmed, a
// device name gets a "_" in front), and a name of blanks, dots or control characters alone gets
// the default name, so a name is always one plain entry inside the temporary folder. Nothing is
// ever written through an existing entry. Attachment copies are created without replacing: a name
// that is taken by a file with the same content is reused, any other taken name gets a number
// ("informe (2).pdf"). A mail view replaces the view of the same name (mails of one subject share
// it), by renaming a freshly written file over the name. Every name, numbered ones too, is cut to
// the 255 bytes one folder entry holds, keeping its extension (platform::fit_file_name).
#pragma once

#include <string>
#include <string_view>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"

namespace yelto::commands {

// The first 80 characters of the subject with each of " * / : < > ? \ | replaced by "_" (the
// mail view's file name is then cut to 255 bytes: 80 characters of four bytes would not fit).
std::string mail_view_file_name(std::string_view subject);
// The same replacement over the whole name.
std::string attachment_file_name(std::string_view name);
// The entry name a sanitised name is written under (see above); `fallback` for a name of blanks,
// dots or control characters alone.
std::string temp_file_name(std::string_view sanitised, std::string_view fallback);

// Writes `bytes` into the folder `dir` (created with its parents when missing) under `name`, as
// the header says; the full path of the file.
morvane::common::Result<std::string, morvane::common::IoErrorPtr> write_temp_copy(const std::string& dir,
                                                                                 const std::string& name,
                                                                                 std::string_view bytes);
// Writes `bytes` into the folder `dir` (created with its parents when missing) under `name`,
// replacing whatever entry holds that name; the full path of the file.
morvane::common::Result<std::string, morvane::common::IoErrorPtr> replace_temp_file(const std::string& dir,
                                                                                   const std::string& name,
                                                                                   std::string_view bytes);

}  // namespace yelto::commands
