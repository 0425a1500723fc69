// The netplan document's YAML form: written with yaml-cpp's emitter, read into the records.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "network/netplan.h"

namespace trellick::network {

namespace {

// Texts YAML 1.1 reads as booleans; written in double quotes so that they stay texts.
bool readsAsBoolean(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Whether a text holds a control character. The emitter writes a carriage return unquoted, which
// a reader takes for a line break: a value ending in one would read back without it.
bool holdsControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The longest name written as a "name:" key: at six characters a byte ("\ufffd") and with its
// quotes it stays within the 1024 characters a reader allows such a key.
constexpr std::size_t kLongestImplicitKeyBytes = 128;

void emitText(YAML::Emitter& out, const std::string& s) {
  if (s.empty() || readsAsBoolean(s) || holdsControlCharacter(s)) out << YAML::DoubleQuoted;
  out << s;
}

void emitTexts(YAML::Emitter& out, const std::vector<std::string>& items) {
  // An empty list stays on its key's line ("addresses: []").
  if (items.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& item : items) emitText(out, item);
  out << YAML::EndSeq;
}

void emitInterface(YAML::Emitter& out, const NetworkInterface& entry) {
  out << YAML::BeginMap;
  // netplan refuses an empty boolean: an entry without a DHCP setting leaves the key out.
  if (!entry.Dhcp4.empty()) {
    out << YAML::Key << "dhcp4" << YAML::Value;
    emitText(out, entry.Dhcp4);
  }
  if (!entry.DhcpId.empty()) {
    out << YAML::Key << "dhcp-identifier" << YAML::Value;
    emitText(out, entry.DhcpId);
  }
  out << YAML::Key << "addresses" << YAML::Value;
  emitTexts(out, entry.Addresses);
  if (!entry.Gateway4.empty()) {
    out << YAML::Key << "gateway4" << YAML::Value;
    emitText(out, entry.Gateway4);
  }
  out << YAML::Key << "nameservers" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "addresses" << YAML::Value;
  emitTexts(out, entry.NameServers.Addresses);
  out << YAML::EndMap;
  out << YAML::EndMap;
}

// Reads the records from a parsed document. Like a record decoder it goes on after a value of the
// wrong kind, so that what could be read is kept, and reports the first failure.
class Decoder {
 public:
  base::MaybeFailure err;

  void document(const YAML::Node& root, NetworkConfig& out) {
    if (!root || root.IsNull()) return;
    if (!isMap(root, "the document")) return;
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (key(it->first) == "network") network(it->second, out.Network);
    }
  }

 private:
  static std::string kindOf(const YAML::Node& n) {
    if (n.IsSequence()) return "a list";
    if (n.IsMap()) return "a mapping";
    return "a scalar";
  }

  void fail(const YAML::Node& n, std::string_view what, std::string_view wanted) {
    if (err) return;
    err = base::Fail("yaml: line " + std::to_string(n.Mark().line + 1) + ": cannot read " +
                         kindOf(n) + " as " + std::string(what) + " (" + std::string(wanted) + ")",
                     base::FailureKind::Parse);
  }

  bool isMap(const YAML::Node& n, std::string_view what) {
    if (n.IsMap()) return true;
    fail(n, what, "a mapping");
    return false;
  }

  std::string key(const YAML::Node& k) {
    if (k.IsScalar()) return k.Scalar();
    fail(k, "a key", "a text");
    return {};
  }

  std::string text(const YAML::Node& n, std::string_view what) {
    if (!n || n.IsNull()) return {};
    if (!n.IsScalar()) {
      fail(n, what, "a text");
      return {};
    }
    return n.Scalar();
  }

  std::vector<std::string> texts(const YAML::Node& n, std::string_view what) {
    std::vector<std::string> out;
    if (!n || n.IsNull()) return out;
    if (!n.IsSequence()) {
      fail(n, what, "a list of texts");
      return out;
    }
    for (const auto& item : n) out.push_back(text(item, what));
    return out;
  }

  void network(const YAML::Node& n, NetworkSection& out) {
    if (!n || n.IsNull() || !isMap(n, "network")) return;
    for (auto it = n.begin(); it != n.end(); ++it) {
      const std::string k = key(it->first);
      if (k == "version") {
        version(it->second, out.Version);
      } else if (k == "renderer") {
        out.Renderer = text(it->second, "renderer");
      } else if (k == "ethernets") {
        ethernets(it->second, out.Ethernets);
      }
    }
  }

  void version(const YAML::Node& n, std::int64_t& out) {
    const std::string t = text(n, "version");
    if (t.empty()) return;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) {
      fail(n, "version", "an integer");
      return;
    }
    out = value;
  }

  void ethernets(const YAML::Node& n, EthernetTable& out) {
    if (!n || n.IsNull() || !isMap(n, "ethernets")) return;
    for (auto it = n.begin(); it != n.end(); ++it) {
      NetworkInterface entry;
      interface(it->second, entry);
      out.Interface[key(it->first)] = std::move(entry);
    }
  }

  void interface(const YAML::Node& n, NetworkInterface& out) {
    if (!n || n.IsNull() || !isMap(n, "an interface")) return;
    for (auto it = n.begin(); it != n.end(); ++it) {
      const std::string k = key(it->first);
      if (k == "dhcp4") {
        out.Dhcp4 = text(it->second, "dhcp4");
      } else if (k == "dhcp-identifier") {
        out.DhcpId = text(it->second, "dhcp-identifier");
      } else if (k == "addresses") {
        out.Addresses = texts(it->second, "addresses");
      } else if (k == "gateway4") {
        out.Gateway4 = text(it->second, "gateway4");
      } else if (k == "nameservers") {
        nameServers(it->second, out.NameServers);
      }
    }
  }

  void nameServers(const YAML::Node& n, NameServer& out) {
    if (!n || n.IsNull() || !isMap(n, "nameservers")) return;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (key(it->first) == "addresses") out.Addresses = texts(it->second, "addresses");
    }
  }
};

}  // namespace

namespace detail {

base::Result<std::string> EncodeNetPlan(const NetworkConfig& network) {
  try {
    YAML::Emitter out;
    out.SetIndent(2);
    out.SetOutputCharset(YAML::EscapeNonAscii);
    const NetworkSection& n = network.Network;
    out << YAML::BeginMap << YAML::Key << "network" << YAML::Value << YAML::BeginMap;
    // netplan accepts only version 2 and a known renderer: a document without them keeps them out.
    if (n.Version != 0) out << YAML::Key << "version" << YAML::Value << n.Version;
    if (!n.Renderer.empty()) {
      out << YAML::Key << "renderer" << YAML::Value;
      emitText(out, n.Renderer);
    }
    out << YAML::Key << "ethernets" << YAML::Value;
    if (n.Ethernets.Interface.empty()) out << YAML::Flow;
    out << YAML::BeginMap;
    for (const auto& [name, entry] : n.Ethernets.Interface) {
      // A reader allows a "name:" key at most 1024 characters: a longer name, which a document
      // read can hold, is written as an explicit "? name" key or the document would not read back.
      // Whether the emitter does so itself depends on its version (some do for a text of more than
      // 1024 bytes, none for a shorter one that grows past the limit as it is escaped), so the
      // writer always asks. It asks through the emitter's own setting and puts it back after the
      // key: asked for as a one-time "<< YAML::LongKey" where the emitter asks too, the explicit
      // form would stay on for every key after it.
      const bool explicitKey = name.size() > kLongestImplicitKeyBytes;
      if (explicitKey) out.SetMapFormat(YAML::LongKey);
      out << YAML::Key;
      emitText(out, name);
      if (explicitKey) out.SetMapFormat(YAML::Auto);
      out << YAML::Value;
      emitInterface(out, entry);
    }
    out << YAML::EndMap << YAML::EndMap << YAML::EndMap;
    if (!out.good()) return base::Fail("yaml: " + out.GetLastError(), base::FailureKind::Parse);
    std::string text = out.c_str();
    text += '\n';
    return text;
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what(), base::FailureKind::Parse);
  }
}

base::MaybeFailure DecodeNetPlan(std::string_view text, NetworkConfig& out) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Decoder decoder;
    decoder.document(root, out);
    return decoder.err;
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what(), base::FailureKind::Parse);
  }
}

}  // namespace detail

}  // namespace trellick::network
