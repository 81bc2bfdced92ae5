// vt-authd-standin --socket PATH --keys CLIENT_KEYS_PATH
//
// Runs the registration daemon stand-in (authd_standin.hpp) until SIGINT or
// SIGTERM, logging one line per request to standard error. Test and demo
// equipment for test hosts; never installed with the product.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "testbed/authd_standin/authd_standin.hpp"

int main(int argc, char** argv) {
  std::string socket_path, keys_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--socket") socket_path = argv[i + 1];
    if (flag == "--keys") keys_path = argv[i + 1];
  }
  if (socket_path.empty() || keys_path.empty() || argc != 5) {
    std::fprintf(stderr, "usage: %s --socket PATH --keys CLIENT_KEYS_PATH\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the serving thread starts
  auto log = [](int, std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  };
  auto standin = testbed::AuthdStandin::Start(socket_path, keys_path, log);
  if (!standin) {
    std::fprintf(stderr, "vt-authd-standin: %s\n", standin.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "vt-authd-standin: serving %s for %s\n", socket_path.c_str(),
               keys_path.c_str());
  int received = 0;
  sigwait(&signals, &received);
  (*standin)->Stop();
  return 0;
}
