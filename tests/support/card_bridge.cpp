// An emulated smart card in a virtual reader, for tests: libcacard's CAC
// card (its key and certificate in an NSS database) connected to vpcd, the
// virtual reader driver inside pcscd. In front of the card sits a PIN retry
// counter as ISO 7816-4 has it, which libcacard lacks.
//   velquor-card-bridge NSSDB PORT CONTROL_DIR [TRIES]
// CONTROL_DIR/out: while it exists the card is out of the reader (the
// connection to vpcd closed). CONTROL_DIR/tries: one line per PIN the card
// was given (a try spent, right or wrong). CONTROL_DIR/left: the tries left
// (the test may write it: 0 blocks the PIN). CONTROL_DIR/ready: written once
// the card has answered its first command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libcacard.h>
}

namespace {

std::string gControl;
int gMaxTries = 3;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int triesLeft() {
  std::ifstream f(gControl + "/left");
  int n = gMaxTries;
  if (f >> n) return n;
  return gMaxTries;
}
void setTriesLeft(int n) { std::ofstream(gControl + "/left") << n << "\n"; }

// vpcd writes a message's length and its body in two sends: unless each
// segment is acknowledged at once, Nagle's algorithm on its side waits for
// our delayed ACK, some 40 ms a message. Linux clears TCP_QUICKACK by
// itself, so it is set again before every read.
bool readAll(int fd, unsigned char* p, std::size_t n) {
  const int one = 1;
  while (n > 0) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool send(int fd, const unsigned char* p, std::size_t n) {
  std::vector<unsigned char> msg{static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  msg.insert(msg.end(), p, p + n);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return ::write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size());
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return fd;
}

// VERIFY (INS 20) passes the retry counter first; everything else goes to
// the card as it is.
std::vector<unsigned char> transmit(VReader* reader, std::vector<unsigned char> apdu, bool& verified) {
  std::vector<unsigned char> out(4096);
  const auto card = [&](std::vector<unsigned char>& in) {
    int len = static_cast<int>(out.size());
    if (vreader_xfr_bytes(reader, in.data(), static_cast<int>(in.size()), out.data(), &len) != VREADER_OK)
      return std::vector<unsigned char>{0x6F, 0x00};
    return std::vector<unsigned char>(out.begin(), out.begin() + len);
  };
  if (apdu.size() < 4 || apdu[1] != 0x20) return card(apdu);
  const int left = triesLeft();
  const bool carriesPin = apdu.size() > 5;
  if (!carriesPin) {  // how things stand
    if (verified) return {0x90, 0x00};
    if (left == 0) return {0x69, 0x83};
    return {0x63, static_cast<unsigned char>(0xC0 | left)};
  }
  if (left == 0) return {0x69, 0x83};
  std::ofstream(gControl + "/tries", std::ios::app) << "try\n";
  auto answer = card(apdu);
  if (answer.size() == 2 && answer[0] == 0x90 && answer[1] == 0x00) {
    verified = true;
    setTriesLeft(gMaxTries);
    return answer;
  }
  verified = false;
  setTriesLeft(left - 1);
  if (left - 1 == 0) return {0x69, 0x83};
  return {0x63, static_cast<unsigned char>(0xC0 | (left - 1))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: velquor-card-bridge NSSDB PORT CONTROL_DIR [TRIES]\n");
    return 2;
  }
  const std::string db = argv[1];
  const int port = std::atoi(argv[2]);
  gControl = argv[3];
  if (argc > 4) gMaxTries = std::atoi(argv[4]);
  if (!exists(gControl + "/left")) setTriesLeft(gMaxTries);

  const std::string options = "db=\"sql:" + db + "\" use_hw=no soft=(,Velquor Test Reader,CAC,,seal)";
  VCardEmulOptions* opts = vcard_emul_options(options.c_str());
  if (!opts || vcard_emul_init(opts) != VCARD_EMUL_OK) {
    std::fprintf(stderr, "card-bridge: the emulated card did not start\n");
    return 1;
  }
  VReaderList* list = vreader_get_reader_list();
  VReaderListEntry* first = list ? vreader_list_get_first(list) : nullptr;
  VReader* reader = first ? vreader_list_get_reader(first) : nullptr;
  if (!reader) {
    std::fprintf(stderr, "card-bridge: no virtual reader\n");
    return 1;
  }
  // vpcd asks for the ATR at every presence poll: it is answered from the
  // first power-on, since a new one would reset the card's applet.
  unsigned char atr[64];
  int atrLen = sizeof atr;
  vreader_power_on(reader, atr, &atrLen);

  for (;;) {
    while (exists(gControl + "/out")) ::usleep(50'000);
    const int fd = connectTo(port);
    if (fd < 0) {
      ::usleep(100'000);
      continue;
    }
    bool verified = false;  // a card put back has forgotten its PIN
    std::ofstream(gControl + "/in") << "in\n";
    for (;;) {
      struct pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (exists(gControl + "/out")) break;  // pulled out
      if (ready <= 0) continue;
      unsigned char head[2];
      if (!readAll(fd, head, 2)) break;
      const std::size_t n = static_cast<std::size_t>(head[0]) << 8 | head[1];
      std::vector<unsigned char> msg(n);
      if (n > 0 && !readAll(fd, msg.data(), n)) break;
      if (n == 1) {
        switch (msg[0]) {
          case 0: vreader_power_off(reader); verified = false; break;
          case 1:
          case 2: {
            int len = sizeof atr;
            vreader_power_on(reader, atr, &len);
            atrLen = len;
            verified = false;
            break;
          }
          case 4: send(fd, atr, static_cast<std::size_t>(atrLen)); break;
          default: break;
        }
        continue;
      }
      const auto answer = transmit(reader, std::move(msg), verified);
      if (!send(fd, answer.data(), answer.size())) break;
    }
    ::unlink((gControl + "/in").c_str());
    ::close(fd);
  }
}
