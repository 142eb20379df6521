#include "engine/status.h"

#include "base/json.h"

namespace veltrane::engine {

namespace {

void Field(std::string& out, const char* key, int64_t v) {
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

std::string StatusReport::Json() const {
  std::string out = "{\"devices\":";
  if (Devices.empty())
    out += "null";
  else {
    out.push_back('[');
    for (size_t i = 0; i < Devices.size(); i++) {
      if (i) out.push_back(',');
      out += "{\"name\":";
      base::AppendJsonString(out, Devices[i].Name);
      out += std::string(",\"relayed\":") + (Devices[i].Relayed ? "true" : "false") + "}";
    }
    out.push_back(']');
  }
  out += ",\"folders\":";
  if (Folders.empty())
    out += "null";
  else {
    out.push_back('[');
    for (size_t i = 0; i < Folders.size(); i++) {
      const auto& f = Folders[i];
      if (i) out.push_back(',');
      out += "{\"id\":";
      base::AppendJsonString(out, f.ID);
      out += ",\"name\":";
      base::AppendJsonString(out, f.Name);
      out += ",\"path\":";
      base::AppendJsonString(out, f.Path);
      Field(out, "files", f.Files);
      Field(out, "pending", f.Pending);
      Field(out, "incoming", f.Incoming);
      Field(out, "needFiles", f.NeedFiles);
      Field(out, "needBytes", f.NeedBytes);
      Field(out, "rate", f.Rate);
      if (!f.Error.empty()) {
        out += ",\"error\":";
        base::AppendJsonString(out, f.Error);
      }
      if (f.Vanished) out += ",\"vanished\":true";
      if (f.Paused) out += ",\"paused\":true";
      if (!f.DiskFull.empty()) {
        out += ",\"diskFull\":";
        base::AppendJsonString(out, f.DiskFull);
      }
      if (!f.LeftOut.empty()) {
        out += ",\"leftOut\":[";
        for (size_t j = 0; j < f.LeftOut.size(); j++) {
          const auto& l = f.LeftOut[j];
          if (j) out.push_back(',');
          out += "{\"reason\":";
          base::AppendJsonString(out, l.Reason);
          Field(out, "count", l.Count);
          out += ",\"names\":[";
          for (size_t k = 0; k < l.Names.size(); k++) {
            if (k) out.push_back(',');
            base::AppendJsonString(out, l.Names[k]);
          }
          out += "]}";
        }
        out.push_back(']');
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  Field(out, "pending", Pending);
  Field(out, "relayUsed", RelayUsed);
  Field(out, "relayLimit", RelayLimit);
  out += std::string(",\"cloud\":{\"enabled\":") + (Cloud.Enabled ? "true" : "false");
  Field(out, "stored", Cloud.Stored);
  Field(out, "pending", Cloud.Pending);
  if (!Cloud.Error.empty()) {
    out += ",\"error\":";
    base::AppendJsonString(out, Cloud.Error);
  }
  Field(out, "incoming", Cloud.Incoming);
  out += "}";
  out += ",\"served\":" + std::to_string(Served);
  out += ",\"servedBytes\":" + std::to_string(ServedBytes);
  if (Paused) out += ",\"paused\":true";
  out += "}";
  return out;
}

}  // namespace veltrane::engine
