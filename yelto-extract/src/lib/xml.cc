#include "yelto-extract/src/lib/xml.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <mutex>
#include <vector>

#include "yelto-extract/src/lib/text.h"

namespace yelto::extract {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

bool starts_with(std::string_view s, std::size_t pos, std::string_view prefix) {
  return s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

// Whether the prolog (before the first element) declares a document type.
bool has_doctype(std::string_view xml) {
  std::size_t pos = starts_with(xml, 0, "\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    while (pos < xml.size() &&
           (xml[pos] == ' ' || xml[pos] == '\t' || xml[pos] == '\r' || xml[pos] == '\n')) {
      ++pos;
    }
    if (starts_with(xml, pos, "<?")) {
      const std::size_t end = xml.find("?>", pos + 2);
      if (end == std::string_view::npos) return false;
      pos = end + 2;
    } else if (starts_with(xml, pos, "<!--")) {
      const std::size_t end = xml.find("-->", pos + 4);
      if (end == std::string_view::npos) return false;
      pos = end + 3;
    } else {
      return starts_with(xml, pos, "<!");
    }
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The name of encoding="..." in an XML declaration at the very start of `xml`; none without one. A
// declaration this does not make out is left to the parser, which stops at a malformed one.
std::optional<std::string_view> declared_encoding(std::string_view xml) {
  if (!starts_with(xml, 0, "<?xml") || xml.size() < 6 || !is_space(xml[5])) return std::nullopt;
  const std::size_t end = xml.find("?>", 5);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view decl = xml.substr(0, end);
  for (std::size_t at = decl.find("encoding", 5); at != std::string_view::npos; at = decl.find("encoding", at + 1)) {
    if (!is_space(decl[at - 1])) continue;
    std::size_t i = at + 8;
    while (i < decl.size() && is_space(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') return std::nullopt;
    ++i;
    while (i < decl.size() && is_space(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
    const std::size_t close = decl.find(decl[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return decl.substr(i + 1, close - i - 1);
  }
  return std::nullopt;
}

// The text the parser reads, in UTF-8: the check below and the parser must see the same bytes, and
// the parser, left to itself, decodes the encoding a part declares (UTF-7 writes "<", "=" and quotes
// in letters that no check of UTF-8 takes for markup). A byte-order mark decides first (UTF-8,
// UTF-16 in either order), then the first characters "<?" written in UTF-16, then the declaration;
// without any, the text is UTF-8. A UTF-8 text is read as it stands (the mark dropped); any other
// is converted, its malformed sequences as U+FFFD, into `converted`. Nothing when no converter knows
// the declared encoding. The text of an encoding whose first characters are not ASCII's (EBCDIC,
// UTF-32) is taken for UTF-8 and is not well-formed there: no Office part is written in one.
// `converted` holds at most `max_converted` bytes; `whole` is false when the text was cut there.
std::optional<std::string_view> utf8_text(std::string_view xml, std::string& converted, std::size_t max_converted,
                                          bool& whole) {
  whole = true;
  std::string_view charset;
  std::size_t mark = 0;
  if (starts_with(xml, 0, "\xEF\xBB\xBF")) {
    return xml.substr(3);
  } else if (starts_with(xml, 0, "\xFF\xFE")) {
    charset = "UTF-16LE";
    mark = 2;
  } else if (starts_with(xml, 0, "\xFE\xFF")) {
    charset = "UTF-16BE";
    mark = 2;
  } else if (starts_with(xml, 0, std::string_view("<\0?\0", 4))) {
    charset = "UTF-16LE";
  } else if (starts_with(xml, 0, std::string_view("\0<\0?", 4))) {
    charset = "UTF-16BE";
  } else {
    const std::optional<std::string_view> declared = declared_encoding(xml);
    if (!declared || equals_ascii_nocase(*declared, "UTF-8") || equals_ascii_nocase(*declared, "UTF8")) return xml;
    charset = *declared;
  }
  std::optional<CharsetText> text = decode_charset(xml.substr(mark), charset, max_converted);
  if (!text) return std::nullopt;
  converted = std::move(text->text);
  whole = text->whole;
  return std::string_view(converted);
}

// What one start tag, and the elements open around it, may bring to the parser. It looks each
// prefixed name up among the namespace declarations in scope, and checks each attribute of a tag
// against those before it: a part of a few hundred KB that declares thousands of namespaces
// before millions of elements, or gives one element hundreds of thousands of attributes, would
// cost the product. Office parts hold a few dozen of either.
constexpr std::size_t kMaxAttributes = 256;  // of one start tag, namespace declarations included
constexpr std::size_t kMaxNamespaces = 256;  // namespace declarations in scope at one element
// Elements open at once. The parser keeps some 40 bytes for each open element and reads any depth
// its memory allows: a Word file of 250 KB whose part is 250 MiB of bare start tags ("<a><a>...")
// took all of a helper's 2 GiB. Office parts nest a few dozen deep, nested tables included.
constexpr std::size_t kMaxDepth = 4096;

// Where the first start tag lies that holds more attributes, brings more namespace declarations
// into scope, or opens more elements than the parser is given; npos when none does. The markup is
// followed as the parser reads it (comments, processing instructions, CDATA sections, quoted
// attribute values); where it is not well-formed the parser stops before this could matter, and
// so does the search. Every open element counts, however deep: the parser reads elements nested
// far deeper than the depth its other entry points stop at.
std::size_t first_crowded_tag(std::string_view xml) {
  // The open elements that declare namespaces, by depth, with how many each declares: every entry
  // holds at least one declaration in scope, so there are never more than kMaxNamespaces of them,
  // however many elements are open.
  struct Declaring {
    std::size_t depth, namespaces;
  };
  std::vector<Declaring> declaring;
  std::size_t depth = 0, in_scope = 0;
  std::size_t pos = 0;
  const auto skip_to = [&](std::string_view end, std::size_t from) {
    const std::size_t at = xml.find(end, from);
    return at == std::string_view::npos ? at : at + end.size();
  };
  for (;;) {
    pos = xml.find('<', pos);
    if (pos == std::string_view::npos) return pos;
    if (starts_with(xml, pos, "<!--")) {
      pos = skip_to("-->", pos + 4);
    } else if (starts_with(xml, pos, "<![CDATA[")) {
      pos = skip_to("]]>", pos + 9);
    } else if (starts_with(xml, pos, "<?")) {
      pos = skip_to("?>", pos + 2);
    } else if (starts_with(xml, pos, "</")) {
      pos = skip_to(">", pos + 2);
      if (depth > 0) {
        if (!declaring.empty() && declaring.back().depth == depth) {
          in_scope -= declaring.back().namespaces;
          declaring.pop_back();
        }
        --depth;
      }
    } else if (starts_with(xml, pos, "<!")) {
      return std::string_view::npos;  // no such markup in a document without a type
    } else {
      // A start tag: its name, then attributes (name, "=", a quoted value) up to ">" or "/>".
      const std::size_t tag = pos;
      std::size_t i = pos + 1, attributes = 0, namespaces = 0;
      while (i < xml.size() && !is_space(xml[i]) && xml[i] != '>' && xml[i] != '/') ++i;
      for (;;) {
        while (i < xml.size() && is_space(xml[i])) ++i;
        if (i >= xml.size()) return std::string_view::npos;
        if (xml[i] == '>' || xml[i] == '/') break;
        const std::size_t name = i;
        while (i < xml.size() && !is_space(xml[i]) && xml[i] != '=') ++i;
        const std::string_view attribute = xml.substr(name, i - name);
        while (i < xml.size() && is_space(xml[i])) ++i;
        if (i >= xml.size() || xml[i] != '=') return std::string_view::npos;
        ++i;
        while (i < xml.size() && is_space(xml[i])) ++i;
        if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return std::string_view::npos;
        const std::size_t close = xml.find(xml[i], i + 1);
        if (close == std::string_view::npos) return close;
        i = close + 1;
        if (++attributes > kMaxAttributes) return tag;
        if (attribute == "xmlns" || attribute.starts_with("xmlns:")) ++namespaces;
      }
      if (in_scope + namespaces > kMaxNamespaces) return tag;
      if (xml[i] == '>') {
        if (depth == kMaxDepth) return tag;
        ++depth;
        if (namespaces > 0) {
          declaring.push_back({depth, namespaces});
          in_scope += namespaces;
        }
      }
      pos = i + 1;
    }
    if (pos == std::string_view::npos) return pos;
  }
}

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// An attribute value as the parser hands it over: every escape is resolved except that an "&"
// (from &amp; or &#38;) comes as the text "&#38;" while entities are not substituted.
std::string attribute_value(const char* data, std::size_t len) {
  std::string_view v(data, len);
  std::string out;
  out.reserve(len);
  for (std::size_t at; (at = v.find("&#38;")) != std::string_view::npos;) {
    out.append(v.substr(0, at));
    out.push_back('&');
    v.remove_prefix(at + 5);
  }
  out.append(v);
  return out;
}

}  // namespace

struct XmlReader::Parser {
  xmlParserCtxtPtr ctxt = nullptr;
  std::deque<Item>* queue = nullptr;
  bool stopped = false;  // a DOCTYPE or a fatal error

  static Parser* self(void* ctx) { return static_cast<Parser*>(ctx); }

  static void on_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
                       const xmlChar**, int nb_attributes, int,
                       const xmlChar** attributes) {
    Parser* p = self(ctx);
    Item item;
    item.event = Event::Start;
    item.name = std::string(view(localname));
    // The parser calls this with its input at the end of the start tag: "/>" marks an empty
    // element (whose end event follows at once and is not delivered).
    const xmlChar* cur = p->ctxt->input != nullptr ? p->ctxt->input->cur : nullptr;
    item.empty = cur != nullptr && cur[0] == '/' && cur[1] == '>';
    for (int i = 0; i < nb_attributes; ++i) {
      const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, end
      item.attributes.emplace_back(std::string(view(a[0])),
                                   attribute_value(reinterpret_cast<const char*>(a[3]),
                                                   static_cast<std::size_t>(a[4] - a[3])));
    }
    p->queue->push_back(std::move(item));
  }

  static void on_end(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
    Parser* p = self(ctx);
    if (!p->queue->empty() && p->queue->back().event == Event::Start && p->queue->back().empty &&
        p->queue->back().name == view(localname)) {
      return;  // the end of an empty element
    }
    Item item;
    item.event = Event::End;
    item.name = std::string(view(localname));
    p->queue->push_back(std::move(item));
  }

  static void on_text(void* ctx, const xmlChar* text, int len) {
    Parser* p = self(ctx);
    if (!p->queue->empty() && p->queue->back().event == Event::Text) {
      p->queue->back().text.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
      return;
    }
    Item item;
    item.event = Event::Text;
    item.text.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
    p->queue->push_back(std::move(item));
  }

  // CDATA sections are not text events.
  static void on_cdata(void*, const xmlChar*, int) {}

  // A DOCTYPE: stop before its declarations are read.
  static void on_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    Parser* p = self(ctx);
    p->stopped = true;
    xmlStopParser(p->ctxt);
  }

  // Only the five predefined entities exist.
  static xmlEntityPtr on_entity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }

  static void on_error(void* ctx, xmlErrorPtr error) {
    if (error != nullptr && error->level == XML_ERR_FATAL) self(ctx)->stopped = true;
  }
};

XmlReader::XmlReader(std::string_view xml, std::size_t max_converted) : input_(xml) {
  bool whole = true;
  const std::optional<std::string_view> text = utf8_text(xml, converted_, max_converted, whole);
  if (!text || has_doctype(*text)) {
    failed_ = done_ = true;
    return;
  }
  input_ = *text;
  cut_ = !whole;
  // The parser is given the text before a crowded tag only: cut off there, the document ends in a
  // parse error after the events before it.
  if (const std::size_t crowded = first_crowded_tag(input_); crowded != std::string_view::npos) {
    input_ = input_.substr(0, crowded);
    cut_ = true;
  }
  init_libxml();
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = &Parser::on_start;
  sax.endElementNs = &Parser::on_end;
  sax.characters = &Parser::on_text;
  sax.ignorableWhitespace = &Parser::on_text;
  sax.cdataBlock = &Parser::on_cdata;
  sax.internalSubset = &Parser::on_doctype;
  sax.getEntity = &Parser::on_entity;
  sax.serror = &Parser::on_error;
  parser_ = std::make_unique<Parser>();
  parser_->queue = &queue_;
  parser_->ctxt = xmlCreatePushParserCtxt(&sax, parser_.get(), nullptr, 0, nullptr);
  if (parser_->ctxt == nullptr) {
    failed_ = done_ = true;
    return;
  }
  // The parser reads the UTF-8 text that was checked, whatever encoding the part declares (its
  // declaration is ignored) and whatever its first bytes would make it guess. No DTD loading or
  // default attributes, no network, no messages.
  if (xmlSwitchEncoding(parser_->ctxt, XML_CHAR_ENCODING_UTF8) != 0) {
    failed_ = done_ = true;
    return;
  }
  xmlCtxtUseOptions(parser_->ctxt,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
}

XmlReader::~XmlReader() {
  if (parser_ && parser_->ctxt != nullptr) xmlFreeParserCtxt(parser_->ctxt);
}

bool XmlReader::next() {
  while (queue_.empty()) {
    if (done_) return false;
    const std::size_t n = std::min(kChunk, input_.size() - fed_);
    const bool last = fed_ + n == input_.size();
    const int rc = xmlParseChunk(parser_->ctxt, input_.data() + fed_, static_cast<int>(n), last);
    fed_ += n;
    if (parser_->stopped || rc != 0 || parser_->ctxt->wellFormed == 0) {
      failed_ = done_ = true;
    } else if (last) {
      failed_ = cut_;
      done_ = true;
    }
  }
  current_ = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

std::optional<std::string> XmlReader::attribute(std::string_view local_name) const {
  for (const auto& [name, value] : current_.attributes) {
    if (name == local_name) return value;
  }
  return std::nullopt;
}

std::string xml_text_runs(std::string_view xml, bool* stopped) {
  std::string out;
  XmlReader reader(xml);
  bool in_run = false;
  while (reader.next()) {
    switch (reader.event()) {
      case XmlReader::Event::Start:
        if (!reader.is_empty_element() && reader.local_name() == "t") in_run = true;
        break;
      case XmlReader::Event::End:
        if (reader.local_name() == "t") {
          out.push_back(' ');
          in_run = false;
        }
        break;
      case XmlReader::Event::Text:
        if (in_run) out.append(reader.text());
        break;
      case XmlReader::Event::Other:
        break;
    }
  }
  if (stopped != nullptr) *stopped = reader.failed();
  return out;
}

}  // namespace yelto::extract
