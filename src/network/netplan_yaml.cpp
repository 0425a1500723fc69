// The netplan document's YAML form: written with yaml-cpp's emitter, read into the records.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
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

// The scalar key of a mapping member, or nothing for a key of another kind.
std::optional<std::string> scalarKey(const YAML::Node& key) {
  if (!key.IsScalar()) return std::nullopt;
  return key.Scalar();
}

// The first member of mapping `n` whose key is `name`; an undefined node when there is none (or
// `n` is no mapping).
YAML::Node memberOf(const YAML::Node& n, std::string_view name) {
  if (!n.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (scalarKey(it->first) == name) return it->second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

void emitKept(YAML::Emitter& out, const YAML::Node& n);

// A key of a member written back as it was read. A reader allows a "name:" key at most 1024
// characters, and a key that is itself a collection needs the explicit form: both are written as
// "? key" (see EncodeNetPlan on the emitter's setting).
void emitKeptKey(YAML::Emitter& out, const YAML::Node& key) {
  const bool explicitKey = !key.IsScalar() || key.Scalar().size() > kLongestImplicitKeyBytes;
  if (explicitKey) out.SetMapFormat(YAML::LongKey);
  out << YAML::Key;
  emitKept(out, key);
  if (explicitKey) out.SetMapFormat(YAML::Auto);
}

// The members of mapping `n` whose keys are not among `owned`, written back as they were read, in
// the document's order.
void emitKeptMembers(YAML::Emitter& out, const YAML::Node& n,
                     std::initializer_list<std::string_view> owned) {
  if (!n.IsMap()) return;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const auto key = scalarKey(it->first);
    if (key && std::find(owned.begin(), owned.end(), *key) != owned.end()) continue;
    emitKeptKey(out, it->first);
    out << YAML::Value;
    emitKept(out, it->second);
  }
}

// A part of the document that the records do not hold, written back as it was read. Collections
// are written in block style; a scalar keeps its kind: one read plain is written plain (so that
// "yes" or "1500" reads back as the boolean or number it was), one read quoted is written quoted
// (so that it stays a text), and an explicit tag is written with it.
void emitKept(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      if (n.size() == 0) out << YAML::Flow;
      out << YAML::BeginMap;
      emitKeptMembers(out, n, {});
      out << YAML::EndMap;
      return;
    case YAML::NodeType::Sequence:
      if (n.size() == 0) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : n) emitKept(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag != "?" && tag != "!" && !tag.empty()) out << YAML::VerbatimTag(tag);
      if (tag == "!" || holdsControlCharacter(n.Scalar())) out << YAML::DoubleQuoted;
      out << n.Scalar();
      return;
    }
    default:
      out << YAML::Null;
      return;
  }
}

// An interface entry: the members the records hold, then those of `kept` (the entry as the
// document had it) that they do not hold.
void emitInterface(YAML::Emitter& out, const NetworkInterface& entry, const YAML::Node& kept) {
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
  emitKeptMembers(out, memberOf(kept, "nameservers"), {"addresses"});
  out << YAML::EndMap;
  emitKeptMembers(out, kept, {"dhcp4", "dhcp-identifier", "addresses", "gateway4", "nameservers"});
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
    // The document the records were read from: what they do not hold is written back from it.
    const YAML::Node source =
        network.Document.empty() ? YAML::Node() : YAML::Load(network.Document);
    const YAML::Node sourceNetwork = memberOf(source, "network");
    const YAML::Node sourceEthernets = memberOf(sourceNetwork, "ethernets");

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
      emitInterface(out, entry, memberOf(sourceEthernets, name));
    }
    out << YAML::EndMap;
    // The document's other devices (bridges, bonds, VLANs, ...) and settings, as they were.
    emitKeptMembers(out, sourceNetwork, {"version", "renderer", "ethernets"});
    out << YAML::EndMap;
    emitKeptMembers(out, source, {"network"});
    out << YAML::EndMap;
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
    if (!decoder.err) out.Document = std::string(text);
    return decoder.err;
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what(), base::FailureKind::Parse);
  }
}

}  // namespace detail

}  // namespace trellick::network
