#include "bucket/xml.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

namespace veltrane::bucket::xml {
namespace {

constexpr char kBadCORS[] = "storage answered a CORS configuration that does not decode";

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element with the local name.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) return c;
  }
  return {};
}

// The character data of an element as the service reads it: all its text and CDATA
// pieces joined. pugixml's text() is the first piece only, and a comment or processing
// instruction (which the parser drops) splits the text into pieces.
std::string TextOf(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::vector<std::string> Texts(const pugi::xml_node& parent, std::string_view name) {
  std::vector<std::string> out;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) out.push_back(TextOf(c));
  }
  return out;
}

// A decimal number (leading blanks and a sign allowed), clamped to int; 0 for none.
int ToInt(const std::string& s) {
  long v = std::strtol(s.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

bool Load(pugi::xml_document& doc, std::string_view body) {
  return doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
}

struct StringWriter : pugi::xml_writer {
  std::string Out;
  void write(const void* data, size_t size) override {
    Out.append(static_cast<const char*>(data), size);
  }
};

std::string Save(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.Out);
}

void AddText(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text().set(text.c_str());
}

std::string Trimmed(const std::string& s) {
  std::string_view v = s;
  while (!v.empty() && std::strchr(" \t\r\n", v.front())) v.remove_prefix(1);
  while (!v.empty() && std::strchr(" \t\r\n", v.back())) v.remove_suffix(1);
  return std::string(v);
}

// Fills a <CORSRule> element in the order the service's schema lists them.
void WriteRule(pugi::xml_node node, const Rule& r) {
  if (!r.ID.empty()) AddText(node, "ID", r.ID);
  for (const auto& h : r.Headers) AddText(node, "AllowedHeader", h);
  for (const auto& m : r.Methods) AddText(node, "AllowedMethod", m);
  for (const auto& o : r.Origins) AddText(node, "AllowedOrigin", o);
  for (const auto& e : r.Expose) AddText(node, "ExposeHeader", e);
  if (r.MaxAge > 0) AddText(node, "MaxAgeSeconds", std::to_string(r.MaxAge));
}

Rule ReadRule(const pugi::xml_node& node) {
  return Rule{.ID = Trimmed(TextOf(Child(node, "ID"))),
              .Origins = Texts(node, "AllowedOrigin"),
              .Methods = Texts(node, "AllowedMethod"),
              .Headers = Texts(node, "AllowedHeader"),
              .Expose = Texts(node, "ExposeHeader"),
              .MaxAge = ToInt(TextOf(Child(node, "MaxAgeSeconds")))};
}

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The root of a configuration; fails unless it is a <CORSConfiguration>. An empty
// body gives a document with a new root.
base::Result<pugi::xml_node> LoadCORS(pugi::xml_document& doc, std::string_view body) {
  if (Blank(body)) return doc.append_child("CORSConfiguration");
  if (!Load(doc, body)) return base::Fail(kBadCORS, base::ErrorKind::kInvalid);
  pugi::xml_node root = doc.document_element();
  if (!root || LocalName(root) != "CORSConfiguration") {
    return base::Fail(kBadCORS, base::ErrorKind::kInvalid);
  }
  return root;
}

}  // namespace

ErrorBody DecodeError(std::string_view body) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return {};
  pugi::xml_node root = doc.document_element();
  return ErrorBody{.Code = TextOf(Child(root, "Code")), .Message = TextOf(Child(root, "Message"))};
}

std::string DecodeUploadID(std::string_view body) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return {};
  return TextOf(Child(doc.document_element(), "UploadId"));
}

std::string CompleteBody(const std::vector<Part>& parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  for (const auto& p : parts) {
    pugi::xml_node part = root.append_child("Part");
    AddText(part, "PartNumber", std::to_string(p.Number));
    AddText(part, "ETag", p.ETag);
  }
  return Save(doc);
}

Rule OwnRule(const std::vector<std::string>& origins) {
  return Rule{.ID = std::string(kRuleID),
              .Origins = origins,
              .Methods = {"GET", "PUT", "HEAD"},
              .Headers = {"*"},
              .Expose = {"ETag", "Content-Length", "Content-Range"},
              .MaxAge = 3600};
}

base::Result<std::optional<std::string>> MergeCORS(std::string_view existing, const Rule& ours) {
  pugi::xml_document doc;
  auto root = LoadCORS(doc, existing);
  if (!root) return base::Fail(root.error());
  bool rules = false;
  for (pugi::xml_node c = root->first_child(); c;) {
    pugi::xml_node next = c.next_sibling();
    if (c.type() == pugi::node_element && LocalName(c) == "CORSRule") {
      if (Trimmed(TextOf(Child(c, "ID"))) == kRuleID) {
        root->remove_child(c);
      } else {
        rules = true;
      }
    }
    c = next;
  }
  if (!ours.Origins.empty()) {
    WriteRule(root->prepend_child("CORSRule"), ours);
    rules = true;
  }
  if (!rules) return std::optional<std::string>();
  return std::optional<std::string>(Save(doc));
}

base::Result<std::vector<Rule>> DecodeCORS(std::string_view body) {
  pugi::xml_document doc;
  auto root = LoadCORS(doc, body);
  if (!root) return base::Fail(root.error());
  std::vector<Rule> out;
  for (pugi::xml_node c = root->first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == "CORSRule") out.push_back(ReadRule(c));
  }
  return out;
}

}  // namespace veltrane::bucket::xml
