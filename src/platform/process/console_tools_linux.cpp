#include "platform/process/console_tools.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include "base/fs.h"
#include "platform/process/process_list.h"

namespace ubo::platform {

namespace {

constexpr const char* crlf = "\r\n";

std::optional<std::string> read_proc_file(const std::string& path) {
  auto text = base::read_file_if_exists(path);
  // A read error and a missing file look the same to callers, since a process may end at any
  // moment.
  if (!text.ok() || !text->has_value()) return std::nullopt;
  return std::move(**text);
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be the number: "12a" gives nullopt, not 12.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// ---- netstat -ano --------------------------------------------------------------------------

struct Endpoint {
  int family = AF_INET;
  std::array<unsigned char, 16> address{};  // network byte order; IPv4 uses the first 4
  std::uint16_t port = 0;

  // Holds references into this Endpoint, so it must not outlive it. The family is left out because
  // each sort covers a table of one family.
  auto key() const { return std::tie(address, port); }
};

struct SocketLine {
  bool tcp = true;
  Endpoint local;
  Endpoint remote;
  int state = 0;
  unsigned long inode = 0;
};

// "0100007F:0C1C": the address words as the kernel holds them in memory (each 32-bit word
// printed in hex), then the port in host order.
std::optional<Endpoint> parse_endpoint(std::string_view text, int family) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  std::size_t words = family == AF_INET ? 1 : 4;
  if (hex.size() != words * 8) return std::nullopt;
  Endpoint e;
  e.family = family;
  for (std::size_t w = 0; w < words; ++w) {
    auto word = parse_number<std::uint32_t>(hex.substr(w * 8, 8), 16);
    if (!word) return std::nullopt;
    // Copying the word back in native order restores the network bytes: on a little-endian machine
    // "0100007F" becomes 7F 00 00 01, that is 127.0.0.1. The port needs no such step: "0C1C" is
    // 3100.
    std::memcpy(e.address.data() + w * 4, &*word, 4);
  }
  auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
  if (!port) return std::nullopt;
  e.port = *port;
  return e;
}

// The socket table of one /proc/net file (tcp, tcp6, udp, udp6); a missing file (no IPv6)
// is an empty table.
std::vector<SocketLine> read_socket_table(const std::string& path, bool tcp, int family) {
  std::vector<SocketLine> lines;
  auto text = read_proc_file(path);
  if (!text) return lines;
  std::istringstream in(*text);
  std::string line;
  std::getline(in, line);  // the column header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth column, so the ones before it are read just to reach it. A row that
    // is too short or does not parse is skipped, and the rest of the table still counts.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    auto l = parse_endpoint(local, family);
    auto r = parse_endpoint(remote, family);
    // The state is in hex, "0A" being 10 or LISTENING, while the inode is decimal.
    auto st = parse_number<int>(state, 16);
    auto ino = parse_number<unsigned long>(inode);
    if (!l || !r || !st || !ino) continue;
    lines.push_back(SocketLine{tcp, *l, *r, *st, *ino});
  }
  // Orders by address bytes and then by port as a number, so port 80 comes before 3100, which a
  // text order would reverse.
  std::sort(lines.begin(), lines.end(), [](const SocketLine& a, const SocketLine& b) {
    return std::tuple(a.local.key(), a.remote.key()) < std::tuple(b.local.key(), b.remote.key());
  });
  return lines;
}

// The Windows names of the TCP states, by the kernel's state numbers.
std::string_view tcp_state_name(int state) {
  switch (state) {
    case 1:
      return "ESTABLISHED";
    case 2:
      return "SYN_SENT";
    case 3:
      return "SYN_RECEIVED";
    case 4:
      return "FIN_WAIT_1";
    case 5:
      return "FIN_WAIT_2";
    case 6:
      return "TIME_WAIT";
    case 7:
      return "CLOSED";
    case 8:
      return "CLOSE_WAIT";
    case 9:
      return "LAST_ACK";
    case 10:
      return "LISTENING";
    case 11:
      return "CLOSING";
    case 12:
      return "SYN_RECEIVED";  // a request socket of a listener
    default:
      return "CLOSED";
  }
}

std::string endpoint_text(const Endpoint& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(e.family, e.address.data(), buf, sizeof buf)) buf[0] = '\0';
  // The brackets keep the port apart from the colons of the address, as in [::1]:80.
  if (e.family == AF_INET6) return fmt::format("[{}]:{}", buf, e.port);
  return fmt::format("{}:{}", buf, e.port);
}

// Socket inode to owning process, from the descriptors in /proc/*/fd. A socket shared by
// several processes goes to the lowest pid (the one that opened it, as a rule). Processes
// whose descriptors may not be read stay unknown.
std::map<unsigned long, pid_t> socket_owners(const std::vector<SocketLine>& sockets) {
  // Pid 0 marks an inode whose owner is not found yet. No real owner can be 0, as the walk skips
  // pids below 1.
  std::map<unsigned long, pid_t> owners;
  for (const auto& s : sockets)
    if (s.inode != 0) owners.emplace(s.inode, 0);
  if (owners.empty()) return owners;
  DIR* proc = ::opendir("/proc");
  // Returns an empty map, not the placeholders, which would be printed as pid 0.
  if (!proc) return {};
  while (dirent* entry = ::readdir(proc)) {
    auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    std::string fd_dir = fmt::format("/proc/{}/fd", *pid);
    int dir_fd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;
    // On success the DIR owns dir_fd and closedir closes it; until then readlinkat may use it.
    // Only the failure branch closes it directly.
    DIR* fds = ::fdopendir(dir_fd);
    if (!fds) {
      ::close(dir_fd);
      continue;
    }
    while (dirent* fd_entry = ::readdir(fds)) {
      if (fd_entry->d_name[0] == '.') continue;
      char target[64];
      // readlinkat adds no terminator, so the length comes from n. A longer target is cut off, but
      // a socket link with a 20-digit inode takes just 29 characters.
      ssize_t n = ::readlinkat(dir_fd, fd_entry->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view link(target, static_cast<std::size_t>(n));
      if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
      // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[48213]" has 14, so
      // 5 are kept, giving 48213.
      auto inode = parse_number<unsigned long>(link.substr(8, link.size() - 9));
      if (!inode) continue;
      auto owner = owners.find(*inode);
      if (owner != owners.end() && (owner->second == 0 || *pid < owner->second))
        owner->second = *pid;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  // Sockets without a known owner leave the map, so netstat_connections prints "-" for them.
  std::erase_if(owners, [](const auto& entry) { return entry.second == 0; });
  return owners;
}

std::string netstat_connections() {
  std::vector<SocketLine> sockets;
  for (auto [path, tcp, family] :
       {std::tuple("/proc/net/tcp", true, AF_INET), std::tuple("/proc/net/tcp6", true, AF_INET6),
        std::tuple("/proc/net/udp", false, AF_INET),
        std::tuple("/proc/net/udp6", false, AF_INET6)}) {
    auto table = read_socket_table(path, tcp, family);
    sockets.insert(sockets.end(), table.begin(), table.end());
  }
  // Runs once for all four tables, since it walks the descriptors of every process it may read.
  auto owners = socket_owners(sockets);

  std::string out = fmt::format("{0}Active Connections{0}{0}", crlf);
  out += fmt::format("  {:<7}{:<23}{:<23}{:<16}{}{}", "Proto", "Local Address", "Foreign Address",
                     "State", "PID", crlf);
  for (const auto& s : sockets) {
    std::string pid = "-";
    // Sockets in TIME_WAIT belong to no process any more; Windows shows them under pid 0.
    if (s.inode == 0)
      pid = "0";
    else if (auto owner = owners.find(s.inode); owner != owners.end())
      pid = std::to_string(owner->second);
    // An address longer than its column is followed by one blank, as in the Windows tool.
    std::string local = endpoint_text(s.local) + " ";
    if (s.tcp) {
      out += fmt::format("  {:<7}{:<23}{:<23}{:<16}{}{}", "TCP", local,
                         endpoint_text(s.remote) + " ", tcp_state_name(s.state), pid, crlf);
    } else {
      // The empty state still fills its 16 columns, so the pid starts after 71 characters as in a
      // TCP row, unless an address overruns. Split at blanks, a UDP row has four fields and a TCP
      // row five.
      out += fmt::format("  {:<7}{:<23}{:<23}{:<16}{}{}", "UDP", local, "*:*", "", pid, crlf);
    }
  }
  return out;
}

ConsoleOutput netstat(const std::vector<std::string>& args) {
  // Only this exact spelling counts: "-a -n -o" as three arguments gets the usage text and exit
  // code 1.
  if (args.size() == 1 && args[0] == "-ano") return {0, netstat_connections(), ""};
  // Any other option: the usage text, as for an option the tool does not know.
  std::string usage = fmt::format(
      "{0}Displays protocol statistics and current TCP/IP network connections.{0}{0}"
      "NETSTAT -ano{0}{0}"
      "  -a            Displays all connections and listening ports.{0}"
      "  -n            Displays addresses and port numbers in numerical form.{0}"
      "  -o            Displays the owning process ID associated with each connection.{0}{0}",
      crlf);
  return {1, usage, ""};
}

// ---- tasklist /FI "PID eq N" /FO CSV /NH ---------------------------------------------------

// "12,345 K"
std::string memory_text(unsigned long kilobytes) {
  std::string digits = std::to_string(kilobytes);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: in 12345 that is before the 3.
    // The test for i > 0 keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped + " K";
}

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::optional<std::string_view> status_field(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    // The colon must follow the name directly, so a name that is only the start of a longer one
    // does not match.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      // A view into the caller's status text, valid only as long as that text; a unit such as "
      // kB" is still on it.
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The CSV line of the process, or nullopt when there is none. A thread id is not a process.
std::optional<std::string> task_line(std::uint64_t wanted) {
  // Checked before the cast, which would otherwise turn 4294967297 into pid 1.
  if (wanted == 0 || wanted > INT_MAX) return std::nullopt;
  auto pid = static_cast<pid_t>(wanted);
  auto status = read_proc_file(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  auto tgid = status_field(*status, "Tgid");
  // /proc also opens for a thread id, but Tgid then names its process: thread 4711 of process 4700
  // shows 4700 and is refused.
  if (!tgid || parse_number<pid_t>(*tgid) != pid) return std::nullopt;
  unsigned long rss = 0;
  // Kernel threads have no VmRSS line and are listed with "0 K".
  if (auto vm = status_field(*status, "VmRSS")) {
    std::string_view digits = vm->substr(0, vm->find(' '));
    rss = parse_number<unsigned long>(digits).value_or(0);
  }
  std::string image = process_image_name(static_cast<std::uint32_t>(pid)).value_or("");
  // The quotes keep a memory text such as "12,345 K" one CSV field despite its comma.
  return fmt::format("\"{}\",\"{}\",\"Console\",\"1\",\"{}\"{}", image, pid, memory_text(rss),
                     crlf);
}

ConsoleOutput tasklist(const std::vector<std::string>& args) {
  auto invalid = [](std::string_view what) {
    return ConsoleOutput{
        1, "",
        fmt::format("ERROR: Invalid argument/option - '{}'.{}Type \"TASKLIST /?\" for usage.{}",
                    what, crlf, crlf)};
  };
  // The options must come in this order, in either case. The empty second entry stands for the
  // filter, which is checked further down.
  const std::array<std::string_view, 5> form = {"/FI", "", "/FO", "CSV", "/NH"};
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (i >= args.size())
      return {1, "",
              fmt::format("ERROR: Invalid syntax.{}Type \"TASKLIST /?\" for usage.{}", crlf, crlf)};
    if (i != 1 && !ascii_iequals(args[i], form[i])) return invalid(args[i]);
  }
  if (args.size() > form.size()) return invalid(args[form.size()]);

  // The loop has made sure that args[1] exists. The filter must be exactly three words: "PID eq 12
  // x" fails on the fourth, and "PID eq -1" because the number is unsigned.
  std::istringstream filter(args[1]);
  std::string field, op, value, rest;
  filter >> field >> op >> value;
  auto wanted = parse_number<std::uint64_t>(value);
  if (!ascii_iequals(field, "PID") || !ascii_iequals(op, "eq") || !wanted || (filter >> rest))
    return {1, "", fmt::format("ERROR: The search filter cannot be recognized.{}", crlf)};

  if (auto line = task_line(*wanted)) return {0, *line, ""};
  // No match also exits with 0, so callers must tell it from a hit by the text.
  return {0, fmt::format("INFO: No tasks are running which match the specified criteria.{}", crlf),
          ""};
}

}  // namespace

// Names match exactly, so "netstat.exe" cannot be started. Bad arguments are no error here: they
// give a ConsoleOutput with exit code 1.
Result<ConsoleOutput> run_console_tool(std::string_view program,
                                       const std::vector<std::string>& args) {
  if (program == "netstat") return netstat(args);
  if (program == "tasklist") return tasklist(args);
  return fail("cannot start {}: {}", program, base::os_error_text(ENOENT));
}

}  // namespace ubo::platform
