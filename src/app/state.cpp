#include "app/state.h"

namespace veltrane::app {

base::OrderedJson NetworkState::ToJson() const {
  base::OrderedJson j;
  j["kind"] = Kind;
  if (!Public.empty()) j["public"] = Public;
  if (NoIce) j["noIce"] = true;
  j["checked"] = Checked;
  if (Checking) j["checking"] = true;
  if (Routes) j["routes"] = Routes->ToJson();
  if (RoutesChecked) j["routesChecked"] = RoutesChecked;
  return j;
}

base::OrderedJson MoveState::ToJson() const {
  base::OrderedJson j;
  j["to"] = To;
  j["done"] = Done;
  j["total"] = Total;
  j["active"] = Active;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

base::OrderedJson UpdateStatus::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (Checked) j["checked"] = Checked;
  if (!Latest.empty()) j["latest"] = Latest;
  if (!State.empty()) j["state"] = State;
  if (!Error.empty()) j["error"] = Error;
  if (!ErrorText.empty()) j["errorText"] = ErrorText;
  return j;
}

base::OrderedJson ShareState::ToJson() const {
  base::OrderedJson j = EncodeShare(Share);
  j["link"] = Link;
  j["expired"] = Expired;
  if (!Missing.empty()) j["missing"] = Missing;
  j["visitors"] = Visitors;
  return j;
}

base::OrderedJson State::ToJson() const {
  base::OrderedJson j;
  j["running"] = Running;
  if (!Error.empty()) j["error"] = Error;
  j["room"] = Room;
  if (!Web.empty()) j["web"] = Web;
  base::OrderedJson shares = base::OrderedJson::array();
  for (const auto& sh : Shares) shares.push_back(sh.ToJson());
  j["shares"] = std::move(shares);
  if (!Storage.is_null()) j["storage"] = Storage;
  j["acceptRoot"] = AcceptRoot;
  if (Moving) j["moving"] = Moving->ToJson();
  j["version"] = Version;
  j["update"] = Update.ToJson();
  j["background"] = Background;
  if (ErrorReports) j["errorReports"] = *ErrorReports;
  j["relayUsed"] = RelayUsed;
  j["relayLimit"] = RelayLimit;
  if (RelayQuota) j["relayQuota"] = true;
  if (Paused) j["paused"] = true;
  j["network"] = Network.ToJson();
  j["device"] = Device;
  // The engine writes its report with its own fixed key order.
  j["sync"] = base::OrderedJson::parse(Sync.Json());
  if (Folders) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& f : *Folders) {
      auto j = EncodeFolder(f);
      if (std::find(MissingFolders.begin(), MissingFolders.end(), f.ID) != MissingFolders.end()) {
        j["missing"] = true;
      }
      list.push_back(std::move(j));
    }
    j["folders"] = std::move(list);
  } else {
    j["folders"] = nullptr;
  }
  return j;
}

}  // namespace veltrane::app
