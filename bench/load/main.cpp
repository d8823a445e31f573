// zerv-load: drives a local zerv server for the benchmarks in bench/run.
#include <cstring>
#include <iostream>

#include "commands.h"

namespace {

const char* kUsage = R"(usage: zerv-load COMMAND [--option value ...]

Every command loads a server on 127.0.0.0/8 only, stops by itself and prints
one JSON line. Common options: --url http://127.0.0.1:PORT (or https://, any certificate
accepted), --threads 2.

  register     --count N --out FILE [--concurrency 32]
  idle         --tokens FILE --count N --hold SECONDS [--users U] [--server-pid PID]
               [--concurrency 128] [--batch 100 (0 = no pauses for new users)]
               [--after-close SECONDS (close all, wait, read the server's RSS)]
  connect-rate --duration S --concurrency C
  arrive       --count N --concurrency C [--server-pid PID] [--hold SECONDS]
               (N new users register, connect and stay connected)
  post         --tokens FILE --senders 8 --duration S [--rate R] [--count N]
  fanout       --tokens FILE --receivers 1000 --senders K --rate R --duration S
               [--find-max --start-rate R0 --factor 1.5 --step-duration S --p99-bound-ms 50]
               [--drain 5] [--connect-concurrency 64] [--batch 100]
  free-port    prints a free TCP port on 127.0.0.1
)";

int freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::cout << a.local_endpoint().port() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
    std::cerr << kUsage;
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  try {
    zl::Args a(argc, argv, 2);
    if (cmd == "register") return zl::cmdRegister(a);
    if (cmd == "idle") return zl::cmdIdle(a);
    if (cmd == "connect-rate") return zl::cmdConnectRate(a);
    if (cmd == "arrive") return zl::cmdArrive(a);
    if (cmd == "post") return zl::cmdPost(a);
    if (cmd == "fanout") return zl::cmdFanout(a);
    if (cmd == "free-port") return freePort();
    std::cerr << kUsage;
    return 2;
  } catch (const std::exception& e) {
    zl::emit({{"cmd", cmd}, {"error", e.what()}});
    return 1;
  }
}
