/*
 * Holds the PowerShell scripts as text fragments, joins them into four whole scripts, and prepares
 * what is needed to run one. A caller takes a script's text, has write_temp_script put it on disk,
 * and passes the path it gets back with the parameters to powershell_argv. Fragments depend on
 * each other by name: a body uses the $ns that kConnect sets and the functions defined before it,
 * so the order in each join matters. The two name checks at the end work on text from outside: one
 * accepts or refuses an entry id, the other rewrites a file name until it can be used.
 */
#include "yelto-app/src/main/mail/outlook/scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "morvane-common/io_error.h"
#include "yelto-app/src/main/mail/outlook/records.h"
#include "yelto-app/src/main/platform/paths.h"

namespace yelto::outlook {

namespace mc = morvane::common;

namespace {

// Shared by the scripts that save attachments: the same rules as safe_attachment_name.
constexpr std::string_view kSafeName = R"PS(
function Get-SafeName([string]$Name, [int]$Max = 255) {
  $n = ($Name -split '[\\/]')[-1]
  $sb = New-Object System.Text.StringBuilder
  foreach ($c in $n.ToCharArray()) {
    $code = [int]$c
    if ($code -lt 32 -or $code -eq 127) { continue }
    if ('*?"<>|:'.IndexOf($c) -ge 0) { [void]$sb.Append('_') } else { [void]$sb.Append($c) }
  }
  $n = $sb.ToString().TrimStart(' ').TrimEnd(' ', '.')
  if ($n -eq '') { $n = 'adjunto' }
  if ($n.Split('.')[0] -match '^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$') { $n = '_' + $n }
  # At most $Max bytes of UTF-8: the end of the part before the extension goes, whole characters.
  $utf8 = New-Object System.Text.UTF8Encoding $false
  if ($utf8.GetByteCount($n) -gt $Max) {
    $ext = ''
    $dot = $n.LastIndexOf('.')
    if ($dot -gt 0 -and $utf8.GetByteCount($n.Substring($dot)) -le 32) { $ext = $n.Substring($dot) }
    if ($utf8.GetByteCount($ext) -ge $Max) { $ext = '' }
    $stem = $n.Substring(0, $n.Length - $ext.Length)
    $room = $Max - $utf8.GetByteCount($ext)
    while ($stem.Length -gt 0 -and $utf8.GetByteCount($stem) -gt $room) {
      $cut = 1
      if ($stem.Length -ge 2 -and [char]::IsLowSurrogate($stem[$stem.Length - 1])) { $cut = 2 }
      $stem = $stem.Substring(0, $stem.Length - $cut)
    }
    $n = $stem + $ext
  }
  return $n
}
)PS";

// The attachments the program numbers, in the client's order: those whose file name is not blank.
// The synchronisation numbers the attachment documents by it, and the attachment script finds the
// one to save by it, so a key's number always names the same attachment.
constexpr std::string_view kNamedAttachments = R"PS(
function Get-NamedAttachments($Mail) {
  $named = New-Object System.Collections.ArrayList
  foreach ($a in $Mail.Attachments) {
    if (-not [string]::IsNullOrWhiteSpace([string]$a.FileName)) { [void]$named.Add($a) }
  }
  return ,$named
}
)PS";

// Takes the running mail client if there is one and starts one otherwise. It leaves the MAPI
// namespace in $ns, which each body reads, so it must stand before the body and after the head,
// because PowerShell wants param(...) ahead of other statements.
constexpr std::string_view kConnect = R"PS(
try { $outlook = [Runtime.InteropServices.Marshal]::GetActiveObject("Outlook.Application") }
catch { $outlook = New-Object -ComObject Outlook.Application }
$ns = $outlook.GetNamespace("MAPI")
)PS";

// Errors are set to "Stop" here and stay so through kConnect and the reading of the two lists, so
// a failure there ends the script with a failing exit code instead of a short but successful run.
constexpr std::string_view kSyncHead = R"PS(param(
  [string]$Since = "0",
  [string]$AttDir = "",
  [string]$FoldersFile = "",
  [string]$KnownFile = "",
  [string]$ProgressEvery = "0"
)
# Prints one line per mail as compact JSON: the mail received since -Since (Unix milliseconds; 0
# reads every mail), attachments saved into -AttDir, only the folders listed in -FoldersFile (a
# list that cannot be read ends it).
# With -KnownFile (the ids of the mail already indexed, one per line) a mail received before
# -Since is printed too when its id is not listed, and as {"seen":id} when it is; without it,
# such mail is skipped. While it walks it prints {"walked":n} at least every -ProgressEvery
# seconds, and {"unreadFolder":path} for a folder or store whose mail it could not all read.
$ErrorActionPreference = "Stop"
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch {}
$OutputEncoding = New-Object System.Text.UTF8Encoding $false
)PS";
// With -Since 5000 and a mail of 4000, no known file means it is skipped; a listed id gives a
// "seen" line; an unlisted id falls through and is printed in full. Items of a class other than 43
// count in $walked but print nothing. A saved copy's name is a 36-character GUID, "_" and at most
// 218 bytes, 255 together, and the GUID keeps equal file names apart. The closing exit 0 matters:
// sync_outlook_mail takes a run for complete only on a successful exit.
constexpr std::string_view kSyncBody = R"PS(
$since = [Int64]$Since
$every = [Int64]$ProgressEvery
$allowed = @{}
# A folder list that was given must be read too: without it every folder would be read and no
# chosen folder left unread would be told of by its own path, which the program relies on to take
# the mail it did not see for gone. A list that cannot be read ends the script.
if ($FoldersFile -ne "") {
  foreach ($line in [IO.File]::ReadAllLines($FoldersFile, [Text.Encoding]::UTF8)) {
    $p = $line.Trim()
    if ($p -ne "") { $allowed[$p.ToLowerInvariant()] = $true }
  }
}
$filter = $allowed.Count -gt 0
$known = New-Object 'System.Collections.Generic.HashSet[string]'
$haveKnown = $false
# A known list that was given must be read: without it older mail would be passed over unseen,
# and the program would take that mail for gone. A list that cannot be read ends the script.
if ($KnownFile -ne "") {
  $haveKnown = $true
  foreach ($line in [IO.File]::ReadAllLines($KnownFile, [Text.Encoding]::UTF8)) {
    $k = $line.Trim()
    if ($k -ne "") { [void]$known.Add($k) }
  }
}
$ErrorActionPreference = "Continue"

$walked = [Int64]0
$clock = [Diagnostics.Stopwatch]::StartNew()
function Write-Progress-Line {
  if ($every -gt 0 -and $clock.Elapsed.TotalSeconds -ge $every) {
    [Console]::Out.WriteLine('{"walked":' + $walked + '}')
    $clock.Restart()
  }
}
function Write-Unread([string]$Path) {
  [Console]::Out.WriteLine(([ordered]@{ unreadFolder = $Path } | ConvertTo-Json -Compress))
}
function Write-Seen([string]$Id) {
  if ($Id -match '^[0-9A-Fa-f]+$') { [Console]::Out.WriteLine('{"seen":"' + $Id + '"}') }
  else { [Console]::Out.WriteLine(([ordered]@{ seen = $Id } | ConvertTo-Json -Compress)) }
}

# Breadth first: the root of every store, then each folder's subfolders (queued before the filter
# is applied, so the children of a folder that is not listed are still visited). A collection
# whose walk fails part way (stores, subfolders, items) is told of as unread: the mail after the
# failure was not seen, and must not be taken for gone.
$found = @{}
$queue = New-Object System.Collections.Queue
try {
  foreach ($store in $ns.Stores) {
    try { $root = $store.GetRootFolder(); $queue.Enqueue(@($root, [string]$root.Name)) }
    catch { $name = ""; try { $name = [string]$store.DisplayName } catch {}; Write-Unread $name }
  }
} catch { Write-Unread "" }
while ($queue.Count -gt 0) {
  $entry = $queue.Dequeue()
  $folder = $entry[0]
  $path = $entry[1]
  try { foreach ($sub in $folder.Folders) { $queue.Enqueue(@($sub, $path + "/" + [string]$sub.Name)) } } catch { Write-Unread $path }
  Write-Progress-Line
  if ($filter -and -not $allowed.ContainsKey($path.ToLowerInvariant())) { continue }
  $found[$path.ToLowerInvariant()] = $true
  $items = $null
  try { $items = $folder.Items } catch { Write-Unread $path; continue }
  $lost = 0
  try { foreach ($item in $items) {
    $walked++
    Write-Progress-Line
    $id = $null
    try {
      if ($item.Class -ne 43) { continue }
      $id = [string]$item.EntryID
      $ms = [Int64]0
      try { if ($item.ReceivedTime) { $ms = ([DateTimeOffset]$item.ReceivedTime).ToUnixTimeMilliseconds() } } catch { $ms = [Int64]0 }
      # The mail client's "no date" (unsent drafts) is no date.
      if ($ms -ge $noDateMs) { $ms = [Int64]0 }
      # A mail without a received time (a draft) is new to a run by its last change: an edited
      # draft is read again, with its new text.
      $changedMs = $ms
      if ($ms -eq 0) {
        try { $changedMs = ([DateTimeOffset]$item.LastModificationTime).ToUnixTimeMilliseconds() } catch { $changedMs = [Int64]0 }
      }
      if ($since -gt 0 -and $changedMs -lt $since) {
        if ($known.Contains($id)) { Write-Seen $id; continue }
        if (-not $haveKnown) { continue }
      }
      $email = ""
      try { $email = [string]$item.SenderEmailAddress } catch { $email = "" }
      $atts = @()
      foreach ($a in (Get-NamedAttachments $item)) {
        $name = [string]$a.FileName
        $saved = ""
        if ($AttDir -ne "") {
          try {
            $target = Join-Path $AttDir ([guid]::NewGuid().ToString() + "_" + (Get-SafeName $name 218))
            $a.SaveAsFile($target)
            $saved = $target
          } catch { $saved = "" }
        }
        $atts += ,([ordered]@{ name = $name; path = $saved })
      }
      $mail = [ordered]@{
        id = $id; folder = $path; subject = [string]$item.Subject
        sender = [string]$item.SenderName; senderEmail = $email; to = [string]$item.To
        body = [string]$item.Body; receivedMs = $ms; attachments = @($atts)
      }
      [Console]::Out.WriteLine(($mail | ConvertTo-Json -Compress -Depth 4))
    } catch {
      # A mail that could not be read stays as it is indexed (a full run has no known list, and
      # must not take it for gone); one that could not even be told apart is a loss of the folder.
      if ($id -eq $null) { $lost++ } else { Write-Seen $id }
    }
  } } catch { $lost++ }
  if ($lost -gt 0) { Write-Unread $path }
}
# A chosen folder that was not found (renamed, moved, or in a store that is offline) was not read:
# its mail is not gone.
foreach ($p in $allowed.Keys) { if (-not $found.ContainsKey($p)) { Write-Unread $p } }
exit 0
)PS";

constexpr std::string_view kListHead = R"PS(# Prints one folder per line as compact JSON, depth first, every store in turn.
$ErrorActionPreference = "Stop"
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch {}
)PS";
// Prints a folder before going into its subfolders, so a folder whose subfolders cannot be listed
// still has its own line. Paths are built as in kSyncBody, root name and then "/" and each
// subfolder's name, so a path chosen from this list matches there.
constexpr std::string_view kListBody = R"PS(
$ErrorActionPreference = "Continue"
function Walk($folder, [string]$path) {
  [Console]::Out.WriteLine(([ordered]@{ path = $path; count = -1 } | ConvertTo-Json -Compress))
  try { foreach ($sub in $folder.Folders) { Walk $sub ($path + "/" + [string]$sub.Name) } } catch {}
}
foreach ($store in $ns.Stores) {
  try { $root = $store.GetRootFolder(); Walk $root ([string]$root.Name) } catch {}
}
)PS";

// Exit code 2 means a refused parameter. The check runs before kConnect, so an empty or
// non-hexadecimal id does not start the mail client.
constexpr std::string_view kOpenHead = R"PS(param([string]$EntryId = "")
# Shows one mail in a window of the mail client.
if ($EntryId -notmatch '^[0-9A-Fa-f]+$') { exit 2 }
)PS";
constexpr std::string_view kOpenBody = R"PS(
$ns.GetItemFromID($EntryId).Display()
)PS";

constexpr std::string_view kAttHead = R"PS(param([string]$EntryId = "", [string]$Item = "", [string]$OutDir = "")
# Saves one attachment of a mail into -OutDir under its own file name made safe, never replacing a
# file (a taken name gets " (2)", " (3)"... before its extension), and prints the saved path.
$ErrorActionPreference = "Stop"
if ($EntryId -notmatch '^[0-9A-Fa-f]+$' -or $Item -notmatch '^[0-9]+$' -or $OutDir -eq "") { exit 2 }
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch {}
)PS";
// Exit code 3 means the mail has no attachment of that number. For a taken "informe.pdf", $n goes
// from 1 to 2, the mark " (2)" is 4 long, the name is fitted to 251 bytes and the result is
// "informe (2).pdf". Each try starts again from the original file name, so marks do not pile up.
constexpr std::string_view kAttBody = R"PS(
$named = Get-NamedAttachments ($ns.GetItemFromID($EntryId))
$number = [int]$Item
if ($number -lt 1 -or $number -gt $named.Count) { exit 3 }
$att = $named[$number - 1]
$name = Get-SafeName ([string]$att.FileName)
$target = Join-Path $OutDir $name
$n = 1
while (Test-Path -LiteralPath $target) {
  $n++
  $mark = " ($n)"
  $fitted = Get-SafeName ([string]$att.FileName) (255 - $mark.Length)
  $base = [IO.Path]::GetFileNameWithoutExtension($fitted)
  $ext = [IO.Path]::GetExtension($fitted)
  $target = Join-Path $OutDir ("{0}{1}{2}" -f $base, $mark, $ext)
}
$att.SaveAsFile($target)
[Console]::Out.WriteLine($target)
)PS";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Takes the part before the first dot. "com1" is a device name, while "COM" and "COM10" are not,
// as the numbered ones must be exactly four characters long.
bool is_device_name(std::string_view stem) {
  std::string up;
  for (char c : stem) up.push_back(ascii_upper(c));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
}

}  // namespace

std::string_view sync_script() {
  // Writes the C++ bound into the script, so the script and received_time in sync.cc cut off at
  // the same value. It must be initialised before text, which copies it.
  static const std::string no_date = "$noDateMs = [Int64]" + std::to_string(kNoReceivedTimeFromMs) + "\n";
  // Built on the first call and kept in a static, so the returned view stays valid after the
  // function returns. The $noDateMs line goes after the head because param(...) must come first.
  static const std::string text = join({kSyncHead, no_date, kSafeName, kNamedAttachments, kConnect, kSyncBody});
  return text;
}
std::string_view list_script() {
  static const std::string text = join({kListHead, kConnect, kListBody});
  return text;
}
std::string_view open_script() {
  static const std::string text = join({kOpenHead, kConnect, kOpenBody});
  return text;
}
std::string_view att_script() {
  // Shares Get-NamedAttachments with the synchronisation script; a change to its filter changes
  // the numbering in both.
  static const std::string text = join({kAttHead, kSafeName, kNamedAttachments, kConnect, kAttBody});
  return text;
}

std::vector<std::string> powershell_argv(std::string_view script_path, std::initializer_list<std::string_view> params) {
  // -File must be the last of PowerShell's own options, because what follows the script path is
  // handed to the script.
  std::vector<std::string> argv = {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                   "-File",      std::string(script_path)};
  // An empty value stays as an argument of its own, so {"-AttDir", ""} still adds two entries and
  // the name/value pairs do not shift.
  for (std::string_view p : params) argv.emplace_back(p);
  return argv;
}

mc::Result<std::string, std::string> write_temp_script(const std::string& temp_dir, std::string_view name,
                                                       std::string_view text) {
  // With an empty folder the path below would become "/" and the name, in the root of the file
  // system.
  if (temp_dir.empty()) return mc::err(std::string("no hay carpeta temporal"));
  (void)platform::create_dir_all(temp_dir);
  const std::string path = temp_dir + "/" + std::string(name);
  // The temporary file lies in the same folder as the target, which keeps the later rename within
  // one file system.
  std::string tmp = path + ".XXXXXX";
  // mkostemp replaces the X's inside tmp, so from here on tmp is the real name. O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile. If the folder could not be created, the
  // failure shows here.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return mc::err(mc::last_os_error()->display());
  auto fail = [&] {
    // The message is taken before close and unlink, since either may change errno. For the same
    // reason fail must be called straight after the call that failed.
    std::string text = mc::last_os_error()->display();
    ::close(fd);
    ::unlink(tmp.c_str());
    return text;
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text: of 5000 bytes it may take 4096, and the next round
    // then offers the remaining 904.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written; done is unchanged and the same piece is
      // tried again.
      if (errno == EINTR) continue;
      return mc::err(fail());
    }
    done += static_cast<std::size_t>(n);
  }
  // Sets the mode to exactly owner read and write whatever the umask, and before the rename, so
  // the final name does not appear with another mode.
  if (::fchmod(fd, 0600) != 0) return mc::err(fail());
  // close can report a write error that came late. fail is not used from here on, because it would
  // close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string e = mc::last_os_error()->display();
    ::unlink(tmp.c_str());
    return mc::err(e);
  }
  // Replaces an earlier script in one step; a process that has the old file open goes on reading
  // the old content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = mc::last_os_error()->display();
    ::unlink(tmp.c_str());
    return mc::err(e);
  }
  return path;
}

std::optional<std::string> checked_entry_id(std::string_view text) {
  std::string id;
  for (char c : text) {
    if (c == '"') continue;
    // One other character refuses the whole text instead of being dropped: "00AB" in quotes gives
    // 00AB, but X#att:0 gives nothing. Letter case is kept, and sync_outlook_mail compares the
    // result with the original to refuse ids that held quotes.
    if (!is_hex_digit(c)) return std::nullopt;
    id.push_back(c);
  }
  // Empty text, or text of quotes alone, names no mail.
  if (id.empty()) return std::nullopt;
  return id;
}

std::string safe_attachment_name(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  // A name that ends in a separator leaves nothing here and becomes "adjunto" further down.
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  std::string out;
  for (char c : name) {
    // char may be signed; without the cast the bytes of a non-ASCII UTF-8 letter would be
    // negative, fall below 0x20 and be dropped.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (std::string_view("*?\"<>|:").find(c) != std::string_view::npos) {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
  std::size_t begin = 0;
  while (begin < out.size() && out[begin] == ' ') ++begin;
  // Both trims come before the empty and device checks, so that ".." counts as empty and "CON " is
  // seen as CON.
  std::size_t end = out.size();
  while (end > begin && (out[end - 1] == ' ' || out[end - 1] == '.')) --end;
  out = out.substr(begin, end - begin);
  if (out.empty()) out = "adjunto";
  // Without a dot, find gives npos and the whole name is tested. "C:\docs\con.txt. " has by now
  // become "con.txt", its stem "con" matches, and the result is "_con.txt".
  if (is_device_name(std::string_view(out).substr(0, out.find('.')))) out.insert(0, "_");
  // Comes last so that the added "_" counts towards the length limit.
  return platform::fit_file_name(out);
}

}  // namespace yelto::outlook
