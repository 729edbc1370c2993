// Build tool: compiles a folder of page assets into a C++ source file holding a sorted table of
// Brotli-compressed bodies (see yelto-app/src/main/shell/assets.h).
//
//   embed_assets <folder> <output.cc> <function name>
//
// Every regular file below the folder becomes an entry keyed "/" + its relative path, except
// "csp.txt" at the top: the page's build writes its content-security policy there, and it becomes the
// header the program sends with the page. Without that file the policy is read from the page's
// <meta http-equiv="Content-Security-Policy">, so the header always equals the page's own policy. The output is rewritten only when
// the folder's contents changed (a hash of names and bytes is kept in its first line), so builds
// that change nothing compile nothing.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t fnv(std::uint64_t h, const std::string& s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string decode_entities(const std::string& s) {
  static const std::pair<const char*, const char*> kEnt[] = {
      {"&quot;", "\""}, {"&#34;", "\""}, {"&apos;", "'"}, {"&#39;", "'"},
      {"&lt;", "<"},    {"&gt;", ">"},   {"&amp;", "&"}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (auto& [e, r] : kEnt) {
        std::size_t n = std::char_traits<char>::length(e);
        if (s.compare(i, n, e) == 0) {
          out += r;
          i += n;
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

// The value of attribute `name` inside one tag's text, or "" when absent.
std::string attribute(const std::string& tag, const std::string& name) {
  std::string l = lower(tag);
  std::size_t pos = 0;
  while ((pos = l.find(name, pos)) != std::string::npos) {
    bool boundary = pos > 0 && (std::isspace(static_cast<unsigned char>(l[pos - 1])) || l[pos - 1] == '<');
    std::size_t p = pos + name.size();
    while (p < l.size() && std::isspace(static_cast<unsigned char>(l[p]))) ++p;
    if (!boundary || p >= l.size() || l[p] != '=') {
      pos += name.size();
      continue;
    }
    ++p;
    while (p < l.size() && std::isspace(static_cast<unsigned char>(l[p]))) ++p;
    if (p >= l.size()) return "";
    char q = tag[p];
    if (q == '"' || q == '\'') {
      std::size_t end = tag.find(q, p + 1);
      if (end == std::string::npos) return "";
      return decode_entities(tag.substr(p + 1, end - p - 1));
    }
    std::size_t end = p;
    while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) && tag[end] != '>') ++end;
    return decode_entities(tag.substr(p, end - p));
  }
  return "";
}

std::string page_policy(const std::string& html) {
  std::string l = lower(html);
  std::size_t pos = 0;
  while ((pos = l.find("<meta", pos)) != std::string::npos) {
    std::size_t end = l.find('>', pos);
    if (end == std::string::npos) break;
    std::string tag = html.substr(pos, end - pos + 1);
    if (lower(attribute(tag, "http-equiv")) == "content-security-policy") return attribute(tag, "content");
    pos = end;
  }
  return "";
}

void literal(std::ostream& out, const std::string& bytes) {
  out << "\"";
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 120) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      col += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <folder> <output.cc> <function name>\n";
    return 2;
  }
  fs::path root = argv[1];
  fs::path output = argv[2];
  std::string function = argv[3];

  struct File {
    std::string key;
    std::string bytes;
  };
  std::vector<File> files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), root).generic_string();
      files.push_back({"/" + rel, read_file(it->path())});
    }
  }
  // The page's build writes its policy to csp.txt: that is the header, not an asset.
  std::string policy;
  bool have_policy_file = false;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->key == "/csp.txt") {
      policy = it->bytes;
      while (!policy.empty() && (policy.back() == '\n' || policy.back() == '\r' || policy.back() == ' '))
        policy.pop_back();
      have_policy_file = true;
      files.erase(it);
      break;
    }
  }
  if (ec) {
    std::cerr << "embed_assets: cannot read " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::uint64_t h = 14695981039346656037ULL;
  h = fnv(h, function);
  for (const File& f : files) {
    h = fnv(h, f.key);
    h = fnv(h, std::to_string(f.bytes.size()));
    h = fnv(h, f.bytes);
  }
  h = fnv(h, policy);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "// embed_assets v1 %016llx\n", static_cast<unsigned long long>(h));
  {
    std::ifstream old(output);
    std::string first;
    if (old && std::getline(old, first) && first + "\n" == stamp) return 0;
  }

  if (!have_policy_file)
    for (const File& f : files)
      if (f.key == "/index.html") policy = page_policy(f.bytes);

  std::ostringstream out;
  out << stamp;
  out << "// Generated from " << root.generic_string() << ": do not edit.\n";
  out << "#include \"yelto-app/src/main/shell/assets.h\"\n\nnamespace {\n\n";
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& in = files[i].bytes;
    std::size_t cap = BrotliEncoderMaxCompressedSize(in.size());
    if (cap == 0) cap = in.size() + 1024;
    std::string c(cap, '\0');
    std::size_t n = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                               reinterpret_cast<std::uint8_t*>(c.data()))) {
      std::cerr << "embed_assets: cannot compress " << files[i].key << "\n";
      return 1;
    }
    c.resize(n);
    sizes.push_back(n);
    out << "constexpr char kBody" << i << "[] =\n    ";
    literal(out, c);
    out << ";\n\n";
  }
  if (!files.empty()) {
    out << "constexpr yelto::app::AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "    {";
      literal(out, files[i].key);
      out << ", {kBody" << i << ", " << sizes[i] << "}, " << files[i].bytes.size() << "},\n";
    }
    out << "};\n";
  }
  out << "\n}  // namespace\n\nnamespace yelto::app {\n\nconst AssetTable& " << function << "() {\n";
  out << "  static const AssetTable table{" << (files.empty() ? "nullptr" : "kEntries") << ", " << files.size()
      << ", ";
  literal(out, policy);
  out << "};\n  return table;\n}\n\n}  // namespace yelto::app\n";

  fs::path tmp = output;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f) {
      std::cerr << "embed_assets: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::cerr << "embed_assets: cannot write " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
