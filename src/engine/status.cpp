#include "engine/status.h"

#include "base/json.h"

namespace veltrane::engine {

namespace {

void field(std::string& out, const char* key, int64_t v) {
  out += ",\"";
  out += key;
  out += "\":" + std::to_string(v);
}

}  // namespace

std::string LeftOutReason(index::Skipped::Reason why) {
  switch (why) {
    case index::Skipped::Reason::kName:
      return "name";
    case index::Skipped::Reason::kLong:
      return "long";
    case index::Skipped::Reason::kLink:
      return "link";
    case index::Skipped::Reason::kEmptyDir:
      return "emptyDir";
  }
  return "name";
}

std::string Status::Json() const {
  std::string out = "{\"devices\":";
  if (devices.empty())
    out += "null";
  else {
    out.push_back('[');
    for (size_t i = 0; i < devices.size(); i++) {
      if (i) out.push_back(',');
      out += "{\"name\":";
      base::AppendJsonString(out, devices[i].name);
      out += std::string(",\"relayed\":") + (devices[i].relayed ? "true" : "false") + "}";
    }
    out.push_back(']');
  }
  out += ",\"folders\":";
  if (folders.empty())
    out += "null";
  else {
    out.push_back('[');
    for (size_t i = 0; i < folders.size(); i++) {
      const auto& f = folders[i];
      if (i) out.push_back(',');
      out += "{\"id\":";
      base::AppendJsonString(out, f.id);
      out += ",\"name\":";
      base::AppendJsonString(out, f.name);
      out += ",\"path\":";
      base::AppendJsonString(out, f.path);
      field(out, "files", f.files);
      field(out, "pending", f.pending);
      field(out, "incoming", f.incoming);
      field(out, "needFiles", f.needFiles);
      field(out, "needBytes", f.needBytes);
      field(out, "rate", f.rate);
      if (!f.error.empty()) {
        out += ",\"error\":";
        base::AppendJsonString(out, f.error);
      }
      if (f.vanished) out += ",\"vanished\":true";
      if (!f.diskFull.empty()) {
        out += ",\"diskFull\":";
        base::AppendJsonString(out, f.diskFull);
      }
      if (!f.leftOut.empty()) {
        out += ",\"leftOut\":[";
        for (size_t j = 0; j < f.leftOut.size(); j++) {
          const auto& l = f.leftOut[j];
          if (j) out.push_back(',');
          out += "{\"reason\":";
          base::AppendJsonString(out, l.reason);
          field(out, "count", l.count);
          out += ",\"names\":[";
          for (size_t k = 0; k < l.names.size(); k++) {
            if (k) out.push_back(',');
            base::AppendJsonString(out, l.names[k]);
          }
          out += "]}";
        }
        out.push_back(']');
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  field(out, "pending", pending);
  field(out, "relayUsed", relayUsed);
  field(out, "relayLimit", relayLimit);
  out += std::string(",\"cloud\":{\"enabled\":") + (cloud.enabled ? "true" : "false");
  field(out, "stored", cloud.stored);
  field(out, "pending", cloud.pending);
  if (!cloud.error.empty()) {
    out += ",\"error\":";
    base::AppendJsonString(out, cloud.error);
  }
  field(out, "incoming", cloud.incoming);
  out += "}";
  out += ",\"served\":" + std::to_string(served);
  out += ",\"servedBytes\":" + std::to_string(servedBytes);
  out += "}";
  return out;
}

}  // namespace veltrane::engine
