/*
 * Encodes the discovery acknowledge into a fixed 256-byte array and decodes force-IP requests,
 * with the address and MAC conversions that fill the answer. getBytes walks the fields in wire
 * order through a Writer that only moves forward, so each field's offset follows from the writes
 * before it. Decoding goes the other way through readBE and dotted, which read zero past the end
 * of a short request instead of failing. sendResponse broadcasts a finished answer from a socket
 * of its own.
 */
#include "discovery/wire_format.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace trellick::discovery {

namespace {

// Writes big-endian integers and texts front to back into the answer.
class Writer {
 public:
  // The Writer checks no bounds: every write sequence must total exactly kAckSize bytes, as
  // getBytes does (20 bytes of header and MAC, 60 of addresses, then 176 of texts).
  explicit Writer(AckBytes& out) : out_(out) {}
  void u16(std::uint16_t v) {
    out_[pos_++] = static_cast<std::uint8_t>(v >> 8);
    out_[pos_++] = static_cast<std::uint8_t>(v);
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void zeros(std::size_t n) {
    std::fill_n(out_.begin() + static_cast<std::ptrdiff_t>(pos_), n, std::uint8_t{0});
    pos_ += n;
  }
  // The text's bytes cut to `room`, zero bytes up to `room`, then `padding` more zero bytes.
  void text(std::string_view s, std::size_t room, std::size_t padding) {
    // "VELTARONIK" in a room of 27 with padding 5 gives its 10 bytes and then 22 zero bytes; a
    // text that fills its room exactly has no zero byte inside it.
    const std::size_t n = std::min(s.size(), room);
    std::memcpy(out_.data() + pos_, s.data(), n);
    pos_ += n;
    zeros(room - n + padding);
  }
  std::size_t pos() const { return pos_; }

 private:
  AckBytes& out_;
  std::size_t pos_ = 0;
};

// The bytes of a request at [pos, pos + n); zero where the request ends earlier.
std::uint32_t readBE(std::span<const std::uint8_t> m, std::size_t pos, std::size_t n) {
  // With a 5-byte request, readBE(m, 4, 2) gives m[4] shifted up by 8 with a low byte of 0.
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v = (v << 8) | (pos + i < m.size() ? m[pos + i] : 0u);
  }
  return v;
}

std::string dotted(std::span<const std::uint8_t> m, std::size_t pos) {
  network::IPv4 ip{};
  for (std::size_t i = 0; i < 4; ++i) ip[i] = pos + i < m.size() ? m[pos + i] : 0;
  return network::FormatIPv4(ip);
}

// An unsigned number in `base` made of digits only; nothing for anything else.
template <class T>
bool parseDigits(std::string_view text, int base, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

const discoveryAckMessage& discoveryAckTemplate() {
  // Built once on first use; every later call returns the same object.
  static const discoveryAckMessage kTemplate = [] {
    discoveryAckMessage m;
    m.status = 0;
    m.ackType = kDiscoveryAck;
    m.length = kAckSize - 8;
    m.specVersionMajor = 1;
    m.specVersionMinor = 0;
    m.deviceMode = 0x80000001;
    m.ipConfigOptions = 7;
    m.manufacturerName = "VELTARONIK";
    return m;
  }();
  return kTemplate;
}

AckBytes discoveryAckMessage::getBytes() const {
  AckBytes out{};
  Writer w(out);
  w.u16(status);
  w.u16(ackType);
  w.u16(length);
  w.u16(ackID);
  w.u16(specVersionMajor);
  w.u16(specVersionMinor);
  w.u32(deviceMode);
  w.zeros(2);
  w.u16(hiMacAddress);
  w.u32(lowMacAddress);
  w.u32(ipConfigOptions);
  w.u32(ipConfigCurrent);
  w.zeros(12);
  w.u32(currentIP);
  w.zeros(12);
  w.u32(currentSubnetMask);
  w.zeros(12);
  w.u32(defaultGateway);
  w.text(manufacturerName, 27, 5);
  w.text(modelName, 25, 7);
  w.text(deviceVersion, 23, 9);
  w.text(manufacturerSpecific, 24, 24);
  w.text(serialNumber, 16, 0);
  w.text(userDefinedName, 16, 0);
  return out;
}

ipMessage getIPMessage(std::span<const std::uint8_t> message) {
  // The view is cut to 64 bytes before decoding, so no field can read beyond that.
  const auto m = message.first(std::min(message.size(), kForceIPSize));
  ipMessage r;
  r.gvcpFlag = static_cast<std::uint16_t>(readBE(m, 0, 2));
  r.cmd = static_cast<std::uint16_t>(readBE(m, 2, 2));
  r.length = static_cast<std::uint16_t>(readBE(m, 4, 2));
  r.reqID = static_cast<std::uint16_t>(readBE(m, 6, 2));
  r.rsvd0 = static_cast<std::uint16_t>(readBE(m, 8, 2));
  r.macHi = static_cast<std::uint16_t>(readBE(m, 10, 2));
  r.macLow = readBE(m, 12, 4);
  r.rsvd1 = readBE(m, 16, 4);
  r.rsvd2 = readBE(m, 20, 4);
  r.oldStaticIP = dotted(m, 24);
  r.staticIP = dotted(m, 28);
  r.rsvd4 = readBE(m, 32, 4);
  r.rsvd5 = readBE(m, 36, 4);
  r.rsvd6 = readBE(m, 40, 4);
  r.staticSubnetMask = dotted(m, 44);
  r.rsvd7 = readBE(m, 48, 4);
  r.rsvd8 = readBE(m, 52, 4);
  r.dhcpEnabled = readBE(m, 56, 4) != 0;
  r.staticGateway = dotted(m, 60);
  return r;
}

std::uint16_t getUInt16(std::span<const std::uint8_t> message, std::size_t pos, bool rev) {
  // For a 3-byte message, pos 2 needs bytes 2 and 3 and gives 0.
  if (pos + 2 > message.size()) return 0;
  const std::uint8_t high = rev ? message[pos + 1] : message[pos];
  const std::uint8_t low = rev ? message[pos] : message[pos + 1];
  return static_cast<std::uint16_t>((high << 8) | low);
}

std::uint32_t ipToInt(std::string_view ip) {
  const auto parts = base::SplitAt(ip, '.');
  if (parts.size() != 4) return 0;
  std::uint64_t v = 0;
  for (const auto& part : parts) {
    std::uint32_t n = 0;
    if (!parseDigits(part, 10, n)) n = 0;
    v = (v << 8) + n;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t maskToInt(std::span<const std::uint8_t> mask) {
  if (mask.size() != 4) return 0;
  return readBE(mask, 0, 4);
}

MacWords getMac(std::string_view mac) {
  const auto groups = base::SplitAt(mac, ':');
  if (groups.size() != 6) return {};
  std::array<std::uint32_t, 6> b{};
  for (std::size_t i = 0; i < 6; ++i) {
    std::uint8_t n = 0;
    // The bytes are held as 32-bit values so that shifting b[2] by 24 cannot overflow a signed
    // int; "00:11:22:33:44:55" gives 0x0011 and 0x22334455.
    if (groups[i].size() <= 2 && parseDigits(groups[i], 16, n)) b[i] = n;
  }
  return MacWords{static_cast<std::uint16_t>((b[0] << 8) | b[1]),
                  (b[2] << 24) | (b[3] << 16) | (b[4] << 8) | b[5]};
}

void sendResponse(const UdpAddress& remote, std::span<const std::uint8_t> message) {
  // A socket apart from the listening one, so broadcast permission is set only here.
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    base::Errorf("Error sending broadcast packet: %s", std::strerror(errno));
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(remote.port);
  // Only the sender's port is used; its address plays no part in where the answer goes.
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // The answer is not repeated: a tool that missed it asks again.
  (void)::sendto(fd.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
}

}  // namespace trellick::discovery
