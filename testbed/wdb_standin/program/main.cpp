// vt-wdb-standin --socket PATH --dir DBDIR
//
// Runs the stand-in database daemon of the test bed until SIGINT or
// SIGTERM. Test and demonstration equipment; never installed with the
// product.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "testbed/wdb_standin/wdb_standin.hpp"

int main(int argc, char** argv) {
  std::string socket_path, db_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--socket") {
      socket_path = argv[i + 1];
    } else if (name == "--dir") {
      db_dir = argv[i + 1];
    }
  }
  if (socket_path.empty() || db_dir.empty() || argc != 5) {
    std::fprintf(stderr, "usage: vt-wdb-standin --socket PATH --dir DBDIR\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  auto standin = testbed::WdbStandIn::Start(socket_path, db_dir);
  if (!standin) {
    std::fprintf(stderr, "vt-wdb-standin: %s\n", standin.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "vt-wdb-standin: serving %s from %s\n", socket_path.c_str(), db_dir.c_str());
  int received = 0;
  sigwait(&signals, &received);
  (*standin)->Stop();
  return 0;
}
