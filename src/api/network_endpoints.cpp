// The addressing endpoint: the managed interface's IPv4 addressing, read and changed.
#include <string>
#include <vector>

#include "api/handlers.h"
#include "base/json.h"
#include "config/config.h"
#include "network/address_change.h"
#include "network/interfaces.h"
#include "settings/api_json.h"

namespace trellick::api {

namespace {

// With NetworkName configured, only that interface is read; otherwise every interface is read. The
// first failed lookup answers 500, and nothing is written before that point. The answer is always
// an array, even when it holds one interface.
void readAddressing(ResponseWriter& w) {
  std::vector<network::IPAddress> addresses;
  const std::string name = config::Config()->NetworkName;
  if (!name.empty()) {
    auto address = network::GetIPAddress(name);
    if (!address) {
      writeInternalServerError(w, address.error());
      return;
    }
    addresses.push_back(std::move(*address));
  } else {
    auto names = network::GetNetworkInterfaces();
    if (!names) {
      writeInternalServerError(w, names.error());
      return;
    }
    for (const auto& each : *names) {
      auto address = network::GetIPAddress(each);
      if (!address) {
        writeInternalServerError(w, address.error());
        return;
      }
      addresses.push_back(std::move(*address));
    }
  }
  // The internal list is marshalled first and then turned into the API's JSON form; if that
  // conversion fails, the answer is 500.
  auto api = settings::ToAPIJSONArray(base::json::Marshal(addresses));
  if (!api) {
    writeInternalServerError(w, api.error());
    return;
  }
  w.Write(*api);
}

void changeAddressing(ResponseWriter& w, const Request& r) {
  // A body that cannot be turned from the API form is the client's error and gets 400. A converted
  // document that does not unmarshal into an IPAddress gets 500 instead.
  auto change = settings::FromAPIJSON(r.Body);
  if (!change) {
    writeBadRequest(w, base::StatusBadJSON, change.error().text);
    return;
  }
  network::IPAddress requested;
  if (auto err = base::json::Unmarshal(*change, requested)) {
    writeInternalServerError(w, base::MakeError(base::StatusReadingJSONError, *err));
    return;
  }
  if (auto err = network::SetIPAddress(requested)) {
    writeInternalServerError(w, *err);
    return;
  }
  // On success the body is the JSON of an empty Error.
  w.Write(base::ToJSON(base::Error{}));
}

}  // namespace

// /api/ip: GET reads the addressing of the managed interface (of every interface when none is
// configured), any other method changes it.
void ipHandler(ResponseWriter& w, const Request& r) {
  // Every method except GET, including HEAD and DELETE, is taken as a change.
  if (r.Method == "GET") {
    readAddressing(w);
  } else {
    changeAddressing(w, r);
  }
}

}  // namespace trellick::api
