// vt-cluster-send: a peer of a node's cluster or operator port for the
// cluster tests. Dials HOST:PORT over TLS with the cluster client pair, writes
// each MESSAGE with one write call, keeps the connection open a little so the
// node reads everything, and closes it.
//
//   vt-cluster-send [--ssl DIR] [--trust FILE] [--key FILE] [--hold-ms N]
//                   HOST PORT MESSAGE...
//
//   --ssl DIR     holds vt_cluster_client.crt/.key (default
//                 /var/tevra/vc-cluster/etc/.ssl)
//   --trust FILE  the listener certificate to accept (default
//                 DIR/vt_cluster_server.crt: the node of this host)
//   --key FILE    the master key file for alert: messages (default
//                 /var/tevra/vc-cluster/etc/.comms.key)
//   --hold-ms N   how long the connection stays open after the last
//                 message (default 500)
//
//   MESSAGE  raw:TEXT    TEXT, byte for byte (framing faults)
//            json:TEXT   TEXT framed as the cluster frames an envelope
//            alert:TEXT  an "alert_data" envelope carrying TEXT sealed under
//                        the master key, as the relay daemon sends it
//
// Exit status: 0 when the dial and every write succeeded, 1 otherwise (the
// error on standard error), 2 for a usage error. Test equipment for test
// hosts; never installed with the product.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "toolchains/file_tools/file_read.hpp"
#include "toolchains/net_tools/port.hpp"
#include "toolchains/net_tools/tls_dial.hpp"
#include "vt_common/encrypted_item.hpp"
#include "vt_common/frame.hpp"

namespace {

namespace net = toolchains::net;

struct Options {
  std::string ssl_dir = "/var/tevra/vc-cluster/etc/.ssl";
  std::string trust;
  std::string key_file = "/var/tevra/vc-cluster/etc/.comms.key";
  int hold_ms = 500;
  std::string host;
  std::string port;
  std::vector<std::string> messages;
};

int Usage() {
  std::fprintf(stderr,
               "usage: vt-cluster-send [--ssl DIR] [--trust FILE] [--key FILE] [--hold-ms N] "
               "HOST PORT raw:TEXT|json:TEXT|alert:TEXT...\n");
  return 2;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--ssl" && has_value) {
      o.ssl_dir = argv[++i];
    } else if (a == "--trust" && has_value) {
      o.trust = argv[++i];
    } else if (a == "--key" && has_value) {
      o.key_file = argv[++i];
    } else if (a == "--hold-ms" && has_value) {
      o.hold_ms = std::atoi(argv[++i]);
    } else {
      rest.emplace_back(a);
    }
  }
  if (rest.size() < 3) return false;
  o.host = rest[0];
  o.port = rest[1];
  o.messages.assign(rest.begin() + 2, rest.end());
  if (o.trust.empty()) o.trust = o.ssl_dir + "/vt_cluster_server.crt";
  return true;
}

toolchains::Result<std::string> BuildMessage(const Options& o, const std::string& arg) {
  const auto colon = arg.find(':');
  const std::string kind = arg.substr(0, colon);
  const std::string text = colon == std::string::npos ? "" : arg.substr(colon + 1);
  if (kind == "raw") return text;
  if (kind == "json") return vt_common::FrameEncode(text);
  if (kind == "alert") {
    auto key = toolchains::file_tools::FileReadBytes(o.key_file);
    if (!key) return std::unexpected(key.error());
    auto item = vt_common::MakeEncryptedItem(*key, text);
    if (!item) return std::unexpected(item.error());
    return vt_common::EncodeInteraction({"alert_data", std::vector<std::string>{*item}});
  }
  return toolchains::Fail("unknown message kind: " + arg);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "vt-cluster-send: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) return Usage();
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> frames;
  for (const auto& arg : o.messages) {
    auto frame = BuildMessage(o, arg);
    if (!frame) return Fail(frame.error().message());
    frames.push_back(std::move(*frame));
  }
  const std::string pair = o.ssl_dir + "/vt_cluster_client";
  auto ctx = net::TlsClientContext::Create(pair + ".crt", pair + ".key", o.trust);
  if (!ctx) return Fail(ctx.error().message());
  auto port = net::ParsePort(o.port);
  if (!port) return Fail(port.error().message());
  auto conn = net::TlsDial(o.host, *port, **ctx);
  if (!conn) return Fail(conn.error().message());
  for (const auto& frame : frames) {
    auto written = (*conn)->Write(frame, net::Deadline::After(std::chrono::seconds(10)));
    if (!written) return Fail(written.error().message());
    // One TLS record per message, read by the node one at a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(o.hold_ms));
  (*conn)->Close();
  return 0;
}
