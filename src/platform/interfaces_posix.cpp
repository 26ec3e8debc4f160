/*
 * Lists the addresses of one interface by asking the kernel over a netlink socket.
 * interfaceAddresses turns the name into an index and sends one dump request; readDump receives
 * the answer and passes each address message to addressOf, which drops those of other interfaces.
 * Failures below interfaceAddresses are handed up through errno, which systemError puts into
 * words, so no other call may come between a failure and its report.
 */
#include <cerrno>
#include <cstring>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/interfaces.h"

namespace pelorn {
namespace {

constexpr std::uint32_t infiniteLifetime = 0xFFFFFFFF;
constexpr std::uint32_t dumpSequence = 1;

struct netlinkSocket {
  int FD = -1;
  ~netlinkSocket() {
    if (FD >= 0) ::close(FD);
  }
};

std::unexpected<error> systemError(std::string_view what) {
  return err(fmt::format("reading its addresses failed: {}: {}", what, std::strerror(errno)));
}

// One RTM_NEWADDR message's facts, when it is of the interface index.
std::optional<interfaceAddress> addressOf(const nlmsghdr* h, unsigned index) {
  // The length is checked before the fixed part is read; the attributes that follow are bounded by
  // RTA_OK.
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* msg = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (msg->ifa_index != index || (msg->ifa_family != AF_INET && msg->ifa_family != AF_INET6)) {
    return std::nullopt;
  }
  interfaceAddress a;
  a.IPv6 = msg->ifa_family == AF_INET6;
  a.GlobalScope = msg->ifa_scope == RT_SCOPE_UNIVERSE;
  // The header has room for only the low eight flag bits. When an IFA_FLAGS attribute is present,
  // its 32-bit value replaces them in the loop below.
  std::uint32_t flags = msg->ifa_flags;
  const std::size_t size = a.IPv6 ? 16 : 4;
  bool haveAddress = false, haveLocal = false;
  auto length = static_cast<int>(IFA_PAYLOAD(h));
  for (const rtattr* at = IFA_RTA(msg); RTA_OK(at, length); at = RTA_NEXT(at, length)) {
    const void* data = RTA_DATA(at);
    const std::size_t got = RTA_PAYLOAD(at);
    // IFA_LOCAL is this side of a point-to-point link, IFA_ADDRESS the peer.
    if ((at->rta_type == IFA_LOCAL || (at->rta_type == IFA_ADDRESS && !haveLocal)) && got == size) {
      std::memcpy(a.Bytes.data(), data, size);
      haveAddress = true;
      haveLocal = haveLocal || at->rta_type == IFA_LOCAL;
    } else if (at->rta_type == IFA_FLAGS && got == sizeof(std::uint32_t)) {
      std::memcpy(&flags, data, sizeof flags);
    } else if (at->rta_type == IFA_CACHEINFO && got == sizeof(ifa_cacheinfo)) {
      ifa_cacheinfo info;
      std::memcpy(&info, data, sizeof info);
      if (info.ifa_prefered != infiniteLifetime) a.PreferredLifetime = info.ifa_prefered;
    }
  }
  if (!haveAddress) return std::nullopt;
  a.Temporary = flags & IFA_F_TEMPORARY;
  // An empty PreferredLifetime means infinite and does not compare equal to 0, so only a lifetime
  // that has run out counts.
  a.Deprecated = (flags & IFA_F_DEPRECATED) || a.PreferredLifetime == 0u;
  a.Optimistic = flags & IFA_F_OPTIMISTIC;
  a.DADFailed = flags & IFA_F_DADFAILED;
  // A failed detection leaves the address tentative too, and an
  // optimistic one is tentative while it is used.
  a.Tentative = (flags & IFA_F_TENTATIVE) && !a.DADFailed && !a.Optimistic;
  return a;
}

// Reads the answer to the dump request; false with errno set on a failure.
bool readDump(int fd, unsigned index, std::vector<interfaceAddress>& out) {
  // Aligned for nlmsghdr, because the headers are read in place.
  alignas(nlmsghdr) static char buffer[32 * 1024];
  // A dump may span several datagrams, so the loop goes on until NLMSG_DONE or an error arrives.
  while (true) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    auto left = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != dumpSequence) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends a negated errno: -13 becomes 13 (EACCES). A message too short to hold
        // one, or one without a negative code, becomes EIO.
        errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error < 0 ? -e->error : EIO;
        return false;
      }
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      if (std::optional<interfaceAddress> a = addressOf(h, index)) out.push_back(*a);
    }
  }
}

}  // namespace

result<std::vector<interfaceAddress>> interfaceAddresses(std::string_view name) {
  const std::string text(name);
  // IF_NAMESIZE counts the terminator, so a name that long cannot exist. An embedded NUL would cut
  // the name short, and "eth0\0x" would find eth0.
  if (text.empty() || text.size() >= IF_NAMESIZE || text.find('\0') != std::string::npos) {
    return err("not found");
  }
  const unsigned index = ::if_nametoindex(text.c_str());
  if (index == 0) {
    if (errno == ENODEV || errno == ENXIO) return err("not found");
    return systemError("the interface's index");
  }
  // sock closes the descriptor on every return below, after systemError has already read errno.
  netlinkSocket sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.FD < 0) return systemError("socket");
  struct {
    nlmsghdr Head;
    ifaddrmsg Body;
  } request{};
  request.Head.nlmsg_len = sizeof request;
  request.Head.nlmsg_type = RTM_GETADDR;
  request.Head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.Head.nlmsg_seq = dumpSequence;
  // AF_UNSPEC asks for both families in one dump.
  request.Body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.FD, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return systemError("send");
  }
  std::vector<interfaceAddress> out;
  if (!readDump(sock.FD, index, out)) return systemError("receive");
  return out;
}

}  // namespace pelorn
