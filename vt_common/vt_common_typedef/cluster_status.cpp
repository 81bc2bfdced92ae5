/*
 * Turns the master's cluster status into JSON, reads it back with checks, and lays it out as lines
 * for the terminal. Writing goes through WorkerJson for each worker. Reading goes through
 * ReadWorker and Reader, which remembers the first bad member, so callers read all members first
 * and ask for the outcome once. Limits on size and worker count are applied before the work they
 * bound. Printing replaces control bytes in the texts it shows, since they may come from another
 * process.
 */
#include "vt_common/vt_common_typedef/cluster_status.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vt_common/vt_common_typedef/peer_json.hpp"

namespace vt_common_typedef {
namespace {

using ordered = nlohmann::ordered_json;
using nlohmann::json;

// The ordered JSON type keeps members in the order they are inserted. Integrity and LastTable are
// therefore put in as null first and overwritten later, which keeps their place ahead of
// KeyFileAgrees; a worker without a report keeps the null.
ordered WorkerJson(const TVTWorkerStatusLine& w) {
  ordered out{{"Address", w.Address},
              {"Connected", w.Connected},
              {"ConnectedSince", w.ConnectedSince},
              {"DisconnectedAt", w.DisconnectedAt},
              {"LastMessageAt", w.LastMessageAt},
              {"LastMessageKind", w.LastMessageKind},
              {"AlertsForwarded", w.AlertsForwarded},
              {"Integrity", nullptr},
              {"LastTable", nullptr},
              {"KeyFileAgrees", w.KeyFileAgrees}};
  if (const auto& i = w.LastIntegrity) {
    out["Integrity"] = ordered{{"InStep", i->InStep}, {"Differing", i->Differing}, {"At", i->At}};
  }
  if (const auto& t = w.LastTable) {
    out["LastTable"] =
        ordered{{"Agent", t->Agent}, {"Table", t->Name}, {"Rows", t->Rows}, {"At", t->At}};
  }
  return out;
}

// Reads members of one parsed object; the first failure sticks.
class Reader {
 public:
  // Keeps a reference, so the parsed object must outlive the reader.
  explicit Reader(const json& object) : object_(object) {}

  std::string Text(const char* name) {
    const json* v = Member(name);
    if (v == nullptr) return {};
    // The limit counts bytes, not characters: 256 are accepted, 257 are refused.
    if (!v->is_string() || v->get_ref<const std::string&>().size() > kMaxStatusTextLength) {
      // The comma runs Fail for its effect and then returns the empty value; Count, Flag and
      // OptionalObject use the same form.
      return Fail(name), std::string();
    }
    return v->get<std::string>();
  }
  int64_t Count(const char* name) {
    const json* v = Member(name);
    if (v == nullptr) return 0;
    // Integers from 2^63 up to 2^64 - 1 are held as unsigned and turn negative in the conversion,
    // so this test refuses them as well: 9223372036854775808 reads as the lowest int64_t. A number
    // with a fraction is refused by its type.
    if (!v->is_number_integer() || v->get<int64_t>() < 0) return Fail(name), 0;
    return v->get<int64_t>();
  }
  bool Flag(const char* name) {
    const json* v = Member(name);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return Fail(name), false;
    return v->get<bool>();
  }
  // The member when it is an object; nullptr for null (and on failure).
  const json* OptionalObject(const char* name) {
    // A missing member is a failure recorded by Member, while an explicit null is a valid "no
    // report". Both return nullptr, so only Outcome tells them apart.
    const json* v = Member(name);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return Fail(name), nullptr;
    return v;
  }
  // Must be asked before the values read are used, because a failed read returns an empty text, 0
  // or false, which are also valid values.
  [[nodiscard]] toolchains::Status Outcome() const {
    if (failed_.empty()) return {};
    return toolchains::Fail("member " + failed_ + " missing or of the wrong type");
  }

 private:
  const json* Member(const char* name) {
    // After a failure nothing more is looked up, and the later reads return their defaults.
    if (!failed_.empty()) return nullptr;
    auto found = object_.find(name);
    if (found == object_.end()) return Fail(name), nullptr;
    return &*found;
  }
  void Fail(const char* name) {
    if (failed_.empty()) failed_ = name;
  }

  const json& object_;
  std::string failed_;
};

// Reads one worker entry. Members with unknown names are not looked at, so extra ones do no harm.
toolchains::Result<TVTWorkerStatusLine> ReadWorker(const json& object) {
  if (!object.is_object()) {
    return toolchains::Fail("a worker is not an object");
  }
  Reader r(object);
  TVTWorkerStatusLine w;
  w.Address = r.Text("Address");
  w.Connected = r.Flag("Connected");
  w.ConnectedSince = r.Text("ConnectedSince");
  w.DisconnectedAt = r.Text("DisconnectedAt");
  w.LastMessageAt = r.Text("LastMessageAt");
  w.LastMessageKind = r.Text("LastMessageKind");
  w.AlertsForwarded = r.Count("AlertsForwarded");
  if (const json* i = r.OptionalObject("Integrity")) {
    Reader ri(*i);
    // A braced list is evaluated from left to right, so the values are read in field order and the
    // first bad member is the one named.
    w.LastIntegrity = {ri.Count("InStep"), ri.Count("Differing"), ri.Text("At")};
    // A nested object has its own reader, and its failure has to be returned here because the
    // outer reader does not know of it.
    if (auto ok = ri.Outcome(); !ok) return std::unexpected(ok.error());
  }
  if (const json* t = r.OptionalObject("LastTable")) {
    Reader rt(*t);
    w.LastTable = {rt.Text("Agent"), rt.Text("Table"), rt.Count("Rows"), rt.Text("At")};
    if (auto ok = rt.Outcome(); !ok) return std::unexpected(ok.error());
  }
  w.KeyFileAgrees = r.Text("KeyFileAgrees");
  if (auto ok = r.Outcome(); !ok) return std::unexpected(ok.error());
  return w;
}

// Bytes a terminal would act on are shown as '?'.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would compare as below 0x20;
    // without the cast the bytes of multi-byte characters would all become '?'.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Builds one terminal line, its parts set apart by two blanks. Parts with nothing to report are
// still written, as "none" or "no report", so the parts keep their order on each line.
std::string Line(const TVTWorkerStatusLine& w) {
  std::string line = Printable(w.Address);
  line += w.Connected ? fmt::format("  connected since {}", Printable(w.ConnectedSince))
                      : fmt::format("  disconnected since {} (connected {})",
                                    Printable(w.DisconnectedAt), Printable(w.ConnectedSince));
  line += w.LastMessageAt.empty()
              ? std::string("  last message: none")
              : fmt::format("  last message: {} at {}", Printable(w.LastMessageKind),
                            Printable(w.LastMessageAt));
  line += fmt::format("  alerts forwarded: {}", w.AlertsForwarded);
  if (const auto& i = w.LastIntegrity) {
    line += fmt::format("  integrity: {} in step / {} differing at {}", i->InStep, i->Differing,
                        Printable(i->At));
  } else {
    line += "  integrity: no report";
  }
  if (const auto& t = w.LastTable) {
    line += fmt::format("  last table stored: agent {} {} ({} rows) at {}", Printable(t->Agent),
                        Printable(t->Name), t->Rows, Printable(t->At));
  } else {
    line += "  last table stored: none";
  }
  line += "  key file agrees: " + Printable(w.KeyFileAgrees);
  return line;
}

}  // namespace

std::string MarshalClusterStatus(const TVTClusterStatus& status, int indent) {
  ordered workers = ordered::array();
  for (const TVTWorkerStatusLine& w : status.Workers) workers.push_back(WorkerJson(w));
  const ordered out{{"Role", status.Role}, {"Workers", std::move(workers)}};
  // The replace handler writes U+FFFD for bytes that are not UTF-8; with the library's default
  // handler dump would throw on them. The false keeps other non-ASCII characters as they are
  // instead of escaping them.
  return out.dump(indent, ' ', false, json::error_handler_t::replace);
}

toolchains::Result<TVTClusterStatus> UnmarshalClusterStatus(std::string_view text) {
  // Tested before parsing, so an oversized reply costs no parse.
  if (text.size() > kMaxStatusReplyBytes) {
    return toolchains::Fail(fmt::format("status reply of {} bytes is over the limit of {}",
                                        text.size(), kMaxStatusReplyBytes));
  }
  auto parsed = ParsePeerJson(text);
  if (!parsed || !parsed->is_object()) {
    return toolchains::Fail("status reply is not a JSON object");
  }
  Reader r(*parsed);
  TVTClusterStatus status{.Role = r.Text("Role"), .Workers = {}};
  if (auto ok = r.Outcome(); !ok) return std::unexpected(ok.error());
  const auto workers = parsed->find("Workers");
  if (workers == parsed->end() || !workers->is_array()) {
    return toolchains::Fail("member Workers missing or of the wrong type");
  }
  // Also bounds the reserve below: at most 4096 entries are set aside, whatever the reply lists.
  if (workers->size() > kMaxStatusReplyWorkers) {
    return toolchains::Fail(fmt::format("status reply lists {} workers, over the limit of {}",
                                        workers->size(), kMaxStatusReplyWorkers));
  }
  status.Workers.reserve(workers->size());
  for (const json& w : *workers) {
    auto worker = ReadWorker(w);
    // One bad worker fails the whole reply; no partial status is returned.
    if (!worker) return std::unexpected(worker.error());
    status.Workers.push_back(std::move(*worker));
  }
  return status;
}

std::vector<std::string> StatusLines(const TVTClusterStatus& status) {
  // The role is tested first, so the line about no workers appears only for a master.
  if (status.Role != "master") return {std::string(kNotMasterLine)};
  if (status.Workers.empty()) return {"no worker has connected to this master since it started"};
  std::vector<std::string> lines;
  lines.reserve(status.Workers.size());
  for (const TVTWorkerStatusLine& w : status.Workers) lines.push_back(Line(w));
  return lines;
}

}  // namespace vt_common_typedef
